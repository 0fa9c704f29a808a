// The 75 native commands: their argument objects, their answers, and a table of names, modes and
// argument keys that mirrors the native dispatcher (a unit test compares the two).
// Answers whose shape belongs to screens not built yet are typed `unknown` until those screens come.

import type { ChannelRef } from "./bridge";
import type {
  BleStatus,
  CalibrationKind,
  ControllerCommand,
  ControllerStatus,
  DeviceActionResult,
  DeviceListEntry,
  PairDeviceResult,
  EdgeConnection,
  EdgeDaemonSettingsStatus,
  EdgeDaemonStatus,
  EdgeFetchRequest,
  EdgeFetchResponse,
  EdgeServerHint,
  EdgeServersDoc,
  EdgeServersWriteAnswer,
  EdgeStackStatus,
  EdgeUpdateCheck,
  FlashResult,
  GatewayImage,
  GatewayImageDownloadStatus,
  LocalEdgeStatus,
  OutletIdentity,
  OutletScanEntry,
  OutletWrite,
  OutputCommand,
  PairQelResult,
  RemovableDisk,
  SerialPortEntry,
  SessionIssuer,
  StorageDestination,
  SyncResult,
  VerifiedReading,
  ProvisionLoraResult,
  LoraCredentialsResult,
  LoraNetworkResult,
  SensorIdentity,
  SensorNetworkWritten,
  CommissionResult,
  WiredDeviceInfo,
  WiredSessionTarget,
  WiredStatus,
} from "./types";

/** Arguments of a command that reads none (any object is accepted; the client sends {}). */
export type NoArgs = Record<string, never>;

interface SerialArgs {
  serialNumber: number;
}
interface SensorTokenArgs extends SerialArgs {
  accessToken: string;
}
interface ControllerArgs extends SerialArgs {
  deviceId: string;
  accessToken: string;
}
interface WiredArgs {
  portName: string;
  baudRate: number;
  deviceId: string;
  serialNumber: number;
}

