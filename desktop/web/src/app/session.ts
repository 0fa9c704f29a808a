// State of the frame that lives as long as the page: the Bluetooth status word, the event log and the
// long-running work that native events report on. Created once from the native client.

import type { BleStatus, CommandName, CommandWatchEvent, ControllerStatus, EdgeServerRecord, EventName, EventPayloads, NativeClient } from "../native";
import { cancelledWords } from "../native/cancel";
import { commandLabel } from "../controller/commandFields";
import { formatBytes, hexSerial, percentOf } from "./format";
import { createDestination, edgeName, type DestinationStore, type ForgottenStore } from "./destination";
import { createLastScan, type LastScanStore } from "./lastScan";
import { createSensorSync, type SensorSyncStore } from "./sensorSync";
import { Store } from "./store";

export interface LoggedEvent {
  seq: number;
  at: number;
  name: EventName;
  payload: unknown;
}

/** Long work that native events report on, shown with its progress in the status bar. */
export interface Activity {
  id: string;
  title: string;
  /** What is happening now, in words. */
  detail: string;
  /** 0..100, or undefined while the amount of work is not known. */
  percent: number | undefined;
  state: "running" | "done" | "failed";
  updatedAt: number;
}

/** How many events the log keeps; older ones drop off the top. */
export const EVENT_LOG_LIMIT = 500;
/** A finished task stays visible this long; a failed one stays until dismissed. */
export const DONE_LINGER_MS = 8_000;
/** A task whose events stopped without a final one is taken off after this long. */
export const STALE_ACTIVITY_MS = 120_000;

export interface Session {
  /** null until the first status arrives. */
  bleStatus: Store<BleStatus | null>;
  events: Store<LoggedEvent[]>;
  activities: Store<Activity[]>;
  /** The outputs each Qel controller answered with last, by serial; each status holds when it was read. */
  controllerOutputs: Store<ReadonlyMap<number, ControllerStatus>>;
  /** The last Bluetooth scan, kept while the page lives. */
  lastScan: LastScanStore;
  /** The window's sensor sync: running, or how the last one ended. */
  sensorSync: SensorSyncStore;
  /** Where readings go, as native code keeps it; null until it has answered. */
  destination: DestinationStore;
  /** The Edge origins whose certificate was forgotten while the page lives and not confirmed since. */
  forgottenCertificates: ForgottenStore;
  /** The saved Edge servers, whose names every screen uses; undefined until read or when unreadable. */
  savedServers: SavedServersStore;
  /** Reads the saved Edge servers again (after a change made elsewhere). */
  refreshSavedServers(): void;
  clearEvents(): void;
  dismissActivity(id: string): void;
  dispose(): void;
}

type Update = Pick<Activity, "id" | "title" | "detail" | "percent" | "state">;

export type SavedServersStore = Store<readonly EdgeServerRecord[] | undefined>;

/** The commands after which the saved Edge servers may read otherwise. */
const SERVER_CHANGES: ReadonlySet<string> = new Set(["edge_servers_write", "edge_forget_certificate", "trust_edge_certificate"]);

/**
 * The saved Edge servers as one store, read at load and again after every command that changes them, so
 * that a name given to an Edge shows at once wherever the Edge is named.
 */
export function createSavedServers(native: NativeClient): { store: SavedServersStore; refresh(): Promise<void>; dispose(): void } {
  const store: SavedServersStore = new Store<readonly EdgeServerRecord[] | undefined>(undefined);
  let asked = 0;
  const refresh = async () => {
    if (!native.available) return;
    const mine = ++asked;
    try {
      const doc = await native.invoke("edge_servers_read");
      if (mine === asked) store.set(doc?.servers ?? []);
    } catch {
      // Left as it was: the screens name an Edge by its address meanwhile.
    }
  };
  const stop = native.watch((event) => {
    if (event.phase === "end" && SERVER_CHANGES.has(event.cmd)) void refresh();
  });
  void refresh();
  return { store, refresh, dispose: stop };
}

/**
 * What a sync is doing, in words: "120 of 500 readings downloaded", then "Saving 500 readings to Edge
 * Barn" (the Edge by its one name, see edgeName; or "to the cloud") while the storage has not confirmed
 * them yet.
 */
