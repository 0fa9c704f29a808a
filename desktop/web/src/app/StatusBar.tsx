// The line at the bottom of the window: the Bluetooth status word, long work with its progress, and
// the switch for the event log.
import { useState } from "preact/hooks";
import type { BleStatus } from "../native";
import { Button, ProgressBar } from "../ui/components";
import { WholeText } from "../ui/WholeText";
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

/** The whole text of an entry, which the status line cuts to its room. */
function activityText(activity: Activity): string {
  const detail = activity.state === "failed" ? `Failed: ${activity.detail}` : activity.detail;
  return activity.state === "running" && activity.percent !== undefined ? `${detail} (${activity.percent}%)` : detail;
}

function ActivityItem(props: { activity: Activity; open: boolean; onToggle: () => void; onDismiss: () => void }) {
  const { activity } = props;
  // The line has room for the start of a long text only: the entry opens the whole of it.
  return (
    <li class={`activity activity-${activity.state}`}>
      <span class="activity-title">{activity.title}</span>
      {activity.state === "running" && <ProgressBar percent={activity.percent} label={activity.title} />}
      <button
        type="button"
        class="activity-detail"
        title={activity.detail}
        aria-expanded={props.open ? "true" : "false"}
        aria-controls={ACTIVITY_TEXT_ID}
        onClick={props.onToggle}
      >
        {activityText(activity)}
      </button>
      {activity.state !== "running" && (
        <button type="button" class="activity-dismiss" onClick={props.onDismiss} aria-label={`Dismiss ${activity.title}`}>
          ×
        </button>
      )}
    </li>
  );
}

const ACTIVITY_TEXT_ID = "activity-text";
/** The button that opens and closes the event log. */
export const EVENT_LOG_TOGGLE_ID = "event-log-toggle";

export function StatusBar(props: { logOpen: boolean; onToggleLog: () => void }) {
  const { session } = useApp();
  const status = useStore(session.bleStatus);
  const activities = useStore(session.activities);
  const events = useStore(session.events);
  const [openId, setOpenId] = useState<string | null>(null);
  const open = activities.find((a) => a.id === openId);
  return (
    <footer class="statusbar">
      <div class="statusbar-ble" role="status" aria-label="Bluetooth status">
        <BleStatusText status={status} />
      </div>
      <ul class="activities" aria-label="Work in progress">
        {activities.map((a) => (
          <ActivityItem
            key={a.id}
            activity={a}
            open={a.id === openId}
            onToggle={() => setOpenId(a.id === openId ? null : a.id)}
            onDismiss={() => session.dismissActivity(a.id)}
          />
        ))}
      </ul>
      <Button id={EVENT_LOG_TOGGLE_ID} variant="quiet" class="btn-small" onClick={props.onToggleLog} aria-expanded={props.logOpen} aria-controls="event-log">
        Event log{events.length > 0 ? ` (${events.length})` : ""}
      </Button>
      {open && (
        <WholeText id={ACTIVITY_TEXT_ID} class={`activity-${open.state}`} title={open.title} text={activityText(open)} onClose={() => setOpenId(null)} />
      )}
    </footer>
  );
}
