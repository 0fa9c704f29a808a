#!/usr/bin/python3
"""Writes the floor of the remote Edge redeployment benchmark: a bash script that replays what one
redeployment started (from the logging wrappers' client.log of tools/with-ssh-host) with the same
scripts and arguments, plus its HTTP calls made with curl: the manifest, the three reachability
probes, and one request through the SSH tunnel in place of each of the account and key calls.

    remote_replay.py --log CLIENT_LOG --skip N --compose DIR --release-base URL --version V --out FILE

--skip: the log lines before the redeployment; --compose: a copy of the uploaded Compose folder
(the run's own work folder is gone), used in place of the upload's source."""

import argparse
import json
import shlex


def main():
    p = argparse.ArgumentParser()
    for a in ("--log", "--compose", "--release-base", "--version", "--out", "--host"):
        p.add_argument(a, required=True)
    p.add_argument("--skip", type=int, required=True)
    a = p.parse_args()
    calls = [json.loads(l) for l in open(a.log).read().splitlines()[a.skip:] if l.strip()]
    out = ["set -e"]
    manifest = f"{a.release_base}/v{a.version}/SHA256SUMS"
    for c in calls:
        prog, args = c["program"], c["args"]
        if prog == "scp":
            # The upload's source (the run's work folder) is gone: the copy stands in for it.
            args = args[:-2] + [a.compose, args[-1]]
        line = " ".join(shlex.quote(x) for x in [prog] + args)
        if prog == "ssh" and "-N" in args:
            port = args[args.index("-L") + 1].split(":")[1]
            out.append(f"{line} & tunnel=$!")
            out.append(f"until (exec 3<>/dev/tcp/127.0.0.1/{port}) 2>/dev/null; do sleep 0.01; done")
            out.append(f"curl -s -o /dev/null http://127.0.0.1:{port}/rest/v1/ || true")
            out.append("kill $tunnel; wait $tunnel || true")
            continue
        if prog == "ssh" and args == ["-V"]:
            out.append(f"{line} 2>/dev/null")
            continue
        out.append(f"{line} > /dev/null")
        if prog == "ssh-keyscan":
            out.append(f"curl -s -o /dev/null --cacert \"$SSL_CERT_FILE\" {shlex.quote(manifest)}")
    for url in (f"http://{a.host}:8000/rest/v1/", f"http://{a.host}:3001/health", f"http://{a.host}:8080/"):
        out.append(f"curl -s -o /dev/null --max-time 5 {shlex.quote(url)}")
    with open(a.out, "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
