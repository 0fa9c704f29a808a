// The Edge session on screen: who is signed in and until when, signing in to an Edge with its account
// or a pasted token, signing out, and the block a screen shows where its commands need a session.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { checkEdgeToken, pastedSession, SIGN_IN_PATH, signInWithPassword, SignInError, type AuthState, type EdgeAuth, type EdgeSession, type SaveOffer } from "../app/auth";
import { useApp } from "../app/context";
import {
  certificateWait,
  confirmPlace,
  confirmPlaceWords,
  connectionOrigin,
  edgeName,
  edgeOption,
  edgePlace,
  sessionMismatch,
  sessionServer,
  waitReason,
  waitUntil,
  type CertificateWait,
  type SessionMismatch,
  type SessionServer,
  type SessionUse,
} from "../app/destination";
import { formatDateTime, formatTime } from "../app/format";
import { Link } from "../app/Link";
import { useStore } from "../app/store";
import { RELOAD_SIGNED_OUT } from "../app/reload";
import { ConnectFlowView, useEdgeConnect } from "../edge/connect";
import { createEdgeHttp, EDGE_TIMEOUT_TEXT, isAbortError, type EdgeHttp } from "../edge/http";
import { MAX_SAVED_SERVERS, newServerId, nextServersDoc } from "../edge/servers";
import { edgeAddress, edgeErrorHint, edgeOrigin } from "../edge/trust";
import { errorText, NativeError, type EdgeConnection, type EdgeServerRecord, type StorageDestination } from "../native";
import { LOCAL_EDGE_PATH } from "../pages/LocalEdgePage";
import { bringIntoView, Button, ErrorPanel, Loading, Notice } from "./components";
import { useAsync } from "./useAsync";

export { SIGN_IN_PATH } from "../app/auth";

export function useEdgeAuth(): EdgeAuth {
  return useApp().auth;
}

/**
 * The Edge HTTP client for screens: a 401 to a request that carried the session's token ends the
 * session ("refused"), as it does for commands.
 */
export function useEdgeHttp(): EdgeHttp {
  const { native, auth } = useApp();
  return useMemo(() => createEdgeHttp(native, { onUnauthorized: (token) => auth.refuse(token) }), [native, auth]);
}

/** The session's state; the screen re-renders when it changes. */
export function useAuthState(): AuthState {
  return useStore(useEdgeAuth().state);
}

/** The token to send with commands, or undefined when nobody is signed in (or the session ran out). */
export function useAccessToken(): string | undefined {
  const auth = useEdgeAuth();
  useStore(auth.state);
  return auth.token();
}

/** Where readings go, as native code keeps it; null until it has answered. */
export function useDestination(): StorageDestination | null {
  return useStore(useApp().session.destination);
}

/**
 * Whether the session can be used for `use` where the destination checks it, and the words when not
 * (known before anything is pressed: the destination against the session's server).
 */
export function useSessionMismatch(use: SessionUse | undefined, servers?: readonly EdgeServerRecord[]): SessionMismatch | undefined {
  const state = useAuthState();
  const destination = useDestination();
  if (use === undefined) return undefined;
  return sessionMismatch(destination, state.s === "signed-in" ? state.session : undefined, use, servers);
}

/**
 * Whether the certificate of the Edge readings go to waits to be confirmed, and why: forgotten, or
 * changed (met changed, or forgotten because the person replaced the Edge).
 */
export function useDestinationWait(): CertificateWait | undefined {
  const { session } = useApp();
  return certificateWait(useDestination(), useStore(session.forgottenCertificates));
}

/**
 * Whether work of `use` waits for the certificate of the Edge readings go to, and why: the sync and
 * device changes are checked by that Edge, and nothing reaches it until a certificate of it is
 * confirmed. Work on a controller over Bluetooth sends nothing to an Edge (on an Edge's site the
 * controller's own bond is enough) and never waits for one.
 */
export function useCertificateWait(use: SessionUse | undefined): CertificateWait | undefined {
  const wait = useDestinationWait();
  return use === "sync" || use === "device" ? wait : undefined;
}

/** The origin of the Edge whose session ended because its certificate was set anew or forgotten; undefined otherwise. */
export function replacedOrigin(state: AuthState): string | undefined {
  return state.s === "replaced" ? connectionOrigin(state.edge) : undefined;
}

/** Why a session of EDGE is over once its certificate was set anew or forgotten, after "your session": native code's words. */
export function replacedClause(edge: string): string {
  return `was issued under a certificate of ${edge} that is no longer confirmed on this computer`;
}

/**
 * The Edge whose new sign-in work of `use` waits for: the session of the Edge that checks the work
 * ended because that Edge's certificate was set anew or forgotten (its origin); undefined otherwise.
 */
