import { fireEvent, screen, waitFor } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import type { DeviceListEntry } from "../native";
import { FakeNative, Reject } from "../native/fake";
import { renderApp, testSession } from "../test/harness";
import { linkHint } from "./EdgeLinkPage";
import { hexProblem, intervalProblem } from "./LoraPage";

const SERIAL = 0xa1000001;
const KEY = "2B7E151628AED2A6ABF7158809CF4F3C";

function fake() {
  return new FakeNative().on("get_ble_status", { status: "idle", syncing_serial: null }).on("get_discovered_devices", []);
}

function type(label: RegExp | string, value: string, index = 0) {
  fireEvent.input(screen.getAllByLabelText(label)[index]!, { target: { value } });
}

describe("hex and interval checks", () => {
  it.each([
    ["", undefined],
    [" 0011223344556677 ", undefined],
    ["001122334455667", "AppEUI must be exactly 16 hex characters (0-9, A-F)"],
    ["00112233445566zz", "AppEUI must be exactly 16 hex characters (0-9, A-F)"],
  ])("AppEUI %j", (text, problem) => expect(hexProblem(text, "AppEUI", 16)).toBe(problem));
  it("intervals run from 1 to 180 minutes", () => {
    expect(intervalProblem("1")).toBeUndefined();
    expect(intervalProblem("180")).toBeUndefined();
    for (const bad of ["0", "181", "2.5", ""]) expect(intervalProblem(bad)).toBeDefined();
  });
  it("tells what to do after a lost link or a key the sensor lacks", () => {
    expect(linkHint("Sensor link was not confirmed. Start the link again.")).toContain("Read the sensor's identity again");
    expect(linkHint("BLE LoRa profile write failed: x. ChirpStack now holds a new key for this sensor")).toContain("Rotate keys");
    expect(linkHint("other")).toBeUndefined();
  });
});

describe("LoRaWAN page", () => {
  it("writes sensor credentials, clears the key field and shows no key", async () => {
    const f = fake().on("ble_set_lora_credentials", { serialNumber: SERIAL, appEui: "0011223344556677", success: true });
    renderApp({ fake: f, path: "/lorawan", session: testSession() });
    type(/Serial number/, "A1000001", 1);
    type(/AppEUI/, " 0011223344556677 ");
    type(/^AppKey/, KEY);
    fireEvent.click(screen.getByRole("button", { name: "Write credentials" }));
    await waitFor(() => expect(f.callsOf("ble_set_lora_credentials")).toHaveLength(1));
    expect(f.callsOf("ble_set_lora_credentials")[0]!.args).toEqual({ serialNumber: SERIAL, appEui: "0011223344556677", appKey: KEY, accessToken: "session-token" });
    expect(await screen.findByText(/has AppEUI 0011223344556677 and a new AppKey/)).toBeTruthy();
    expect(document.body.textContent).not.toContain(KEY);
    expect((screen.getByLabelText(/^AppKey/) as HTMLInputElement).value).toBe("");
  });

  it("provisions a controller and tells its join", async () => {
    const f = fake().on("provision_qel_lora", {
      serialNumber: 0xf1000001, devEui: "0a1b2c3d40000001", joinEui: "0a1b2c3d00000000", applicationId: "app",
      deviceProfileId: "p", keysRotated: false, joined: true, devAddr: "01ABCDEF", joinMessage: "Joined (DevAddr 01ABCDEF)", success: true,
    });
    renderApp({ fake: f, path: "/lorawan", session: testSession() });
    type(/Serial number/, "F1000001", 0);
    fireEvent.click(screen.getByRole("button", { name: "Provision LoRa" }));
    const shown = await screen.findByLabelText("Provisioning outcome");
    expect(shown.textContent).toContain("Joined (DevAddr 01ABCDEF)");
    expect(f.callsOf("provision_qel_lora")[0]!.args).toEqual({ serialNumber: 0xf1000001, deviceId: "HALVORA-QEL-0001", accessToken: "session-token" });
  });
});

describe("sensor maintenance page", () => {
  it("calibrates against the chosen reference and shows a refusal", async () => {
    const error = "calibration failed: BLE error: calibration failed: expected ACK 'G', received 0x4E";
    const f = fake().on("ble_calibrate_device", new Reject(error));
    renderApp({ fake: f, path: "/sensors/maintenance", session: testSession() });
    type(/Serial number/, "A1000001");
    fireEvent.click(screen.getByLabelText("EC calibration solution"));
    fireEvent.click(screen.getByRole("button", { name: "Calibrate" }));
    expect((await screen.findByRole("alert")).textContent).toContain(error);
    expect(f.callsOf("ble_calibrate_device")[0]!.args).toEqual({ serialNumber: SERIAL, calibrationKind: "ec", accessToken: "session-token" });
  });
});

