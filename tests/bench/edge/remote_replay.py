#!/usr/bin/python3
"""Writes the floor of the remote Edge redeployment benchmark: a bash script that replays what one
redeployment started (from the logging wrappers' client.log of tools/with-ssh-host) with the same
scripts and arguments, plus its HTTP calls made with curl: the manifest, the three reachability
probes, and one request through each of the SSH tunnel's socket forwards in place of the account and
key calls.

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
            # The tunnel forwards Unix sockets in the run's own folder (gone since the run ended):
            # the folder is made again, each forward waited for and sent one request, as the
            # account and key calls do.
            socks = [args[i + 1].split(":")[0] for i, x in enumerate(args) if x == "-L"]
            for folder in sorted({s.rsplit("/", 1)[0] for s in socks}):
                out.append(f"mkdir -p -m 700 {shlex.quote(folder)}")
            out.append(f"{line} & tunnel=$!")
            for sock, path in zip(socks, ("/rest/v1/", "/")):
                q = shlex.quote(sock)
                out.append(f"n=0; until curl -s -o /dev/null --unix-socket {q} http://127.0.0.1{path}; do "
                           "n=$((n + 1)); [ $n -lt 3000 ] || exit 1; sleep 0.01; done")
            out.append("kill $tunnel; wait $tunnel || true")
            for folder in sorted({s.rsplit("/", 1)[0] for s in socks}):
                out.append(f"rm -rf {shlex.quote(folder)}")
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
