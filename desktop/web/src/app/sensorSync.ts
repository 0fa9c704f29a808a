// The sensor sync of this window, kept for as long as the page lives: which sensor, how far it got and
// how it ended. The sensors screen shows it as it stands when it is opened again, and a sync that was
// running when the page was loaded again is taken up from the Bluetooth status and followed by its
// events. A failure leaves once the destination has moved: its advice was about the old one.
import { errorText, NativeError, type EventPayloads, type NativeClient, type StorageDestination, type SyncResult } from "../native";
import { certificateWaits, type DestinationStore } from "./destination";
import { Store } from "./store";

export type SensorSyncOutcome =
  | { ok: true; result: SyncResult }
  /** A sync taken up after a reload ends with its event only, which counts the readings downloaded. */
  | { ok: true; pointsSynced: number }
  /**
   * `destination`: where the readings were to go when native code would not send the session there.
   * `confirmed`: a certificate of the Edge readings go to was confirmed since, which the failure waited for.
   */
  | { ok: false; error: string; destination?: string | undefined; confirmed?: true };

export interface SensorSync {
  serial: number;
  /** "asking" while the native dialog waits for the person, "running" once native code announced the start. */
  step: "asking" | "running" | "ended";
  /** Started from this page (its answer tells the outcome), or taken up after a reload (its events do). */
  own: boolean;
  progress: EventPayloads["sync-progress"] | null;
  outcome: SensorSyncOutcome | null;
  /** Where readings went when the sync started (`placeKey`), once known. */
  place?: string | undefined;
}

export type SensorSyncStore = Store<SensorSync | null>;

/** Whether the sync waits for its confirmation or runs. */
export function syncRunning(s: SensorSync | null): s is SensorSync & { step: "asking" | "running" } {
  return s !== null && s.step !== "ended";
}

/** A destination as one text, to tell whether it moved; undefined while native code has not answered. */
export function placeKey(d: StorageDestination | null | undefined): string | undefined {
  if (!d) return undefined;
  if (d.kind === "edge") return `edge ${d.origin ?? ""}`;
  if (d.kind === "cloud") return `cloud ${d.projectId ?? ""} ${d.region ?? ""}`;
  return "none";
}

/** The sync as it stands where readings go now: a failure of a sync that went elsewhere is dropped. */
export function settledSync(s: SensorSync, place: string | undefined): SensorSync {
  if (place === undefined || place === s.place) return s;
  // Not known when the sync started: the first answer is where it goes.
  if (s.place === undefined) return { ...s, place };
  return !syncRunning(s) && s.outcome?.ok === false ? { ...s, outcome: null } : s;
}

export function createSensorSync(
  native: NativeClient,
  destination?: DestinationStore,
): { store: SensorSyncStore; takeUp(serial: number): void; dispose(): void } {
  const store = new Store<SensorSync | null>(null);
  const place = () => placeKey(destination?.get());
  // Whether the certificate of the Edge readings go to waited when the destination was last read.
  let waited = certificateWaits(destination?.get());
  const mine = (serial: number) => {
    const s = store.get();
    return syncRunning(s) && s.serial === serial ? s : undefined;
  };
  // An ending sync is stored as it stands where readings go now.
  const end = (s: SensorSync, outcome: SensorSyncOutcome) => store.set(settledSync({ ...s, step: "ended", outcome }, place()));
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
      if (s && !s.own) end(s, { ok: true, pointsSynced: p.pointsSynced });
    }),
    native.listen("sync-failed", (p) => {
      const s = mine(p.serialNumber);
      if (s && !s.own) end(s, { ok: false, error: p.error });
    }),
    ...(destination
      ? [
          destination.subscribe((d) => {
            const s = store.get();
            const confirmed = waited && !certificateWaits(d);
            waited = certificateWaits(d);
            if (s) store.set(confirmedSince(settledSync(s, placeKey(d)), confirmed));
          }),
        ]
      : []),
  ];
  return {
    store,
    takeUp(serial) {
      if (!syncRunning(store.get())) store.set({ serial, step: "running", own: false, progress: null, outcome: null, place: place() });
    },
    dispose: () => stops.forEach((stop) => stop()),
  };
}