describe("sensor Edge link page", () => {
  it("reads the identity, then writes the settings typed from the Edge", async () => {
    const f = fake()
      .on("edge_sensor_read_identity", { serialNumber: SERIAL, devEui: "1032547698badcfe" })
      .on("edge_sensor_write_network", { serialNumber: SERIAL, devEui: "1032547698badcfe", networkWritten: true });
    renderApp({ fake: f, path: "/sensors/edge-link" });
    type(/Serial number/, "A1000001");
    fireEvent.click(screen.getByRole("button", { name: "Read identity" }));
    await waitFor(() => expect((screen.getByLabelText(/^DevEUI/) as HTMLInputElement).value).toBe("1032547698BADCFE"));
    type(/^JoinEUI/, "0A1B2C3D00000000");
    type(/^AppKey/, KEY);
    fireEvent.click(screen.getByRole("button", { name: "Write network" }));
    await waitFor(() => expect(f.callsOf("edge_sensor_write_network")).toHaveLength(1));
    expect(f.callsOf("edge_sensor_write_network")[0]!.args).toEqual({ serialNumber: SERIAL, devEui: "1032547698BADCFE", joinEui: "0A1B2C3D00000000", appKey: KEY });
    expect(await screen.findByText(/has the Edge's network settings/)).toBeTruthy();
    expect(document.body.textContent).not.toContain(KEY);
  });

  it("commissions with key rotation", async () => {
    const f = fake().on("commission_device", {
      serialNumber: SERIAL, devEui: "1032547698badcfe", applicationId: "app-edge-1", deviceProfileId: "profile-sensor",
      chirpstackProvisioned: true, deviceKeysWritten: true, keysAlreadyPresent: false, joinEui: "0a1b2c3d00000000", linkedUserId: null,
    });
    renderApp({ fake: f, path: "/sensors/edge-link" });
    type(/Serial number/, "A1000001");
    fireEvent.click(screen.getByLabelText(/Rotate keys/));
    fireEvent.click(screen.getByRole("button", { name: "Commission" }));
    const shown = await screen.findByLabelText("Commission outcome");
    expect(shown.textContent).toContain("has its new key");
    expect(f.callsOf("commission_device")[0]!.args).toEqual({ serialNumber: SERIAL, name: null, accessToken: null, forceRotate: true });
  });
});

function scanned(serial: number, minutes: number): DeviceListEntry {
  return {
    serial_number: serial, hex_serial_number: serial.toString(16).toUpperCase(), firmware_version: "4.1.2", battery_level: 90, air_temp: 0,
    humidity: 0, vpd: 0, point_count: 0, pair_status: 1, lora_network_name: "CHIRPSTACK", lora_region_name: "EU868", lora_interval: minutes, co2: 0,
  };
}

describe("the LoRaWAN form's uplink interval", () => {
  // What the last scan says of the sensors, the interval typed (if any), and what the form shows and sends.
  it.each<[string, DeviceListEntry[], string | undefined, string]>([
    ["the sensor advertised 30 minutes", [scanned(SERIAL, 30)], undefined, "30"],
    ["only another sensor was heard", [scanned(0xa1000002, 60)], undefined, "15"],
    ["the sensor advertised no interval", [scanned(SERIAL, 0)], undefined, "15"],
    ["an interval out of range was advertised", [scanned(SERIAL, 240)], undefined, "15"],
    ["the person typed one", [scanned(SERIAL, 30)], "45", "45"],
  ])("%s", async (_case, list, typed, shown) => {
    const f = fake()
      .on("get_discovered_devices", list)
      .on("ble_configure_lora", (a) => ({ serialNumber: SERIAL, network: "CHIRPSTACK", intervalMinutes: a.intervalMinutes, success: true }));
    renderApp({ fake: f, path: "/lorawan", session: testSession() });
    await waitFor(() => expect(f.callsOf("get_discovered_devices").length).toBeGreaterThan(0));
    type(/Serial number/, "A1000001", 1);
    if (typed !== undefined) type(/Uplink interval/, typed);
    await waitFor(() => expect((screen.getByLabelText(/Uplink interval/) as HTMLInputElement).value).toBe(shown));
    fireEvent.click(screen.getByRole("button", { name: "Update LoRaWAN" }));
    await waitFor(() => expect(f.callsOf("ble_configure_lora")).toHaveLength(1));
    expect(f.callsOf("ble_configure_lora")[0]!.args).toMatchObject({ intervalMinutes: Number(shown) });
  });
});

describe("Provision LoRa without an Edge daemon", () => {
  const FILE = "app.halvora.desktop/config.toml";
  // What native code reads of the daemon's settings before any press, and what the card then offers.
  it.each<[string, unknown, string | null]>([
    ["no settings file, no daemon in this copy", { readable: false, failure: { message: "x", daemon: "settings-file", settingsFile: FILE, daemonInstallable: false } },
      `No Edge daemon was found on this computer: its settings file ${FILE} does not exist or cannot be read. This copy of Halvora Desktop has no Edge daemon. ` +
      `Provision from the computer where the Edge daemon runs, or from this one once the Edge daemon's settings file is at ${FILE}.`],
    ["no settings file, a daemon to install", { readable: false, failure: { message: "x", daemon: "settings-file", settingsFile: FILE, daemonInstallable: true } },
      `No Edge daemon was found on this computer: its settings file ${FILE} does not exist or cannot be read. ` +
      "Install and start the Edge daemon under Background services on “Edge Server on this computer”, then provision again."],
    ["a settings file without a token", { readable: false, failure: { message: "x", daemon: "api-token", settingsFile: FILE, daemonInstallable: true } },
      `The Edge daemon's settings file ${FILE} holds no API token, so Halvora cannot register the controller with it. ` +
      "Set the Edge daemon's API token as “token” under [api] in that file, then provision again."],
    ["settings that can be read", { readable: true, failure: null }, null],
    ["a program that cannot say", new Reject("Command edge_daemon_settings_status not found"), null],
  ])("%s", async (_case, status, why) => {
    const f = fake().on("edge_daemon_settings_status", status as never);
    renderApp({ fake: f, path: "/lorawan", session: testSession() });
    await waitFor(() => expect(f.callsOf("edge_daemon_settings_status")).toHaveLength(1));
    type(/Serial number/, "F1000001", 0);
    const button = screen.getByRole("button", { name: "Provision LoRa" }) as HTMLButtonElement;
    if (why === null) {
      await waitFor(() => expect(button.disabled).toBe(false));
      expect(screen.queryByLabelText("Why Provision LoRa is off")).toBeNull();
      return;
    }
    const reason = await screen.findByLabelText("Why Provision LoRa is off");
    expect(reason.textContent).toBe(why);
    expect(button.disabled).toBe(true);
    expect(button.getAttribute("aria-describedby")).toBe(reason.id);
  });
});

describe("Commission without an Edge daemon", () => {
  const FILE = "app.halvora.desktop/config.toml";
  // Off before any press, with the reason beside it, as Provision LoRa is: the commission goes through the daemon.
  it.each<[string, unknown, string | null]>([
    ["no settings file, no daemon in this copy", { readable: false, failure: { message: "x", daemon: "settings-file", settingsFile: FILE, daemonInstallable: false } },
      `No Edge daemon was found on this computer: its settings file ${FILE} does not exist or cannot be read. This copy of Halvora Desktop has no Edge daemon. ` +
      `Commission from the computer where the Edge daemon runs, or from this one once the Edge daemon's settings file is at ${FILE}.`],
    ["a settings file without a token", { readable: false, failure: { message: "x", daemon: "api-token", settingsFile: FILE, daemonInstallable: true } },
      `The Edge daemon's settings file ${FILE} holds no API token, so Halvora cannot register the sensor with it. ` +
      "Set the Edge daemon's API token as “token” under [api] in that file, then commission again."],
    ["settings that can be read", { readable: true, failure: null }, null],
    ["a program that cannot say", new Reject("Command edge_daemon_settings_status not found"), null],
  ])("%s", async (_case, status, why) => {
    const f = fake().on("edge_daemon_settings_status", status as never);
    renderApp({ fake: f, path: "/sensors/edge-link" });
    await waitFor(() => expect(f.callsOf("edge_daemon_settings_status")).toHaveLength(1));
    type(/Serial number/, "A1000001");
    const button = screen.getByRole("button", { name: "Commission" }) as HTMLButtonElement;
    if (why === null) {
      await waitFor(() => expect(button.disabled).toBe(false));
      expect(screen.queryByLabelText("Why Commission is off")).toBeNull();
      return;
    }
    const reason = await screen.findByLabelText("Why Commission is off");
    expect(reason.textContent).toBe(why);
    expect(button.disabled).toBe(true);
    expect(button.getAttribute("aria-describedby")).toBe(reason.id);
    fireEvent.click(button);
    expect(f.callsOf("commission_device")).toHaveLength(0);
  });
});