export function useReplacedFor(use: SessionUse | undefined): string | undefined {
  const replaced = replacedOrigin(useAuthState());
  const destination = useDestination();
  if (replaced === undefined || (use !== "sync" && use !== "device")) return undefined;
  return destination?.kind === "edge" && destination.origin === replaced ? replaced : undefined;
}

/** What waits for a new sign-in keeps: the readings already downloaded, which the same Sync data saves after it. */
export const KEPT_FOR_NEW_SIGN_IN = "Readings already downloaded stay on this computer, and Sync data saves them after the new sign-in.";

/** The id of the notice that says why device work waits for a certificate; the buttons it holds back point to it. */
export const DEVICE_WAIT_ID = "device-waits";

/** The id of the notice that says why work waits for a new sign-in to the Edge whose session ended with its certificate. */
export const SESSION_REPLACED_ID = "session-replaced";

/**
 * Why `what` ("Commissioning a sensor") waits for the certificate of the Edge readings go to, in view
 * before anything is pressed; `why` says what that Edge has to do with the work. Nothing while nothing
 * waits.
 */
export function CertificateWaitNotice(props: { what: string; why: string; id?: string }) {
  const destination = useDestination();
  const servers = useSavedServers();
  const wait = useDestinationWait();
  if (!wait) return null;
  const origin = destination!.origin!;
  const edge = edgeName(origin, servers);
  const what = wait === "changed" ? "its certificate changed" : "its certificate was forgotten on this computer";
  return (
    <Notice tone="warning" label="Why the work waits" id={props.id ?? DEVICE_WAIT_ID}>
      {props.what} waits {waitUntil(wait, edge)}: {props.why}, and {what}. Confirm it with <ConfirmPlace origin={origin} servers={servers} />.
    </Notice>
  );
}

/** Where a certificate of ORIGIN is confirmed, as a sentence ends with it, with a way there (see `confirmPlace`). */
export function ConfirmPlace(props: { origin: string; servers: readonly EdgeServerRecord[] | undefined }) {
  const place = confirmPlace(props.origin, props.servers);
  return (
    <>
      {place.button} {place.before} <Link href={place.href}>{place.page}</Link>
    </>
  );
}

/**
 * Why work of `use` is off before a press because of the session or the certificate of the Edge that
 * checks it, in one sentence shown beside its buttons (the session block above says more); undefined
 * while neither holds it back.
 */
export function useWorkOffReason(use: "sync" | "device"): string | undefined {
  const state = useAuthState();
  const destination = useDestination();
  const servers = useSavedServers();
  const wait = useCertificateWait(use);
  const replaced = useReplacedFor(use);
  const mismatch = useSessionMismatch(use, servers);
  if (destination === null || destination.kind === "none") return undefined;
  const target = destination.kind === "cloud" ? "the Halvora cloud" : edgeName(destination.origin ?? "", servers);
  if (wait && destination.origin)
    return `Waits ${waitUntil(wait, target)}: ${waitReason(wait)}. Confirm it with ${confirmPlaceWords(destination.origin, servers)}.`;
  if (replaced) return `Waits for a new sign-in to ${target}: your session ${replacedClause(target)}.`;
  if (mismatch) return mismatch.words;
  if (state.s !== "signed-in") return `Waits for a sign-in to ${target}: sign in under Session above.`;
  return undefined;
}

/**
 * The reason beside a button that is off (see `useWorkOffReason`), which the button is described by;
 * nothing while it has none.
 */
export function WhyOff(props: { id: string; reason: string | undefined }) {
  if (props.reason === undefined) return null;
  return (
    <p class="field-help why-off" id={props.id} aria-label="Why it is off">
      {props.reason}
    </p>
  );
}

/**
 * The saved Edge servers, as the window keeps them (read again when the session changes and after every
 * change of the list, so a name given to an Edge shows at once); undefined until read or when unreadable.
 */
export function useSavedServers(read = true): readonly EdgeServerRecord[] | undefined {
  const { session } = useApp();
  const servers = useStore(session.savedServers);
  const authState = useAuthState().s;
  useEffect(() => {
    if (read) session.refreshSavedServers();
  }, [authState, read]);
  return read ? servers : undefined;
}

/** A moment as the person reads it: the clock time, with the date when it is not today. */
export function formatUntil(at: number, now: number = Date.now()): string {
  return new Date(at).toDateString() === new Date(now).toDateString() ? formatTime(at) : formatDateTime(at);
}

/**
 * Whether the session is a token pasted for the Halvora cloud that nothing has checked: the page cannot
 * ask the cloud, so it is no sign-in anyone confirmed (an Edge's token is checked with its Edge first).
 */