export function syncProgressWords(p: EventPayloads["sync-progress"], servers?: readonly EdgeServerRecord[]): string {
  if (p.phase === "saving") {
    const where = p.destination === "cloud" ? "the cloud" : p.address ? edgeName(p.address, servers) : "the Edge";
    return `Saving ${p.saving} ${p.saving === 1 ? "reading" : "readings"} to ${where}`;
  }
  return `${p.received} of ${p.total} readings downloaded`;
}

// What each progress event means for the task list; undefined for events that are no task.
function activityOf<E extends EventName>(name: E, payload: EventPayloads[E], servers?: readonly EdgeServerRecord[]): Update | undefined {
  const p = payload as never as Record<string, unknown>;
  const serial = typeof p?.serialNumber === "number" ? hexSerial(p.serialNumber) : "";
  const link = p?.transport === "usb_rs485" ? "USB-RS485" : "Bluetooth";
  switch (name) {
    case "sync-started":
      return { id: `sync:${serial}`, title: `Sync sensor ${serial}`, detail: "Starting", percent: undefined, state: "running" };
    case "sync-progress": {
      const progress = payload as EventPayloads["sync-progress"];
      return {
        id: `sync:${serial}`,
        title: `Sync sensor ${serial}`,
        detail: progress.phase === "saving" ? syncProgressWords(progress, servers) : `${progress.received} of ${progress.total} readings`,
        // The storage's confirmation has no steps to count.
        percent: progress.phase === "saving" ? undefined : percentOf(progress.received, progress.total),
        state: "running",
      };
    }
    case "sync-complete": {
      const { pointsSynced } = payload as EventPayloads["sync-complete"];
      return { id: `sync:${serial}`, title: `Sync sensor ${serial}`, detail: `${pointsSynced} readings saved`, percent: 100, state: "done" };
    }
    case "sync-failed":
      return { id: `sync:${serial}`, title: `Sync sensor ${serial}`, detail: (payload as EventPayloads["sync-failed"]).error, percent: undefined, state: "failed" };
    case "qel-ota-progress": {
      const { sent, total, percent } = payload as EventPayloads["qel-ota-progress"];
      return {
        id: `qel-ota:${serial}`,
        title: `Controller ${serial} firmware (${link})`,
        detail: `${formatBytes(sent)} of ${formatBytes(total)}`,
        percent,
        state: "running",
      };
    }
    case "qel-ota-complete":
      if ((payload as EventPayloads["qel-ota-complete"]).outcome === "unverified")
        return { id: `qel-ota:${serial}`, title: `Controller ${serial} firmware (${link})`, detail: "Image sent but not confirmed; check the firmware version it runs", percent: 100, state: "failed" };
      return { id: `qel-ota:${serial}`, title: `Controller ${serial} firmware (${link})`, detail: "Image delivered; the controller restarts", percent: 100, state: "done" };
    case "qel-ota-failed":
      return { id: `qel-ota:${serial}`, title: `Controller ${serial} firmware (${link})`, detail: (payload as EventPayloads["qel-ota-failed"]).error, percent: undefined, state: "failed" };
    case "qel-config-push-progress": {
      const { deliveredBytes, totalBytes, commandType } = payload as EventPayloads["qel-config-push-progress"];
      const finished = totalBytes > 0 && deliveredBytes >= totalBytes;
      return {
        id: `qel-config:${serial}`,
        title: `Controller ${serial} configuration`,
        detail: `${commandLabel(commandType)}: ${formatBytes(deliveredBytes)} of ${formatBytes(totalBytes)}`,
        percent: percentOf(deliveredBytes, totalBytes),
        state: finished ? "done" : "running",
      };
    }
    case "sensor-firmware-progress": {
      const { stage, percent } = payload as EventPayloads["sensor-firmware-progress"];
      const words: Record<string, string> = {
        connecting: "Connecting",
        sending: "Sending the image",
        installing: "Installing and checking",
        checking: "Checking the installed version",
      };
      const waiting = stage === "installing" || stage === "checking" || stage === "connecting";
      return {
        id: `sensor-fw:${serial}`,
        title: `Sensor ${serial} firmware`,
        detail: words[stage] ?? stage,
        percent: waiting ? undefined : percent,
        state: "running",
      };
    }
    case "gateway-image-progress": {
      const { phase, bytesDownloaded, bytesTotal } = payload as EventPayloads["gateway-image-progress"];
      const detail =
        phase === "downloading"
          ? `Downloading: ${formatBytes(bytesDownloaded)} of ${formatBytes(bytesTotal)}`
          : phase === "checking"
            ? "Checking the cached image"
            : phase === "verifying"
              ? "Verifying the image"
              : "Image ready";
      return {
        id: "gateway-image",
        title: "Gateway OS image",
        detail,
        percent: phase === "downloading" ? percentOf(bytesDownloaded, bytesTotal) : phase === "done" ? 100 : undefined,
        state: phase === "done" ? "done" : "running",
      };
    }
    case "gateway-sd-progress": {
      const { phase, bytesDone, bytesTotal } = payload as EventPayloads["gateway-sd-progress"];
      const amount = `${formatBytes(bytesDone)} of ${formatBytes(bytesTotal)}`;
      const detail =
        phase === "writing"
          ? `Writing: ${amount}`
          : phase === "verifying"
            ? `Verifying: ${amount}`
            : phase === "settings"
              ? "Writing the gateway settings"
              : "Card written";
      return {
        id: "gateway-sd",
        title: "Gateway SD card",
        detail,
        percent: phase === "writing" || phase === "verifying" ? percentOf(bytesDone, bytesTotal) : phase === "done" ? 100 : undefined,
        state: phase === "done" ? "done" : "running",
      };
    }
    default:
      return undefined;
  }
}