export interface CommandArgs {
  // Application shell
  read_edge_config: NoArgs;
  discover_edge_servers: NoArgs;
  lan_ipv4_addresses: NoArgs;
  // Bluetooth
  ble_refresh_devices: NoArgs;
  get_discovered_devices: NoArgs;
  get_ble_status: NoArgs;
  pair_device: SerialArgs;
  ble_verify_device: SerialArgs;
  ble_reset_adapter: NoArgs;
  // Edge server link
  connect_to_edge: { endpoint: string; anonKey?: string | null };
  trust_edge_certificate: { endpoint: string; fingerprint: string };
  local_edge_status: NoArgs;
  edge_local_sign_in: NoArgs;
  edge_reset_admin_password: NoArgs;
  edge_update_check: NoArgs;
  edge_update_run: { version?: string | null };
  edge_fetch: { request: EdgeFetchRequest };
  edge_ws_open: { url: string; protocols: string[]; onEvent: ChannelRef };
  edge_ws_send: { id: number; text?: string | null; binaryBase64?: string | null };
  edge_ws_close: { id: number; code?: number | null; reason?: string | null };
  edge_pinned_origins: NoArgs;
  edge_servers_read: NoArgs;
  edge_servers_write: { doc: EdgeServersDoc };
  edge_forget_certificate: { origin: string };
  get_session_issuer: { accessToken: string; forCloud?: boolean | null; forEdge?: string | null };
  /** `accessToken`: the page's session, if any; it only chooses the consent's words (whether the session is this Edge's). */
  set_storage_target: { timescaleApiUrl: string; supabaseUrl: string; supabaseAnonKey: string; accessToken?: string };
  set_cloud_storage_target: { projectId: string; region?: string | null };
  clear_storage_target: NoArgs;
  get_storage_target: NoArgs;
  // Controller authorization and control over Bluetooth
  pair_qel_controller: {
    serialNumber: number;
    claimChallenge?: string | null;
    accessToken?: string | null;
    timezone?: string | null;
    bondOnly?: boolean | null;
  };
  /** "accessToken" may be empty; "deviceId" must be the identity derived from the serial. */
  ble_qel_output_command: ControllerArgs & { command: OutputCommand };
  ble_qel_read_status: ControllerArgs;
  // Controller configuration and firmware over Bluetooth
  ble_qel_config_read: ControllerArgs;
  ble_qel_config_push: ControllerArgs & { command: ControllerCommand };
  ble_qel_push_schedule_sync: ControllerArgs & { version: number; entries: Record<string, unknown>[] };
  ble_qel_ota: {
    serialNumber: number;
    gblPath: string;
    deviceId: string;
    accessToken: string;
    imageId?: number | null;
    sigPath?: string | null;
  };
  provision_qel_lora: ControllerArgs;
  // Sensor data sync and upload
  ble_sync_device: SensorTokenArgs;
  ble_erase_logs: SensorTokenArgs;
  ble_start_live_monitor: { serialNumber: number; sessionId: number };
  ble_stop_live_monitor: { sessionId?: number | null };
  // Sensor configuration, firmware and commissioning
  ble_set_lora_credentials: SensorTokenArgs & { appEui: string; appKey: string };
  ble_configure_lora: SensorTokenArgs & { network: string; intervalMinutes: number };
  ble_calibrate_device: SensorTokenArgs & { calibrationKind: CalibrationKind };
  ble_reset_device: SensorTokenArgs;
  ble_sensor_firmware_scan: NoArgs;
  ble_sensor_firmware_update: {
    serialNumber: number;
    peripheralId?: string | null;
    imageBase64: string;
    expectedVersion: string;
    accessToken: string;
    preexistingUpdateModeIds?: string[] | null;
  };
  edge_sensor_read_identity: SerialArgs;
  edge_sensor_write_network: { serialNumber: number; devEui: string; joinEui: string; appKey: string };
  commission_device: {
    serialNumber: number;
    name?: string | null;
    accessToken?: string | null;
    forceRotate?: boolean | null;
  };
  ble_outlet_scan: { windowMs: number };
  ble_outlet_link: { peripheralId: string; password: string; writes: OutletWrite[] };
  // Controller USB-RS485 link
  qel_usb_rs485_list_ports: NoArgs;
  qel_usb_rs485_probe: WiredArgs;
  qel_usb_rs485_read_device_info: WiredArgs;
  qel_usb_rs485_read_status: WiredArgs;
  qel_usb_rs485_disconnect: WiredArgs;
  qel_usb_rs485_session: NoArgs;
  qel_usb_rs485_execute_command: WiredArgs & { accessToken: string; command: ControllerCommand };
  qel_usb_rs485_ota: WiredArgs & {
    gblPath: string;
    accessToken: string;
    imageId?: number | null;
    sigPath?: string | null;
    chunkSize?: number | null;
  };
  qel_usb_rs485_pick_ota_image: NoArgs;
  // Edge deployment and management
  install_edge_stack: NoArgs;
  install_remote_edge_stack: NoArgs;
  start_edge_stack: NoArgs;
  stop_edge_stack: NoArgs;
  edge_stack_status: NoArgs;
  edge_default_admin_credentials: NoArgs;
  remove_cloud_edge_enrollment: NoArgs;
  cleanup_legacy_admin_install: NoArgs;
  edge_daemon_status: NoArgs;
  edge_daemon_settings_status: NoArgs;
  install_edge_daemon: NoArgs;
  uninstall_edge_daemon: NoArgs;
  open_login_items_settings: NoArgs;
  // Gateway SD card and OS image
  ensure_gateway_image: NoArgs;
  gateway_image_download_status: NoArgs;
  list_removable_disks: NoArgs;
  pick_gateway_image: NoArgs;
  flash_gateway_sd: {
    device: string;
    identity: string;
    imagePath: string;
    /** JSON text, not an object. */
    configJson: string;
    resetPin?: number | null;
  };
}

export type CommandName = keyof CommandArgs;

