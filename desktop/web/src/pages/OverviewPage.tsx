// The start screen: the state of Bluetooth work and the way to every area of the program.
import { SIGN_IN_PATH } from "../app/auth";
import { useApp } from "../app/context";
import { Link } from "../app/Link";
import { RELOAD_ENDED_SESSION } from "../app/reload";
import { BleStatusText } from "../app/StatusBar";
import { useStore } from "../app/store";
import { Card, Notice, PageHeader } from "../ui/components";
import { useAuthState } from "../ui/session";
import { NOT_IN_THIS_VERSION } from "./NotInThisVersionPage";

export function OverviewPage() {
  const { session, routes } = useApp();
  const status = useStore(session.bleStatus);
  const auth = useAuthState();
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
                <span class="area-desc">{r.description}</span>
                {r.planned && <span class="area-note">{NOT_IN_THIS_VERSION}</span>}
              </Link>
            </li>
          ))}
        </ul>
      </Card>
    </div>
  );
}
