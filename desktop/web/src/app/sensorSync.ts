// The sensor sync of this window, kept for as long as the page lives: which sensor, how far it got and
// how it ended. The sensors screen shows it as it stands when it is opened again, and a sync that was
// running when the page was loaded again is taken up from the Bluetooth status and followed by its
// events.
import { errorText, NativeError, type EventPayloads, type NativeClient, type SyncResult } from "../native";
import { Store } from "./store";

export type SensorSyncOutcome =
  | { ok: true; result: SyncResult }
  /** A sync taken up after a reload ends with its event only, which counts the readings downloaded. */
  | { ok: true; pointsSynced: number }
  /** `destination`: where the readings were to go when native code would not send the session there. */
  | { ok: false; error: string; destination?: string | undefined };

export interface SensorSync {
  serial: number;
  /** "asking" while the native dialog waits for the person, "running" once native code announced the start. */
  step: "asking" | "running" | "ended";
  /** Started from this page (its answer tells the outcome), or taken up after a reload (its events do). */
  own: boolean;
  progress: EventPayloads["sync-progress"] | null;
  outcome: SensorSyncOutcome | null;
}

export type SensorSyncStore = Store<SensorSync | null>;

/** Whether the sync waits for its confirmation or runs. */
export function syncRunning(s: SensorSync | null): s is SensorSync & { step: "asking" | "running" } {
  return s !== null && s.step !== "ended";
}

export function createSensorSync(native: NativeClient): { store: SensorSyncStore; takeUp(serial: number): void; dispose(): void } {
  const store = new Store<SensorSync | null>(null);
  const mine = (serial: number) => {
    const s = store.get();
    return syncRunning(s) && s.serial === serial ? s : undefined;
  };
  const stops = [
    native.listen("sync-started", (p) => {
      const s = mine(p.serialNumber);
      if (s) store.set({ ...s, step: "running" });
    }),
    native.listen("sync-progress", (p) => {
      const s = mine(p.serialNumber);
      if (s) store.set({ ...s, step: "running", progress: p });
    }),
    native.listen("sync-complete", (p) => {
      const s = mine(p.serialNumber);
      if (s && !s.own) store.set({ ...s, step: "ended", outcome: { ok: true, pointsSynced: p.pointsSynced } });
    }),
    native.listen("sync-failed", (p) => {
      const s = mine(p.serialNumber);
      if (s && !s.own) store.set({ ...s, step: "ended", outcome: { ok: false, error: p.error } });
    }),
  ];
  return {
    store,
    takeUp(serial) {
      if (!syncRunning(store.get())) store.set({ serial, step: "running", own: false, progress: null, outcome: null });
    },
    dispose: () => stops.forEach((stop) => stop()),
  };
}

/** Syncs a sensor's history; the store follows it whether or not the screen that started it is still open. */
export async function runSensorSync(store: SensorSyncStore, native: NativeClient, serial: number, accessToken: string): Promise<void> {
  if (syncRunning(store.get())) return;
  store.set({ serial, step: "asking", own: true, progress: null, outcome: null });
  let outcome: SensorSyncOutcome;
  try {
    outcome = { ok: true, result: await native.invoke("ble_sync_device", { serialNumber: serial, accessToken }) };
  } catch (err) {
    outcome = { ok: false, error: errorText(err), destination: err instanceof NativeError ? err.destination : undefined };
  }
  const s = store.get();
  if (s?.serial === serial && s.own) store.set({ ...s, step: "ended", outcome });
}
