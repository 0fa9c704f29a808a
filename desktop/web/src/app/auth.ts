// The person's Edge session: one access token for the whole window, from a sign-in to an Edge's own
// authentication service (e-mail and password) or pasted. It lives in memory only, for as long as the
// page: it is never written to storage, a file or the log, and a reload signs the person out.

import type { EdgeHttp, EdgeResponse } from "../edge/http";
import type { EdgeConnection, NativeClient } from "../native";
import { Store } from "./store";

/** The screen where the person signs in. */
export const SIGN_IN_PATH = "/edge/sign-in";

/** The longest token the native commands accept (bytes of UTF-8). */
export const MAX_TOKEN_BYTES = 16384;

export interface EdgeSession {
  /** Sent as `accessToken` with every command that takes one. */
  accessToken: string;
  /** Who is signed in, when the sign-in answer or the token says. */
  email: string | null;
  /** When the token stops being accepted (milliseconds since the epoch), when known. */
  expiresAt: number | null;
  /**
   * The server that issued it: the Edge (its API gateway and public key), or null for the Halvora cloud
   * (a token pasted for the cloud). A token pasted for an Edge is that Edge's once the Edge accepted it.
   */
  edge: EdgeConnection | null;
  how: "password" | "pasted";
}

export type AuthState =
  /** Nobody is signed in; `reloaded` while that is because the page was loaded again, which ended its session. */
  | { s: "signed-out"; reloaded?: true }
  | { s: "signed-in"; session: EdgeSession }
  /** The token's time ran out; who it was, so the screen can say so. */
  | { s: "expired"; email: string | null; edge: EdgeConnection | null; expiredAt: number }
  /** The Edge (or the cloud) answered 401 to the token: it is not accepted any more, whatever its time said. */
  | { s: "refused"; email: string | null; edge: EdgeConnection | null; refusedAt: number }
  /**
   * The certificate of the Edge that issued the session was set anew or forgotten on this computer since:
   * native code sends the session nowhere any more, and only a new sign-in to that Edge ends this.
   */
  | { s: "replaced"; email: string | null; edge: EdgeConnection; replacedAt: number };

/** An Edge just signed in to that is not in the saved list yet: its origin, to offer saving it. */
export interface SaveOffer {
  origin: string;
  email: string | null;
}

export interface EdgeAuth {
  state: Store<AuthState>;
  /** The token to send, or undefined when nobody is signed in or the token has expired. */
  token(): string | undefined;
  signIn(session: EdgeSession): void;
  signOut(): void;
  /** The storage or the Edge refused `token` (401): when it is the session's, the session is over. */
  refuse(token: string): void;
  /**
   * Native code says the certificate `token` was issued under is no longer its Edge's confirmed one: when
   * it is the session's (an Edge's), the session is over.
   */
  replace(token: string): void;
  /** Notes a check of the session that is under way; `settled` waits for it. */
  checking(check: Promise<unknown>): void;
  /** Resolves once every check of the session under way has ended, those begun meanwhile too. */
  settled(): Promise<void>;
  /** Offered after a sign-in to an Edge that is not saved; cleared once saved, declined or signed out. */
  saveOffer: Store<SaveOffer | null>;
  dispose(): void;
}

// setTimeout takes at most 2^31-1 ms; a longer wait is done in steps.
const MAX_TIMER_MS = 2 ** 31 - 1;

/** `loadedAgain`: the page was loaded before in this window, so a session it held has ended. */
export function createEdgeAuth(now: () => number = Date.now, loadedAgain = false): EdgeAuth {
  const state = new Store<AuthState>(loadedAgain ? { s: "signed-out", reloaded: true } : { s: "signed-out" });
  const saveOffer = new Store<SaveOffer | null>(null);
  const checks = new Set<Promise<unknown>>();
  let timer: ReturnType<typeof setTimeout> | undefined;

  const clearTimer = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
  };
  // Moves a session past its time to "expired"; true when it did.
  const expireIfDue = (): boolean => {
    const current = state.get();
    if (current.s !== "signed-in" || current.session.expiresAt === null || now() < current.session.expiresAt) return false;
    clearTimer();
    const { email, edge, expiresAt } = current.session;
    state.set({ s: "expired", email, edge, expiredAt: expiresAt });
    return true;
  };
  const schedule = () => {
    clearTimer();
    const current = state.get();
    if (current.s !== "signed-in" || current.session.expiresAt === null) return;
    const wait = Math.min(MAX_TIMER_MS, Math.max(0, current.session.expiresAt - now()));
    timer = setTimeout(() => {
      timer = undefined;
      if (!expireIfDue()) schedule();
    }, wait);
  };

  return {
    state,
    token() {
      // A computer that slept past the expiry has not run the timer yet.
      if (expireIfDue()) return undefined;
      const current = state.get();
      return current.s === "signed-in" ? current.session.accessToken : undefined;
    },
    signIn(session) {
      saveOffer.set(null);
      state.set({ s: "signed-in", session });
      if (!expireIfDue()) schedule();
    },
    signOut() {
      clearTimer();
      saveOffer.set(null);
      state.set({ s: "signed-out" });
    },
    refuse(token) {
      const current = state.get();
      // A command that ends after the person signed in again speaks of the old token, not of this one.
      if (current.s !== "signed-in" || current.session.accessToken !== token) return;
      clearTimer();
      state.set({ s: "refused", email: current.session.email, edge: current.session.edge, refusedAt: now() });
    },
    replace(token) {
      const current = state.get();
      if (current.s !== "signed-in" || current.session.accessToken !== token || current.session.edge === null) return;
      clearTimer();
      state.set({ s: "replaced", email: current.session.email, edge: current.session.edge, replacedAt: now() });
    },
    checking(check) {
      const done = check.then(
        () => {},
        () => {},
      );
      checks.add(done);
      void done.then(() => checks.delete(done));
    },
    async settled() {
      while (checks.size > 0) await Promise.all([...checks]);
    },
    saveOffer,
    dispose: clearTimer,
  };
}

