import { act, fireEvent, screen, waitFor, within } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import type { DeviceListEntry, OutletScanEntry, VerifiedReading } from "../native";
import { FakeNative, Reject } from "../native/fake";
import { renderApp } from "../test/harness";
import { bleErrorHint } from "./DevicesPage";

const A1: DeviceListEntry = {
  serial_number: 0xa1000001,
  hex_serial_number: "A1000001",
  firmware_version: "3.1.2",
  battery_level: 91,
  air_temp: 23,
  humidity: 58,
  vpd: 1.234,
  point_count: 42,
  pair_status: 1,
  lora_network_name: "CHIRPSTACK",
  lora_region_name: "EU868",
  lora_interval: 30,
  co2: 612,
};
const E2: DeviceListEntry = { ...A1, serial_number: 0xe2000001, hex_serial_number: "E2000001", pair_status: 0, vpd: 0 };

const READING: VerifiedReading = {
  serialNumber: 0xa1000001,
  batteryLevel: 87,
  airTemp: 22,
  humidity: 61,
  vpd: 1.0,
  calVwc: 300,
  calEc: 120,
  soilTemp: 19,
  soilVwc: 34,
  bulkEc: 1.24,
  rawVwc: 310,
  rawEc: 131,
  co2: 300,
  timestamp: Date.UTC(2025, 4, 1, 10, 30, 0),
};

// A Qel controller advertises the maker's data too; its bytes after the serial are no sensor readings.
const F1: DeviceListEntry = { ...A1, serial_number: 0xf1000a2b, hex_serial_number: "F1000A2B", battery_level: 100, air_temp: 20, co2: 400 };
const OUTLET: OutletScanEntry = { peripheral_id: "C0:11:22:33:44:01", name: "LW005-MP-4401", rssi: -58, manufacturer_data: [1, 2] };

function devicesFake(stored: DeviceListEntry[] = []) {
  return new FakeNative()
    .on("get_ble_status", { status: "idle", syncing_serial: null })
    .on("get_discovered_devices", stored)
    .on("ble_refresh_devices", [A1, E2])
    .on("ble_outlet_scan", [])
    .on("ble_sensor_firmware_scan", { sensors: [], updateMode: [] });
}

function rowOf(hex: string): HTMLElement {
  const table = screen.getByRole("table", { name: "Sensors in range" });
  return within(table).getByText(hex).closest("tr") as HTMLElement;
}

function kindsShown(): string[] {
  return [...document.querySelectorAll("tr[data-kind]")].map((r) => r.getAttribute("data-kind")!);
}