export function uncheckedCloudToken(session: EdgeSession): boolean {
  return session.how === "pasted" && session.edge === null;
}

function signedInWords(state: Extract<AuthState, { s: "signed-in" }>, now: number, servers: readonly EdgeServerRecord[] | undefined): string {
  const { email, expiresAt, how } = state.session;
  if (uncheckedCloudToken(state.session)) {
    const ends = expiresAt === null ? "" : `; it says it ends at ${formatUntil(expiresAt, now)}`;
    return `Token pasted for the Halvora cloud (not checked yet)${ends}.`;
  }
  const who = email ?? (how === "pasted" ? "a pasted token" : "an account");
  const server = sessionServer(state.session);
  const where = server.kind === "edge" ? ` on ${edgePlace(server.origin, servers)}` : " for the Halvora cloud";
  const until = expiresAt === null ? " (its end is not known)" : ` until ${formatUntil(expiresAt, now)}`;
  return `Signed in as ${who}${where}${until}.`;
}

/** What the session line says once the session's Edge's certificate was set anew or forgotten. */
export function replacedWords(state: Extract<AuthState, { s: "replaced" }>, servers: readonly EdgeServerRecord[] | undefined, now: number = Date.now()): string {
  const edge = edgeName(connectionOrigin(state.edge), servers);
  return `Your session${state.email ? ` as ${state.email}` : ""} ended at ${formatUntil(state.replacedAt, now)}: it ${replacedClause(edge)}. Sign in to ${edge} again.`;
}

/** Who is signed in and until when, with a sign-out; or that nobody is. */
export function SessionSummary() {
  const auth = useEdgeAuth();
  const state = useAuthState();
  const servers = useSavedServers((state.s === "signed-in" && state.session.edge !== null) || state.s === "replaced");
  if (state.s === "signed-in")
    return (
      <>
        <div class="session-summary" aria-label="Your session">
          <span class="session-words">{signedInWords(state, Date.now(), servers)}</span>
          <Button class="btn-small" variant="quiet" onClick={() => auth.signOut()}>
            Sign out
          </Button>
        </div>
        <SaveEdgeOffer />
      </>
    );
  if (state.s === "refused")
    return (
      <p class="session-summary session-ended" aria-label="Your session">
        {state.edge ? `The Edge refused your session${state.email ? ` as ${state.email}` : ""}` : `Your session${state.email ? ` as ${state.email}` : ""} was refused`} at{" "}
        {formatUntil(state.refusedAt)}. Sign in again.
      </p>
    );
  if (state.s === "expired")
    return (
      <p class="session-summary session-ended" aria-label="Your session">
        Your session{state.email ? ` as ${state.email}` : ""} ended at {formatUntil(state.expiredAt)}. Sign in again.
      </p>
    );
  if (state.s === "replaced")
    return (
      <p class="session-summary session-ended" aria-label="Your session">
        {replacedWords(state, servers)}
      </p>
    );
  return (
    <p class={`session-summary${state.reloaded ? " session-ended" : ""}`} aria-label="Your session">
      {state.reloaded ? RELOAD_SIGNED_OUT : "You are not signed in."}
    </p>
  );
}

/** A name for a saved Edge when the person gives none: its host, within the list's 80 characters. */
export function edgeHostName(origin: string): string {
  try {
    return new URL(origin).hostname.replace(/^\[|\]$/g, "").slice(0, 80) || origin.slice(0, 80);
  } catch {
    return origin.slice(0, 80);
  }
}

// Offers brought into view already: an offer opens in view where it first shows, once; a screen
// opened later that shows it too opens at its top.
const offersShown = new WeakSet<SaveOffer>();

/**
 * After a sign-in to an Edge that is not saved: one action saves it (with the name given, or its host)
 * so the next sign-in offers it from the list.
 */