/** The sign-in was refused or failed; `refused` when the Edge did not accept the e-mail and password. */
export class SignInError extends Error {
  override readonly name = "SignInError";
  constructor(
    message: string,
    readonly refused: boolean,
  ) {
    super(message);
  }
}

/** What a failure says of a server's refusal, as data beside its words (a `NativeError` carries both). */
export interface RefusalData {
  /** The HTTP status a server answered. */
  status?: number | undefined;
  /** The cloud's status word. */
  statusWord?: string | undefined;
}

/**
 * Whether a command's error is the storage's, the Edge's or the cloud's refusal of the session's token:
 * an HTTP 401, or the cloud's "UNAUTHENTICATED". Decided on the status the error carries, never on its words.
 */
export function isSessionRefusal(error: RefusalData | null | undefined): boolean {
  return error?.status === 401 || error?.statusWord === "UNAUTHENTICATED";
}

/**
 * Moves the session to "refused" when a command that carried its token ends with the Edge's or the
 * cloud's 401 (an upload, a maintenance check, a commissioning); returns the stop function.
 */
export function watchSessionRefusals(native: NativeClient, auth: EdgeAuth): () => void {
  return native.watch((event) => {
    if (event.phase !== "end" || event.ok) return;
    const token = event.args.accessToken;
    if (typeof token === "string" && token !== "" && isSessionRefusal(event.failure)) auth.refuse(token);
  });
}

/**
 * The commands that can set an Edge's certificate anew or forget it: confirming a certificate, forgetting
 * one, and connecting (which trusts the Edge on this computer by itself). Every route that confirms a
 * certificate ends in one of them.
 */
export const PIN_CHANGES: ReadonlySet<string> = new Set(["trust_edge_certificate", "edge_forget_certificate", "connect_to_edge"]);

/**
 * Asks native code, after every command that can change an Edge's certificate, whether the session of an
 * Edge held now was issued under a certificate that is no longer that Edge's confirmed one; if so the
 * session is over ("replaced"), on every screen at once. Returns the stop function.
 */
export function watchCertificateChanges(native: NativeClient, auth: EdgeAuth): () => void {
  return native.watch((event) => {
    if (event.phase !== "end" || !PIN_CHANGES.has(event.cmd)) return;
    // Whether the command succeeded or not: one that failed late may have changed the pin all the same.
    const current = auth.state.get();
    if (current.s !== "signed-in" || current.session.edge === null) return;
    const token = current.session.accessToken;
    auth.checking(
      native.invoke("get_session_issuer", { accessToken: token }).then(
        (answer) => {
          if (answer?.certificateReplaced === true) auth.replace(token);
        },
        // Unknown is no answer: native code refuses such a session on its own wherever it would go.
        () => {},
      ),
    );
  });
}

/** The address of the Edge's password sign-in. */
export function signInUrl(supabaseUrl: string): string {
  return `${supabaseUrl.replace(/\/+$/, "")}/auth/v1/token?grant_type=password`;
}

function text(v: unknown): string | undefined {
  return typeof v === "string" && v.trim() !== "" ? v : undefined;
}

// The readable part of an authentication service's error answer, in the forms its versions use.
function errorWords(body: unknown): string | undefined {
  if (!body || typeof body !== "object") return undefined;
  const b = body as Record<string, unknown>;
  return text(b.error_description) ?? text(b.msg) ?? text(b.message) ?? text(b.error_code) ?? text(b.error);
}

/** Whether a token can be sent as it is: not blank, no white space, not longer than the native limit. */
export function tokenProblem(token: string): string | undefined {
  if (token === "") return "The token is empty.";
  if (/\s/.test(token)) return "A token has no spaces or line breaks in it.";
  if (new TextEncoder().encode(token).length > MAX_TOKEN_BYTES) return "That is longer than any access token.";
  return undefined;
}

// The body of an answer of the Edge's authentication service, as JSON when it is; a redirect is refused
// (what was sent is never sent on to where it points).
async function authServiceBody(answer: EdgeResponse): Promise<unknown> {
  if (answer.redirect)
    throw new SignInError(`The Edge's sign-in service answered ${answer.status > 0 ? `${answer.status} ${answer.statusText}`.trim() : "a redirect"}`, false);
  try {
    return JSON.parse(await answer.text());
  } catch {
    return undefined;
  }
}

