import { afterEach, describe, expect, it, vi } from "vitest";
import { bytesToBase64, utf8Encode } from "../edge/base64";
import { createEdgeHttp } from "../edge/http";
import { createNativeClient, errorText, NativeError, type CommandName, type NativeBridge, type SessionIssuer } from "../native";
import { FakeNative } from "../native/fake";
import { jwt } from "../test/harness";
import type { EdgeFetchRequest } from "../native/types";
import { Reject } from "../native/fake";
import { createEdgeAuth, isSessionRefusal, pastedSession, signInWithPassword, SignInError, watchCertificateChanges, watchSessionRefusals, type EdgeSession } from "./auth";

const EDGE = { supabaseUrl: "https://10.0.0.2:8443/", anonKey: "anon-1", timescaleApiUrl: "https://10.0.0.2:8443" };
const NOW = Date.UTC(2026, 11, 15, 10, 0, 0);

function edgeAnswering(status: number, body: unknown, statusText = "") {
  const fake = new FakeNative().on("edge_fetch", {
    status,
    statusText,
    headers: [["content-type", "application/json"]],
    bodyBase64: bytesToBase64(utf8Encode(typeof body === "string" ? body : JSON.stringify(body))),
  });
  const http = createEdgeHttp(createNativeClient(fake as NativeBridge));
  const sent = () => (fake.callsOf("edge_fetch")[0]!.args as { request: EdgeFetchRequest }).request;
  return { http, sent };
}

const session = (over: Partial<EdgeSession> = {}): EdgeSession => ({
  accessToken: "tok",
  email: "a@b.c",
  expiresAt: NOW + 60_000,
  edge: null,
  how: "password",
  ...over,
});

afterEach(() => vi.useRealTimers());

describe("password sign-in to an Edge", () => {
  it("posts the e-mail and password with the Edge's public key and reads who and until when", async () => {
    const { http, sent } = edgeAnswering(200, {
      access_token: "eyJ.abc.def",
      token_type: "bearer",
      expires_in: 3600,
      expires_at: NOW / 1000 + 3600,
      refresh_token: "r",
      user: { id: "u1", email: "admin@halvora-edge.local" },
    });
    const s = await signInWithPassword(http, EDGE, "Admin@halvora-edge.local", "pw 1", () => NOW);
    expect(sent()).toEqual({
      url: "https://10.0.0.2:8443/auth/v1/token?grant_type=password",
      method: "POST",
      headers: [["apikey", "anon-1"], ["content-type", "application/json"]],
      bodyBase64: bytesToBase64(utf8Encode('{"email":"Admin@halvora-edge.local","password":"pw 1"}')),
    });
    expect(s).toEqual({ accessToken: "eyJ.abc.def", email: "admin@halvora-edge.local", expiresAt: NOW + 3_600_000, edge: EDGE, how: "password" });
  });

  it("takes the lifetime from expires_in when the answer has no expires_at", async () => {
    const { http } = edgeAnswering(200, { access_token: "t", expires_in: 60, user: {} });
    const s = await signInWithPassword(http, EDGE, "who@x.org", "pw", () => NOW);
    expect(s.expiresAt).toBe(NOW + 60_000);
    expect(s.email).toBe("who@x.org");
  });

  it.each([
    [400, { error: "invalid_grant", error_description: "Invalid login credentials" }, "Invalid login credentials", true],
    [400, { code: 400, error_code: "invalid_credentials", msg: "Invalid login credentials" }, "Invalid login credentials", true],
    [401, { message: "Invalid authentication credentials" }, "Invalid authentication credentials", true],
    [503, "upstream down", "The Edge's sign-in service answered 503 Service Unavailable", false],
    [200, { token_type: "bearer" }, "The Edge's sign-in answer holds no usable access token.", false],
    [200, { access_token: "has space" }, "The Edge's sign-in answer holds no usable access token.", false],
  ])("answer %i %j fails with the service's words", async (status, body, words, refused) => {
    const { http } = edgeAnswering(status, body, status === 503 ? "Service Unavailable" : "");
    const err = await signInWithPassword(http, EDGE, "a@b.c", "pw").catch((e: unknown) => e);
    expect(err).toBeInstanceOf(SignInError);
    expect((err as SignInError).message).toContain(words);
    expect((err as SignInError).refused).toBe(refused);
  });
});