/** Whether two status records say the same: the word and the serial of a sync. */
export function sameStatus(a: BleStatus, b: BleStatus): boolean {
  return a.status === b.status && (a.syncing_serial ?? null) === (b.syncing_serial ?? null);
}

/** While a Bluetooth command runs, the status word is read this often (native code announces only some changes). */
export const BLE_STATUS_POLL_MS = 1_000;

// The task of the status bar that a command's progress events feed; undefined for other commands.
function activityIdOf(cmd: CommandName, args: Record<string, unknown>): string | undefined {
  const serial = typeof args.serialNumber === "number" ? hexSerial(args.serialNumber) : "";
  switch (cmd) {
    case "ensure_gateway_image":
      return "gateway-image";
    case "ble_sync_device":
      return `sync:${serial}`;
    case "ble_qel_ota":
    case "qel_usb_rs485_ota":
      return `qel-ota:${serial}`;
    case "ble_qel_config_push":
    case "qel_usb_rs485_execute_command":
      return `qel-config:${serial}`;
    case "ble_sensor_firmware_update":
      return `sensor-fw:${serial}`;
    default:
      return undefined;
  }
}

// Commands that use the Bluetooth radio, during which the status word may say "busy".
const RADIO_COMMANDS: ReadonlySet<string> = new Set([
  "pair_device",
  "pair_qel_controller",
  "provision_qel_lora",
  "edge_sensor_read_identity",
  "edge_sensor_write_network",
  "commission_device",
]);
function usesRadio(cmd: CommandName): boolean {
  return cmd.startsWith("ble_") || RADIO_COMMANDS.has(cmd);
}

