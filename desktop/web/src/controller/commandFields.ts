// The payload fields of the controller commands that the configuration and wired screens send, as
// the controller protocol reads them, with a payload to start from. The native encoder stays the
// judge of every value; these lists only tell the person what a command takes.

export interface PayloadField {
  /** The key in the payload; a dotted path for a key inside a nested object ("links.version"). */
  name: string;
  /** The field as the person reads it ("Version"); the payload's key is shown only where one is missing. */
  label: string;
  /** What it holds, in a few words. */
  meaning: string;
  /** Absent means required. */
  optional?: boolean;
}

export interface CommandShape {
  /** The command as the person reads it ("Sensor links"). */
  label: string;
  fields: readonly PayloadField[];
  /** A payload that fits the fields, to start from. */
  example: unknown;
}

const CH: PayloadField = { name: "ch", label: "Channel", meaning: "output channel, 0 to 3" };
const OUTLET: PayloadField = { name: "index", label: "Outlet", meaning: "outlet, 0 to 7" };

export const COMMAND_SHAPES: Readonly<Record<string, CommandShape>> = {
  output_on: { label: "Output on", fields: [CH], example: { ch: 0 } },
  output_off: { label: "Output off", fields: [CH], example: { ch: 0 } },
  output_pulse: {
    label: "Output pulse",
    fields: [
      CH,
      { name: "ms", label: "Pulse length", meaning: "in milliseconds, up to 65535" },
      { name: "polarity", label: "Polarity", meaning: '"open" or "close"' },
    ],
    example: { ch: 0, ms: 500, polarity: "open" },
  },
  output_level: { label: "Output level", fields: [CH, { name: "value", label: "Level", meaning: "0 to 255" }], example: { ch: 0, value: 50 } },
  set_time: {
    label: "Set the controller's clock",
    fields: [{ name: "epoch", label: "Time", meaning: "in seconds since 1 January 1970 (UTC); the payload starts at the present second" }],
    example: { epoch: 0 },
  },
  mode_set: { label: "Output mode", fields: [{ name: "mode", label: "Mode", meaning: 'AC, DC or not known: "ac", "dc" or "unknown"' }], example: { mode: "ac" } },
  rs485_role_set: {
    label: "RS-485 role",
    fields: [{ name: "role", label: "Role", meaning: 'the app over USB, Modbus master, Modbus slave or BACnet MS/TP: "usb_app", "modbus_master", "modbus_slave" or "bacnet_mstp"' }],
    example: { role: "usb_app" },
  },
  leak_config_set: { label: "Leak detection", fields: [{ name: "enabled", label: "On", meaning: "true or false" }], example: { enabled: true } },
  input_config_set: {
    label: "Input port",
    fields: [
      { name: "port", label: "Port", meaning: "input port, 0 to 3" },
      { name: "kind", label: "Kind", meaning: 'voltage, 4-20 mA, pulse or none: "voltage", "4-20ma", "pulse" or "none"' },
    ],
    example: { port: 0, kind: "voltage" },
  },
  ble_adv_policy_set: {
    label: "Bluetooth advertising",
    fields: [{ name: "policy", label: "When", meaning: 'after a press of its button, or always: "button" or "always"' }],
    example: { policy: "button" },
  },
  output_bind_set: {
    label: "Output binding",
    fields: [CH, { name: "point_id", label: "Modbus point", meaning: "its number, up to 65535" }],
    example: { ch: 0, point_id: 1 },
  },
  local_auto_config_set: {
    label: "Local automation",
    fields: [CH, { name: "key", label: "Setting", meaning: "the number of the local automation setting: 4 to 10 or 16 to 19" }, { name: "value", label: "Value", meaning: "up to 65535" }],
    example: { ch: 0, key: 1, value: 0 },
  },
  outlet_switch: { label: "Switch an outlet", fields: [OUTLET, { name: "on", label: "On", meaning: "true or false" }], example: { index: 0, on: true } },
  outlet_write: {
    label: "Outlet setting",
    fields: [
      OUTLET,
      { name: "key", label: "Setting", meaning: "its number, 0 to 255" },
      { name: "data", label: "Value", meaning: "a list of up to two bytes, such as [1, 0]" },
    ],
    example: { index: 0, key: 0, data: [0] },
  },
  outlet_read: { label: "Read an outlet", fields: [OUTLET], example: { index: 0 } },
  radio_mode_set: {
    label: "Radio mode",
    fields: [
      { name: "owner", label: "Radio", meaning: 'Sidewalk, LoRaWAN or LoRa point to point: "sidewalk", "lorawan" or "lora_p2p"' },
      { name: "user_pinned", label: "Chosen by hand", meaning: "true or false" },
    ],
    example: { owner: "lorawan", user_pinned: false },
  },
  lora_p2p_config_set: {
    label: "LoRa point to point",
    fields: [
      { name: "version", label: "Version", meaning: "of the configuration, 1 to 65535" },
      { name: "spreading_factor", label: "Spreading factor", meaning: "7 to 10" },
      { name: "key", label: "Key", meaning: "32 hexadecimal digits" },
    ],
    example: { version: 1, spreading_factor: 7, key: "00000000000000000000000000000000" },
  },
  config_set: {
    label: "Channel configuration",
    fields: [
      CH,
      { name: "device_type", label: "Device", meaning: 'relay, pump, fan, light, DC pulse valve, solenoid valve or not configured: "relay", "pump", "fan", "light", "dc_pulse_valve", "solenoid_valve" or "unconfigured"' },
      { name: "label", label: "Name", meaning: "of the channel, up to 255 bytes" },
      { name: "accessory_type", label: "Accessory", meaning: 'none, DC latching, AC solenoid or RS-485: "", "dc_latching", "ac_solenoid" or "rs485"' },
      { name: "capabilities", label: "Abilities", meaning: 'whether it switches, pulses and takes a level (true or false each), and how it is wired: "direct" or "rs485"' },
      { name: "load_kind", label: "Load", meaning: 'relays only: what the relay drives, such as "large_pump", "light" or "exhaust_fan"', optional: true },
      { name: "valve_type", label: "Valve type", meaning: 'valves only: "solenoid_24vac", "dc_continuous", "dc_pulse" or "motorized_ball"', optional: true },
      { name: "leak_response", label: "On a leak", meaning: 'do nothing, turn off or turn on: "none", "turn_off" or "turn_on"; required for valves', optional: true },
      { name: "stroke_ms", label: "Stroke", meaning: "DC pulse valves only: 50 to 1000 milliseconds", optional: true },
      { name: "rs485_address", label: "RS-485 address", meaning: "RS-485 wiring only: 0 to 255", optional: true },
      { name: "rs485_profile", label: "RS-485 profile", meaning: "RS-485 wiring only", optional: true },
      { name: "close_on_comms_loss", label: "Off when the link is lost", meaning: "true or false", optional: true },
      { name: "edited_at", label: "Changed at", meaning: "in seconds since 1 January 1970", optional: true },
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
    label: "Sensor links",
    fields: [
      { name: "links.version", label: "Version", meaning: "of the link set, above the one the controller holds" },
      { name: "links.updated_at", label: "Changed at", meaning: "when the link set was changed, in milliseconds since 1 January 1970" },
      { name: "links.links", label: "Links", meaning: "up to 16, each a zone, an output channel and a sensor's 8 hexadecimal digits" },
    ],
    example: { links: { version: 1, updated_at: 0, links: [] } },
  },
  bacnet_config_set: {
    label: "BACnet configuration",
    fields: [
      { name: "config.version", label: "Version", meaning: "of the configuration, above the one the controller holds" },
      { name: "config.updated_at", label: "Changed at", meaning: "when it was changed, in milliseconds since 1 January 1970" },
      { name: "config.device_instance", label: "Device instance", meaning: "0 to 4194303" },
      { name: "config.transport", label: "Network", meaning: 'BACnet/IP with its UDP port, or MS/TP with its address, speed and highest master: "bacnet-ip" or "mstp"' },
      { name: "config.enabled", label: "On", meaning: "true or false" },
      { name: "config.points", label: "Points", meaning: "up to 32, each with its object type, instance, name and whether it can be written" },
    ],
    example: {
      config: { version: 1, updated_at: 0, device_instance: 1, transport: "bacnet-ip", udp_port: 47808, bbmd_enabled: false, enabled: true, points: [] },
    },
  },
  modbus_config_set: {
    label: "Modbus configuration",
    fields: [
      { name: "config", label: "Configuration", meaning: "the Modbus devices and points to poll, with its generation" },
      { name: "capabilities", label: "Abilities", meaning: "what the controller's Modbus side supports" },
    ],
    example: { config: { generation: 1 }, capabilities: {} },
  },
  output_target_set: {
    label: "Output targets",
    fields: [{ name: "targets", label: "Targets", meaning: "a list of output channels, each with where it acts: none, Modbus, BACnet or CANopen" }],
    example: { targets: [] },
  },
};

/** A command as the person reads it: its words, or its name as typed for a command this table does not describe. */
export function commandLabel(type: string): string {
  return COMMAND_SHAPES[type]?.label ?? `"${type}"`;
}

/** Where a field goes in the payload, as it is written there: "version" inside "links". */
export function fieldPlace(name: string): string {
  const parts = name.split(".").map((p) => `"${p}"`);
  const key = parts.pop()!;
  return parts.length === 0 ? key : `${key} inside ${parts.reverse().join(" inside ")}`;
}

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