function SaveEdgeOffer() {
  const { native, auth } = useApp();
  const offer = useStore(auth.saveOffer);
  const form = useRef<HTMLFormElement>(null);
  useEffect(() => {
    if (!offer || offersShown.has(offer) || !form.current) return;
    offersShown.add(offer);
    bringIntoView(form.current);
  }, [offer]);
  const [name, setName] = useState("");
  const [busy, setBusy] = useState(false);
  // What became of the last offer: saved under a name, or failed (shown with that offer only).
  const [saved, setSaved] = useState<string | undefined>();
  const [failure, setFailure] = useState<{ offer: SaveOffer; message: string } | undefined>();
  if (!offer)
    return saved === undefined ? null : (
      <Notice>
        Saved as {saved}: the sign-in offers this Edge from now on. <Link href="/edge/servers">Saved Edge servers</Link>
      </Notice>
    );
  const host = edgeHostName(offer.origin);

  const save = async (e: Event, chosen: SaveOffer) => {
    e.preventDefault();
    const saveAs = name.trim() || host;
    setBusy(true);
    setFailure(undefined);
    try {
      const doc = await native.invoke("edge_servers_read");
      if (!doc?.servers.some((s) => s.origin === chosen.origin)) {
        if ((doc?.servers.length ?? 0) >= MAX_SAVED_SERVERS)
          throw new Error(`The list already holds ${MAX_SAVED_SERVERS} Edge servers. Remove one on the saved-servers page first.`);
        const id = newServerId();
        // The e-mail goes with it as the user name, so the next sign-in needs the password only.
        const username = chosen.email && new TextEncoder().encode(chosen.email).length <= 320 ? chosen.email : null;
        const next = nextServersDoc(
          doc,
          (servers) => [...servers, { id, name: saveAs, origin: chosen.origin, username, lastUsedAt: new Date().toISOString() }],
          doc?.activeId ? undefined : id,
        );
        await native.invoke("edge_servers_write", { doc: next });
      }
      setSaved(saveAs);
      setName("");
      if (auth.saveOffer.get() === chosen) auth.saveOffer.set(null);
    } catch (err) {
      setFailure({ offer: chosen, message: errorText(err) });
    } finally {
      setBusy(false);
    }
  };

  return (
    <form class="form save-edge-offer" onSubmit={(e) => void save(e, offer)} aria-label="Save this Edge" ref={form} tabIndex={-1}>
      <p class="field-help">
        <code class="value">{offer.origin}</code> is not among your saved Edge servers. Save it, and the next sign-in offers it with
        your e-mail address.
      </p>
      <div class="form-row">
        <label class="field">
          <span class="field-label">Name for this Edge</span>
          <input class="input" value={name} onInput={(e) => setName(e.currentTarget.value)} placeholder={host} maxLength={80} spellcheck={false} />
        </label>
        <Button type="submit" variant="primary" busy={busy}>
          {busy ? "Saving…" : "Save this Edge"}
        </Button>
        <Button
          variant="quiet"
          onClick={() => {
            setSaved(undefined);
            auth.saveOffer.set(null);
          }}
          disabled={busy}
        >
          Not now
        </Button>
      </div>
      {failure?.offer === offer && (
        <ErrorPanel title="The Edge could not be saved." message={failure.message} hint={edgeErrorHint(failure.message)} />
      )}
    </form>
  );
}

type Step =
  | { s: "idle" }
  | { s: "signing-in" }
  | { s: "done" }
  | { s: "cancelled" }
  | { s: "failed"; title: string; message: string; refused: boolean };

// What to do about a sign-in that did not complete, beyond the Edge link's own hints.
function signInHint(message: string): string | undefined {
  if (message.startsWith("The Edge's sign-in service answered 3") || message === "The Edge's sign-in service answered a redirect")
    return "The sign-in address sends you on elsewhere, and Halvora does not send your password there. Sign in with the Edge's own address.";
  if (message === EDGE_TIMEOUT_TEXT) return "The Edge did not finish its answer within 2 minutes. Check that it is running, then try again.";
  return edgeErrorHint(message);
}

