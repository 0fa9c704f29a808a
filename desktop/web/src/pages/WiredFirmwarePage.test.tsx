import { act, fireEvent, screen, waitFor } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import { FakeNative, Reject } from "../native/fake";
import { renderApp, testSession } from "../test/harness";
import { splitWiredOtaFailure, wiredOtaOutcomeWords } from "./WiredFirmwarePage";

const SERIAL = 0xf1001234;
const PORT = "/dev/ttyUSB0";
const TAIL =
  ". Confirm RS-485 role is usb_app, the adapter is the USB-RS485 port (not the debug UART), and a durable link key exists for this controller on this computer";

function fake() {
  return new FakeNative()
    .on("get_ble_status", { status: "idle", syncing_serial: null })
    .on("qel_usb_rs485_list_ports", [
      { name: PORT, portType: "usb", vendorId: 0x0403, productId: 0x6001, serialNumber: "A1", manufacturer: "FTDI", product: "USB-RS485" },
    ]);
}

async function fill(chunk?: string) {
  await waitFor(() => expect((screen.getByRole("combobox", { name: "Adapter" }) as HTMLSelectElement).value).toBe(PORT));
  fireEvent.input(screen.getByRole("textbox", { name: /Serial number/ }), { target: { value: "F1001234" } });
  fireEvent.click(screen.getByRole("button", { name: "Choose image…" }));
  await waitFor(() => expect((screen.getByRole("textbox", { name: /Firmware image/ }) as HTMLInputElement).value).toBe("/tmp/qel.gbl"));
  if (chunk !== undefined) fireEvent.input(screen.getByRole("textbox", { name: /Chunk size/ }), { target: { value: chunk } });
}

