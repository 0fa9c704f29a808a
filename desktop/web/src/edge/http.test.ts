import { afterEach, describe, expect, it, vi } from "vitest";
import { signInWithPassword } from "../app/auth";
import { createNativeClient, NativeError, type NativeBridge } from "../native";
import { FakeNative, Reject } from "../native/fake";
import type { EdgeFetchRequest } from "../native/types";
import { bytesToBase64, utf8Encode } from "./base64";
import { createEdgeHttp, EDGE_REQUEST_TIMEOUT_MS, EDGE_TIMEOUT_TEXT, EdgeCertificateChangedError, isAbortError, NOT_AN_EDGE_URL_TEXT } from "./http";

function setup(answer: Parameters<FakeNative["on"]>[1]) {
  const fake = new FakeNative().on("edge_fetch", answer as never);
  const http = createEdgeHttp(createNativeClient(fake as NativeBridge));
  const sent = () => (fake.callsOf("edge_fetch")[0]!.args as { request: EdgeFetchRequest }).request;
  return { fake, http, sent };
}

describe("the Edge HTTP client", () => {
  it("carries a request through edge_fetch and reads the answer like fetch", async () => {
    const body = utf8Encode(JSON.stringify({ rows: [1, 2] }));
    const { http, sent } = setup({
      status: 201,
      statusText: "Created",
      headers: [["content-type", "application/json"], ["x-note", "a"], ["x-note", "b"]],
      bodyBase64: bytesToBase64(body),
    });

    const res = await http.fetch("https://10.0.0.2:8443/rest/v1/readings?select=*", {
      method: "post",
      headers: { apikey: "k", Authorization: "Bearer t" },
      body: JSON.stringify({ v: "é" }),
    });

    expect(sent()).toEqual({
      url: "https://10.0.0.2:8443/rest/v1/readings?select=*",
      method: "POST",
      headers: [["apikey", "k"], ["Authorization", "Bearer t"], ["content-type", "text/plain;charset=UTF-8"]],
      bodyBase64: bytesToBase64(utf8Encode('{"v":"é"}')),
    });
    expect(res.ok).toBe(true);
    expect(res.status).toBe(201);
    expect(res.statusText).toBe("Created");
    expect(res.headers.get("Content-Type")).toBe("application/json");
    expect(res.headers.get("X-Note")).toBe("a, b");
    expect(await res.json()).toEqual({ rows: [1, 2] });
  });

  it("keeps repeated request headers and a caller's content type, and sends no body for GET", async () => {
    const { http, sent, fake } = setup({ status: 404, statusText: "Not Found", headers: [], bodyBase64: "" });
    const res = await http.fetch("https://edge.local:8443/x", { headers: [["accept", "a"], ["accept", "b"]] });
    expect(sent().headers).toEqual([["accept", "a"], ["accept", "b"]]);
    expect(sent().bodyBase64).toBeNull();
    expect(sent().method).toBe("GET");
    expect(res.ok).toBe(false);
    expect(await res.text()).toBe("");

    await http.fetch("https://edge.local:8443/x", { method: "PUT", headers: { "Content-Type": "application/json" }, body: "{}" });
    const put = (fake.callsOf("edge_fetch")[1]!.args as { request: EdgeFetchRequest }).request;
    expect(put.headers).toEqual([["Content-Type", "application/json"]]);
    expect(put.bodyBase64).toBe("e30=");
  });

  it("sends binary bodies unchanged", async () => {
    const { http, sent } = setup({ status: 200, statusText: "OK", headers: [], bodyBase64: "AP8=" });
    const res = await http.fetch("https://edge.local:8443/blob", { method: "PUT", body: new Uint8Array([0, 255, 1]) });
    expect(sent().bodyBase64).toBe("AP8B");
    expect([...(await res.bytes())]).toEqual([0, 255]);
  });

  it("turns the changed-certificate answer into a clear error and passes other failures on in words", async () => {
    const changed = setup(new Reject("edge-trust:changed"));
    const err = await changed.http.fetch("https://10.0.0.2:8443/a").catch((e: unknown) => e);
    expect(err).toBeInstanceOf(EdgeCertificateChangedError);
    expect((err as Error).message).toContain("different certificate from the one you trusted");
    expect((err as EdgeCertificateChangedError).origin).toBe("https://10.0.0.2:8443");

    const other = setup(new Reject("This Edge has no trusted certificate"));
    const err2 = await other.http.fetch("https://10.0.0.3:8443/a").catch((e: unknown) => e);
    expect(err2).toBeInstanceOf(NativeError);
    expect((err2 as Error).message).toBe("This Edge has no trusted certificate");
  });

  it("refuses addresses that are no Edge's before asking native code", async () => {
    const { http, fake } = setup({ status: 200, statusText: "OK", headers: [], bodyBase64: "" });
    await expect(http.fetch("http://192.168.1.20:8000/x")).rejects.toThrow(NOT_AN_EDGE_URL_TEXT);
    await expect(http.fetch("/relative")).rejects.toThrow("is not a complete address");
    expect(fake.calls).toHaveLength(0);
  });

  it("sends plain http on this computer through edge_fetch too", async () => {
    const { http, fake } = setup({ status: 200, statusText: "OK", headers: [["x-a", "1"]], bodyBase64: btoa("pong") });
    const res = await http.fetch("http://localhost:8000/health", { method: "post", body: "ping" });
    expect(fake.calls).toHaveLength(1);
    expect(fake.calls[0]!.cmd).toBe("edge_fetch");
    expect(await res.text()).toBe("pong");
  });
});