export interface CommandResults {
  read_edge_config: EdgeConnection;
  discover_edge_servers: EdgeServerHint[];
  lan_ipv4_addresses: string[];
  ble_refresh_devices: DeviceListEntry[];
  get_discovered_devices: DeviceListEntry[];
  get_ble_status: BleStatus;
  pair_device: PairDeviceResult;
  ble_verify_device: VerifiedReading;
  ble_reset_adapter: DeviceActionResult;
  /** Fails with "edge-trust:needs-trust:<fp>" or "edge-trust:changed:<pin>:<fp>" when trust is not settled. */
  connect_to_edge: EdgeConnection;
  /** Fails with "edge-trust:changed:<confirmed>:<presented>" when the Edge now presents another certificate. */
  trust_edge_certificate: null;
  local_edge_status: LocalEdgeStatus;
  /** Always refuses on this program: "This computer has no Edge Server sign-in key". */
  edge_local_sign_in: never;
  /** Always refuses on this program. */
  edge_reset_admin_password: never;
  edge_update_check: EdgeUpdateCheck;
  /** Always refuses on this program. */
  edge_update_run: never;
  /** Fails with the bare "edge-trust:changed" when the Edge's certificate no longer matches its pin. */
  edge_fetch: EdgeFetchResponse;
  /** The socket id; everything after the answer arrives on the channel as EdgeSocketEvent. */
  edge_ws_open: number;
  edge_ws_send: null;
  edge_ws_close: null;
  /** Sorted byte-wise. */
  edge_pinned_origins: string[];
  /** Null when there is no list yet; fails, naming the file, when the saved list cannot be read. */
  edge_servers_read: EdgeServersDoc | null;
  edge_servers_write: EdgeServersWriteAnswer;
  edge_forget_certificate: null;
  /** The origin of the Edge this program saw issue the token, or null. */
  get_session_issuer: SessionIssuer;
  /** Fails with "operation cancelled in the native confirmation dialog" when the person declines. */
  set_storage_target: null;
  set_cloud_storage_target: null;
  clear_storage_target: null;
  /** Where a sync sends readings now; it never fails. */
  get_storage_target: StorageDestination;
  /** Authorization failures that the person must act on come as "qel-link-error:<code>: <message>". */
  pair_qel_controller: PairQelResult;
  /** Fails with "Controller refused the output command: <NAME>" when the controller refuses it. */
  ble_qel_output_command: ControllerStatus;
  ble_qel_read_status: ControllerStatus;
  ble_qel_config_read: unknown;
  ble_qel_config_push: unknown;
  ble_qel_push_schedule_sync: unknown;
  ble_qel_ota: unknown;
  provision_qel_lora: ProvisionLoraResult;
  ble_sync_device: SyncResult;
  ble_erase_logs: DeviceActionResult;
  ble_start_live_monitor: unknown;
  ble_stop_live_monitor: unknown;
  ble_set_lora_credentials: LoraCredentialsResult;
  ble_configure_lora: LoraNetworkResult;
  ble_calibrate_device: DeviceActionResult;
  ble_reset_device: DeviceActionResult;
  ble_sensor_firmware_scan: unknown;
  ble_sensor_firmware_update: unknown;
  edge_sensor_read_identity: SensorIdentity;
  edge_sensor_write_network: SensorNetworkWritten;
  commission_device: CommissionResult;
  ble_outlet_scan: OutletScanEntry[];
  ble_outlet_link: OutletIdentity;
  qel_usb_rs485_list_ports: SerialPortEntry[];
  qel_usb_rs485_probe: Record<string, unknown>;
  qel_usb_rs485_read_device_info: WiredDeviceInfo;
  qel_usb_rs485_read_status: WiredStatus;
  qel_usb_rs485_disconnect: null;
  /** The target of the cached wired session, or null when none is open; answered once wired work in progress has ended. */
  qel_usb_rs485_session: WiredSessionTarget | null;
  qel_usb_rs485_execute_command: unknown;
  qel_usb_rs485_ota: unknown;
  /** The chosen image's path, or null when the person cancelled the dialog. */
  qel_usb_rs485_pick_ota_image: string | null;
  install_edge_stack: EdgeStackStatus;
  install_remote_edge_stack: EdgeStackStatus;
  start_edge_stack: EdgeStackStatus;
  stop_edge_stack: EdgeStackStatus;
  edge_stack_status: EdgeStackStatus;
  edge_default_admin_credentials: unknown;
  remove_cloud_edge_enrollment: unknown;
  cleanup_legacy_admin_install: EdgeDaemonStatus;
  edge_daemon_status: EdgeDaemonStatus;
  edge_daemon_settings_status: EdgeDaemonSettingsStatus;
  install_edge_daemon: EdgeDaemonStatus;
  uninstall_edge_daemon: EdgeDaemonStatus;
  open_login_items_settings: null;
  /** The verified image in the cache. */
  ensure_gateway_image: GatewayImage;
  gateway_image_download_status: GatewayImageDownloadStatus;
  list_removable_disks: RemovableDisk[];
  /** The chosen image's path, or null when the person cancelled the dialog. */
  pick_gateway_image: string | null;
  flash_gateway_sd: FlashResult;
}

