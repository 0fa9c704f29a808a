import { fireEvent, screen, waitFor } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import type { SerialPortEntry, WiredSessionTarget, WiredStatus } from "../native";
import { FakeNative, Reject } from "../native/fake";
import { renderApp } from "../test/harness";
import { wiredErrorWords } from "./WiredControllerPage";

const SERIAL = 0xf1001234;
const USB: SerialPortEntry = {
  name: "/dev/ttyUSB0",
  portType: "usb",
  vendorId: 0x0403,
  productId: 0x6001,
  serialNumber: "A10K1234",
  manufacturer: "FTDI",
  product: "FT232R USB UART",
};
const PCI: SerialPortEntry = { name: "/dev/ttyS4", portType: "pci", vendorId: null, productId: null, serialNumber: null, manufacturer: null, product: null };
const STATUS: WiredStatus = {
  deviceFault: "none",
  channels: [
    { state: "on", fault: "none", levelPct: 100, currentMa: 500 },
    { state: "off", fault: "none", levelPct: 0, currentMa: 0 },
    { state: "unknown", fault: "none", levelPct: 0, currentMa: 0 },
    { state: "unknown", fault: "overcurrent", levelPct: 0, currentMa: 0 },
  ],
};

const NOT_LINKED =
  "configuration error: this computer is not linked to QEL-F1001234 for wired control: no matching entry in the credential store. Wired RS-485 is an installer option — use Bluetooth or the network instead, or ask your installer to link this computer to the controller";

function wiredFake() {
  return new FakeNative().on("get_ble_status", { status: "idle", syncing_serial: null }).on("qel_usb_rs485_list_ports", [USB, PCI]);
}

async function pickTarget() {
  fireEvent.click(await screen.findByRole("button", { name: "Use /dev/ttyUSB0" }));
  fireEvent.input(screen.getByRole("textbox", { name: /Serial number/ }), { target: { value: "F1001234" } });
}

