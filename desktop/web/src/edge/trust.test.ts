import { describe, expect, it } from "vitest";
import { edgeAddress, edgeOrigin, fingerprintGroups, parseEdgeTrust } from "./trust";

const A = "a".repeat(64);
const B = "0123456789abcdef".repeat(4);

describe("edge trust texts", () => {
  it.each([
    [`edge-trust:needs-trust:${B}`, { kind: "needs-trust", presented: B }],
    [`edge-trust:changed:${A}:${B}`, { kind: "changed", pinned: A, presented: B }],
    ["edge-trust:changed", { kind: "changed-unknown" }],
    ["edge-trust:needs-trust:", undefined],
    [`edge-trust:changed:${A}`, undefined],
    [`edge-trust:changed:${A}:${B}:x`, undefined],
    ["Cannot reach edge server at https://10.0.0.2:8443. Is it running?", undefined],
    [`Edge-Trust:needs-trust:${B}`, undefined],
  ])("%s", (text, expected) => {
    expect(parseEdgeTrust(text)).toEqual(expected);
  });

  it("groups a fingerprint by four, whatever separators it was written with", () => {
    expect(fingerprintGroups(B)).toEqual(["0123", "4567", "89ab", "cdef", "0123", "4567", "89ab", "cdef", "0123", "4567", "89ab", "cdef", "0123", "4567", "89ab", "cdef"]);
    expect(fingerprintGroups("01:23:AB:cd")).toEqual(["0123", "abcd"]);
  });
});

describe("edge addresses", () => {
  it.each([
    ["  192.168.1.20:8443 ", "https://192.168.1.20:8443"],
    ["https://edge.local:8443/", "https://edge.local:8443/"],
    ["http://localhost:8000", "http://localhost:8000"],
    ["", ""],
  ])("typed %j is used as %j", (typed, address) => expect(edgeAddress(typed)).toBe(address));

  it.each([
    ["https://192.168.1.20:8443/", "https://192.168.1.20:8443"],
    ["https://HALVORA-EDGE.LOCAL:443", "https://halvora-edge.local"],
    ["http://localhost:8000", "http://localhost:8000"],
    ["https://[FD12::1]:8443", "https://[fd12::1]:8443"],
    ["https://10.0.0.2:8443/api", undefined],
    ["https://10.0.0.2:8443/?", undefined],
    ["https://user@10.0.0.2:8443", undefined],
    ["wss://10.0.0.2:8443", undefined],
    ["not an address", undefined],
  ])("origin of %j is %j", (address, origin) => expect(edgeOrigin(address)).toBe(origin));
});