function EdgePasswordForm(props: { prefer?: string | undefined }) {
  const { native, auth } = useApp();
  const http = useEdgeHttp();
  // Read again when the session changes: an Edge saved after the last sign-in is offered at the next.
  const authState = useStore(auth.state).s;
  // And after every change of the list: an Edge named meanwhile is offered by its name.
  const listed = useStore(useApp().session.savedServers);
  const saved = useAsync(() => native.invoke("edge_servers_read"), [authState, listed]);
  const servers = saved.value?.servers ?? [];
  // The Edge asked for (the one readings go to) comes first, whatever Edge is in use; one that is not
  // saved is offered as the address to sign in to.
  const preferSaved = props.prefer !== undefined && servers.some((s) => s.origin === props.prefer);
  const preferred = preferSaved ? servers.find((s) => s.origin === props.prefer) : props.prefer !== undefined ? undefined : (servers.find((s) => s.id === saved.value?.activeId) ?? servers[0]);
  const [choice, setChoice] = useState<string | undefined>();
  const [address, setAddress] = useState(props.prefer ?? "");
  // The Edge asked for may be known only after the form shows (where readings go is read at load).
  useEffect(() => {
    if (props.prefer) setAddress((current) => (current.trim() === "" ? props.prefer! : current));
  }, [props.prefer]);
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [step, setStep] = useState<Step>({ s: "idle" });
  // The password waits here while the certificate is confirmed; it is dropped once it was sent.
  const pending = useRef<{ email: string; password: string } | null>(null);
  // Ends the request in flight when the person cancels the sign-in.
  const inFlight = useRef<AbortController | null>(null);
  const mounted = useRef(true);
  useEffect(() => () => void (mounted.current = false), []);

  const chosen = choice ?? preferred?.origin ?? "";
  const typed = chosen === "" || servers.length === 0;

  // A saved Edge brings the e-mail address it was saved with, unless one is typed already.
  const savedUser = typed ? undefined : servers.find((s) => s.origin === chosen)?.username;
  useEffect(() => {
    if (savedUser) setEmail((current) => (current.trim() === "" ? savedUser : current));
  }, [savedUser]);

  const signIn = async (address: string, connection: EdgeConnection) => {
    const credentials = pending.current;
    pending.current = null;
    if (!credentials) return;
    const controller = new AbortController();
    inFlight.current = controller;
    setStep({ s: "signing-in" });
    try {
      const session = await signInWithPassword(http, connection, credentials.email, credentials.password, Date.now, controller.signal);
      auth.signIn(session);
      // An Edge that is not saved yet is offered for saving; a list that could not be read is left alone.
      const origin = edgeOrigin(address);
      const list = saved.value;
      if (origin && saved.status !== "error" && list !== undefined && !list?.servers.some((s) => s.origin === origin))
        auth.saveOffer.set({ origin, email: session.email });
      if (!mounted.current) return;
      setPassword("");
      setStep({ s: "done" });
    } catch (err) {
      if (!mounted.current) return;
      if (isAbortError(err)) {
        setStep({ s: "cancelled" });
        return;
      }
      const refused = err instanceof SignInError && err.refused;
      setStep({
        s: "failed",
        refused,
        title: refused ? "The Edge did not accept this e-mail address and password." : "The sign-in did not complete.",
        message: errorText(err),
      });
    } finally {
      if (inFlight.current === controller) inFlight.current = null;
    }
  };
  const flow = useEdgeConnect((address, connection) => void signIn(address, connection));

  const submit = (e: Event) => {
    e.preventDefault();
    const target = typed ? edgeAddress(address) : chosen;
    if (typed && target !== address) setAddress(target);
    if (target === "" || email.trim() === "" || password === "") return;
    pending.current = { email: email.trim(), password };
    setStep({ s: "idle" });
    flow.connect(target);
  };
  const cancel = () => {
    pending.current = null;
    flow.reset();
  };

  const busy = step.s === "signing-in" || flow.state.step === "connecting" || flow.state.step === "trusting" || flow.state.step === "forgetting";
  const waiting = flow.state.step === "needs-trust" || flow.state.step === "changed";
  return (
    <form class="form" onSubmit={submit} aria-label="Sign in to an Edge">
      {servers.length > 0 && (
        <label class="field">
          <span class="field-label">Edge</span>
          <select class="input" value={chosen} onChange={(e) => setChoice(e.currentTarget.value)} disabled={busy || waiting}>
            {servers.map((s) => (
              <option key={s.id} value={s.origin}>
                {edgeOption(s.origin, servers)}
              </option>
            ))}
            <option value="">Another Edge…</option>
          </select>
        </label>
      )}
      {typed && (
        <label class="field">
          <span class="field-label">Edge address</span>
          <input
            class="input input-wide"
            value={address}
            onInput={(e) => setAddress(e.currentTarget.value)}
            placeholder="https://localhost:8443"
            spellcheck={false}
            autoComplete="off"
            disabled={busy || waiting}
            required
          />
        </label>
      )}
      <label class="field">
        <span class="field-label">E-mail</span>
        <input
          class="input input-wide"
          type="email"
          value={email}
          onInput={(e) => setEmail(e.currentTarget.value)}
          spellcheck={false}
          autoComplete="username"
          disabled={busy || waiting}
          required
        />
      </label>
      <label class="field">
        <span class="field-label">Password</span>
        <input
          class="input input-wide"
          type="password"
          value={password}
          onInput={(e) => setPassword(e.currentTarget.value)}
          autoComplete="current-password"
          disabled={busy || waiting}
          required
        />
        <span class="field-help">
          The account of the Edge's own sign-in. On an Edge installed by Halvora, its administrator account works: see{" "}
          <Link href={LOCAL_EDGE_PATH}>Install an Edge</Link> for its e-mail and first password.
        </span>
      </label>
      <div class="form-actions">
        <Button type="submit" variant="primary" busy={busy} disabled={busy || waiting}>
          {step.s === "signing-in" ? "Signing in…" : "Sign in"}
        </Button>
        {step.s === "signing-in" && (
          <Button variant="quiet" onClick={() => inFlight.current?.abort()}>
            Cancel the sign-in
          </Button>
        )}
      </div>
      <div class="flow" aria-live="polite">
        {flow.state.step !== "connected" && flow.state.step !== "idle" && (
          <>
            <ConnectFlowView flow={flow} />
            {waiting && (
              <Button variant="quiet" onClick={cancel}>
                Cancel the sign-in
              </Button>
            )}
          </>
        )}
        {step.s === "signing-in" && <Loading label="Signing in…" />}
        {step.s === "cancelled" && <Notice>The sign-in was cancelled. You are not signed in.</Notice>}
        {step.s === "failed" && (
          <ErrorPanel
            title={step.title}
            message={step.message}
            hint={step.refused ? "Check the e-mail address and the password; both are the Edge account's." : signInHint(step.message)}
            bringIntoView
          />
        )}
      </div>
    </form>
  );
}