describe("Bluetooth devices page", () => {
  it("reads the stored list without scanning, then scans and shows each device's decoded fields", async () => {
    const { fake } = renderApp({ fake: devicesFake(), path: "/devices" });

    expect(await screen.findByText(/No scan has run yet/)).toBeTruthy();
    expect(fake!.callsOf("ble_refresh_devices")).toHaveLength(0);

    fireEvent.click(screen.getByRole("button", { name: "Scan" }));
    const row = await waitFor(() => rowOf("A1000001"));
    await waitFor(() => expect(screen.getByRole("button", { name: "Scan" })).toBeTruthy());
    expect(screen.queryByRole("alert")).toBeNull();
    // The first cell holds the row's actions.
    const cells = [...row.querySelectorAll("td")].map((td) => td.textContent);
    expect(cells[0]).toBe("PairVerify");
    expect(cells.slice(1)).toEqual([
      "91 %",
      "23 °C · 58 %VPD 1.234 kPa",
      "612 ppm",
      "42",
      "Paired",
      "ChirpStackEU868 · every 30 min",
    ]);
    expect(row.querySelector("th")!.textContent).toBe("A1000001Firmware 3.1.2");
    expect(within(rowOf("E2000001")).getByText("Not paired")).toBeTruthy();
    expect(within(rowOf("E2000001")).getByText("VPD 0.000 kPa")).toBeTruthy();
  });

  it("shows each device by its kind: only sensors offer Pair and Verify, the others lead to their screens", async () => {
    const fake = devicesFake()
      .on("ble_refresh_devices", [F1, A1])
      .on("ble_outlet_scan", [OUTLET])
      .on("ble_sensor_firmware_scan", { sensors: [], updateMode: [{ peripheralId: "C0:12:34:56:78:81", serialNumber: null, rssi: -70 }] });
    const { services } = renderApp({ fake, path: "/devices" });
    await screen.findByText(/No scan has run yet/);
    fireEvent.click(screen.getByRole("button", { name: "Scan" }));

    await waitFor(() => expect(kindsShown()).toEqual(["sensor", "controller", "outlet", "update-mode"]));
    expect(fake.callsOf("ble_outlet_scan")[0]!.args).toEqual({ windowMs: 1000 });
    expect(screen.getAllByRole("button", { name: /^(Pair|Verify) / }).map((b) => b.getAttribute("aria-label"))).toEqual([
      "Pair A1000001",
      "Verify A1000001",
    ]);

    // The controller is not read as a sensor: none of its advertised bytes pass for readings.
    const controller = screen.getByRole("table", { name: "Qel controllers in range" });
    expect(controller.textContent).toContain("HALVORA-QEL-0A2B");
    expect(controller.textContent).not.toMatch(/%|°C|ppm|UNKNOWN/);
    const outlet = screen.getByRole("table", { name: "Smart outlets in range" });
    expect(outlet.textContent).toContain("LW005-MP-4401");
    expect(outlet.textContent).toContain("-58 dBm");
    expect(screen.getByRole("table", { name: "Sensors in update mode" }).textContent).toContain("C0:12:34:56:78:81");

    fireEvent.click(within(controller).getByRole("link", { name: /Open controller F1000A2B/ }));
    expect(services.router.path.get()).toBe("/controllers");
    expect(((await screen.findByRole("textbox", { name: /Serial/ })) as HTMLInputElement).value).toBe("F1000A2B");
    expect(screen.getByText("HALVORA-QEL-0A2B")).toBeTruthy();
  });

  it("keeps the last scan of every kind, its time and what was done, when the screen is left and opened again", async () => {
    const fake = devicesFake()
      .on("ble_refresh_devices", [F1, { ...A1, pair_status: 0 }])
      .on("ble_outlet_scan", [OUTLET])
      .on("ble_sensor_firmware_scan", { sensors: [], updateMode: [{ peripheralId: "C0:12:34:56:78:81", serialNumber: null, rssi: -70 }] })
      .on("pair_device", { token: "t", success: true })
      .on("ble_verify_device", READING);
    const { services } = renderApp({ fake, path: "/devices" });
    await screen.findByText(/No scan has run yet/);
    fireEvent.click(screen.getByRole("button", { name: "Scan" }));
    await waitFor(() => expect(kindsShown()).toEqual(["sensor", "controller", "outlet", "update-mode"]));
    await screen.findByRole("button", { name: "Scan" });
    fireEvent.click(screen.getByRole("button", { name: "Pair A1000001" }));
    await screen.findByText(/Sensor A1000001 is paired/);
    fireEvent.click(screen.getByRole("button", { name: "Verify A1000001" }));
    await screen.findByLabelText("Live reading of A1000001");
    const card = () => screen.getByRole("heading", { name: "Devices in range" }).closest("section")!;
    const scannedAt = /scanned at .+/.exec(card().textContent!)![0];

    act(() => services.router.navigate("/"));
    await waitFor(() => expect(screen.queryByRole("heading", { name: "Devices in range" })).toBeNull());
    act(() => services.router.navigate("/devices"));

    await waitFor(() => expect(kindsShown()).toEqual(["sensor", "controller", "outlet", "update-mode"]));
    expect(card().textContent).toContain(scannedAt);
    expect(screen.queryByText(/No scan has run yet/)).toBeNull();
    expect(within(rowOf("A1000001")).getByText("Paired just now")).toBeTruthy();
    expect(within(rowOf("A1000001")).getByText("Verified just now")).toBeTruthy();
    expect(screen.getByLabelText("Live reading of A1000001")).toBeTruthy();
    expect(fake.callsOf("ble_refresh_devices")).toHaveLength(1);
    expect(fake.callsOf("ble_outlet_scan")).toHaveLength(1);

    // A new list is a new scan: what was done belongs to the old one.
    fake.emit("ble-devices-refreshed", [{ ...A1, pair_status: 1 }]);
    await waitFor(() => expect(within(rowOf("A1000001")).getByText("Paired")).toBeTruthy());
    expect(within(rowOf("A1000001")).queryByText("Verified just now")).toBeNull();
  });

  it("opens Smart outlets from the list with the outlets already heard and the outlet chosen", async () => {
    const fake = devicesFake().on("ble_refresh_devices", [A1]).on("ble_outlet_scan", [OUTLET]);
    const { services } = renderApp({ fake, path: "/devices" });
    await screen.findByText(/No scan has run yet/);
    fireEvent.click(screen.getByRole("button", { name: "Scan" }));
    const outlets = await screen.findByRole("table", { name: "Smart outlets in range" });
    await screen.findByRole("button", { name: "Scan" });

    fireEvent.click(within(outlets).getByRole("link", { name: /Open smart outlets for C0:11:22:33:44:01/ }));
    expect(services.router.path.get()).toBe("/outlets");
    const table = await screen.findByRole("table", { name: "Outlets in range" });
    expect(table.textContent).toContain("LW005-MP-4401");
    expect(screen.queryByText(/No scan has run yet/)).toBeNull();
    expect(within(table).getByRole("button", { name: "Choose C0:11:22:33:44:01" }).getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByRole("form", { name: "Link the outlet" }).textContent).toContain("C0:11:22:33:44:01");
    expect(fake.callsOf("ble_outlet_scan")).toHaveLength(1);
  });

  it("keeps one order of the rows whatever order the scans heard the devices in", async () => {
    let answer = [E2, F1, A1];
    const fake = devicesFake().on("ble_refresh_devices", () => answer);
    renderApp({ fake, path: "/devices" });
    await screen.findByText(/No scan has run yet/);
    const order = () => [...document.querySelectorAll("tr[data-serial]")].map((r) => r.getAttribute("data-serial"));

    fireEvent.click(screen.getByRole("button", { name: "Scan" }));
    await waitFor(() => expect(order()).toEqual(["A1000001", "E2000001", "F1000A2B"]));
    await screen.findByRole("button", { name: "Scan" });
    answer = [A1, F1, E2];
    fireEvent.click(screen.getByRole("button", { name: "Scan" }));
    await waitFor(() => expect(fake.callsOf("ble_refresh_devices")).toHaveLength(2));
    await screen.findByRole("button", { name: "Scan" });
    expect(order()).toEqual(["A1000001", "E2000001", "F1000A2B"]);
    fake.emit("ble-devices-refreshed", [F1, E2, A1]);
    await waitFor(() => expect(order()).toEqual(["A1000001", "E2000001", "F1000A2B"]));
  });

  it("takes the list of a scan that the tray started", async () => {
    const { fake } = renderApp({ fake: devicesFake(), path: "/devices" });
    await screen.findByText(/No scan has run yet/);
    fake!.emit("ble-devices-refreshed", [E2]);
    expect(await waitFor(() => rowOf("E2000001"))).toBeTruthy();
    fake!.emit("ble-devices-refreshed", []);
    expect(await screen.findByText(/No Halvora device was heard/)).toBeTruthy();
  });

  it("pairs a sensor and says so; only one device action runs at a time", async () => {
    let finish: (v: { token: string; success: true }) => void = () => {};
    const fake = devicesFake([{ ...A1, pair_status: 0 }, E2]).on(
      "pair_device",
      () => new Promise((resolve) => (finish = resolve)),
    );
    renderApp({ fake, path: "/devices" });
    fireEvent.click(await screen.findByRole("button", { name: "Pair A1000001" }));

    expect(await screen.findByText("Pairing sensor A1000001…")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Verify E2000001" }) as HTMLButtonElement).disabled).toBe(true);
    expect(fake.callsOf("pair_device")[0]!.args).toEqual({ serialNumber: 0xa1000001 });

    expect(within(rowOf("E2000001")).getByText("Not paired")).toBeTruthy();
    finish({ token: "0a0102030405060708090a0b0c0d0ef0", success: true });
    expect(await screen.findByText(/Sensor A1000001 is paired/)).toBeTruthy();
    // The advertisement tells only from the next scan on; the row says so at once.
    expect(within(rowOf("A1000001")).getByText("Paired just now")).toBeTruthy();
    expect(within(rowOf("E2000001")).getByText("Not paired")).toBeTruthy();
    // The token is a credential: it is not put on the screen.
    expect(document.body.textContent).not.toContain("0a0102030405060708090a0b0c0d0ef0");
    expect((screen.getByRole("button", { name: "Verify E2000001" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("shows the live reading of a verification", async () => {
    const fake = devicesFake([A1]).on("ble_verify_device", READING);
    renderApp({ fake, path: "/devices" });
    fireEvent.click(await screen.findByRole("button", { name: "Verify A1000001" }));

    const reading = await screen.findByLabelText("Live reading of A1000001");
    const facts = Object.fromEntries(
      [...reading.querySelectorAll(".fact")].map((f) => [f.querySelector("dt")!.textContent, f.querySelector("dd")!.textContent]),
    );
    expect(facts).toMatchObject({
      Battery: "87 %",
      "Air temperature": "22 °C",
      Humidity: "61 %",
      VPD: "1.000 kPa",
      "Soil temperature": "19 °C",
      "Soil moisture": "34 %",
      "Bulk conductivity": "1.24 dS/m",
      "Moisture, calibrated / raw": "300 / 310",
      "Conductivity, calibrated / raw": "120 / 131",
      "CO₂": "300 ppm",
    });
  });

  it.each([
    ["pair", "pairing failed: device rejected pairing credentials", "refused this computer's pairing key"],
    ["verify", "parse failed: invalid packet: invalid packet: live environment too short: 17 bytes (need 18)", "reading was incomplete"],
    ["verify", "device not found: serial A1000001", "not heard within 15 seconds"],
  ] as const)("answers a failed %s in words: %s", async (kind, message, hint) => {
    const fake = devicesFake([A1])
      .on("pair_device", new Reject(message))
      .on("ble_verify_device", new Reject(message));
    renderApp({ fake, path: "/devices" });
    fireEvent.click(await screen.findByRole("button", { name: `${kind === "pair" ? "Pair" : "Verify"} A1000001` }));

    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toContain(kind === "pair" ? "could not be paired" : "could not be verified");
    expect(within(alert).getByText(message)).toBeTruthy();
    expect(alert.textContent).toContain(hint);
  });

  it("keeps the last list when a scan fails and explains the failure", async () => {
    const fake = devicesFake([A1]).on("ble_refresh_devices", new Reject("Bluetooth is busy with another operation; try again shortly"));
    renderApp({ fake, path: "/devices" });
    await waitFor(() => rowOf("A1000001"));
    fireEvent.click(screen.getByRole("button", { name: "Scan" }));
    const alert = await screen.findByRole("alert");
    expect(within(alert).getByText("The scan did not complete.")).toBeTruthy();
    expect(alert.textContent).toContain("Another Bluetooth operation");
    expect(rowOf("A1000001")).toBeTruthy();
  });

  it("resets the Bluetooth adapter from the screen and from the advice of a failed scan", async () => {
    const fake = devicesFake()
      .on("ble_refresh_devices", new Reject("BLE adapter error: BLE error: no BLE adapter found"))
      .on("ble_reset_adapter", { serialNumber: 0, action: "reset_adapter", success: true });
    renderApp({ fake, path: "/devices" });
    await screen.findByText(/No scan has run yet/);
    fireEvent.click(screen.getByRole("button", { name: "Scan" }));
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toContain("reset the adapter");
    fireEvent.click(within(alert).getByRole("button", { name: "Reset Bluetooth adapter" }));
    expect(await within(alert).findByText(/The Bluetooth adapter was reset/)).toBeTruthy();
    expect(fake.callsOf("ble_reset_adapter")).toHaveLength(1);

    fake.emit("ble-status-changed", { status: "no-adapter", syncing_serial: null });
    const card = screen.getByRole("heading", { name: "Bluetooth adapter" }).closest("section")!;
    expect(await within(card).findByText(/No usable Bluetooth adapter was found/)).toBeTruthy();
    fake.on("ble_reset_adapter", new Reject("Bluetooth reset failed: BLE adapter unavailable: BLE error: no BLE adapter found"));
    fireEvent.click(within(card).getByRole("button", { name: "Reset Bluetooth adapter" }));
    const failed = await within(card).findByRole("alert");
    expect(failed.textContent).toContain("The Bluetooth adapter could not be reset.");
    expect(failed.textContent).toContain("Bluetooth reset failed: BLE adapter unavailable: BLE error: no BLE adapter found");
  });

  it("shows the Bluetooth status word as it changes", async () => {
    const { fake } = renderApp({ fake: devicesFake(), path: "/devices" });
    const card = (await screen.findByText(/No scan has run yet/)).closest("section") as HTMLElement;
    await waitFor(() => expect(card.textContent).toContain("Bluetooth: Idle"));
    fake!.emit("ble-status-changed", { status: "scanning", syncing_serial: null });
    await waitFor(() => expect(card.textContent).toContain("Bluetooth: Scanning..."));
  });
});

describe("bleErrorHint", () => {
  it.each([
    ["Bluetooth service is disabled", "still starting"],
    ["BLE adapter error: BLE error: no BLE adapter found", "No usable Bluetooth adapter"],
    ["Bluetooth scan failed: BLE scan timeout", "could not scan"],
    ["Bluetooth is busy with another Halvora operation", "using the radio"],
    ["connection failed after 3 attempts: the device ended the connection; move closer to it and try again", "did not accept a connection"],
    ["connection failed: BLE error: service discovery timed out after 10s", "did not accept a connection"],
    ["pairing failed: no sensor pairing key is configured in this build (HALVORA_SENSOR_PAIRING_KEY), so sensors cannot be paired", "built without the sensors' pairing key"],
    ["pairing failed: device was already authenticated and did not issue a new pairing token", "already paired"],
    ["pairing failed: empty nonce from device", "did not complete"],
    ["live read failed: BLE error: read timed out after 10s", "did not give a reading"],
    ["something new", undefined],
  ])("%s", (message, hint) => {
    const got = bleErrorHint(message);
    if (hint === undefined) expect(got).toBeUndefined();
    else expect(got).toContain(hint);
  });
});
