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

/** The one word that describes the state of Bluetooth work; "no-adapter" when the computer has no usable adapter. */
export type BleStatusWord = "disabled" | "syncing" | "busy" | "starting" | "scanning" | "idle" | "stopped" | "no-adapter";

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

/** Answer of `pair_device`: the sensor's new pairing token (32 lower-case hexadecimal digits). */
export interface PairDeviceResult {
  token: string;
  success: true;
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

/** Answer of `local_edge_status`; the command itself never fails. */
export interface LocalEdgeStatus {
  /** The Edge on this computer answered and vouched for the certificate it presents. */
  available: boolean;
  /** "https://localhost:" and the local Edge's HTTPS port. */
  origin: string;
  autoSignIn: boolean;
}

/** The request that `edge_fetch` carries to an Edge server. */
export interface EdgeFetchRequest {
  /** An absolute https URL on an Edge origin whose certificate is pinned. */
  url: string;
  /** Any letter case; native code upper-cases it. */
  method: string;
  /** In sending order; a name may repeat. Cookie, Host and the connection-level fields are dropped. */
  headers: [name: string, value: string][];
  /** Standard padded base64; absent or null sends no body. */
  bodyBase64?: string | null;
}

/** Answer of `edge_fetch`: any HTTP status is a successful answer of the command. */
export interface EdgeFetchResponse {
  status: number;
  /** The standard reason phrase, or the empty text for a code that has none. */
  statusText: string;
  /** Lower-case names, one pair per field value; Set-Cookie and non-ASCII values are left out. */
  headers: [name: string, value: string][];
  /** The whole body in standard padded base64; the empty text for an empty body. */
  bodyBase64: string;
}

/**
 * One message on the channel of `edge_ws_open`: "open" at most once and first, then any number of
 * "text" and "binary", at most one "error", and exactly one "close" last.
 */
export type EdgeSocketEvent =
  | { type: "open"; protocol: string }
  | { type: "text"; data: string }
  | { type: "binary"; dataBase64: string }
  | { type: "error"; message: string }
  | { type: "close"; code: number; reason: string };

/** Answer of `edge_update_check`; the command itself never fails. */
export interface EdgeUpdateCheck {
  /** The installed Edge's version, or null when it cannot be read. */
  installed: string | null;
  /** The download site's latest version, or null when the check failed. */
  latest: string | null;
  updateAvailable: boolean;
  /** Why the download check failed; null on success. */
  error: string | null;
}

/** One saved Edge server of the `edge_servers_read` / `edge_servers_write` document. */
export interface EdgeServerRecord {
  /** 1 to 64 of ASCII letters, digits, "_" and "-"; unique in the list. */
  id: string;
  /** 1 to 80 characters after trimming. */
  name: string;
  /** An origin in its exact serialized form, such as https://192.168.1.20:8443; unique in the list. */
  origin: string;
  /** Only in what `edge_servers_read` answers: the origin's pinned certificate; never stored with the list. */
  fingerprint?: string | null;
  username?: string | null;
  lastUsedAt?: string | null;
}

/**
 * The answer of `edge_servers_write`: null, or where a file that held no readable list was moved
 * before the new list took its place.
 */
export type EdgeServersWriteAnswer = null | { movedAside: string };

/** The saved Edge server list document. */
/**
 * Where a sync sends readings, as native code keeps it for as long as the program runs: an Edge (its
 * origin), a cloud project, or nowhere ("none": a sync then stops before it reads the sensor).
 */
export interface StorageDestination {
  kind: "none" | "edge" | "cloud";
  origin: string | null;
  projectId: string | null;
  region: string | null;
  /**
   * An Edge over https: whether its certificate is trusted on this computer (false once it was forgotten:
   * readings then wait until it is confirmed again). Null or absent where there is no certificate to trust.
   */
  certificateTrusted?: boolean | null;
  /**
   * An Edge over https: whether a request in this run met a certificate of it other than the one
   * trusted, and no certificate of it was confirmed or forgotten since (readings then wait until its new
   * certificate is confirmed; `certificateTrusted` is false too). Null or absent where there is no
   * certificate to trust.
   */
  certificateChanged?: boolean | null;
}

/**
 * Answer of get_session_issuer: the Edge this program saw issue a token (the whole pasted text, or a token
 * within it), or null; whether that Edge's certificate was set anew or forgotten since the token was issued
 * (the session is over and goes nowhere); and, for a paste (`forCloud` or `forEdge`), the words of why the
 * text is no session for that server, or null when it may be used there.
 */
export interface SessionIssuer {
  origin: string | null;
  certificateReplaced: boolean;
  refused: string | null;
}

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

/** A Qel controller's own description of itself, as its Device Info characteristic reports it. */
export interface ControllerDeviceInfo {
  /** "HALVORA-QEL-" and four upper-case hexadecimal digits. */
  device_id: string;
  /** The 32-bit serial as eight upper-case hexadecimal digits. */
  serial: string;
  hw_rev: string;
  fw_version: string;
  /** The kind of outputs: "ac", "dc" or "unknown". */
  mode: string;
  provisioned: boolean;
  dev_eui: string | null;
  /** 0 or 1; null when the controller does not report it. */
  adv: number | null;
}

/** Answer of `pair_qel_controller`. */
export interface PairQelResult {
  success: true;
  identity: ControllerDeviceInfo;
  /** The claim token when the controller was claimed with its attestation (34 lower-case hex digits), else null. */
  claimToken: string | null;
  /** Whether the controller is now claimed into the signed-in account. */
  claimed: boolean;
}

/** The three output commands the Bluetooth output door carries; channels are 0 to 3. */
export type OutputCommand =
  | { type: "output_on"; payload: { ch: number } }
  | { type: "output_off"; payload: { ch: number } }
  | { type: "output_pulse"; payload: { ch: number; ms: number; polarity: "open" | "close" } };

/** One output channel of a controller's status, the bytes passed on as numbers. */
export interface ControllerChannelStatus {
  /** The controller's state byte of the channel. */
  state: number;
  /** The controller's fault byte of the channel; 0 when the channel reports no fault. */
  fault: number;
  levelPct: number;
  currentMa: number;
}

/** Answer of `ble_qel_output_command` and `ble_qel_read_status`. */
export interface ControllerStatus {
  serialNumber: number;
  deviceFault: number;
  /** Exactly four, channels 0 to 3 in order. */
  channels: ControllerChannelStatus[];
  /** When the status was decoded, in milliseconds since 1970-01-01 UTC. */
  readAt: number;
}

/** One key write of `ble_outlet_link`. */
export interface OutletWrite {
  key: number;
  bytes: number[];
  verify?: boolean;
  label?: string | null;
}

/** One outlet of `ble_outlet_scan`, strongest signal first. */
export interface OutletScanEntry {
  /** The Bluetooth address, "C0:11:22:33:44:01". */
  peripheral_id: string;
  name: string | null;
  rssi: number | null;
  /** The advertised data under company 0xAA04; empty when none. */
  manufacturer_data: number[];
}

/** Answer of `ble_outlet_link`: the outlet's LoRaWAN identity, bytes as the outlet sent them. */
export interface OutletIdentity {
  dev_eui: number[];
  app_eui: number[];
  app_key: number[];
}

/** The error value of `ble_outlet_link`'s own failures (argument errors stay texts). */
export interface OutletLinkError {
  kind: "not_found" | "connect" | "password" | "rejected" | "timeout" | "disconnected" | "protocol";
  message: string;
}

/** Answer of `provision_qel_lora`. */
export interface ProvisionLoraResult {
  serialNumber: number;
  devEui: string;
  joinEui: string;
  applicationId: string;
  deviceProfileId: string;
  keysRotated: boolean;
  joined: boolean;
  devAddr: string | null;
  joinMessage: string;
  success: boolean;
}

/** Answer of `ble_set_lora_credentials` (the AppKey is never answered). */
export interface LoraCredentialsResult {
  serialNumber: number;
  appEui: string;
  success: boolean;
}

/** Answer of `ble_configure_lora`. */
export interface LoraNetworkResult {
  serialNumber: number;
  network: string;
  intervalMinutes: number;
  success: boolean;
}

/** Answer of `edge_sensor_read_identity`. */
export interface SensorIdentity {
  serialNumber: number;
  devEui: string;
}

/** Answer of `edge_sensor_write_network`. */
export interface SensorNetworkWritten {
  serialNumber: number;
  devEui: string;
  networkWritten: boolean;
}

/** Answer of `commission_device`. */
export interface CommissionResult {
  serialNumber: number;
  devEui: string;
  applicationId: string;
  deviceProfileId: string;
  chirpstackProvisioned: boolean;
  deviceKeysWritten: boolean;
  keysAlreadyPresent: boolean;
  joinEui: string;
  linkedUserId: string | null;
}

/** The calibration kinds a sensor accepts. */
export type CalibrationKind = "dry_air" | "distilled_water" | "ec";

/** The gateway OS image in the cache, as `ensure_gateway_image` answers. */
export interface GatewayImage {
  version: string;
  path: string;
  sizeBytes: number;
}

/** Answer of `gateway_image_download_status`: whether the pinned image can be downloaded, and the words why not. */
export interface GatewayImageDownloadStatus {
  downloadable: boolean;
  reason: string | null;
}

export interface RemovableDiskPartition {
  id: string;
  devicePath: string;
  sizeBytes: number;
  content: string | null;
  label: string | null;
  mountPoint: string | null;
}

/** A disk that may be written, as `list_removable_disks` lists it. */
export interface RemovableDisk {
  id: string;
  devicePath: string;
  sizeBytes: number;
  model: string;
  bus: string | null;
  partitions: RemovableDiskPartition[];
  identity: string;
}

export interface FlashResult {
  devicePath: string;
  bytesWritten: number;
  ejected: boolean;
}

/** One serial port of `qel_usb_rs485_list_ports`; the USB fields are null for other kinds. */
export interface SerialPortEntry {
  name: string;
  portType: "usb" | "pci" | "bluetooth" | "unknown";
  vendorId: number | null;
  productId: number | null;
  serialNumber: string | null;
  manufacturer: string | null;
  product: string | null;
}

/** Answer of `qel_usb_rs485_read_device_info`; `dev_eui` is absent when the controller is not provisioned. */
export interface WiredDeviceInfo {
  device_id: string;
  serial: string;
  hw_rev: string;
  fw_version: string;
  mode: string;
  provisioned: boolean;
  dev_eui?: string;
  rs485_role: string;
  rs485_baud: number;
}

/** One output channel of `qel_usb_rs485_read_status`, by name. */
export interface WiredChannelStatus {
  state: string;
  fault: string;
  levelPct: number;
  currentMa: number;
}

/** The adapter and controller of the wired session native code keeps open. */
export interface WiredSessionTarget {
  portName: string;
  deviceId: string;
  serialNumber: number;
}

/** Answer of `qel_usb_rs485_read_status`: four channels in order. */
export interface WiredStatus {
  deviceFault: string;
  channels: WiredChannelStatus[];
}

/** Answer of `edge_stack_status`: the Edge stack of this computer, a remote one, the Cloud enrollment. */
export interface EdgeStackStatus {
  installed: boolean;
  running: boolean;
  supported: boolean;
  composeDir: string;
  remoteInstalled: boolean;
  remoteHost: string | null;
  cloudEnrollmentPresent: boolean;
  cloudEnrollmentUnknown: boolean;
  bundleInstalled: boolean;
  bundleUpdateSupported: boolean;
  /** One sentence for the person. */
  detail: string;
}

/**
 * Answer of `edge_daemon_settings_status`: whether the Edge daemon's address and token can be read on this
 * computer; if not, what stands in the way, as a daemon command's failure carries it (see daemonFailure).
 */
export interface EdgeDaemonSettingsStatus {
  readable: boolean;
  failure: { message: string; daemon: string; settingsFile?: string; address?: string; daemonInstallable: boolean } | null;
}

/** Answer of the Edge daemon commands: the background Edge daemon and Halvora's login item. */
export interface EdgeDaemonStatus {
  installed: boolean;
  running: boolean;
  platform: string;
  supported: boolean;
  approvalRequired: boolean;
  loginItemInstalled: boolean;
  loginItemApprovalRequired: boolean;
  adminCleanupRequired: boolean;
  /** One sentence for the person. */
  detail: string;
}