describe("Wired controller page", () => {
  it("lists adapters with their type, USB ids and serial", async () => {
    renderApp({ fake: wiredFake(), path: "/controllers/wired" });
    const row = (await screen.findByRole("button", { name: "Use /dev/ttyUSB0" })).closest("tr")!;
    expect([...row.querySelectorAll("td:not(.cell-actions)")].map((td) => td.textContent)).toEqual([
      "usb",
      "0403:6001",
      "A10K1234",
      "FTDI FT232R USB UART",
    ]);
    const pci = screen.getByRole("button", { name: "Use /dev/ttyS4" }).closest("tr")!;
    expect(pci.textContent).toContain("pci");
    expect((screen.getByRole("button", { name: "Status" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("opens a session with a busy note, shows the channels by name and disconnects", async () => {
    let finish: (v: WiredStatus) => void = () => {};
    const fake = wiredFake()
      .on("qel_usb_rs485_read_status", () => new Promise((resolve) => (finish = resolve)))
      .on("qel_usb_rs485_disconnect", null);
    renderApp({ fake, path: "/controllers/wired" });
    await pickTarget();
    fireEvent.click(screen.getByRole("button", { name: "Status" }));
    expect(await screen.findByText("Opening an encrypted session with HALVORA-QEL-1234 on /dev/ttyUSB0…")).toBeTruthy();
    expect(fake.callsOf("qel_usb_rs485_read_status")[0]!.args).toEqual({
      portName: "/dev/ttyUSB0",
      baudRate: 115200,
      deviceId: "HALVORA-QEL-1234",
      serialNumber: SERIAL,
    });
    finish(STATUS);
    const table = await screen.findByRole("table", { name: "Channels of HALVORA-QEL-1234" });
    const first = table.querySelector('tr[data-channel="0"]')!;
    expect([...first.querySelectorAll("td")].map((td) => td.textContent)).toEqual(["on", "None", "100 %", "500 mA"]);
    // Faults read as on the Bluetooth screen: in words, with the controller's code.
    const last = table.querySelector('tr[data-channel="3"]')!;
    expect(last.querySelectorAll("td")[1]!.textContent).toBe("Overcurrent (code 1)");
    expect(screen.getByText("Controller fault").nextElementSibling?.textContent).toBe("None");
    // Channels are numbered as the output commands number them (0 to 3), as on the Bluetooth screen.
    expect([...table.querySelectorAll("tbody th")].map((th) => th.textContent)).toEqual(["0", "1", "2", "3"]);
    expect(screen.getByText("Open")).toBeTruthy();

    // The buttons come back once native code has said which session it keeps.
    await waitFor(() => expect((screen.getByRole("button", { name: "Disconnect" }) as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(screen.getByRole("button", { name: "Disconnect" }));
    expect(await screen.findByText(/The session with HALVORA-QEL-1234 is closed/)).toBeTruthy();
    expect(screen.getByText("Not open")).toBeTruthy();
  });

  it("shows the probe answer as labelled facts, the serial in hex", async () => {
    const fake = wiredFake().on("qel_usb_rs485_probe", { model: "QEL", serial_number: SERIAL, fw: "2.5.0", usb_app: true });
    renderApp({ fake, path: "/controllers/wired" });
    await pickTarget();
    fireEvent.click(screen.getByRole("button", { name: "Probe" }));
    const answer = await screen.findByRole("group", { name: "Probe answer" });
    const rows = [...answer.querySelectorAll(".fact")].map((f) => [f.querySelector("dt")!.textContent, f.querySelector("dd")!.textContent]);
    expect(rows).toEqual([
      ["Model", "QEL"],
      ["Serial number", "F1001234"],
      ["Firmware", "2.5.0"],
      ["USB app", "Yes"],
    ]);
    expect(answer.textContent).not.toContain("{");
  });

  it("carries the adapter and serial over to the wired commands and wired firmware screens", async () => {
    const fake = wiredFake();
    renderApp({ fake, path: "/controllers/wired" });
    await pickTarget();
    const serialField = () => (screen.getByRole("textbox", { name: /Serial number/ }) as HTMLInputElement).value;
    const adapter = () => (screen.getByRole("combobox", { name: "Adapter" }) as HTMLSelectElement).value;

    fireEvent.click(screen.getByRole("link", { name: "Send it commands by wire" }));
    await screen.findByRole("heading", { name: "Wired commands" });
    await screen.findByRole("option", { name: "/dev/ttyS4 (pci)" });
    expect([serialField(), adapter()]).toEqual(["F1001234", "/dev/ttyUSB0"]);
    // A change here is the shared choice too.
    fireEvent.change(screen.getByRole("combobox", { name: "Adapter" }), { target: { value: "/dev/ttyS4" } });

    window.history.back();
    await screen.findByRole("heading", { name: "Wired controller" });
    fireEvent.click(screen.getByRole("link", { name: "Update its firmware by wire" }));
    await screen.findByRole("heading", { name: "Wired firmware" });
    await screen.findByRole("option", { name: /\/dev\/ttyS4/ });
    expect([serialField(), adapter()]).toEqual(["F1001234", "/dev/ttyS4"]);
  });

  it.each<[string, "probe" | "read_device_info" | "read_status", string]>([
    ["Probe", "probe", "Could not probe HALVORA-QEL-1234."],
    ["Device info", "read_device_info", "Could not read the device information of HALVORA-QEL-1234."],
    ["Status", "read_status", "Could not read the status of HALVORA-QEL-1234."],
  ])("tells a computer that is not linked what to do after %s, naming the controller one way", async (button, cmd, title) => {
    const fake = wiredFake().on(`qel_usb_rs485_${cmd}`, new Reject(NOT_LINKED));
    renderApp({ fake, path: "/controllers/wired" });
    await pickTarget();
    fireEvent.click(screen.getByRole("button", { name: button }));
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toContain(title);
    expect(alert.textContent).toContain("This computer is not linked to HALVORA-QEL-1234 for wired control.");
    expect(alert.textContent).toContain("An installer links this computer to the controller.");
    // The store's own answer stays in view, without the store's name for the controller.
    expect(alert.querySelector(".error-code")!.textContent).toBe("Credential store: no matching entry in the credential store");
    expect(alert.textContent).not.toMatch(/QEL-F1001234|F1001234/);
    await waitFor(() => expect((screen.getByRole("button", { name: button }) as HTMLButtonElement).disabled).toBe(false));
  });

  it.each<[string, WiredSessionTarget | null | Reject, string | null]>([
    ["none is open", null, "No session is open with HALVORA-QEL-1234 on /dev/ttyUSB0, so Disconnect has nothing to close. Probe, Device info or Status opens one."],
    [
      "another controller's is open",
      { portName: "/dev/ttyS4", deviceId: "HALVORA-QEL-5678", serialNumber: 0xf1005678 },
      "No session is open with HALVORA-QEL-1234 on /dev/ttyUSB0, so Disconnect has nothing to close (the open session is with HALVORA-QEL-5678 on /dev/ttyS4). Probe, Device info or Status opens one.",
    ],
    ["this controller's is open", { portName: "/dev/ttyUSB0", deviceId: "HALVORA-QEL-1234", serialNumber: SERIAL }, null],
    // Native code cannot tell: Disconnect stays as it was, and closes what there is.
    ["native code cannot tell", new Reject("Command qel_usb_rs485_session not found"), null],
  ])("offers Disconnect only where it can close a session: %s", async (_, open, why) => {
    const fake = wiredFake().on("qel_usb_rs485_session", open).on("qel_usb_rs485_disconnect", null);
    renderApp({ fake, path: "/controllers/wired" });
    await pickTarget();
    await waitFor(() => expect(fake.callsOf("qel_usb_rs485_session").length).toBeGreaterThan(0));
    const disconnect = screen.getByRole("button", { name: "Disconnect" }) as HTMLButtonElement;
    if (why === null) {
      await waitFor(() => expect(disconnect.disabled).toBe(false));
      expect(screen.queryByLabelText("Why Disconnect is off")).toBeNull();
      return;
    }
    await waitFor(() => expect(disconnect.disabled).toBe(true));
    const reason = screen.getByLabelText("Why Disconnect is off");
    expect(reason.textContent).toBe(why);
    expect(disconnect.getAttribute("aria-describedby")).toBe(reason.id);
    expect(screen.getByText("Session").nextElementSibling?.textContent).toBe("Not open");
    fireEvent.click(disconnect);
    expect(fake.callsOf("qel_usb_rs485_disconnect")).toHaveLength(0);
  });

  it("follows the session native code keeps: open after a read, closed after Disconnect", async () => {
    let cached: WiredSessionTarget | null = null;
    const target = { portName: "/dev/ttyUSB0", deviceId: "HALVORA-QEL-1234", serialNumber: SERIAL };
    const fake = wiredFake()
      .on("qel_usb_rs485_session", () => cached)
      .on("qel_usb_rs485_read_status", () => ((cached = target), STATUS))
      .on("qel_usb_rs485_disconnect", () => ((cached = null), null));
    renderApp({ fake, path: "/controllers/wired" });
    await pickTarget();
    const disconnect = screen.getByRole("button", { name: "Disconnect" }) as HTMLButtonElement;
    await waitFor(() => expect(disconnect.disabled).toBe(true));
    fireEvent.click(screen.getByRole("button", { name: "Status" }));
    await screen.findByRole("table", { name: "Channels of HALVORA-QEL-1234" });
    // The buttons come back with the session as native code has it: never a moment of "nothing to close".
    await waitFor(() => expect(disconnect.disabled).toBe(false));
    expect(screen.queryByLabelText("Why Disconnect is off")).toBeNull();
    expect(screen.getByText("Session").nextElementSibling?.textContent).toBe("Open");
    fireEvent.click(disconnect);
    expect(await screen.findByText(/The session with HALVORA-QEL-1234 is closed/)).toBeTruthy();
    await waitFor(() => expect(disconnect.disabled).toBe(true));
    expect(screen.getByLabelText("Why Disconnect is off").textContent).toMatch(/^No session is open with HALVORA-QEL-1234/);
  });

  // The line says what native code keeps, whoever opened or dropped the session; only where native code
  // cannot tell does it fall back on what this screen did.
  it.each<[string, "nothing" | "status", WiredSessionTarget | null | Reject, "Open" | "Not open"]>([
    ["opened on another screen, nothing done here", "nothing", { portName: "/dev/ttyUSB0", deviceId: "HALVORA-QEL-1234", serialNumber: SERIAL }, "Open"],
    ["opened here, then dropped by native code", "status", null, "Not open"],
    ["opened here, now another controller's", "status", { portName: "/dev/ttyUSB0", deviceId: "HALVORA-QEL-5678", serialNumber: 0xf1005678 }, "Not open"],
    ["opened here, native code cannot tell", "status", new Reject("Command qel_usb_rs485_session not found"), "Open"],
  ])("the Session line follows the session native code keeps: %s", async (_case, done, kept, line) => {
    const fake = wiredFake().on("qel_usb_rs485_session", kept).on("qel_usb_rs485_read_status", STATUS);
    renderApp({ fake, path: "/controllers/wired" });
    await pickTarget();
    if (done === "status") {
      await waitFor(() => expect((screen.getByRole("button", { name: "Status" }) as HTMLButtonElement).disabled).toBe(false));
      fireEvent.click(screen.getByRole("button", { name: "Status" }));
      await screen.findByRole("table", { name: "Channels of HALVORA-QEL-1234" });
    }
    await waitFor(() => expect(fake.callsOf("qel_usb_rs485_session").length).toBeGreaterThan(done === "status" ? 1 : 0));
    await waitFor(() => expect(screen.getByText("Session").nextElementSibling?.textContent).toBe(line));
    await waitFor(() => expect((screen.getByRole("button", { name: "Status" }) as HTMLButtonElement).disabled).toBe(false));
    expect(screen.getByText("Session").nextElementSibling?.textContent).toBe(line);
  });

  it("words the failures an installer meets", () => {
    const cases: [string, string][] = [
      ["invalid packet: the controller is busy with another wired request", "The controller is busy with another wired request."],
      ["invalid packet: USB-RS485 frame: authenticated decryption failed", "The controller refused this computer's link key."],
      ["invalid packet: USB-RS485 session invalid: the controller rejected this device link key", "The controller refused this computer's link key."],
      ["configuration error: USB-RS485 adapter '/dev/ttyUSB0' is not connected", "The adapter is gone or in use by another program."],
      ["invalid packet: USB-RS485 session invalid: reply ended before its frame delimiter: Operation timed out", "The controller did not answer."],
      ["invalid packet: something new", "invalid packet: something new"],
    ];
    for (const [error, message] of cases) expect(wiredErrorWords(error).message).toBe(message);
    // The not-linked text names the controller by its device id, and keeps the store's own answer.
    expect(wiredErrorWords(NOT_LINKED)).toMatchObject({
      message: "This computer is not linked to HALVORA-QEL-1234 for wired control.",
      detail: "Credential store: no matching entry in the credential store",
    });
  });
});