export function createSession(native: NativeClient, now: () => number = Date.now): Session {
  const bleStatus = new Store<BleStatus | null>(null);
  const events = new Store<LoggedEvent[]>([]);
  const activities = new Store<Activity[]>([]);
  const controllerOutputs = new Store<ReadonlyMap<number, ControllerStatus>>(new Map());
  const lastScan = createLastScan(native, now);
  const destination = createDestination(native);
  const sensorSync = createSensorSync(native, destination.store);
  const savedServers = createSavedServers(native);
  let seq = 0;

  const prune = () => {
    const t = now();
    activities.update((list) => {
      const kept = list.filter(
        (a) =>
          (a.state === "done" && t - a.updatedAt < DONE_LINGER_MS) ||
          (a.state === "running" && t - a.updatedAt < STALE_ACTIVITY_MS) ||
          a.state === "failed",
      );
      return kept.length === list.length ? list : kept;
    });
  };
  const timer = setInterval(prune, 1_000);

  const logEvent = (name: EventName, payload: unknown, at: number) =>
    events.update((list) => {
      const next = [...list, { seq: ++seq, at, name, payload }];
      return next.length > EVENT_LOG_LIMIT ? next.slice(next.length - EVENT_LOG_LIMIT) : next;
    });
  // The status bar's word is the latest the event log shows: a word read (not announced) that differs
  // from the one shown is logged as the change it is.
  const readStatusWord = (status: BleStatus) => {
    const shown = bleStatus.get();
    bleStatus.set(status);
    if (shown !== null && !sameStatus(shown, status)) logEvent("ble-status-changed", status, now());
  };

  const stopStatus = native.listen("ble-status-changed", (status) => bleStatus.set(status));
  const stopAll = native.listenAll((name, payload) => {
    const at = now();
    logEvent(name, payload, at);
    const update = activityOf(name, payload as never, savedServers.store.get());
    if (update) {
      activities.update((list) => {
        const entry: Activity = { ...update, updatedAt: at };
        const i = list.findIndex((a) => a.id === update.id);
        if (i < 0) return [...list, entry];
        const next = [...list];
        next[i] = entry;
        return next;
      });
    }
  });

  // A task ends when its command ends, whether or not a last progress event came: a failure shows the
  // command's error, a cancel takes the task off, a success marks it done.
  const endActivity = (id: string, event: Extract<CommandWatchEvent, { phase: "end" }>) => {
    activities.update((list) => {
      const i = list.findIndex((a) => a.id === id);
      if (i < 0 || list[i]!.state !== "running") return list;
      if (!event.ok && cancelledWords(event.error) !== undefined) return list.filter((a) => a.id !== id);
      const next = [...list];
      next[i] = event.ok
        ? { ...list[i]!, state: "done", percent: 100, detail: id === "gateway-image" ? "Image ready" : "Finished", updatedAt: now() }
        : { ...list[i]!, state: "failed", percent: undefined, detail: event.error, updatedAt: now() };
      return next;
    });
  };

  // Native code announces the status word after scans and syncs only; while another Bluetooth command
  // holds the radio ("busy") the word is read here, and once more when the last such command ends.
  let radioCommands = 0;
  let poll: ReturnType<typeof setInterval> | undefined;
  const readStatus = () => {
    native.invoke("get_ble_status").then(readStatusWord, () => {});
  };
  const stopWatch = native.watch((event) => {
    if (event.phase === "end") {
      const id = activityIdOf(event.cmd, event.args);
      if (id !== undefined) endActivity(id, event);
    }
    if (!usesRadio(event.cmd)) return;
    if (event.phase === "start") {
      radioCommands++;
      if (poll === undefined) poll = setInterval(readStatus, BLE_STATUS_POLL_MS);
    } else {
      radioCommands = Math.max(0, radioCommands - 1);
      if (radioCommands === 0) {
        clearInterval(poll);
        poll = undefined;
        readStatus();
      }
    }
  });
  // The live monitor keeps the radio after its start command has answered: read the word when it ends.
  const stopLive = native.listen("ble-live-stopped", () => readStatus());

  // The status as it stands now; an event that arrives meanwhile is newer and wins. A sync that runs
  // already (the page was loaded again while it ran) is listed as running work until its own
  // events tell more.
  if (native.available) {
    native
      .invoke("get_ble_status")
      .then((status) => {
        if (bleStatus.get() === null) bleStatus.set(status);
        if (status.status === "syncing" && status.syncing_serial !== null) {
          sensorSync.takeUp(status.syncing_serial);
          const serial = hexSerial(status.syncing_serial);
          const id = `sync:${serial}`;
          activities.update((list) =>
            list.some((a) => a.id === id)
              ? list
              : [...list, { id, title: `Sync sensor ${serial}`, detail: "Running", percent: undefined, state: "running", updatedAt: now() }],
          );
        }
      })
      .catch(() => {
        // The Bluetooth service may not be there yet; the status line says "unknown" until an event comes.
      });
  }

  return {
    bleStatus,
    events,
    activities,
    controllerOutputs,
    lastScan: lastScan.store,
    sensorSync: sensorSync.store,
    destination: destination.store,
    forgottenCertificates: destination.forgotten,
    savedServers: savedServers.store,
    refreshSavedServers: () => void savedServers.refresh(),
    clearEvents: () => events.set([]),
    dismissActivity: (id) => activities.update((list) => list.filter((a) => a.id !== id)),
    dispose: () => {
      clearInterval(timer);
      clearInterval(poll);
      stopWatch();
      stopLive();
      lastScan.dispose();
      sensorSync.dispose();
      destination.dispose();
      savedServers.dispose();
      stopStatus();
      stopAll();
    },
  };
}
