// @vitest-environment node
// The page's own requests to an Edge on this computer over plain http, against real loopback servers:
// a sign-in address that redirects, one that answers a byte at a time, and a sign-in the person cancels.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { afterEach, describe, expect, it } from "vitest";
import { signInWithPassword, SignInError } from "../app/auth";
import { createNativeClient } from "../native";
import { createEdgeHttp, EDGE_TIMEOUT_TEXT, isAbortError } from "./http";

const servers: Server[] = [];
afterEach(async () => {
  await Promise.all(servers.splice(0).map((s) => new Promise<void>((done) => {
    s.closeAllConnections();
    s.close(() => done());
  })));
});

interface Seen {
  method: string;
  url: string;
  body: string;
}

/** A loopback server; `seen` collects every request it got, with its body. */
async function serve(handle: (req: IncomingMessage, res: ServerResponse) => void): Promise<{ base: string; seen: Seen[]; closed: Promise<void> }> {
  const seen: Seen[] = [];
  let closedOne: () => void = () => {};
  const closed = new Promise<void>((done) => (closedOne = done));
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (c: Buffer) => (body += c.toString()));
    req.on("end", () => {
      seen.push({ method: req.method ?? "", url: req.url ?? "", body });
      handle(req, res);
    });
    res.on("close", () => closedOne());
  });
  servers.push(server);
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  return { base: `http://127.0.0.1:${(server.address() as AddressInfo).port}`, seen, closed };
}

const http = (timeoutMs?: number) => createEdgeHttp(createNativeClient(undefined), (...a) => fetch(...a), { timeoutMs });
const edge = (base: string) => ({ supabaseUrl: base, anonKey: "anon-1", timescaleApiUrl: base });

describe("the sign-in to an Edge over plain http on this computer", () => {
  it.each([301, 302, 303, 307, 308])("does not follow a %i: the password stays where it was sent, and the redirect is the answer", async (status) => {
    const elsewhere = await serve((_req, res) => res.end("{}"));
    const edgeServer = await serve((_req, res) => {
      res.writeHead(status, { location: `${elsewhere.base}/collect` });
      res.end();
    });
    const err = await signInWithPassword(http(), edge(edgeServer.base), "a@b.c", "secret-pw").catch((e: unknown) => e);
    expect(err).toBeInstanceOf(SignInError);
    expect((err as SignInError).message).toMatch(new RegExp(`^The Edge's sign-in service answered ${status} `));
    expect((err as SignInError).refused).toBe(false);
    expect(edgeServer.seen).toHaveLength(1);
    expect(edgeServer.seen[0]!.body).toContain("secret-pw");
    expect(elsewhere.seen).toEqual([]);
  });

  it("ends a server that answers a byte at a time after the time-out, in the native requests' words", async () => {
    const slow = await serve((_req, res) => {
      res.writeHead(200, { "content-type": "application/json" });
      const drip = setInterval(() => res.write(" "), 20);
      res.on("close", () => clearInterval(drip));
    });
    await expect(signInWithPassword(http(300), edge(slow.base), "a@b.c", "pw")).rejects.toThrow(EDGE_TIMEOUT_TEXT);
    await slow.closed; // the connection is given up, not left dripping
  });

  it("ends when the person cancels, and closes the connection", async () => {
    const silent = await serve(() => {});
    const cancel = new AbortController();
    const signingIn = signInWithPassword(http(), edge(silent.base), "a@b.c", "pw", Date.now, cancel.signal).catch((e: unknown) => e);
    await expect.poll(() => silent.seen.length).toBe(1);
    cancel.abort();
    expect(isAbortError(await signingIn)).toBe(true);
    await silent.closed;
  });
});
