// The page's HTTP client for Edge servers: a small fetch-like call that carries requests to an
// Edge's https origin through the native `edge_fetch` (which trusts only the pinned certificate),
// and requests to plain http on this computer (a local Edge without TLS) through the web view.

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
}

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

  constructor(
    readonly url: string,
    readonly status: number,
    readonly statusText: string,
    headers: [string, string][],
    private readonly body: Uint8Array,
  ) {
    this.ok = status >= 200 && status <= 299;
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

export function createEdgeHttp(native: NativeClient, platformFetch: typeof fetch = (...a) => fetch(...a)): EdgeHttp {
  return {
    async fetch(input, init = {}) {
      let url: URL;
      try {
        url = new URL(String(input));
      } catch {
        throw new Error(`"${String(input)}" is not a complete address (it needs https:// and a host).`);
      }

      if (isLoopbackHttp(url)) {
        const { bytes } = bodyBytes(init.body);
        const request = edgeFetchRequest(url.href, init);
        const answer = await platformFetch(url.href, {
          method: request.method,
          headers: request.headers,
          body: bytes ? bytes.slice() : undefined,
        });
        const body = new Uint8Array(await answer.arrayBuffer());
        return new EdgeResponse(url.href, answer.status, answer.statusText, [...answer.headers.entries()], body);
      }
      if (url.protocol !== "https:") throw new Error(NOT_AN_EDGE_URL_TEXT);

      let answer: EdgeFetchResponse;
      try {
        answer = await native.invoke("edge_fetch", { request: edgeFetchRequest(url.href, init) });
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
    },
  };
}