type PasteStep = { s: "idle" } | { s: "asking" } | { s: "checking" } | { s: "failed"; message: string; refused: boolean };

/** Why a token known to be one Edge's is not used for another server, in the form's words. */
export function pastedForOtherWords(issuerName: string, targetName: string): string {
  return `This token was issued by ${issuerName}, so it is not used for ${targetName}. Paste it for ${issuerName}, or paste a token of ${targetName}.`;
}

/**
 * A pasted token, for the server that issued it: the Halvora cloud, or one of the saved Edges whose
 * certificate is trusted, which is asked first whether the token is its own. Native code is asked
 * before either whether it saw an Edge issue the token: one Edge's token is not taken for another
 * server, and nothing changes.
 */
function PasteTokenForm(props: { prefer?: SessionServer | undefined }) {
  const { native } = useApp();
  const auth = useEdgeAuth();
  const http = useEdgeHttp();
  const servers = useSavedServers();
  const [text, setText] = useState("");
  const [problem, setProblem] = useState<string | undefined>();
  const [step, setStep] = useState<PasteStep>({ s: "idle" });
  const pending = useRef<string | null>(null);
  const mounted = useRef(true);
  useEffect(() => () => void (mounted.current = false), []);

  const edges = (servers ?? []).filter((s) => s.fingerprint).map((s) => ({ origin: s.origin, label: edgeOption(s.origin, servers) }));
  const preferEdge = props.prefer?.kind === "edge" ? props.prefer.origin : undefined;
  if (preferEdge && !edges.some((e) => e.origin === preferEdge)) edges.unshift({ origin: preferEdge, label: edgeOption(preferEdge, servers) });
  const [choice, setChoice] = useState<string | undefined>();
  const server = choice ?? preferEdge ?? "cloud";

  const check = async (connection: EdgeConnection) => {
    const token = pending.current;
    pending.current = null;
    if (token === null) return;
    const session = pastedSession(token, Date.now, connection);
    if ("problem" in session) return setStep({ s: "failed", message: session.problem, refused: false });
    try {
      const email = await checkEdgeToken(http, connection, session.accessToken);
      auth.signIn({ ...session, email: email ?? session.email });
      if (!mounted.current) return;
      setText("");
      setStep({ s: "idle" });
    } catch (err) {
      if (!mounted.current) return;
      setStep({ s: "failed", message: errorText(err), refused: err instanceof SignInError && err.refused });
    }
  };
  const flow = useEdgeConnect((_address, connection) => void check(connection));

  const submit = async (e: Event) => {
    e.preventDefault();
    const session = pastedSession(text);
    if ("problem" in session) return setProblem(session.problem);
    setProblem(undefined);
    // The server chosen when the person pressed the button is the one the token is for.
    const target = server;
    setStep({ s: "asking" });
    let issuer: string | null;
    try {
      // Native code judges the text for the server it is pasted for, in one place: the Edge that issued
      // the token or one within the pasted text, and words when it is no session there (an Edge's public
      // key, a token of another server); a token for the cloud is from then on the cloud's, which native
      // code sends to no Edge.
      const answer = await native.invoke("get_session_issuer", {
        accessToken: session.accessToken,
        ...(target === "cloud" ? { forCloud: true } : { forEdge: target }),
      });
      if (!mounted.current) return;
      if (typeof answer.refused === "string" && answer.refused !== "") {
        setStep({ s: "idle" });
        setProblem(answer.refused);
        return;
      }
      issuer = answer.origin;
    } catch (err) {
      // Unknown is no answer: the token is not taken.
      if (mounted.current) setStep({ s: "failed", message: errorText(err), refused: false });
      return;
    }
    if (!mounted.current) return;
    const issuerOrigin = issuer === null ? null : (edgeOrigin(issuer) ?? issuer);
    if (issuerOrigin !== null && issuerOrigin !== target) {
      setStep({ s: "idle" });
      setProblem(pastedForOtherWords(edgeName(issuerOrigin, servers), target === "cloud" ? "the Halvora cloud" : edgeName(target, servers)));
      return;
    }
    if (target === "cloud") {
      setText("");
      setStep({ s: "idle" });
      auth.signIn(session);
      return;
    }
    pending.current = session.accessToken;
    setStep({ s: "checking" });
    flow.connect(target);
  };
  const connecting = flow.state.step === "connecting" || flow.state.step === "trusting" || flow.state.step === "forgetting";
  const busy = step.s === "asking" || (step.s === "checking" && (connecting || flow.state.step === "connected"));
  const flowShown = step.s === "checking" && flow.state.step !== "connected" && flow.state.step !== "idle" && flow.state.step !== "connecting";
  return (
    <form class="form" onSubmit={(e) => void submit(e)} aria-label="Use an access token">
      <label class="field">
        <span class="field-label">Issued by</span>
        <select class="input" value={server} onChange={(e) => setChoice(e.currentTarget.value)} disabled={busy}>
          <option value="cloud">The Halvora cloud</option>
          {edges.map((edge) => (
            <option key={edge.origin} value={edge.origin}>
              {edge.label}
            </option>
          ))}
        </select>
      </label>
      <label class="field">
        <span class="field-label">Access token</span>
        <input
          class="input input-wide"
          type="password"
          value={text}
          onInput={(e) => setText(e.currentTarget.value)}
          spellcheck={false}
          autoComplete="off"
          disabled={busy}
        />
        <span class="field-help">
          {server === "cloud"
            ? "An access token of your Halvora cloud account. It is sent only to the Halvora cloud."
            : "An access token this Edge issued. Halvora asks the Edge first whether it is its own, and sends it nowhere else."}
        </span>
      </label>
      {problem && (
        <p class="field-problem" role="alert" aria-label="Why the token was not used">
          {problem}
        </p>
      )}
      <div class="form-actions">
        <Button type="submit" busy={busy} disabled={busy || text.trim() === ""}>
          {busy ? "Checking…" : "Use this token"}
        </Button>
      </div>
      <div class="flow" aria-live="polite">
        {flowShown && <ConnectFlowView flow={flow} />}
        {step.s === "failed" && (
          <ErrorPanel
            title={step.refused ? "The Edge did not accept this token." : "The token could not be checked."}
            message={step.message}
            hint={step.refused ? "Paste a token this Edge issued, or sign in to it with your e-mail address and password." : signInHint(step.message)}
          />
        )}
      </div>
    </form>
  );
}

