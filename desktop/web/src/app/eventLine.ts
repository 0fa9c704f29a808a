// One readable line for an event of the log: what happened, in words, and its main fields, serials in
// hexadecimal as the devices print them. Events this file does not know show their fields as facts.
import { commandLabel } from "../controller/commandFields";
import type { EdgeServerRecord, EventName, EventPayloads } from "../native";
import { factLine, factRows, factValue } from "../ui/AnswerFacts";
import { formatBytes, hexSerial } from "./format";
import { syncProgressWords } from "./session";
import { describeBleStatus } from "./StatusBar";

/** What each event is, as the log names it: never the event's own name, which is for programs. */
const TITLES: Readonly<Record<EventName, string>> = {
  "ble-device-discovered": "Bluetooth device found",
  "ble-devices-refreshed": "Bluetooth devices listed",
  "ble-status-changed": "Bluetooth status changed",
  "sync-started": "Sync started",
  "sync-progress": "Sync progress",
  "sync-complete": "Sync finished",
  "sync-failed": "Sync failed",
  "ble-live-reading": "Live reading",
  "ble-live-stopped": "Live readings stopped",
  "qel-config-push-progress": "Controller configuration sent",
  "qel-ota-progress": "Controller firmware update",
  "qel-ota-complete": "Controller firmware update finished",
  "qel-ota-failed": "Controller firmware update failed",
  "sensor-firmware-progress": "Sensor firmware update",
  "gateway-image-progress": "Gateway OS image",
  "gateway-sd-progress": "Gateway SD card",
  "edge-install-step": "Edge installation",
  "edge-server-settings-requested": "Tray menu",
  "ble-scan-requested": "Tray menu",
  "link-not-opened": "Link not opened",
};

/** An event's name in the log's words; an event this page does not know, by its name's words ("controller woke"). */
export function eventTitle(name: string): string {
  if (Object.prototype.hasOwnProperty.call(TITLES, name)) return TITLES[name as EventName];
  const words = name.replace(/[-_]+/g, " ").trim();
  return words === "" ? "Event" : words.charAt(0).toUpperCase() + words.slice(1);
}

const LINK: Record<string, string> = { ble: "Bluetooth", usb_rs485: "USB-RS485" };

type Lines = { [E in EventName]?: (p: EventPayloads[E], servers?: readonly EdgeServerRecord[]) => string };

const LINES: Lines = {
  "ble-device-discovered": (p) => `Sensor ${p.hexSerialNumber || hexSerial(p.serialNumber)}, firmware ${p.firmwareVersion}, battery ${p.batteryLevel} %, ${p.pointCount} readings logged`,
  "ble-devices-refreshed": (p) =>
    p.length === 0 ? "No device in range" : `${p.length} ${p.length === 1 ? "device" : "devices"}: ${p.map((d) => d.hex_serial_number || hexSerial(d.serial_number)).join(", ")}`,
  "ble-status-changed": (p) => describeBleStatus(p).text,
  "sync-started": (p) => `Sensor ${hexSerial(p.serialNumber)}: sync started`,
  "sync-progress": (p, servers) =>
    p.phase === "saving" ? `Sensor ${hexSerial(p.serialNumber)}: ${syncProgressWords(p, servers)}` : `Sensor ${hexSerial(p.serialNumber)}: ${p.received} of ${p.total} readings`,
  "sync-complete": (p) => `Sensor ${hexSerial(p.serialNumber)}: ${p.pointsSynced} readings saved`,
  "sync-failed": (p) => `Sensor ${hexSerial(p.serialNumber)}: ${p.error}`,
  "ble-live-reading": (p) =>
    `Sensor ${hexSerial(p.serialNumber)}: air ${p.airTemp} °C, humidity ${p.humidity} %, VPD ${p.vpd}, soil ${p.soilTemp} °C, CO2 ${p.co2} ppm, battery ${p.batteryLevel} %`,
  "ble-live-stopped": (p) => `Sensor ${hexSerial(p.serialNumber)}: live readings stopped${p.reason === "too_many_failures" ? " after too many failed reads" : ""}`,
  "qel-config-push-progress": (p) =>
    `Controller ${hexSerial(p.serialNumber)}, ${commandLabel(p.commandType)}: ${formatBytes(p.deliveredBytes)} of ${formatBytes(p.totalBytes)} (${LINK[p.transport] ?? p.transport})`,
  "qel-ota-progress": (p) => `Controller ${hexSerial(p.serialNumber)} firmware: ${formatBytes(p.sent)} of ${formatBytes(p.total)}, ${p.percent} % (${LINK[p.transport] ?? p.transport})`,
  "qel-ota-complete": (p) =>
    `Controller ${hexSerial(p.serialNumber)} firmware: ${p.outcome === "unverified" ? "image sent but not confirmed" : "image delivered"} (${formatBytes(p.imageBytes)}, ${LINK[p.transport] ?? p.transport})`,
  "qel-ota-failed": (p) => `Controller ${hexSerial(p.serialNumber)} firmware (${LINK[p.transport] ?? p.transport}): ${p.error}`,
  "sensor-firmware-progress": (p) => `Sensor ${hexSerial(p.serialNumber)} firmware: ${p.stage}, ${p.percent} %`,
  "gateway-image-progress": (p) =>
    p.phase === "downloading" ? `Gateway OS image: downloading ${formatBytes(p.bytesDownloaded)} of ${formatBytes(p.bytesTotal)}` : `Gateway OS image: ${p.phase}`,
  "gateway-sd-progress": (p) => `Gateway SD card: ${p.phase}, ${formatBytes(p.bytesDone)} of ${formatBytes(p.bytesTotal)}`,
  "edge-install-step": (p) => `Step ${p.step} of ${p.total}: ${p.text}`,
  "edge-server-settings-requested": () => "The tray asked for the Edge server settings",
  "ble-scan-requested": () => "The tray asked for a Bluetooth scan",
  "link-not-opened": (p) => p.message.charAt(0).toUpperCase() + p.message.slice(1),
};

/** The longest line shown; the rest of a long line is cut off with an ellipsis. */
export const EVENT_LINE_MAX = 200;

/** The whole text of one event, without its time and name; an Edge is named from the saved SERVERS. */
export function eventText(name: string, payload: unknown, servers?: readonly EdgeServerRecord[]): string {
  try {
    const known = LINES[name as EventName] as ((p: unknown, servers?: readonly EdgeServerRecord[]) => string) | undefined;
    return known ? known(payload, servers) : genericLine(payload);
  } catch {
    // A payload of another shape than this page expects: its fields, as they came.
    return genericLine(payload);
  }
}

/** An event's text cut to the longest line shown. */
export function cutLine(text: string): string {
  return text.length > EVENT_LINE_MAX ? `${text.slice(0, EVENT_LINE_MAX - 1)}…` : text;
}

/** The line of one event, without its time and name. */
export function eventLine(name: string, payload: unknown, servers?: readonly EdgeServerRecord[]): string {
  return cutLine(eventText(name, payload, servers));
}

function genericLine(payload: unknown): string {
  if (payload === null || payload === undefined) return "";
  if (typeof payload === "object" && !Array.isArray(payload)) return factLine(factRows(payload as Record<string, unknown>));
  const value = factValue("", payload);
  return typeof value === "string" ? value : factLine(value);
}