/** How the native side reads an argument; the names follow the dispatcher's argument types. */
export type ArgKind =
  | "i64"
  | "u64"
  | "u32"
  | "u16"
  | "u8"
  | "bool"
  | "string"
  | "string[]"
  | "array"
  | "object"
  | "json"
  | "channel";

export interface ArgSpec<Key extends string = string> {
  readonly key: Key;
  readonly kind: ArgKind;
  readonly optional: boolean;
}

export interface CommandSpec<K extends CommandName = CommandName> {
  /** "sync" commands are answered before the native dispatcher returns; "async" ones by a task. */
  readonly mode: "sync" | "async";
  /** In the order the native side reads them; the first bad one ends the command. */
  readonly args: readonly ArgSpec<Extract<keyof CommandArgs[K], string>>[];
}

const req = <Key extends string>(key: Key, kind: ArgKind): ArgSpec<Key> => ({ key, kind, optional: false });
const opt = <Key extends string>(key: Key, kind: ArgKind): ArgSpec<Key> => ({ key, kind, optional: true });

const none = { mode: "async", args: [] } as const;
const controller = [req("serialNumber", "u64"), req("deviceId", "string"), req("accessToken", "string")];
const wired = [req("portName", "string"), req("baudRate", "u32"), req("deviceId", "string"), req("serialNumber", "u64")];
const sensorToken = [req("serialNumber", "i64"), req("accessToken", "string")];