/** A failed sync once a certificate of the Edge it waited for is confirmed: it is no longer the last word. */
function confirmedSince(s: SensorSync, confirmed: boolean): SensorSync {
  if (!confirmed || syncRunning(s) || s.outcome?.ok !== false || s.outcome.confirmed) return s;
  return { ...s, outcome: { ...s.outcome, confirmed: true } };
}

/**
 * Syncs a sensor's history; the store follows it whether or not the screen that started it is still
 * open. `destination` is where readings go, so that a failure leaves once it has moved.
 */
export async function runSensorSync(
  store: SensorSyncStore,
  native: NativeClient,
  serial: number,
  accessToken: string,
  destination?: DestinationStore,
): Promise<void> {
  if (syncRunning(store.get())) return;
  store.set({ serial, step: "asking", own: true, progress: null, outcome: null, place: placeKey(destination?.get()) });
  let outcome: SensorSyncOutcome;
  try {
    outcome = { ok: true, result: await native.invoke("ble_sync_device", { serialNumber: serial, accessToken }) };
  } catch (err) {
    outcome = { ok: false, error: errorText(err), destination: err instanceof NativeError ? err.destination : undefined };
  }
  const s = store.get();
  if (s?.serial === serial && s.own) store.set(settledSync({ ...s, step: "ended", outcome }, placeKey(destination?.get())));
}

/** The readings of a failed sync wait on this computer, in the words native code gives for that. */
const KEPT = /^(sensor data downloaded but|pending sensor data)/;
/** The Edge did not answer the upload: native code names it, and says the readings are kept. */
const UNANSWERED = /^(.+?) did not answer, so the readings were not saved there\./;

/** Whether a failed sync's words say that its readings wait on this computer. */
export function readingsKept(error: string): boolean {
  return KEPT.test(error);
}

/**
 * What to do about a failed sync; `destination` names where readings go ("Edge A"), when one is chosen.
 * A failure on the Edge's certificate is not one that pressing again mends: the readings wait, kept on
 * this computer, until the certificate is settled, and then the same Sync data saves them. An Edge that
 * did not answer is named as native code names it: the readings wait until it answers again.
 */
export function syncAdvice(error: string, destination: string | undefined): string | undefined {
  const edge = destination ?? "the Edge";
  const silent = UNANSWERED.exec(error)?.[1];
  if (silent !== undefined)
    return `Check that ${silent} is switched on and reachable from this computer, then press Sync data: the readings wait on this computer until it answers.`;
  if (KEPT.test(error) && /\bcertificate of .+ changed since it was confirmed on this computer\b/.test(error))
    return `The readings are kept on this computer and the sensor's log was not cleared. Once the new certificate of ${edge} is confirmed with Check connection on its card in Saved Edge servers, Sync data saves them.`;
  if (KEPT.test(error) && / is no longer trusted on this computer\b/.test(error))
    return `Confirm the certificate of ${edge} again with Check connection on its card in Saved Edge servers, then press Sync data: the readings are kept on this computer.`;
  if (error.startsWith("sensor data downloaded but") && /\b401 Unauthorized\b/.test(error))
    return `The storage did not accept your session. Sign in to ${destination ?? "where readings go"} under Session above, then press Sync data; the readings are kept on this computer.`;
  if (KEPT.test(error))
    return "The readings are kept on this computer and the sensor's log was not cleared. Press Sync data again once the storage is reachable.";
  if (error.startsWith("A previous interrupted sync"))
    return "The earlier readings are saved now; the sensor's newer log is kept on this computer. Press Sync data again.";
  if (error.startsWith("no storage target configured") || error.startsWith("Remote Edge connections"))
    return "Choose where sensor data goes first.";
  if (error.startsWith("authentication is required")) return "Sign in to your Edge first.";
  return undefined;
}