describe("Wired firmware page", () => {
  it("sends the picked image with its chunk size, follows the progress and says the image is staged", async () => {
    let finish: (v: unknown) => void = () => {};
    const f = fake().on("qel_usb_rs485_pick_ota_image", "/tmp/qel.gbl").on("qel_usb_rs485_ota", () => new Promise((r) => (finish = r)));
    renderApp({ fake: f, path: "/controllers/wired/firmware", session: testSession() });
    await fill("1020");
    fireEvent.click(screen.getByRole("button", { name: "Update firmware" }));
    expect(f.callsOf("qel_usb_rs485_ota")[0]!.args).toEqual({
      portName: PORT,
      baudRate: 115200,
      deviceId: "HALVORA-QEL-1234",
      serialNumber: SERIAL,
      gblPath: "/tmp/qel.gbl",
      accessToken: "session-token",
      imageId: 1,
      sigPath: null,
      chunkSize: 1020,
    });
    act(() => f.emit("qel-ota-progress", { serialNumber: SERIAL, sent: 5000, total: 100000, percent: 5, transport: "ble" }));
    act(() => f.emit("qel-ota-progress", { serialNumber: SERIAL, sent: 40000, total: 100000, percent: 40, transport: "usb_rs485" }));
    expect((screen.getByRole("progressbar", { name: "Wired update progress" }) as HTMLProgressElement).value).toBe(40);
    finish({ serialNumber: SERIAL, imageBytes: 100000, imageId: 1, success: true, transport: "usb_rs485", outcome: "staged" });
    expect(await screen.findByText(/Controller F1001234 verified and took the image \(100000 bytes, image id 1\)/)).toBeTruthy();
  });

  it("reads Update firmware until the wired transfer begins after the question's yes, and as it was after a cancel", async () => {
    let finish: (v: unknown) => void = () => {};
    const f = fake()
      .on("qel_usb_rs485_pick_ota_image", "/tmp/qel.gbl")
      .on("qel_usb_rs485_ota", () => new Promise((r) => (finish = r)));
    renderApp({ fake: f, path: "/controllers/wired/firmware", session: testSession() });
    await fill();
    fireEvent.click(screen.getByRole("button", { name: "Update firmware" }));
    expect(await screen.findByText("Waiting for your answer in the confirmation window…")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Update firmware" }).getAttribute("aria-busy")).toBeNull();
    // A Bluetooth update of the same controller is other work.
    act(() => f.emit("qel-ota-progress", { serialNumber: SERIAL, sent: 0, total: 100000, percent: 0, transport: "ble" }));
    expect(screen.queryByRole("button", { name: "Updating…" })).toBeNull();
    act(() => f.emit("qel-ota-progress", { serialNumber: SERIAL, sent: 0, total: 100000, percent: 0, transport: "usb_rs485" }));
    expect((await screen.findByRole("button", { name: "Updating…" })).getAttribute("aria-busy")).toBe("true");
    finish({ serialNumber: SERIAL, imageBytes: 100000, imageId: 1, success: true, transport: "usb_rs485", outcome: "staged" });
    await screen.findByRole("button", { name: "Update firmware" });

    f.on("qel_usb_rs485_ota", new Reject("operation cancelled in the native confirmation dialog"));
    fireEvent.click(screen.getByRole("button", { name: "Update firmware" }));
    await waitFor(() => expect(f.callsOf("qel_usb_rs485_ota")).toHaveLength(2));
    await waitFor(() => expect(screen.queryByText("Waiting for your answer in the confirmation window…")).toBeNull());
    expect(screen.getByRole("button", { name: "Update firmware" }).getAttribute("aria-busy")).toBeNull();
  });

  it("keeps a chunk size outside 1..1020 from being sent", async () => {
    const f = fake().on("qel_usb_rs485_pick_ota_image", "/tmp/qel.gbl");
    renderApp({ fake: f, path: "/controllers/wired/firmware", session: testSession() });
    await fill("2000");
    expect(screen.getByText("The chunk size is a whole number from 1 to 1020.")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Update firmware" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("tells an unconfirmed update to check the running version, and shows failures with the advice apart", async () => {
    const f = fake()
      .on("qel_usb_rs485_pick_ota_image", "/tmp/qel.gbl")
      .on("qel_usb_rs485_ota", { serialNumber: SERIAL, imageBytes: 2000, imageId: 1, success: false, transport: "usb_rs485", outcome: "unverified" });
    renderApp({ fake: f, path: "/controllers/wired/firmware", session: testSession() });
    await fill();
    fireEvent.click(screen.getByRole("button", { name: "Update firmware" }));
    expect(await screen.findByText(/never confirmed it/)).toBeTruthy();
    expect(screen.getByText(/Check the firmware version it runs/)).toBeTruthy();

    f.on("qel_usb_rs485_ota", new Reject(`Controller USB-RS485 OTA failed: invalid packet: OTA END rejected: Control { operation: 2, result: ErrSignature }${TAIL}`));
    fireEvent.click(screen.getByRole("button", { name: "Update firmware" }));
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toContain("ErrSignature");
    expect(alert.textContent).toContain('Confirm RS-485 role is "Halvora over USB-RS485"');
  });

  it("is reached from the Wired controller screen", async () => {
    renderApp({ fake: fake(), path: "/controllers/wired" });
    fireEvent.click(await screen.findByRole("link", { name: "Update its firmware by wire" }));
    expect(await screen.findByRole("heading", { name: "Wired firmware" })).toBeTruthy();
  });

  it("words outcomes and splits failures", () => {
    expect(wiredOtaOutcomeWords({ serialNumber: SERIAL, imageBytes: 10, imageId: 2, success: true, transport: "usb_rs485", outcome: "staged" }).tone).toBe("info");
    expect(wiredOtaOutcomeWords({ serialNumber: SERIAL, imageBytes: 10, imageId: 2, success: false, transport: "usb_rs485", outcome: "unverified" }).tone).toBe("warning");
    expect(splitWiredOtaFailure(`Controller USB-RS485 OTA failed: configuration error: X${TAIL}`)).toEqual({
      error: "configuration error: X",
      advice: TAIL.slice(2).replace("usb_app", '"Halvora over USB-RS485"') + ".",
    });
    expect(splitWiredOtaFailure("GBL file not found: /x")).toEqual({ error: "GBL file not found: /x" });
  });
});
