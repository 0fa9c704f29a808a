// The start screen: the state of Bluetooth work and the way to every area of the program.
import { useApp } from "../app/context";
import { Link } from "../app/Link";
import { BleStatusText } from "../app/StatusBar";
import { useStore } from "../app/store";
import { Card, PageHeader } from "../ui/components";
import { NOT_IN_THIS_VERSION } from "./NotInThisVersionPage";

export function OverviewPage() {
  const { session, routes } = useApp();
  const status = useStore(session.bleStatus);
  const areas = routes.filter((r) => r.nav && r.path !== "/");
  return (
    <div class="page">
      <PageHeader title="Overview" subtitle="Set up and look after the devices and the Edge server of a Halvora site." />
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
