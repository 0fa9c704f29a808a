import { describe, expect, it } from "vitest";
import { EVENT_NAMES } from "../native";
import { EVENT_LINE_MAX, eventLine, eventTitle } from "./eventLine";

describe("event log line", () => {
  it.each<[string, unknown, string]>([
    ["sync-progress", { serialNumber: 0xa1000a2b, received: 10, total: 40 }, "Sensor A1000A2B: 10 of 40 readings"],
    [
      "sync-progress",
      { serialNumber: 0xa1000a2b, received: 40, total: 40, phase: "saving", saving: 1, destination: "edge", address: "https://10.0.0.2:8443" },
      "Sensor A1000A2B: Saving 1 reading to Edge https://10.0.0.2:8443",
    ],
    ["sync-failed", { serialNumber: 0xa1000001, error: "Sensor not found." }, "Sensor A1000001: Sensor not found."],
    ["ble-status-changed", { status: "syncing", syncing_serial: 0xa1000001 }, "Bluetooth: Syncing sensor A1000001"],
    ["ble-status-changed", { status: "no-adapter", syncing_serial: null }, "No Bluetooth adapter"],
    [
      "qel-config-push-progress",
      { serialNumber: 0xf1001234, commandType: "output_target_set", deliveredBytes: 512, totalBytes: 1024, transport: "ble" },
      "Controller F1001234, Output targets: 512 bytes of 1.0 kB (Bluetooth)",
    ],
    [
      "qel-ota-progress",
      { serialNumber: 0xf1001234, sent: 512_000, total: 1_024_000, percent: 50, transport: "usb_rs485" },
      "Controller F1001234 firmware: 512 kB of 1.0 MB, 50 % (USB-RS485)",
    ],
    ["qel-ota-complete", { serialNumber: 0xf1001234, imageBytes: 2048, success: true, transport: "usb_rs485", outcome: "unverified" }, "Controller F1001234 firmware: image sent but not confirmed (2.0 kB, USB-RS485)"],
    ["edge-install-step", { step: 3, total: 9, text: "Pulling images" }, "Step 3 of 9: Pulling images"],
    ["ble-scan-requested", null, "The tray asked for a Bluetooth scan"],
    [
      "link-not-opened",
      { message: "a link was not opened: it carries your session's access token, which Halvora Desktop sends only to the server that issued it" },
      "A link was not opened: it carries your session's access token, which Halvora Desktop sends only to the server that issued it",
    ],
    // An event this page does not know: its fields as facts, the serial in hexadecimal.
    ["controller-woke", { serialNumber: 4043313716, fw_version: "2.5.0", cold: true }, "Serial number F1001234, Firmware version 2.5.0, Cold Yes"],
  ])("%s reads as one line", (name, payload, line) => {
    expect(eventLine(name, payload)).toBe(line);
  });

  it("never shows a serial in decimal and cuts a long line", () => {
    const line = eventLine("ble-devices-refreshed", Array.from({ length: 40 }, (_, i) => ({ serial_number: 0xa1000000 + i, hex_serial_number: "" })));
    expect(line.startsWith("40 devices: A1000000, A1000001")).toBe(true);
    expect(line).not.toMatch(/27046/); // 0xA1000000 = 2701131776
    expect(line).toHaveLength(EVENT_LINE_MAX);
    expect(line.endsWith("…")).toBe(true);
  });
});

describe("event log names", () => {
  it.each<[string, string]>([
    ["ble-status-changed", "Bluetooth status changed"],
    ["ble-device-discovered", "Bluetooth device found"],
    ["sync-failed", "Sync failed"],
    ["qel-ota-complete", "Controller firmware update finished"],
    ["ble-scan-requested", "Tray menu"],
    ["link-not-opened", "Link not opened"],
    // An event this page does not know yet: its name's words, never the name as it travels.
    ["controller-woke", "Controller woke"],
    ["", "Event"],
  ])("%s is named %s", (name, title) => {
    expect(eventTitle(name)).toBe(title);
  });

  it("names every event the log can show in words, none by its own name", () => {
    for (const name of EVENT_NAMES) {
      const title = eventTitle(name);
      expect(title, name).not.toMatch(/[-_]/);
      expect(title.charAt(0), name).toMatch(/[A-Z]/);
    }
  });
});
