// The start screen: the state of Bluetooth work and the way to every area of the program.
import { SIGN_IN_PATH } from "../app/auth";
import { useApp } from "../app/context";
import { certificateWait, cloudWords, confirmedWords, edgeName, sessionServer, waitReason, type CertificateWait, type SessionServer } from "../app/destination";
import { Link } from "../app/Link";
import { RELOAD_ENDED_SESSION } from "../app/reload";
import { BleStatusText } from "../app/StatusBar";
import { useStore } from "../app/store";
import type { EdgeServerRecord, StorageDestination } from "../native";
import { Card, Notice, PageHeader } from "../ui/components";
import { replacedOrigin, useAuthState, useDestination, useSavedServers } from "../ui/session";
import { NOT_IN_THIS_VERSION } from "./NotInThisVersionPage";

/** What the page knows of the session beside where readings go, for the words of the sign-in area. */
export interface SessionFacts {
  /** The server of the session held; null when nobody is signed in. */
  session: SessionServer | null;
  /** The Edge whose session ended because its certificate was set anew or forgotten (its origin). */
  replaced?: string | undefined;
  /** Why certificates were forgotten in this run (see ForgottenStore). */
  forgotten?: ReadonlyMap<string, CertificateWait> | undefined;
}

/**
 * What the sign-in area says its session serves, where readings go now: the work that is checked there
 * takes a session of that server alone, which a person signed in to it has already; while the
 * certificate of the Edge readings go to waits to be confirmed, that work waits with them; a session of
 * it that ended with its old certificate is named, with the new sign-in it waits for. Undefined while
 * native code has not said where readings go (the route's own words stand then). The Overview's entry
 * and the sign-in screen say the same.
 */
export function signInAreaWords(
  destination: StorageDestination | null,
  servers: readonly EdgeServerRecord[] | undefined,
  facts: SessionFacts = { session: null },
): string | undefined {
  if (destination === null) return undefined;
  if (destination.kind === "cloud") {
    const cloud = cloudWords(destination.projectId);
    return `Readings go to ${cloud}: syncing, maintenance, firmware updates and controller commands use an access token of ${cloud}. An Edge's sign-in serves only that Edge's own screens.`;
  }
  if (destination.kind === "edge" && destination.origin) {
    const edge = edgeName(destination.origin, servers);
    const { session } = facts;
    const signedIn = session?.kind === "edge" && session.origin === destination.origin;
    const replaced = !signedIn && facts.replaced === destination.origin;
    const sign = signedIn
      ? "You are signed in to it."
      : replaced
        ? `Your session of it ended: it was issued under a certificate that is no longer confirmed on this computer. Sign in to it again.`
        : "Sign in to it once with your Edge account.";
    const yours = replaced ? "a new session of it" : "your session of it";
    const wait = certificateWait(destination, facts.forgotten);
    if (wait)
      return `Readings go to ${edge} once ${confirmedWords(wait)}: ${waitReason(wait)}. Until then syncing, maintenance and sensor firmware updates wait; then they use ${yours}. ${sign}`;
    return `Readings go to ${edge}: syncing, maintenance and firmware updates use ${yours}. ${sign}`;
  }
  return "No place for sensor data is chosen yet: syncing, maintenance and firmware updates use a session of the Edge or the Halvora cloud you choose under Where sensor data goes.";
}

/** `signInAreaWords` for the window as it stands: where readings go, the session, the certificates forgotten. */
export function useSignInAreaWords(): string | undefined {
  const { session } = useApp();
  const auth = useAuthState();
  const destination = useDestination();
  const servers = useSavedServers();
  const forgotten = useStore(session.forgottenCertificates);
  return signInAreaWords(destination, servers, {
    session: auth.s === "signed-in" ? sessionServer(auth.session) : null,
    replaced: replacedOrigin(auth),
    forgotten,
  });
}

export function OverviewPage() {
  const { session, routes } = useApp();
  const status = useStore(session.bleStatus);
  const auth = useAuthState();
  const signIn = useSignInAreaWords();
  const areas = routes.filter((r) => r.nav && r.path !== "/");
  return (
    <div class="page">
      <PageHeader title="Overview" subtitle="Set up and look after the devices and the Edge server of a Halvora site." />
      {auth.s === "signed-out" && auth.reloaded && (
        <Notice tone="warning" label="Your session">
          {RELOAD_ENDED_SESSION} <Link href={SIGN_IN_PATH}>Sign in again</Link>.
        </Notice>
      )}
      <Card title="Bluetooth">
        <p class="status-large">
          <BleStatusText status={status} />
        </p>
      </Card>
      <Card title="Areas">
        <ul class="area-list">
          {areas.map((r) => (
            <li key={r.path}>
              <Link href={r.path} class="area-link">
                <span class="area-title">{r.title}</span>
                <span class="area-desc">{(r.path === SIGN_IN_PATH && signIn) || r.description}</span>
                {r.planned && <span class="area-note">{NOT_IN_THIS_VERSION}</span>}
              </Link>
            </li>
          ))}
        </ul>
      </Card>
    </div>
  );
}