describe("an Edge request that does not end", () => {
  afterEach(() => vi.useRealTimers());

  const hanging = () => {
    const fake = new FakeNative().on("edge_fetch", () => new Promise<never>(() => {}));
    return createEdgeHttp(createNativeClient(fake as NativeBridge));
  };

  it("ends after the native requests' time-out, in their words", async () => {
    vi.useFakeTimers();
    const pending = hanging().fetch("https://10.0.0.2:8443/auth/v1/token", { method: "POST" }).catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(EDGE_REQUEST_TIMEOUT_MS - 1);
    let settled = false;
    void pending.then(() => (settled = true));
    await Promise.resolve();
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(((await pending) as Error).message).toBe(EDGE_TIMEOUT_TEXT);
    expect(EDGE_REQUEST_TIMEOUT_MS).toBe(120_000);
  });

  it("ends at once when its signal is aborted, before or while it runs", async () => {
    const cancel = new AbortController();
    const pending = hanging().fetch("https://10.0.0.2:8443/x", { signal: cancel.signal }).catch((e: unknown) => e);
    cancel.abort();
    expect(isAbortError(await pending)).toBe(true);
    expect(isAbortError(await hanging().fetch("https://10.0.0.2:8443/x", { signal: cancel.signal }).catch((e: unknown) => e))).toBe(true);
  });
});

describe("a 401 to a request with a bearer token", () => {
  it.each([
    [401, { Authorization: "Bearer tok-1" }, ["tok-1"]],
    [401, [["authorization", "bearer  tok-2 "]] as [string, string][], ["tok-2"]],
    [401, { apikey: "k" }, []],
    [403, { Authorization: "Bearer tok-1" }, []],
    [200, { Authorization: "Bearer tok-1" }, []],
  ])("answer %i to %j tells the session %j", async (status, headers, told) => {
    const fake = new FakeNative().on("edge_fetch", { status, statusText: "", headers: [], bodyBase64: "" });
    const refused: string[] = [];
    const http = createEdgeHttp(createNativeClient(fake as NativeBridge), { onUnauthorized: (t) => refused.push(t) });
    const res = await http.fetch("https://10.0.0.2:8443/rest/v1/x", { headers });
    expect(res.status).toBe(status);
    expect(refused).toEqual(told);
  });
});
