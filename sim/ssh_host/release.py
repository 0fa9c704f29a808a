#!/usr/bin/python3
"""Builds the release folder that the fake release server serves for remote Edge deployments:

    OUT/service/v{version}/Halvora-Edge-{version}-remote-linux-{arch}.tar.gz   (amd64 and arm64)
    OUT/service/v{version}/SHA256SUMS

A bundle holds "release-version.txt" and "images/edge-images.tar.gz". The image archive is a tar.gz
whose "manifest.json" lists the five Edge images (RepoTags), the form the fake `docker load` of
sim/docker reads. Variants (--variant, may repeat) spoil one thing each:

    duplicate      SHA256SUMS lists the amd64 bundle twice
    short-digest   the amd64 bundle's digest has 63 characters
    wrong-version  the bundles' release-version.txt holds another version
    no-images      the bundles carry no image archive
    bad-digest     SHA256SUMS names a digest of other bytes (the host's check fails)
"""

import argparse
import hashlib
import io
import json
import os
import tarfile

IMAGES = ["halvora-edge/halvora-edge-init:local", "halvora-edge/timescale-api:local",
          "halvora-edge/halvora-bacnet:local", "halvora-edge/halvora-modbus:local",
          "halvora-edge/halvora-lora:local"]
ARCHES = ["amd64", "arm64"]


def bundle_name(version, arch):
    return f"Halvora-Edge-{version}-remote-linux-{arch}.tar.gz"


def add_bytes(tar, name, data):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mode = 0o644
    info.mtime = 0
    tar.addfile(info, io.BytesIO(data))


def image_archive():
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w:gz") as tar:
        add_bytes(tar, "manifest.json", json.dumps([{"RepoTags": [n]} for n in IMAGES]).encode())
    return raw.getvalue()


def build(out, version, variants):
    folder = os.path.join(out, "service", f"v{version}")
    os.makedirs(folder, exist_ok=True)
    lines = []
    for arch in ARCHES:
        raw = io.BytesIO()
        with tarfile.open(fileobj=raw, mode="w:gz") as tar:
            shown = version + ".1" if "wrong-version" in variants else version
            add_bytes(tar, "release-version.txt", (shown + "\n").encode())
            if "no-images" not in variants:
                add_bytes(tar, "images/edge-images.tar.gz", image_archive())
        data = raw.getvalue()
        name = bundle_name(version, arch)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
        digest = hashlib.sha256(data).hexdigest()
        if "bad-digest" in variants:
            digest = hashlib.sha256(data + b"x").hexdigest()
        if arch == "amd64" and "short-digest" in variants:
            digest = digest[:63]
        lines.append(f"{digest}  {name}")
        if arch == "amd64" and "duplicate" in variants:
            lines.append(f"{digest} *{name}")
    with open(os.path.join(folder, "SHA256SUMS"), "w") as f:
        f.write("\n".join(lines) + "\n")
    return folder


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--out", required=True)
    p.add_argument("--version", required=True)
    p.add_argument("--variant", action="append", default=[])
    a = p.parse_args()
    print(build(a.out, a.version, set(a.variant)))


if __name__ == "__main__":
    main()
