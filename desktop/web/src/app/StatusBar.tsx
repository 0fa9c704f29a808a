// The line at the bottom of the window: the Bluetooth status word, long work with its progress, and
// the switch for the event log.
import type { BleStatus } from "../native";
import { Button, ProgressBar } from "../ui/components";
import { useApp } from "./context";
import { hexSerial } from "./format";
import type { Activity } from "./session";
import { useStore } from "./store";

// The same words as the tray's status line ("Status: Idle" there, "Bluetooth: Idle" here).
const STATUS_TEXT: Record<string, string> = {
  disabled: "Bluetooth: Disabled",
  starting: "Bluetooth: Starting...",
  scanning: "Bluetooth: Scanning...",
  idle: "Bluetooth: Idle",
  busy: "Bluetooth: Busy",
  stopped: "Bluetooth: Stopped",
  "no-adapter": "No Bluetooth adapter",
};

/** The status word in words, with a tone for its dot. */
export function describeBleStatus(status: BleStatus | null): { text: string; tone: "ok" | "busy" | "off" | "unknown" } {
  if (!status) return { text: "Bluetooth status not known yet", tone: "unknown" };
  switch (status.status) {
    case "syncing":
      return {
        text:
          status.syncing_serial !== null ? `Bluetooth: Syncing sensor ${hexSerial(status.syncing_serial)}` : "Bluetooth: Syncing...",
        tone: "busy",
      };
    case "idle":
      return { text: STATUS_TEXT.idle!, tone: "ok" };
    case "scanning":
    case "busy":
    case "starting":
      return { text: STATUS_TEXT[status.status]!, tone: "busy" };
    case "disabled":
    case "stopped":
    case "no-adapter":
      return { text: STATUS_TEXT[status.status]!, tone: "off" };
    default:
      return { text: `Bluetooth: ${String(status.status)}`, tone: "unknown" };
  }
}

export function BleStatusText(props: { status: BleStatus | null }) {
  const { text, tone } = describeBleStatus(props.status);
  return (
    <span class="ble-status">
      <span class={`dot dot-${tone}`} aria-hidden="true" />
      {text}
    </span>
  );
}

function ActivityItem(props: { activity: Activity; onDismiss: () => void }) {
  const { activity } = props;
  return (
    <li class={`activity activity-${activity.state}`}>
      <span class="activity-title">{activity.title}</span>
      {activity.state === "running" && <ProgressBar percent={activity.percent} label={activity.title} />}
      <span class="activity-detail" title={activity.detail}>
        {activity.state === "failed" ? `Failed: ${activity.detail}` : activity.detail}
        {activity.state === "running" && activity.percent !== undefined && ` (${activity.percent}%)`}
      </span>
      {activity.state !== "running" && (
        <button type="button" class="activity-dismiss" onClick={props.onDismiss} aria-label={`Dismiss ${activity.title}`}>
          ×
        </button>
      )}
    </li>
  );
}

export function StatusBar(props: { logOpen: boolean; onToggleLog: () => void }) {
  const { session } = useApp();
  const status = useStore(session.bleStatus);
  const activities = useStore(session.activities);
  const events = useStore(session.events);
  return (
    <footer class="statusbar">
      <div class="statusbar-ble" role="status" aria-label="Bluetooth status">
        <BleStatusText status={status} />
      </div>
      <ul class="activities" aria-label="Work in progress">
        {activities.map((a) => (
          <ActivityItem key={a.id} activity={a} onDismiss={() => session.dismissActivity(a.id)} />
        ))}
      </ul>
      <Button variant="quiet" class="btn-small" onClick={props.onToggleLog} aria-expanded={props.logOpen} aria-controls="event-log">
        Event log{events.length > 0 ? ` (${events.length})` : ""}
      </Button>
    </footer>
  );
}
