// The payload fields of the controller commands that the configuration and wired screens send, as
// the controller protocol reads them, with a payload to start from. The native encoder stays the
// judge of every value; these lists only tell the person what a command takes.

export interface PayloadField {
  /** The key in the payload; a dotted path for a key inside a nested object ("links.version"). */
  name: string;
  /** What it holds, in a few words. */
  meaning: string;
  /** Absent means required. */
  optional?: boolean;
}

export interface CommandShape {
  fields: readonly PayloadField[];
  /** A payload that fits the fields, to start from. */
  example: unknown;
}

const CH = { name: "ch", meaning: "output channel, 0 to 3" };

export const COMMAND_SHAPES: Readonly<Record<string, CommandShape>> = {
  output_on: { fields: [CH], example: { ch: 0 } },
  output_off: { fields: [CH], example: { ch: 0 } },
  output_pulse: {
    fields: [CH, { name: "ms", meaning: "pulse length in milliseconds, up to 65535" }, { name: "polarity", meaning: '"open" or "close"' }],
    example: { ch: 0, ms: 500, polarity: "open" },
  },
  output_level: { fields: [CH, { name: "value", meaning: "level, 0 to 255" }], example: { ch: 0, value: 50 } },
  set_time: { fields: [{ name: "epoch", meaning: "the time in seconds since 1970 (UTC)" }], example: { epoch: 0 } },
  mode_set: { fields: [{ name: "mode", meaning: '"ac", "dc" or "unknown"' }], example: { mode: "ac" } },
  rs485_role_set: {
    fields: [{ name: "role", meaning: '"usb_app", "modbus_master", "modbus_slave" or "bacnet_mstp"' }],
    example: { role: "usb_app" },
  },
  leak_config_set: { fields: [{ name: "enabled", meaning: "true or false" }], example: { enabled: true } },
  input_config_set: {
    fields: [
      { name: "port", meaning: "input port, 0 to 3" },
      { name: "kind", meaning: '"voltage", "4-20ma", "pulse" or "none"' },
    ],
    example: { port: 0, kind: "voltage" },
  },
  ble_adv_policy_set: { fields: [{ name: "policy", meaning: '"button" or "always"' }], example: { policy: "button" } },
  output_bind_set: {
    fields: [CH, { name: "point_id", meaning: "Modbus point id, up to 65535" }],
    example: { ch: 0, point_id: 1 },
  },
  local_auto_config_set: {
    fields: [CH, { name: "key", meaning: "local automation setting key" }, { name: "value", meaning: "its value, up to 65535" }],
    example: { ch: 0, key: 1, value: 0 },
  },
  outlet_switch: {
    fields: [
      { name: "index", meaning: "outlet, 0 to 7" },
      { name: "on", meaning: "true or false" },
    ],
    example: { index: 0, on: true },
  },
  outlet_write: {
    fields: [
      { name: "index", meaning: "outlet, 0 to 7" },
      { name: "key", meaning: "setting key, 0 to 255" },
      { name: "data", meaning: "a list of up to two bytes, such as [1, 0]" },
    ],
    example: { index: 0, key: 0, data: [0] },
  },
  outlet_read: { fields: [{ name: "index", meaning: "outlet, 0 to 7" }], example: { index: 0 } },
  radio_mode_set: {
    fields: [
      { name: "owner", meaning: '"sidewalk", "lorawan" or "lora_p2p"' },
      { name: "user_pinned", meaning: "true or false" },
    ],
    example: { owner: "lorawan", user_pinned: false },
  },
  lora_p2p_config_set: {
    fields: [
      { name: "version", meaning: "configuration version, 1 to 65535" },
      { name: "spreading_factor", meaning: "7 to 10" },
      { name: "key", meaning: "32 hexadecimal digits" },
    ],
    example: { version: 1, spreading_factor: 7, key: "00000000000000000000000000000000" },
  },
  config_set: {
    fields: [
      CH,
      { name: "device_type", meaning: '"relay", "pump", "fan", "light", "dc_pulse_valve", "solenoid_valve" or "unconfigured"' },
      { name: "label", meaning: "name of the channel, up to 255 bytes" },
      { name: "accessory_type", meaning: '"", "dc_latching", "ac_solenoid" or "rs485"' },
      { name: "capabilities", meaning: "can_onoff, can_pulse, can_level (true or false) and transport (\"direct\" or \"rs485\")" },
      { name: "load_kind", meaning: 'relay channels only: "large_pump", "light", "exhaust_fan", …', optional: true },
      { name: "valve_type", meaning: 'valve channels only: "solenoid_24vac", "dc_continuous", "dc_pulse" or "motorized_ball"', optional: true },
      { name: "leak_response", meaning: '"none", "turn_off" or "turn_on"; required for valves', optional: true },
      { name: "stroke_ms", meaning: "dc_pulse_valve only: 50 to 1000", optional: true },
      { name: "rs485_address", meaning: "transport rs485 only: 0 to 255", optional: true },
      { name: "rs485_profile", meaning: "transport rs485 only", optional: true },
      { name: "close_on_comms_loss", meaning: "true or false", optional: true },
      { name: "edited_at", meaning: "seconds since 1970", optional: true },
    ],
    example: {
      ch: 0,
      device_type: "relay",
      load_kind: "large_pump",
      accessory_type: "",
      label: "Pump",
      capabilities: { can_level: false, can_onoff: true, can_pulse: true, transport: "direct" },
    },
  },
  sensor_links_set: {
    fields: [
      { name: "links.version", meaning: "version of the link set, above the controller's" },
      { name: "links.updated_at", meaning: "milliseconds since 1970" },
      { name: "links.links", meaning: 'up to 16 of { zone_id, ch, sensor_device_id: the sensor\'s 8 hexadecimal digits }' },
    ],
    example: { links: { version: 1, updated_at: 0, links: [] } },
  },
  bacnet_config_set: {
    fields: [
      { name: "config.version", meaning: "configuration version, above the controller's" },
      { name: "config.updated_at", meaning: "milliseconds since 1970" },
      { name: "config.device_instance", meaning: "0 to 4194303" },
      { name: "config.transport", meaning: '"bacnet-ip" (udp_port, bbmd_enabled) or "mstp" (mstp_mac, mstp_baud, mstp_max_master)' },
      { name: "config.enabled", meaning: "true or false" },
      { name: "config.points", meaning: "up to 32 of { key, object_type, instance, writable, enabled, object_name }" },
    ],
    example: {
      config: { version: 1, updated_at: 0, device_instance: 1, transport: "bacnet-ip", udp_port: 47808, bbmd_enabled: false, enabled: true, points: [] },
    },
  },
  modbus_config_set: {
    fields: [
      { name: "config", meaning: "the canonical Modbus configuration, with its generation" },
      { name: "capabilities", meaning: "what the controller's Modbus side supports" },
    ],
    example: { config: { generation: 1 }, capabilities: {} },
  },
  output_target_set: {
    fields: [{ name: "targets", meaning: 'list of { ch, target: { protocol: "none", "modbus", "bacnet", "canopen_sdo" or "canopen_rpdo", … } }' }],
    example: { targets: [] },
  },
};

/** The fields of a command; empty for a command this table does not describe. */
export function commandFields(type: string): readonly PayloadField[] {
  return COMMAND_SHAPES[type]?.fields ?? [];
}

/** A starting payload for a command as editor text; set_time starts at the present second. */
export function examplePayloadText(type: string, now: number = Date.now()): string {
  const payload = type === "set_time" ? { epoch: Math.floor(now / 1000) } : (COMMAND_SHAPES[type]?.example ?? {});
  return JSON.stringify(payload, null, 2);
}

function has(payload: unknown, path: string): boolean {
  let at: unknown = payload;
  for (const key of path.split(".")) {
    if (at === null || typeof at !== "object" || Array.isArray(at) || !(key in (at as object))) return false;
    at = (at as Record<string, unknown>)[key];
  }
  return true;
}

/** The required fields of the command that the payload lacks. */
export function missingFields(type: string, payload: unknown): string[] {
  return commandFields(type)
    .filter((f) => !f.optional && !has(payload, f.name))
    .map((f) => f.name);
}