/**
 * Sign-in to an Edge with its account, or a pasted token. `prefer` is the server the work goes to: its
 * Edge comes first in the form whatever Edge is in use. The cloud has no sign-in here but a token of
 * its own: for the cloud the token form is offered first, open, with the cloud chosen; with `edgeToo`
 * the Edge's sign-in follows it, folded (the sign-in screen, where any session may be wanted).
 */
export function SignInForm(props: { prefer?: SessionServer | undefined; edgeToo?: boolean }) {
  const prefer = props.prefer;
  if (prefer?.kind === "cloud")
    return (
      <div class="sign-in">
        <PasteTokenForm prefer={prefer} />
        {props.edgeToo && (
          <details class="manual">
            <summary>Sign in to an Edge instead</summary>
            <EdgePasswordForm />
          </details>
        )}
      </div>
    );
  const edge = prefer?.kind === "edge" ? prefer.origin : undefined;
  return (
    <div class="sign-in">
      <EdgePasswordForm prefer={edge} />
      <details class="manual">
        <summary>Paste an access token instead</summary>
        <PasteTokenForm prefer={prefer} />
      </details>
    </div>
  );
}

/** The server to sign in to for work checked where readings go; undefined while none is chosen. */
export function destinationServer(d: StorageDestination | null): SessionServer | undefined {
  if (d?.kind === "edge" && d.origin) return { kind: "edge", origin: d.origin };
  if (d?.kind === "cloud") return { kind: "cloud" };
  return undefined;
}

/** Where the work was to go when native code refused to send the session there; undefined for other failures. */
export function refusedDestination(err: unknown): string | undefined {
  return err instanceof NativeError ? err.destination : undefined;
}

/**
 * The token for work checked where readings go: undefined while nobody is signed in, while the session
 * is another server's than the one the work goes to, and while the certificate of the Edge readings go
 * to waits to be confirmed (`SessionNeeded` with `use` says each).
 */
export function useCheckedToken(use: SessionUse): string | undefined {
  const token = useAccessToken();
  const mismatch = useSessionMismatch(use);
  const wait = useCertificateWait(use);
  return mismatch === undefined && wait === undefined ? token : undefined;
}

