// The start screen: the state of Bluetooth work and the way to every area of the program.
import { SIGN_IN_PATH } from "../app/auth";
import { useApp } from "../app/context";
import { cloudWords, edgeName } from "../app/destination";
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
 * takes a session of that server alone. Undefined while native code has not said where readings go
 * (the route's own words stand then).
 */
export function signInAreaWords(
  destination: StorageDestination | null,
  servers: readonly EdgeServerRecord[] | undefined,
): string | undefined {
  if (destination === null) return undefined;
  if (destination.kind === "cloud") {
    const cloud = cloudWords(destination.projectId);
    return `Readings go to ${cloud}: syncing, maintenance, firmware updates and controller commands use an access token of ${cloud}. An Edge's sign-in serves only that Edge's own screens.`;
  }
  if (destination.kind === "edge" && destination.origin)
    return `Readings go to ${edgeName(destination.origin, servers)}: syncing, maintenance and firmware updates use your session of it. Sign in to it once with your Edge account.`;
  return "No place for sensor data is chosen yet: syncing, maintenance and firmware updates use a session of the Edge or the Halvora cloud you choose under Where sensor data goes.";
}

export function OverviewPage() {
  const { session, routes } = useApp();
  const status = useStore(session.bleStatus);
  const auth = useAuthState();
  const destination = useDestination();
  const servers = useSavedServers();
  const signIn = signInAreaWords(destination, servers);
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
