// Text forms shared by the screens.

/** A device serial as the devices print it: eight upper-case hexadecimal digits. */
export function hexSerial(serial: number): string {
  return (serial >>> 0).toString(16).toUpperCase().padStart(8, "0");
}

/** A byte count in the units people read (1.5 MB). */
export function formatBytes(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 0) return "–";
  const units = ["bytes", "kB", "MB", "GB", "TB"];
  let value = bytes;
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit++;
  }
  return unit === 0 ? `${value} bytes` : `${value.toFixed(value < 10 ? 1 : 0)} ${units[unit]}`;
}

// Every clock time of the window reads alike: hours, minutes and seconds in the system's locale.
const TIME: Intl.DateTimeFormatOptions = { hour: "2-digit", minute: "2-digit", second: "2-digit" };

/** Clock time of a moment, for logs, badges and "read at" lines, in the system's locale. */
export function formatTime(ms: number): string {
  return new Date(ms).toLocaleTimeString(undefined, TIME);
}

/** Date and clock time of a moment in the system's locale; the text unchanged when it is no date. */
export function formatDateTime(moment: number | string): string {
  const ms = typeof moment === "number" ? moment : Date.parse(moment);
  if (!Number.isFinite(ms)) return String(moment);
  return `${new Date(ms).toLocaleDateString(undefined)} ${formatTime(ms)}`;
}

/** A percentage 0..100 of done out of total; undefined when the total is not known yet. */
export function percentOf(done: number, total: number): number | undefined {
  if (!(total > 0)) return undefined;
  return Math.max(0, Math.min(100, Math.floor((done * 100) / total)));
}

// Sensors advertise their LoRaWAN network by an upper-case code name; people read the networks' own names.
const LORA_NETWORK_NAMES: Record<string, string> = {
  CHIRPSTACK: "ChirpStack",
  TTN: "TTN",
  HELIUM: "Helium",
  HALVORA: "Halvora",
  OTHER: "Other",
  DISABLED: "Disabled",
  UNKNOWN: "Unknown",
};

/** A LoRaWAN network's name as people write it, from the code name a sensor or command uses. */
export function loraNetworkName(code: string): string {
  return LORA_NETWORK_NAMES[code.toUpperCase()] ?? code;
}