// A failure of the authentication service that is not a refusal of what was sent.
function authServiceError(answer: EdgeResponse, body: unknown): SignInError {
  const words = errorWords(body);
  return new SignInError(`The Edge's sign-in service answered ${answer.status} ${answer.statusText}${words ? `: ${words}` : ""}`.trim(), false);
}

/**
 * Signs in to an Edge with an account's e-mail and password through the Edge's authentication service
 * (POST /auth/v1/token?grant_type=password, with the Edge's public key as "apikey"). The password is
 * sent once and kept nowhere.
 */
export async function signInWithPassword(
  http: EdgeHttp,
  edge: EdgeConnection,
  email: string,
  password: string,
  now: () => number = Date.now,
  signal?: AbortSignal,
): Promise<EdgeSession> {
  // The request is never sent on to where a redirect points (that would be the password), ends after
  // the Edge requests' time-out, and `signal` cancels it.
  const answer = await http.fetch(signInUrl(edge.supabaseUrl), {
    method: "POST",
    headers: { apikey: edge.anonKey, "content-type": "application/json" },
    body: JSON.stringify({ email, password }),
    signal,
  });
  const body = await authServiceBody(answer);
  if (!answer.ok) {
    if (answer.status === 400 || answer.status === 401 || answer.status === 422)
      throw new SignInError(errorWords(body) ?? `The Edge answered ${answer.status}.`, true);
    throw authServiceError(answer, body);
  }
  const b = (body ?? {}) as Record<string, unknown>;
  const token = text(b.access_token);
  if (!token || tokenProblem(token)) throw new SignInError("The Edge's sign-in answer holds no usable access token.", false);
  const issued = now();
  let expiresAt: number | null = null;
  if (typeof b.expires_at === "number" && Number.isFinite(b.expires_at)) expiresAt = b.expires_at * 1000;
  else if (typeof b.expires_in === "number" && Number.isFinite(b.expires_in)) expiresAt = issued + b.expires_in * 1000;
  const user = b.user && typeof b.user === "object" ? (b.user as Record<string, unknown>) : {};
  return { accessToken: token, email: text(user.email) ?? email, expiresAt, edge, how: "password" };
}

// The claims of a JSON Web Token, or undefined when the text is none.
function jwtClaims(token: string): Record<string, unknown> | undefined {
  const parts = token.split(".");
  if (parts.length !== 3 || !parts[1]) return undefined;
  try {
    const b64 = parts[1].replace(/-/g, "+").replace(/_/g, "/");
    const raw = atob(b64 + "=".repeat((4 - (b64.length % 4)) % 4));
    const json = new TextDecoder().decode(Uint8Array.from(raw, (c) => c.charCodeAt(0)));
    const claims = JSON.parse(json) as unknown;
    return claims && typeof claims === "object" && !Array.isArray(claims) ? (claims as Record<string, unknown>) : undefined;
  } catch {
    return undefined;
  }
}

/**
 * A session from a token pasted for a server (`edge`, or null for the Halvora cloud): who and until when
 * as far as the token says (a JSON Web Token carries "email" and "exp"); a problem text when it cannot be
 * used. A token for an Edge is checked with that Edge before it becomes the session (`checkEdgeToken`).
 */
export function pastedSession(pasted: string, now: () => number = Date.now, edge: EdgeConnection | null = null): EdgeSession | { problem: string } {
  const token = pasted.trim();
  const problem = tokenProblem(token);
  if (problem) return { problem };
  const claims = jwtClaims(token);
  const exp = claims && typeof claims.exp === "number" && Number.isFinite(claims.exp) ? claims.exp * 1000 : null;
  if (exp !== null && exp <= now()) return { problem: "This token has expired. Sign in again, or paste a new one." };
  return { accessToken: token, email: (claims && text(claims.email)) ?? null, expiresAt: exp, edge, how: "pasted" };
}

/** The address where an Edge tells whose token it is. */
export function userUrl(supabaseUrl: string): string {
  return `${supabaseUrl.replace(/\/+$/, "")}/auth/v1/user`;
}

/**
 * Asks the Edge whether it issued `token` (GET /auth/v1/user with its public key as "apikey" and the
 * token as bearer): the account's e-mail address (null when the answer names none) when it did; a
 * `SignInError` that is `refused` when the Edge answered 401.
 */
export async function checkEdgeToken(http: EdgeHttp, edge: EdgeConnection, token: string, signal?: AbortSignal): Promise<string | null> {
  const answer = await http.fetch(userUrl(edge.supabaseUrl), {
    method: "GET",
    headers: { apikey: edge.anonKey, Authorization: `Bearer ${token}` },
    signal,
  });
  const body = await authServiceBody(answer);
  if (answer.status === 401) throw new SignInError("The Edge did not accept this token: it did not issue it, or it has ended.", true);
  if (!answer.ok) throw authServiceError(answer, body);
  const email = body && typeof body === "object" ? text((body as Record<string, unknown>).email) : undefined;
  return email ?? null;
}
