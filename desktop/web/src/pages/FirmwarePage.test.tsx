import { act, fireEvent, screen, waitFor } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import { FakeNative, Reject } from "../native/fake";
import { destinationOf, renderApp, testSession } from "../test/harness";
import { outcomeWords, splitOtaFailure, type FirmwareScanAnswer } from "./FirmwarePage";

const CONTROLLER = 0xf1000001;
const SENSOR = 0xa1000007;

function firmwareFake() {
  return new FakeNative().on("get_ble_status", { status: "idle", syncing_serial: null }).on("get_discovered_devices", []);
}

const ADVICE =
  "The controller leaves exclusive OTA mode and reboots — wait at least 180 s (the exclusive stall-to-reboot timeout) before re-opening pairing and retrying, so you don't retry into a still-exclusive board";

describe("Firmware page", () => {
  it("updates a controller with the typed files, follows its progress and tells the result", async () => {
    let finish: (v: unknown) => void = () => {};
    const fake = firmwareFake().on("ble_qel_ota", () => new Promise((resolve) => (finish = resolve)));
    renderApp({ fake, path: "/firmware", session: testSession() });
    fireEvent.input((await screen.findAllByRole("textbox", { name: /Serial number/ }))[0]!, { target: { value: "F1000001" } });
    fireEvent.input(screen.getByRole("textbox", { name: /Firmware image \(GBL file/ }), { target: { value: " /tmp/qel.gbl " } });
    fireEvent.click(screen.getByRole("button", { name: "Update controller" }));
    expect(fake.callsOf("ble_qel_ota")[0]!.args).toEqual({
      serialNumber: CONTROLLER,
      deviceId: "HALVORA-QEL-0001",
      accessToken: "session-token",
      gblPath: "/tmp/qel.gbl",
      sigPath: null,
      imageId: 1,
    });
    act(() => fake.emit("qel-ota-progress", { serialNumber: CONTROLLER, sent: 512, total: 1024, percent: 50, transport: "ble" }));
    const bar = screen.getByRole("progressbar", { name: "Controller update progress" }) as HTMLProgressElement;
    expect(bar.value).toBe(50);
    finish({ serialNumber: CONTROLLER, imageBytes: 1024, imageId: 1, success: true });
    expect(await screen.findByText(/Controller F1000001 took the image \(1024 bytes, image id 1\)/)).toBeTruthy();
  });

  it("chooses the controller image in the file dialog, as the wired update does", async () => {
    const picks: (string | null)[] = ["/srv/firmware/qel-2.5.0.gbl", null];
    // A site run from an Edge: the controller update needs no session.
    const fake = firmwareFake()
      .on("get_storage_target", destinationOf("https://10.0.0.2:8443"))
      .on("qel_usb_rs485_pick_ota_image", () => picks.shift()!)
      .on("ble_qel_ota", new Reject("stop here"));
    renderApp({ fake, path: "/firmware" });
    fireEvent.input((await screen.findAllByRole("textbox", { name: /Serial number/ }))[0]!, { target: { value: "F1000001" } });
    const path = screen.getByRole("textbox", { name: /Firmware image \(GBL file/ }) as HTMLInputElement;
    fireEvent.click(screen.getByRole("button", { name: "Choose image…" }));
    await waitFor(() => expect(path.value).toBe("/srv/firmware/qel-2.5.0.gbl"));
    // Cancelling the dialog keeps the image chosen before.
    fireEvent.click(screen.getByRole("button", { name: "Choose image…" }));
    await waitFor(() => expect(fake.callsOf("qel_usb_rs485_pick_ota_image")).toHaveLength(2));
    expect(path.value).toBe("/srv/firmware/qel-2.5.0.gbl");
    fireEvent.click(screen.getByRole("button", { name: "Update controller" }));
    await waitFor(() => expect(fake.callsOf("ble_qel_ota")).toHaveLength(1));
    expect(fake.callsOf("ble_qel_ota")[0]!.args).toMatchObject({ gblPath: "/srv/firmware/qel-2.5.0.gbl" });
  });

  it("shows a failed controller update with the wait advice apart", async () => {
    const fake = firmwareFake().on(
      "ble_qel_ota",
      new Reject(`Controller BLE OTA failed: BLE error: device rejected OTA op 0x02: ERR_SIGNATURE (9). ${ADVICE}`),
    );
    renderApp({ fake, path: "/firmware", session: testSession() });
    fireEvent.input((await screen.findAllByRole("textbox", { name: /Serial number/ }))[0]!, { target: { value: "F1000001" } });
    fireEvent.input(screen.getByRole("textbox", { name: /Firmware image \(GBL file/ }), { target: { value: "/tmp/qel.gbl" } });
    fireEvent.click(screen.getByRole("button", { name: "Update controller" }));
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toContain("ERR_SIGNATURE (9)");
    expect(alert.textContent).toContain("wait at least 180 s");
  });

  it("scans, updates the chosen sensor with the picked image and tells the outcome in words", async () => {
    const scan: FirmwareScanAnswer = {
      sensors: [{ serialNumber: SENSOR, hexSerialNumber: "A1000007", firmwareVersion: "1.2.2", peripheralId: "C0:00:00:00:00:07", rssi: -60 }],
      updateMode: [{ peripheralId: "C0:00:00:00:99:99", serialNumber: null, rssi: null }],
    };
    const fake = firmwareFake().on("ble_sensor_firmware_scan", scan).on("ble_sensor_firmware_update", { outcome: "updated", version: "1.2.3" });
    renderApp({ fake, path: "/firmware", session: testSession() });
    fireEvent.click(await screen.findByRole("button", { name: "Scan for sensors" }));
    const table = await screen.findByRole("table", { name: "Sensors and devices in update mode" });
    expect(table.textContent).toContain("1.2.2");
    expect(table.textContent).toContain("Unknown device C0:00:00:00:99:99");
    fireEvent.click(screen.getByRole("button", { name: "Choose" }));
    const file = new File([new Uint8Array([0xeb, 0x17, 0xa6, 0x03, 1, 2])], "s.gbl");
    fireEvent.change(screen.getByLabelText("Firmware image (GBL)"), { target: { files: [file] } });
    fireEvent.input(screen.getByRole("textbox", { name: "Version the image installs" }), { target: { value: "1.2.3" } });
    await waitFor(() => expect((screen.getByRole("button", { name: "Update sensor" }) as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(screen.getByRole("button", { name: "Update sensor" }));
    expect(await screen.findByText("The sensor runs firmware 1.2.3 now.")).toBeTruthy();
    expect(fake.callsOf("ble_sensor_firmware_update")[0]!.args).toEqual({
      serialNumber: SENSOR,
      peripheralId: null,
      imageBase64: "6xemAwEC",
      expectedVersion: "1.2.3",
      accessToken: "session-token",
      preexistingUpdateModeIds: ["C0:00:00:00:99:99"],
    });
  });

  it("words every outcome and splits the wait advice", () => {
    expect(outcomeWords({ outcome: "not_verified", version: "1.2.3" }, "1.2.3").text).toContain("reports firmware 1.2.3");
    expect(outcomeWords({ outcome: "not_verified", version: null }, "1.2.3").text).toContain("not seen again");
    for (const o of ["not_reached", "refused", "stuck", "no_firmware"] as const)
      expect(outcomeWords({ outcome: o, version: null }, "1.2.3").tone).toBe("warning");
    expect(splitOtaFailure(`Controller BLE OTA failed: X. ${ADVICE}`)).toEqual({ error: "Controller BLE OTA failed: X", advice: ADVICE });
    expect(splitOtaFailure("GBL file not found: /x")).toEqual({ error: "GBL file not found: /x" });
  });
});