/**
 * The sign-in offered after native code refused to send the session to where the work goes (a failure
 * that carries `destination`: an Edge's origin, or "cloud"). Nothing while the screen's session block
 * offers that sign-in already.
 */
export function RefusalSignIn(props: { destination: string; use: SessionUse }) {
  const offered = useSessionMismatch(props.use) !== undefined;
  if (offered) return null;
  const prefer: SessionServer = props.destination === "cloud" ? { kind: "cloud" } : { kind: "edge", origin: props.destination };
  return (
    <div class="refusal-sign-in" aria-label="Sign in where the work goes">
      <SignInForm prefer={prefer} />
    </div>
  );
}

/**
 * Where a screen's commands take the session: who is signed in, or, when nobody is, that `what` needs
 * a session and the sign-in itself ("required"), or a pointer to it ("optional"). With `use`, the
 * commands are checked where readings go: a session of another server is named before anything is
 * pressed, with the sign-in for the destination's server, which is also the one a sign-in offers first.
 */
export function SessionNeeded(props: { what: string; need?: "required" | "optional"; use?: SessionUse }) {
  const state = useAuthState();
  const need = props.need ?? "required";
  const destination = useDestination();
  const servers = useSavedServers(props.use !== undefined);
  const mismatch = useSessionMismatch(props.use, servers);
  const prefer = props.use !== undefined ? destinationServer(destination) : undefined;
  // The session of the Edge that checks the work ended with that Edge's certificate: the work waits for
  // a new sign-in, which this notice names (the certificate's own notice first, while it waits too).
  const replaced = useReplacedFor(props.use);
  const certificateWaits = useCertificateWait(props.use) !== undefined;
  return (
    <div class="field session-needed">
      <span class="field-label">Session</span>
      {props.use === "device" && <CertificateWaitNotice what={props.what} why="that Edge checks device changes" />}
      {(state.s !== "signed-out" || need === "optional" || state.reloaded) && <SessionSummary />}
      {mismatch && (
        <>
          <Notice tone="warning" label="Session and destination">
            {mismatch.words}
          </Notice>
          <SignInForm prefer={mismatch.signIn} />
        </>
      )}
      {state.s !== "signed-in" &&
        !mismatch &&
        (need === "required" && replaced !== undefined ? (
          <>
            <Notice tone="warning" {...(certificateWaits ? {} : { label: "Why the work waits", id: SESSION_REPLACED_ID })}>
              {props.what} waits for a new sign-in to {edgeName(replaced, servers)}: your session {replacedClause(edgeName(replaced, servers))}.
              {props.use === "sync" ? ` ${KEPT_FOR_NEW_SIGN_IN}` : ""} Sign in here; the session lasts until Halvora Desktop closes or its page is loaded again.
            </Notice>
            <SignInForm prefer={{ kind: "edge", origin: replaced }} />
          </>
        ) : need === "required" ? (
          <>
            <Notice tone="warning">
              {props.what} needs you to be signed in to{" "}
              {prefer?.kind === "edge" ? edgeName(prefer.origin, servers) : prefer?.kind === "cloud" ? "the Halvora cloud" : "your Edge"}. Sign in here; the
              session lasts until Halvora Desktop closes or its page is loaded again.
            </Notice>
            <SignInForm prefer={prefer} />
          </>
        ) : (
          <span class="field-help">
            {props.what} <Link href={SIGN_IN_PATH}>Sign in</Link>
          </span>
        ))}
    </div>
  );
}

/** The session in the title bar: who is signed in, or a way to the sign-in. */
export function SessionBadge() {
  const state = useAuthState();
  const servers = useStore(useApp().session.savedServers);
  const unchecked = state.s === "signed-in" && uncheckedCloudToken(state.session);
  const words =
    state.s === "signed-in"
      ? unchecked
        ? "Cloud token (not checked yet)"
        : `${state.session.email ?? "Signed in"}${state.session.expiresAt === null ? "" : ` · until ${formatUntil(state.session.expiresAt)}`}`
      : state.s === "expired"
        ? "Session ended: sign in"
        : state.s === "refused"
          ? "Session refused: sign in"
          : state.s === "replaced"
            ? `Session ended: sign in to ${edgeName(connectionOrigin(state.edge), servers)} again`
            : state.reloaded
              ? "Signed out: sign in"
              : "Not signed in";
  const title =
    state.s === "signed-out" && state.reloaded ? RELOAD_SIGNED_OUT : state.s === "replaced" ? replacedWords(state, servers) : words;
  return (
    <Link
      href={SIGN_IN_PATH}
      class={`session-badge${state.s === "signed-in" && !unchecked ? " is-signed-in" : ""}`}
      title={title}
    >
      {words}
    </Link>
  );
}
