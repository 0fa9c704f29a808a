// What a controller's settings mean in words. The numbers of a channel configuration read from it are
// the codes the channel configuration command writes, so each is told by the name that command gives it.

const VALVE_TYPES: readonly string[] = ["None", "Solenoid, 24 V AC", "DC, continuous", "DC, pulse", "Motorized ball valve"];
const ACCESSORY_TYPES: readonly string[] = ["None", "DC latching", "AC solenoid", "RS-485"];
const RS485_PROFILES: readonly string[] = [
  "Modbus 0-10 V dimmer",
  "Modbus drive speed",
  "Modbus holding register",
  "Analog 0-10 V dimmer",
  "Analog 0-10 V speed",
];
const LOAD_KINDS: readonly string[] = [
  "Large pump",
  "Light",
  "Exhaust fan",
  "Circulation fan",
  "Vent opener",
  "Heater",
  "Humidifier",
  "Dehumidifier",
  "CO2 solenoid",
  "Dosing pump",
  "Misting system",
  "Shade curtain motor",
  "Other",
];

/** The channel's options in its flag byte. */
const LEAK_ACTS = 1;
const LOAD_GIVEN = 2;
const LEAK_TURNS_ON = 4;
const DC_CONTINUOUS_ACK = 8;
const OFF_ON_LINK_LOSS = 16;
const KNOWN_FLAGS = LEAK_ACTS | LOAD_GIVEN | LEAK_TURNS_ON | DC_CONTINUOUS_ACK | OFF_ON_LINK_LOSS;

function named(names: readonly string[], code: number): string {
  return names[code] ?? `Unknown (code ${code})`;
}

export function valveTypeWords(code: number): string {
  return named(VALVE_TYPES, code);
}

export function accessoryWords(code: number): string {
  return named(ACCESSORY_TYPES, code);
}

/** A channel without RS-485 carries 255. */
export function rs485ProfileWords(code: number): string {
  return code === 255 ? "None" : named(RS485_PROFILES, code);
}

/** The load of a relay: its code counts only while the flags say one was given (code 0 is a large pump). */
export function loadKindWords(code: number, flags: number): string {
  return flags & LOAD_GIVEN ? named(LOAD_KINDS, code) : "None";
}

/** The options of the flag byte in words ("None" when it holds none); bits without a meaning by their value. */
export function channelFlagWords(flags: number): string {
  const words: string[] = [];
  if (flags & LEAK_ACTS) words.push(flags & LEAK_TURNS_ON ? "on a leak, turns on" : "on a leak, turns off");
  if (flags & DC_CONTINUOUS_ACK) words.push("continuous DC confirmed");
  if (flags & OFF_ON_LINK_LOSS) words.push("closes when the link is lost");
  // Bits no option names, and "turns on" without a leak response, are shown as they are.
  let stray = flags & 0xff & ~KNOWN_FLAGS;
  if (flags & LEAK_TURNS_ON && !(flags & LEAK_ACTS)) stray |= LEAK_TURNS_ON;
  if (stray) words.push(`other flags 0x${stray.toString(16).padStart(2, "0").toUpperCase()}`);
  if (words.length === 0) return "None";
  const text = words.join("; ");
  return text[0]!.toUpperCase() + text.slice(1);
}

const RS485_ROLES: Readonly<Record<string, string>> = {
  modbus_master: "Modbus master",
  modbus_slave: "Modbus slave",
  bacnet_mstp: "BACnet MS/TP",
  usb_app: "Halvora over USB-RS485",
};

/** The role of the controller's RS-485 port, as its device info names it. */
export function rs485RoleWords(role: string): string {
  return RS485_ROLES[role] ?? role;
}

/** The controller's power ("ac", "dc" or "unknown"). */
export function powerWords(mode: string): string {
  if (mode === "ac") return "AC";
  if (mode === "dc") return "DC";
  return mode === "unknown" || mode === "" ? "Not reported" : mode;
}
