// The start screen: the state of Bluetooth work and the way to every area of the program.
import { SIGN_IN_PATH } from "../app/auth";
import { useApp } from "../app/context";
import { certificateWait, cloudWords, confirmedWords, edgeName, sessionServer, waitReason, type SessionServer } from "../app/destination";
import { Link } from "../app/Link";
import { RELOAD_ENDED_SESSION } from "../app/reload";
import { BleStatusText } from "../app/StatusBar";
import { useStore } from "../app/store";
import type { EdgeServerRecord, StorageDestination } from "../native";
import { Card, Notice, PageHeader } from "../ui/components";
import { useAuthState, useDestination, useSavedServers } from "../ui/session";
import { NOT_IN_THIS_VERSION } from "./NotInThisVersionPage";

/**
 * What the sign-in area says its session serves, where readings go now: the work that is checked there
 * takes a session of that server alone, which a person signed in to it has already; while the
 * certificate of the Edge readings go to waits to be confirmed, that work waits with them. Undefined
 * while native code has not said where readings go (the route's own words stand then). `session`: the
 * server of the session held, null when nobody is signed in.
 */
export function signInAreaWords(
  destination: StorageDestination | null,
  servers: readonly EdgeServerRecord[] | undefined,
  session: SessionServer | null = null,
): string | undefined {
  if (destination === null) return undefined;
  if (destination.kind === "cloud") {
    const cloud = cloudWords(destination.projectId);
    return `Readings go to ${cloud}: syncing, maintenance, firmware updates and controller commands use an access token of ${cloud}. An Edge's sign-in serves only that Edge's own screens.`;
  }
  if (destination.kind === "edge" && destination.origin) {
    const edge = edgeName(destination.origin, servers);
    const signedIn = session?.kind === "edge" && session.origin === destination.origin;
    const sign = signedIn ? "You are signed in to it." : "Sign in to it once with your Edge account.";
    const wait = certificateWait(destination);
    if (wait)
      return `Readings go to ${edge} once ${confirmedWords(wait)}: ${waitReason(wait)}. Until then syncing, maintenance and sensor firmware updates wait; then they use your session of it. ${sign}`;
    return `Readings go to ${edge}: syncing, maintenance and firmware updates use your session of it. ${sign}`;
  }
  return "No place for sensor data is chosen yet: syncing, maintenance and firmware updates use a session of the Edge or the Halvora cloud you choose under Where sensor data goes.";
}

export function OverviewPage() {
  const { session, routes } = useApp();
  const status = useStore(session.bleStatus);
  const auth = useAuthState();
  const destination = useDestination();
  const servers = useSavedServers();
  const signIn = signInAreaWords(destination, servers, auth.s === "signed-in" ? sessionServer(auth.session) : null);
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