export const COMMAND_TABLE: { readonly [K in CommandName]: CommandSpec<K> } = {
  read_edge_config: { mode: "sync", args: [] },
  discover_edge_servers: { mode: "sync", args: [] },
  lan_ipv4_addresses: { mode: "sync", args: [] },

  ble_refresh_devices: none,
  get_discovered_devices: none,
  get_ble_status: none,
  pair_device: { mode: "async", args: [req("serialNumber", "i64")] },
  ble_verify_device: { mode: "async", args: [req("serialNumber", "i64")] },
  ble_reset_adapter: none,

  connect_to_edge: { mode: "async", args: [req("endpoint", "string"), opt("anonKey", "string")] },
  trust_edge_certificate: { mode: "async", args: [req("endpoint", "string"), req("fingerprint", "string")] },
  local_edge_status: none,
  edge_local_sign_in: none,
  edge_reset_admin_password: none,
  edge_update_check: none,
  edge_update_run: { mode: "async", args: [opt("version", "string")] },
  edge_fetch: { mode: "async", args: [req("request", "object")] },
  edge_ws_open: {
    mode: "async",
    args: [req("url", "string"), req("protocols", "string[]"), req("onEvent", "channel")],
  },
  edge_ws_send: { mode: "sync", args: [req("id", "u32"), opt("text", "string"), opt("binaryBase64", "string")] },
  edge_ws_close: { mode: "sync", args: [req("id", "u32"), opt("code", "u16"), opt("reason", "string")] },
  edge_pinned_origins: { mode: "sync", args: [] },
  edge_servers_read: { mode: "sync", args: [] },
  edge_servers_write: { mode: "sync", args: [req("doc", "object")] },
  edge_forget_certificate: { mode: "sync", args: [req("origin", "string")] },
  get_session_issuer: { mode: "sync", args: [req("accessToken", "string"), opt("forCloud", "bool"), opt("forEdge", "string")] },
  set_storage_target: {
    mode: "async",
    args: [req("timescaleApiUrl", "string"), req("supabaseUrl", "string"), req("supabaseAnonKey", "string"), opt("accessToken", "string")],
  },
  set_cloud_storage_target: { mode: "async", args: [req("projectId", "string"), opt("region", "string")] },
  clear_storage_target: none,
  get_storage_target: none,

  pair_qel_controller: {
    mode: "async",
    args: [
      req("serialNumber", "i64"),
      opt("claimChallenge", "string"),
      opt("accessToken", "string"),
      opt("timezone", "string"),
      opt("bondOnly", "bool"),
    ],
  },
  ble_qel_output_command: {
    mode: "async",
    args: [req("serialNumber", "i64"), req("deviceId", "string"), req("accessToken", "string"), req("command", "json")],
  },
  ble_qel_read_status: {
    mode: "async",
    args: [req("serialNumber", "i64"), req("deviceId", "string"), req("accessToken", "string")],
  },

  ble_qel_config_read: { mode: "async", args: controller },
  ble_qel_config_push: { mode: "async", args: [...controller, req("command", "json")] },
  ble_qel_push_schedule_sync: {
    mode: "async",
    args: [...controller, req("version", "u16"), req("entries", "array")],
  },
  ble_qel_ota: {
    mode: "async",
    args: [
      req("serialNumber", "u64"),
      req("gblPath", "string"),
      req("deviceId", "string"),
      req("accessToken", "string"),
      opt("imageId", "u32"),
      opt("sigPath", "string"),
    ],
  },
  provision_qel_lora: { mode: "async", args: controller },

  ble_sync_device: { mode: "async", args: sensorToken },
  ble_erase_logs: { mode: "async", args: sensorToken },
  ble_start_live_monitor: { mode: "async", args: [req("serialNumber", "i64"), req("sessionId", "u64")] },
  ble_stop_live_monitor: { mode: "async", args: [opt("sessionId", "u64")] },

  ble_set_lora_credentials: {
    mode: "async",
    args: [req("serialNumber", "i64"), req("appEui", "string"), req("appKey", "string"), req("accessToken", "string")],
  },
  ble_configure_lora: {
    mode: "async",
    args: [req("serialNumber", "i64"), req("network", "string"), req("intervalMinutes", "u8"), req("accessToken", "string")],
  },
  ble_calibrate_device: {
    mode: "async",
    args: [req("serialNumber", "i64"), req("calibrationKind", "string"), req("accessToken", "string")],
  },
  ble_reset_device: { mode: "async", args: sensorToken },
  ble_sensor_firmware_scan: none,
  ble_sensor_firmware_update: {
    mode: "async",
    args: [
      req("serialNumber", "i64"),
      opt("peripheralId", "string"),
      req("imageBase64", "string"),
      req("expectedVersion", "string"),
      req("accessToken", "string"),
      opt("preexistingUpdateModeIds", "string[]"),
    ],
  },
  edge_sensor_read_identity: { mode: "async", args: [req("serialNumber", "i64")] },
  edge_sensor_write_network: {
    mode: "async",
    args: [req("serialNumber", "i64"), req("devEui", "string"), req("joinEui", "string"), req("appKey", "string")],
  },
  commission_device: {
    mode: "async",
    args: [req("serialNumber", "i64"), opt("name", "string"), opt("accessToken", "string"), opt("forceRotate", "bool")],
  },
  ble_outlet_scan: { mode: "async", args: [req("windowMs", "u64")] },
  ble_outlet_link: {
    mode: "async",
    args: [req("peripheralId", "string"), req("password", "string"), req("writes", "array")],
  },

  qel_usb_rs485_list_ports: { mode: "sync", args: [] },
  qel_usb_rs485_probe: { mode: "async", args: wired },
  qel_usb_rs485_read_device_info: { mode: "async", args: wired },
  qel_usb_rs485_read_status: { mode: "async", args: wired },
  qel_usb_rs485_disconnect: { mode: "async", args: wired },
  qel_usb_rs485_session: none,
  qel_usb_rs485_execute_command: {
    mode: "async",
    args: [...wired, req("accessToken", "string"), req("command", "json")],
  },
  qel_usb_rs485_ota: {
    mode: "async",
    args: [
      ...wired,
      req("gblPath", "string"),
      req("accessToken", "string"),
      opt("imageId", "u32"),
      opt("sigPath", "string"),
      opt("chunkSize", "u32"),
    ],
  },
  qel_usb_rs485_pick_ota_image: none,

  install_edge_stack: none,
  install_remote_edge_stack: none,
  start_edge_stack: none,
  stop_edge_stack: none,
  edge_stack_status: none,
  edge_default_admin_credentials: none,
  remove_cloud_edge_enrollment: none,
  cleanup_legacy_admin_install: none,
  edge_daemon_status: none,
  edge_daemon_settings_status: none,
  install_edge_daemon: none,
  uninstall_edge_daemon: none,
  open_login_items_settings: none,

  ensure_gateway_image: none,
  gateway_image_download_status: { mode: "sync", args: [] },
  list_removable_disks: none,
  pick_gateway_image: none,
  flash_gateway_sd: {
    mode: "async",
    args: [
      req("device", "string"),
      req("identity", "string"),
      req("imagePath", "string"),
      req("configJson", "string"),
      opt("resetPin", "u8"),
    ],
  },
};

export const COMMAND_NAMES = Object.keys(COMMAND_TABLE) as CommandName[];

export function isCommandName(name: string): name is CommandName {
  return Object.prototype.hasOwnProperty.call(COMMAND_TABLE, name);
}
