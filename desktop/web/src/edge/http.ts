// The page's HTTP client for Edge servers: a small fetch-like call that carries requests to an
// Edge's https origin, or to plain http on this computer (a local Edge without TLS), through the
// native `edge_fetch` (which trusts only the pinned certificate of an https origin). The page itself
// connects nowhere: its policy allows no server but its own assets.

import { NativeError, type NativeClient } from "../native";
import type { EdgeFetchRequest, EdgeFetchResponse } from "../native/types";
import { base64ToBytes, bytesToBase64, utf8Decode, utf8Encode } from "./base64";
import { CERTIFICATE_CHANGED_TEXT } from "./trust";

export type EdgeHeadersInit = [string, string][] | Record<string, string> | Headers;
export type EdgeBody = string | Uint8Array | ArrayBuffer | URLSearchParams | null;

export interface EdgeRequestInit {
  method?: string;
  headers?: EdgeHeadersInit;
  body?: EdgeBody;
  /** Ends the request early: it then rejects with an AbortError and its answer is dropped. */
  signal?: AbortSignal;
}

/**
 * How long one request may take from start to its last byte, as the native Edge clients allow
 * (120 s); a server that answers slower, or a byte at a time, ends with `EDGE_TIMEOUT_TEXT`.
 */
export const EDGE_REQUEST_TIMEOUT_MS = 120_000;

/** The words of the native Edge requests for a request that ran out of time. */
export const EDGE_TIMEOUT_TEXT = "Edge request failed: request timed out";

/** A request met an Edge whose certificate no longer matches the one the person trusted. */
export class EdgeCertificateChangedError extends Error {
  override readonly name = "EdgeCertificateChangedError";
  constructor(readonly origin: string) {
    super(`${CERTIFICATE_CHANGED_TEXT} (${origin})`);
  }
}

/** The response fields, as pairs with lower-case names. */
export class EdgeHeaders {
  constructor(readonly pairs: readonly [string, string][]) {}

  /** All values of a name joined by ", ", as fetch does; null when there is none. */
  get(name: string): string | null {
    const values = this.getAll(name);
    return values.length ? values.join(", ") : null;
  }

  getAll(name: string): string[] {
    const key = name.toLowerCase();
    return this.pairs.filter(([n]) => n === key).map(([, v]) => v);
  }

  has(name: string): boolean {
    return this.getAll(name).length > 0;
  }
}

export class EdgeResponse {
  readonly ok: boolean;
  readonly headers: EdgeHeaders;
  /** The Edge answered with a redirect. Redirects are never followed: the answer is the redirect itself. */
  readonly redirect: boolean;

  constructor(
    readonly url: string,
    readonly status: number,
    readonly statusText: string,
    headers: [string, string][],
    private readonly body: Uint8Array,
  ) {
    this.ok = status >= 200 && status <= 299;
    this.redirect = status >= 300 && status <= 399;
    this.headers = new EdgeHeaders(headers.map(([n, v]) => [n.toLowerCase(), v]));
  }

  bytes(): Promise<Uint8Array> {
    return Promise.resolve(this.body.slice());
  }

  text(): Promise<string> {
    return Promise.resolve(utf8Decode(this.body));
  }

  /** Rejects with a readable error when the body is not JSON. */
  async json<T = unknown>(): Promise<T> {
    try {
      return JSON.parse(utf8Decode(this.body)) as T;
    } catch {
      throw new Error(`The Edge answered ${this.status} with a body that is not JSON.`);
    }
  }
}

function headerPairs(init: EdgeHeadersInit | undefined): [string, string][] {
  if (!init) return [];
  if (Array.isArray(init)) return init.map(([n, v]) => [n, v]);
  if (typeof Headers !== "undefined" && init instanceof Headers) return [...init.entries()];
  return Object.entries(init as Record<string, string>);
}

// The body's bytes, and the content type fetch would give it when the caller names none.
function bodyBytes(body: EdgeBody | undefined): { bytes: Uint8Array | null; type?: string } {
  if (body === undefined || body === null) return { bytes: null };
  if (typeof body === "string") return { bytes: utf8Encode(body), type: "text/plain;charset=UTF-8" };
  if (body instanceof URLSearchParams)
    return { bytes: utf8Encode(body.toString()), type: "application/x-www-form-urlencoded;charset=UTF-8" };
  if (body instanceof ArrayBuffer) return { bytes: new Uint8Array(body) };
  return { bytes: body };
}

function isLoopbackHttp(url: URL): boolean {
  if (url.protocol !== "http:") return false;
  const host = url.hostname.toLowerCase();
  return host === "localhost" || host === "[::1]" || /^127\.\d+\.\d+\.\d+$/.test(host);
}

export const NOT_AN_EDGE_URL_TEXT =
  "Only https addresses of an Edge server, or plain http on this computer, can be requested.";