describe("a pasted token", () => {
  it("shows who and until when a web token says, and trims the paste", () => {
    const token = jwt({ email: "grower@example.org", exp: NOW / 1000 + 600 });
    expect(pastedSession(`  ${token}\n`, () => NOW)).toEqual({ accessToken: token, email: "grower@example.org", expiresAt: NOW + 600_000, edge: null, how: "pasted" });
    expect(pastedSession("opaque-token", () => NOW)).toEqual({ accessToken: "opaque-token", email: null, expiresAt: null, edge: null, how: "pasted" });
  });

  it.each([
    ["", "empty"],
    ["two words", "no spaces"],
    ["x".repeat(16385), "longer than any"],
    [jwt({ exp: NOW / 1000 - 1 }), "expired"],
  ])("refuses %#", (text, words) => {
    const r = pastedSession(text, () => NOW);
    expect("problem" in r && r.problem).toContain(words);
  });
});

describe("the session store", () => {
  it("ends the session when its time runs out, and after a sleep past it without the timer", () => {
    vi.useFakeTimers();
    let now = NOW;
    const auth = createEdgeAuth(() => now);
    auth.signIn(session());
    expect(auth.token()).toBe("tok");
    now += 59_000;
    vi.advanceTimersByTime(59_000);
    expect(auth.state.get().s).toBe("signed-in");
    now += 1_000;
    vi.advanceTimersByTime(1_000);
    expect(auth.state.get()).toEqual({ s: "expired", email: "a@b.c", edge: null, expiredAt: NOW + 60_000 });
    expect(auth.token()).toBeUndefined();

    // A computer that slept: the clock passed the end, the timer has not run yet.
    auth.signIn(session({ accessToken: "tok2", expiresAt: now + 10_000 }));
    now += 20_000;
    expect(auth.token()).toBeUndefined();
    expect(auth.state.get().s).toBe("expired");
    auth.dispose();
  });

  it("waits in steps for an end further away than a timer can", () => {
    vi.useFakeTimers();
    let now = NOW;
    const auth = createEdgeAuth(() => now);
    const day = 86_400_000;
    auth.signIn(session({ expiresAt: NOW + 30 * day }));
    now += 25 * day;
    vi.advanceTimersByTime(25 * day);
    expect(auth.token()).toBe("tok");
    now += 5 * day;
    vi.advanceTimersByTime(5 * day);
    expect(auth.state.get().s).toBe("expired");
  });

  it("signs out, and keeps a session without a known end", () => {
    vi.useFakeTimers();
    const auth = createEdgeAuth(() => NOW);
    auth.signIn(session({ expiresAt: null }));
    vi.advanceTimersByTime(10 * 86_400_000);
    expect(auth.token()).toBe("tok");
    auth.signOut();
    expect(auth.state.get()).toEqual({ s: "signed-out" });
    expect(auth.token()).toBeUndefined();
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("a session the storage or the Edge refuses", () => {
  it("is told by the error's status, and the error still reads as its words", async () => {
    const fake = new FakeNative()
      .on("ble_erase_logs", new Reject({ message: "Edge Server denied sensor maintenance (token expired)", status: 401 }))
      .on("ble_sync_device", new Reject({ message: "upload refused (401 Unauthorized)", status: 500 }));
    const native = createNativeClient(fake as NativeBridge);
    const refused = await native.invoke("ble_erase_logs", { serialNumber: 1, accessToken: "tok" }).catch((e: unknown) => e);
    expect(refused).toBeInstanceOf(NativeError);
    expect(isSessionRefusal(refused as NativeError)).toBe(true);
    expect(String(refused)).toBe("NativeError: Edge Server denied sensor maintenance (token expired)");
    expect(errorText(refused)).toBe("Edge Server denied sensor maintenance (token expired)");
    const other = await native.invoke("ble_sync_device", { serialNumber: 1, accessToken: "tok" }).catch((e: unknown) => e);
    expect(isSessionRefusal(other as NativeError)).toBe(false);
    expect(isSessionRefusal({ statusWord: "UNAUTHENTICATED" })).toBe(true);
    expect(isSessionRefusal(undefined)).toBe(false);
  });

  // What native commands answer when the token they carried was refused (the refusal's status beside
  // the words), and failures that are no refusal. Only the status decides, never the words.
  it.each([
    ["ble_sync_device", { message: "sensor data downloaded but storage write failed: storage error: bulk insert returned 401 Unauthorized: {}", status: 401 }, true],
    ["ble_sync_device", { message: "pending sensor data could not be saved: cloud upload failed with HTTP 401 Unauthorized", status: 401 }, true],
    ["ble_erase_logs", { message: "Edge Server denied sensor maintenance (401 Unauthorized)", status: 401 }, true],
    ["commission_device", { message: "Edge Server did not accept your session: JWT expired", status: 401 }, true],
    ["ble_qel_read_status", { message: "Controller authorization failed: cloud refused: token expired", statusWord: "UNAUTHENTICATED" }, true],
    ["pair_qel_controller", { message: "Controller claim failed: claim refused: not JSON", status: 401 }, true],
    // Words that say 401 or UNAUTHENTICATED without the status are no refusal.
    ["ble_erase_logs", "Edge Server denied sensor maintenance (401 Unauthorized)", false],
    ["ble_qel_read_status", "cloud refused: UNAUTHENTICATED: token expired", false],
    ["ble_erase_logs", { message: "Edge Server denied sensor maintenance (401 Unauthorized)", status: 403 }, false],
    ["ble_erase_logs", { message: "Edge Server denied sensor maintenance (403 Forbidden)", status: 403 }, false],
    ["ble_sync_device", "sensor data downloaded but storage write failed: storage error: bulk insert returned 503 Service Unavailable: busy", false],
    ["commission_device", "Edge daemon rejected the API token. Restart Edge Server so it can rotate an insecure api.token, or set HALVORA_DAEMON_API_TOKEN.", false],
  ])("%s failing with %j ends the session: %s", async (cmd, error, refused) => {
    vi.useFakeTimers();
    const fake = new FakeNative().on(cmd as "ble_sync_device", new Reject(error));
    const native = createNativeClient(fake as NativeBridge);
    const auth = createEdgeAuth(() => NOW);
    const stop = watchSessionRefusals(native, auth);
    auth.signIn(session({ edge: EDGE }));
    await native.invoke(cmd as "ble_sync_device", { serialNumber: 1, accessToken: "tok" }).catch(() => {});
    expect(auth.state.get()).toEqual(refused ? { s: "refused", email: "a@b.c", edge: EDGE, refusedAt: NOW } : expect.objectContaining({ s: "signed-in" }));
    expect(auth.token()).toBe(refused ? undefined : "tok");
    // A refused session has no timer left to run.
    if (refused) expect(vi.getTimerCount()).toBe(0);
    stop();
    auth.dispose();
  });

  it("is not ended by a refusal of an older token, and a new sign-in leaves the refused state", async () => {
    const fake = new FakeNative().on("ble_sync_device", new Reject({ message: "cloud upload failed with HTTP 401 Unauthorized", status: 401 }));
    const native = createNativeClient(fake as NativeBridge);
    const auth = createEdgeAuth(() => NOW);
    const stop = watchSessionRefusals(native, auth);
    auth.signIn(session({ accessToken: "new" }));
    await native.invoke("ble_sync_device", { serialNumber: 1, accessToken: "old" }).catch(() => {});
    expect(auth.token()).toBe("new");
    auth.refuse("new");
    expect(auth.state.get().s).toBe("refused");
    auth.signIn(session({ accessToken: "newer" }));
    expect(auth.token()).toBe("newer");
    stop();
  });
});


describe("a session whose Edge's certificate is set anew or forgotten", () => {
  const A = "https://10.0.0.2:8443";
  const A_EDGE = { supabaseUrl: A, anonKey: "anon-1", timescaleApiUrl: A };
  const OLD = "0123456789abcdef".repeat(4);
  const NEW = "fedcba9876543210".repeat(4);

  function setUp(signedIn: EdgeSession | undefined) {
    const fake = new FakeNative()
      .on("trust_edge_certificate", null)
      .on("edge_forget_certificate", null)
      .on("connect_to_edge", A_EDGE)
      .on("edge_servers_read", null)
      .issuedBy("tok", A, OLD);
    const native = createNativeClient(fake as NativeBridge);
    const auth = createEdgeAuth(() => NOW);
    const stop = watchCertificateChanges(native, auth);
    if (signedIn) auth.signIn(signedIn);
    return { fake, native, auth, stop };
  }
  const ended = { s: "replaced", email: "a@b.c", edge: A_EDGE, replacedAt: NOW };

  // [what happens, the session held, the command that ends, whether the session is over after it]
  const cases: [string, EdgeSession | undefined, () => [CommandName, Record<string, unknown>], boolean][] = [
    ["A's certificate confirmed anew", session({ edge: A_EDGE }), () => ["trust_edge_certificate", { endpoint: A, fingerprint: NEW }], true],
    ["A's certificate forgotten", session({ edge: A_EDGE }), () => ["edge_forget_certificate", { origin: A }], true],
    ["the certificate A issued the session under, confirmed again", session({ edge: A_EDGE }), () => ["trust_edge_certificate", { endpoint: A, fingerprint: OLD }], false],
    ["another Edge's certificate confirmed", session({ edge: A_EDGE }), () => ["trust_edge_certificate", { endpoint: "https://10.0.0.3:8443", fingerprint: NEW }], false],
    ["a connection that changes no pin", session({ edge: A_EDGE }), () => ["connect_to_edge", { endpoint: A }], false],
    // The cloud's token and nobody signed in: nothing is asked, nothing ends.
    ["A's certificate forgotten, holding a cloud token", session({ edge: null, how: "pasted" }), () => ["edge_forget_certificate", { origin: A }], false],
    ["A's certificate forgotten, signed out", undefined, () => ["edge_forget_certificate", { origin: A }], false],
  ];
  it.each(cases)("%s: the session is over: %s", async (_what, held, command, over) => {
    const { fake, native, auth, stop } = setUp(held);
    const [cmd, args] = command();
    await native.invoke(cmd as "edge_forget_certificate", args as never);
    await auth.settled();
    if (over) {
      expect(auth.state.get()).toEqual(ended);
      expect(auth.token()).toBeUndefined();
    } else {
      expect(auth.state.get().s).toBe(held ? "signed-in" : "signed-out");
    }
    // Native code is asked about the Edge session held, and only about it, without a server to judge for.
    expect(fake.callsOf("get_session_issuer").map((c) => c.args)).toEqual(held?.edge ? [{ accessToken: "tok" }] : []);
    stop();
    auth.dispose();
  });

  it("a check that ends after a new sign-in leaves the new session alone, and a new sign-in ends the state", async () => {
    let answer: (v: SessionIssuer) => void = () => {};
    const { fake, native, auth, stop } = setUp(session({ edge: A_EDGE }));
    fake.on("get_session_issuer", () => new Promise<SessionIssuer>((r) => (answer = r)));
    await native.invoke("edge_forget_certificate", { origin: A });
    auth.signIn(session({ accessToken: "new", edge: A_EDGE }));
    answer({ origin: A, certificateReplaced: true, refused: null });
    await auth.settled();
    expect(auth.token()).toBe("new");

    // The new session ends in turn; a sign-in after it is the session again.
    auth.replace("new");
    expect(auth.state.get()).toEqual({ ...ended, replacedAt: NOW });
    auth.signIn(session({ accessToken: "newer", edge: A_EDGE }));
    expect(auth.state.get().s).toBe("signed-in");
    stop();
  });

  it("keeps the session when native code cannot say, and waits for every check before `settled` ends", async () => {
    const { fake, native, auth, stop } = setUp(session({ edge: A_EDGE }));
    fake.on("get_session_issuer", new Reject("Command get_session_issuer not found"));
    await native.invoke("edge_forget_certificate", { origin: A });
    await auth.settled();
    expect(auth.token()).toBe("tok");

    let answer: (v: SessionIssuer) => void = () => {};
    fake.on("get_session_issuer", () => new Promise<SessionIssuer>((r) => (answer = r)));
    await native.invoke("trust_edge_certificate", { endpoint: A, fingerprint: NEW });
    let settled = false;
    void auth.settled().then(() => (settled = true));
    await new Promise((r) => setTimeout(r, 0));
    expect(settled).toBe(false);
    answer({ origin: A, certificateReplaced: true, refused: null });
    await auth.settled();
    expect(settled).toBe(true);
    expect(auth.state.get().s).toBe("replaced");
    stop();
  });
});
