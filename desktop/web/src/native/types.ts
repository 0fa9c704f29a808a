// Records that native commands take and answer, in the JSON form the native side writes them.
// Keys keep the native spelling: camelCase for command records, snake_case for device list records.

/** Connection settings of an Edge stack: the answer of `read_edge_config` and `connect_to_edge`. */
export interface EdgeConnection {
  supabaseUrl: string;
  anonKey: string;
  timescaleApiUrl: string;
}

/** Element of the `discover_edge_servers` answer. */
export interface EdgeServerHint {
  name: string;
  url: string;
}

/** The one word that describes the state of Bluetooth work. */
export type BleStatusWord = "disabled" | "syncing" | "busy" | "starting" | "scanning" | "idle" | "stopped";

/** Answer of `get_ble_status` and payload of "ble-status-changed". */
export interface BleStatus {
  status: BleStatusWord;
  /** The serial of the sensor being synced; null unless the status is "syncing". */
  syncing_serial: number | null;
}

/** One device of the list that `ble_refresh_devices` and `get_discovered_devices` answer. */
export interface DeviceListEntry {
  serial_number: number;
  hex_serial_number: string;
  firmware_version: string;
  battery_level: number;
  air_temp: number;
  humidity: number;
  vpd: number;
  point_count: number;
  pair_status: number;
  lora_network_name: string;
  lora_region_name: string;
  lora_interval: number;
  co2: number;
}

/** One decoded live reading: answer of `ble_verify_device`, payload of "ble-live-reading". */
export interface VerifiedReading {
  /** Present only in live-monitor readings. */
  sessionId?: number;
  serialNumber: number;
  batteryLevel: number;
  airTemp: number;
  humidity: number;
  vpd: number;
  calVwc: number;
  calEc: number;
  soilTemp: number;
  soilVwc: number;
  bulkEc: number;
  rawVwc: number;
  rawEc: number;
  co2: number;
  /** Milliseconds since 1970-01-01 UTC. */
  timestamp: number;
}

/** Answer of the adapter reset, log erase, device reset and calibration commands. */
export interface DeviceActionResult {
  serialNumber: number;
  action: string;
  success: boolean;
}

/** Answer of `ble_sync_device`. */
export interface SyncResult {
  pointsSynced: number;
  pointsPersisted: number;
  totalPoints: number;
  firmwareVersion: string;
  downloadComplete: boolean;
  logsCleared: boolean;
}

/** Answer of `local_edge_status`. */
export interface LocalEdgeStatus {
  available: boolean;
  origin: string;
  autoSignIn: boolean;
}

/** The request that `edge_fetch` carries to an Edge server. */
export interface EdgeFetchRequest {
  url: string;
  method: string;
  headers: [name: string, value: string][];
  bodyBase64?: string | null;
}

/** One saved Edge server of the `edge_servers_read` / `edge_servers_write` document. */
export interface EdgeServerRecord {
  id: string;
  name: string;
  origin: string;
  fingerprint?: string | null;
  username?: string | null;
  lastUsedAt?: string | null;
}

/** The saved Edge server list document. */
export interface EdgeServersDoc {
  version: number;
  activeId?: string | null;
  servers: EdgeServerRecord[];
}

/** A controller command object; its "type" selects the command, the rest is passed on unchanged. */
export interface ControllerCommand {
  type: string;
  [field: string]: unknown;
}

/** One key write of `ble_outlet_link`. */
export interface OutletWrite {
  key: number;
  bytes: number[];
  verify?: boolean;
  label?: string | null;
}

/** The error value of `ble_outlet_link`'s own failures (argument errors stay texts). */
export interface OutletLinkError {
  kind: "not_found" | "connect" | "password" | "rejected" | "timeout" | "disconnected" | "protocol";
  message: string;
}

/** The calibration kinds a sensor accepts. */
export type CalibrationKind = "dry_air" | "distilled_water" | "ec";