/** The request `edge_fetch` carries for a URL and a fetch-like init; exported for tests. */
export function edgeFetchRequest(url: string, init: EdgeRequestInit = {}): EdgeFetchRequest {
  const headers = headerPairs(init.headers);
  const { bytes, type } = bodyBytes(init.body);
  if (type && !headers.some(([n]) => n.toLowerCase() === "content-type")) headers.push(["content-type", type]);
  return {
    url,
    method: (init.method ?? "GET").toUpperCase(),
    headers,
    bodyBase64: bytes ? bytesToBase64(bytes) : null,
  };
}

export interface EdgeHttp {
  fetch(url: string | URL, init?: EdgeRequestInit): Promise<EdgeResponse>;
}

export interface EdgeHttpOptions {
  /** The time-out of one request; `EDGE_REQUEST_TIMEOUT_MS` unless a test wants a shorter one. */
  timeoutMs?: number;
  /** Told when the Edge answers 401 to a request that carried a bearer token: that token was refused. */
  onUnauthorized?: (token: string) => void;
}

/** Whether an error is the rejection of a request its caller ended through its signal. */
export function isAbortError(err: unknown): boolean {
  return typeof err === "object" && err !== null && (err as { name?: unknown }).name === "AbortError";
}

function abortError(): Error {
  return Object.assign(new Error("The request was cancelled."), { name: "AbortError" });
}

// The token of an "Authorization: Bearer ..." request field, if the request has one.
function bearerOf(headers: [string, string][]): string | undefined {
  const field = headers.find(([n]) => n.toLowerCase() === "authorization")?.[1];
  const m = field ? /^Bearer\s+(\S+)\s*$/i.exec(field) : null;
  return m ? m[1] : undefined;
}

/**
 * Runs `work` until it settles, the caller's signal ends it (AbortError) or the time-out passes
 * (`EDGE_TIMEOUT_TEXT`); `work` gets a signal that fires in both cases, so a fetch stops reading.
 */
async function bounded<T>(timeoutMs: number, callerSignal: AbortSignal | undefined, work: (signal: AbortSignal) => Promise<T>): Promise<T> {
  if (callerSignal?.aborted) throw abortError();
  const inner = new AbortController();
  let timedOut = false;
  let stop: (err: Error) => void = () => {};
  const ended = new Promise<never>((_, reject) => (stop = reject));
  const onAbort = () => {
    inner.abort();
    stop(abortError());
  };
  const timer = setTimeout(() => {
    timedOut = true;
    inner.abort();
    stop(new Error(EDGE_TIMEOUT_TEXT));
  }, timeoutMs);
  callerSignal?.addEventListener("abort", onAbort, { once: true });
  try {
    return await Promise.race([work(inner.signal), ended]);
  } catch (err) {
    // A fetch ended by the timer rejects in its own words; the page says what the native side says.
    if (timedOut) throw new Error(EDGE_TIMEOUT_TEXT);
    if (callerSignal?.aborted) throw abortError();
    throw err;
  } finally {
    clearTimeout(timer);
    callerSignal?.removeEventListener("abort", onAbort);
  }
}

export function createEdgeHttp(native: NativeClient, options: EdgeHttpOptions = {}): EdgeHttp {
  const timeoutMs = options.timeoutMs ?? EDGE_REQUEST_TIMEOUT_MS;
  const send = async (url: URL, init: EdgeRequestInit): Promise<EdgeResponse> => {
    // Plain http only to this computer (a local Edge); everything goes through native code, which ties
    // a session to the Edge that issued it.
    if (url.protocol !== "https:" && !isLoopbackHttp(url)) throw new Error(NOT_AN_EDGE_URL_TEXT);

    let answer: EdgeFetchResponse;
    try {
      // Native code ends the request after the same time; a cancelled one's answer is dropped.
      answer = await bounded(timeoutMs, init.signal, () => native.invoke("edge_fetch", { request: edgeFetchRequest(url.href, init) }));
    } catch (err) {
      if (err instanceof NativeError && err.message === "edge-trust:changed") throw new EdgeCertificateChangedError(url.origin);
      throw err;
    }
    let body: Uint8Array;
    try {
      body = base64ToBytes(answer.bodyBase64);
    } catch {
      throw new Error("The Edge's answer came back damaged (its body is not valid base64).");
    }
    return new EdgeResponse(url.href, answer.status, answer.statusText, answer.headers, body);
  };
  return {
    async fetch(input, init = {}) {
      let url: URL;
      try {
        url = new URL(String(input));
      } catch {
        throw new Error(`"${String(input)}" is not a complete address (it needs https:// and a host).`);
      }
      const answer = await send(url, init);
      if (answer.status === 401 && options.onUnauthorized) {
        const token = bearerOf(headerPairs(init.headers));
        if (token !== undefined) options.onUnauthorized(token);
      }
      return answer;
    },
  };
}
