// The last Bluetooth scan of this window, kept for as long as the page lives: the device list
// (sensors and controllers), the smart outlets and the sensors in update mode that were heard, when,
// and what was done to the devices since (paired, verified). Screens read it instead of scanning
// again; every scan, wherever it was started, writes it.
import { errorText, type DeviceListEntry, type NativeClient, type OutletScanEntry, type VerifiedReading } from "../native";
import { Store } from "./store";

/** A device in update mode, as the sensor firmware scan reports it. */
export interface UpdateModeEntry {
  peripheralId: string;
  serialNumber: number | null;
  rssi: number | null;
}

/** What a person started on one sensor of the list. */
export type ScanAction = { serial: number; kind: "pair" | "verify" };
/** How it ended. */
export type ScanOutcome =
  | { serial: number; kind: "pair"; ok: true }
  | { serial: number; kind: "verify"; ok: true; reading: VerifiedReading }
  | { serial: number; kind: "pair" | "verify"; ok: false; error: string };

export interface LastScan {
  /** The device list; null until the stored list was read or a scan answered. */
  devices: DeviceListEntry[] | null;
  /** When the device list last came from a scan of this window (or the tray's); undefined before. */
  scannedAt: number | undefined;
  /** Outlets in the order the scan answered (strongest first); null until an outlet scan answered. */
  outlets: OutletScanEntry[] | null;
  updateMode: UpdateModeEntry[] | null;
  /** The scan that is running: the device list, then the outlets and the update mode. */
  scanning: "devices" | "others" | null;
  /** Why the device list could not be read or scanned. */
  scanError: string | null;
  /** The outlet and update-mode scans that did not complete. */
  otherErrors: { title: string; message: string }[];
  /** Sensors paired since the device list was taken: their advertisement says so only from the next scan on. */
  pairedNow: ReadonlySet<number>;
  /** Sensors that answered with a live reading since the device list was taken. */
  verifiedNow: ReadonlySet<number>;
  running: ScanAction | null;
  outcome: ScanOutcome | null;
}

export const NO_SCAN: LastScan = {
  devices: null,
  scannedAt: undefined,
  outlets: null,
  updateMode: null,
  scanning: null,
  scanError: null,
  otherErrors: [],
  pairedNow: new Set(),
  verifiedNow: new Set(),
  running: null,
  outcome: null,
};

export type LastScanStore = Store<LastScan>;

/** Changes some fields of the last scan. */
export function patchScan(store: LastScanStore, patch: Partial<LastScan>): void {
  store.update((s) => ({ ...s, ...patch }));
}

/** A device list a scan answered at `at`: it replaces the list, and what was done belongs to the old one. */
export function keepDeviceList(store: LastScanStore, list: DeviceListEntry[], at: number): void {
  patchScan(store, { devices: list, scannedAt: at, pairedNow: new Set(), verifiedNow: new Set() });
}

/** The store of the window's last scan; a scan started from the tray lands in it too. */
export function createLastScan(native: NativeClient, now: () => number): { store: LastScanStore; dispose: () => void } {
  const store = new Store<LastScan>(NO_SCAN);
  const stop = native.listen("ble-devices-refreshed", (list) => keepDeviceList(store, list, now()));
  return { store, dispose: stop };
}

const reading = new WeakSet<LastScanStore>();
/**
 * Reads the device list native code keeps (from scans before this page, or the Edge's) once, when no
 * scan of this window has answered yet; a scan that answers meanwhile wins.
 */
export function readStoredList(store: LastScanStore, native: NativeClient): void {
  if (store.get().devices !== null || reading.has(store)) return;
  reading.add(store);
  native.invoke("get_discovered_devices").then(
    (list) => {
      reading.delete(store);
      if (store.get().devices === null) patchScan(store, { devices: list });
    },
    (err: unknown) => {
      reading.delete(store);
      if (store.get().devices === null) patchScan(store, { scanError: errorText(err) });
    },
  );
}
