import { act, fireEvent, screen, waitFor, within } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import type { DeviceListEntry } from "../native";
import { FakeNative, Reject } from "../native/fake";
import { destinationOf, renderApp } from "../test/harness";
import { pushAnswerWords, type ConfigPushResult } from "./ControllerConfigPage";

const SERIAL = 0xf1000001;

// A site run from an Edge: the controller's bond or pairing window is enough and no session is needed.
function fake() {
  return new FakeNative()
    .on("get_ble_status", { status: "idle", syncing_serial: null })
    .on("get_discovered_devices", [])
    .on("get_storage_target", destinationOf("https://10.0.0.2:8443"));
}

async function enterSerial() {
  fireEvent.input(await screen.findByRole("textbox", { name: /Serial number/ }), { target: { value: "F1000001" } });
}

function progress(f: FakeNative, delivered: number) {
  f.emit("qel-config-push-progress", { serialNumber: SERIAL, commandType: "sensor_links_set", deliveredBytes: delivered, totalBytes: 345, transport: "ble" });
}

const HEARD: DeviceListEntry = {
  serial_number: SERIAL,
  hex_serial_number: "F1000001",
  firmware_version: "2.5.0",
  battery_level: 100,
  air_temp: 20,
  humidity: 40,
  vpd: 0,
  point_count: 0,
  pair_status: 0,
  lora_network_name: "UNKNOWN",
  lora_region_name: "EU868",
  lora_interval: 0,
  co2: 0,
};
const OTHER: DeviceListEntry = { ...HEARD, serial_number: 0xf1000a2b, hex_serial_number: "F1000A2B" };

describe("Controller configuration page", () => {
  it("configures the controller opened from the device list and lists the controllers heard", async () => {
    const f = fake()
      .on("ble_refresh_devices", [OTHER, HEARD])
      .on("ble_outlet_scan", [])
      .on("ble_sensor_firmware_scan", { sensors: [], updateMode: [] })
      .on("ble_qel_config_read", { serialNumber: SERIAL, channels: [], deviceFlags: 0 });
    const { services } = renderApp({ fake: f, path: "/devices" });
    fireEvent.click(await screen.findByRole("button", { name: "Scan" }));
    const table = await screen.findByRole("table", { name: "Qel controllers in range" });
    fireEvent.click(within(table).getByRole("link", { name: /Open controller F1000001/ }));
    fireEvent.click(await screen.findByRole("link", { name: "Configure it over Bluetooth" }));
    expect(services.router.path.get()).toBe("/controllers/config");

    const serial = (await screen.findByRole("textbox", { name: /Serial number/ })) as HTMLInputElement;
    expect(serial.value).toBe("F1000001");
    expect(screen.getByText("HALVORA-QEL-0001")).toBeTruthy();
    const heard = screen.getByText("Controllers heard in the last scan").parentElement!;
    expect(within(heard).getAllByRole("button").map((b) => [b.textContent, b.getAttribute("aria-pressed")])).toEqual([
      ["F1000001", "true"],
      ["F1000A2B", "false"],
    ]);
    fireEvent.click(screen.getByRole("button", { name: "Read" }));
    await waitFor(() => expect(f.callsOf("ble_qel_config_read")).toHaveLength(1));
    expect(f.callsOf("ble_qel_config_read")[0]!.args).toMatchObject({ serialNumber: SERIAL, deviceId: "HALVORA-QEL-0001" });

    // A controller picked here is the one the controller screen shows, and back again.
    fireEvent.click(within(heard).getByRole("button", { name: "F1000A2B" }));
    act(() => services.router.navigate("/controllers"));
    expect(((await screen.findByRole("textbox", { name: /Serial/ })) as HTMLInputElement).value).toBe("F1000A2B");
  });

  it("pushes a command, shows the progress with its restart and the answer in words", async () => {
    const f = fake();
    let finish: (r: ConfigPushResult) => void = () => {};
    f.on("ble_qel_config_push", () => new Promise<ConfigPushResult>((resolve) => (finish = resolve)) as never);
    renderApp({ fake: f, path: "/controllers/config" });
    await enterSerial();
    fireEvent.input(screen.getByRole("textbox", { name: /Payload/ }), { target: { value: '{"links":{"version":7}}' } });
    fireEvent.click(screen.getByRole("button", { name: "Push" }));
    await waitFor(() => expect(f.callsOf("ble_qel_config_push")).toHaveLength(1));
    expect(f.callsOf("ble_qel_config_push")[0]!.args).toEqual({
      serialNumber: SERIAL,
      deviceId: "HALVORA-QEL-0001",
      accessToken: "",
      command: { type: "sensor_links_set", payload: { links: { version: 7 } } },
    });
    for (const d of [0, 174, 0, 174, 345, 345]) progress(f, d);
    await screen.findByText(/345 of 345 bytes delivered, 6 frame writes\. .*started over once\./);
    finish({ serialNumber: SERIAL, kind: "transfer", accepted: true, framesWritten: 6, status: "applied", appliedVersion: 7 });
    await screen.findByText("The controller applied the configuration. Its configuration version is now 7.");
  });

  it("edits the payload of the chosen command in the checking editor, with that command's fields in words", async () => {
    const f = fake().on("ble_qel_config_push", { serialNumber: SERIAL, kind: "execution", accepted: true, framesWritten: 1, status: "confirmed", appliedVersion: 0 });
    renderApp({ fake: f, path: "/controllers/config" });
    await enterSerial();
    const editor = screen.getByRole("textbox", { name: /Payload/ }) as HTMLTextAreaElement;
    const push = screen.getByRole("button", { name: "Push" }) as HTMLButtonElement;
    const command = screen.getByRole("combobox", { name: "Command" }) as HTMLSelectElement;
    expect([...command.options].map((o) => o.textContent)).toEqual([
      "Sensor links",
      "Modbus configuration",
      "BACnet configuration",
      "Radio mode",
      "Output binding",
      "Another command…",
    ]);
    fireEvent.change(command, { target: { value: "bacnet_config_set" } });
    const fields = screen.getByRole("group", { name: "Fields of BACnet configuration" });
    expect([...fields.querySelectorAll("dt")].map((d) => d.textContent)).toContain("Device instance");
    expect(JSON.parse(editor.value).config.transport).toBe("bacnet-ip");
    // A required field left out is named as it is written, so that it can be added.
    fireEvent.input(editor, { target: { value: '{"config": {"version": 2}}' } });
    expect(within(fields).getByText(/^0 to 4194303/).textContent).toBe('0 to 4194303 (not in the payload yet: write it as "device_instance" inside "config")');
    fireEvent.input(editor, { target: { value: '{"config": ' } });
    expect(document.getElementById(editor.getAttribute("aria-describedby")!.split(" ")[0]!)!.textContent).toMatch(/^The payload is not valid JSON/);
    expect(push.disabled).toBe(true);
    // An edited payload stays when another command is chosen.
    fireEvent.change(command, { target: { value: "radio_mode_set" } });
    expect(editor.value).toBe('{"config": ');

    // Another command goes by the name typed for it, with the payload as written.
    fireEvent.change(command, { target: { value: "" } });
    expect(push.disabled).toBe(true);
    fireEvent.input(screen.getByRole("textbox", { name: /^Command name/ }), { target: { value: "leak_config_set" } });
    fireEvent.input(editor, { target: { value: '{"enabled": true}' } });
    expect(screen.getByRole("group", { name: "Fields of Leak detection" })).toBeTruthy();
    fireEvent.click(push);
    await waitFor(() => expect(f.callsOf("ble_qel_config_push")).toHaveLength(1));
    expect(f.callsOf("ble_qel_config_push")[0]!.args).toMatchObject({ command: { type: "leak_config_set", payload: { enabled: true } } });
  });

  it("tells refusals and failures", async () => {
    expect(pushAnswerWords({ serialNumber: SERIAL, kind: "execution", accepted: false, framesWritten: 1, status: "COMMAND_BUSY", appliedVersion: 0 })).toBe(
      "The controller refused the command: COMMAND_BUSY.",
    );
    const f = fake().on(
      "ble_qel_config_push",
      new Reject("'sensor_links_set' over Bluetooth failed: BLE error: controller rejected the transfer: payload version is not newer than the stored one."),
    );
    renderApp({ fake: f, path: "/controllers/config" });
    await enterSerial();
    fireEvent.click(screen.getByRole("button", { name: "Push" }));
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toContain("payload version is not newer than the stored one");
  });

  it("an old failure of a command leaves once another command reached the controller", async () => {
    const f = fake()
      .on("ble_qel_config_push", new Reject("qel-link-error:window-closed: Controller refused the window bond: BLE error: Not paired"))
      .on("ble_qel_push_schedule_sync", new Reject("Controller not found: BLE device not found: serial F1000001"))
      .on("ble_qel_config_read", { serialNumber: SERIAL, channels: [], deviceFlags: 0 } as never);
    renderApp({ fake: f, path: "/controllers/config" });
    await enterSerial();
    fireEvent.click(screen.getByRole("button", { name: "Push" }));
    await screen.findByText(/did not reach HALVORA-QEL-0001/);
    fireEvent.click(screen.getByRole("button", { name: "Sync" }));
    await screen.findByText("The schedule was not replaced.");
    expect(screen.getAllByRole("alert")).toHaveLength(2);

    fireEvent.click(screen.getByRole("button", { name: "Read" }));
    await screen.findByRole("table", { name: "Channel configuration of HALVORA-QEL-0001" });
    expect(screen.queryAllByRole("alert")).toEqual([]);
  });

  it("reads the channel table", async () => {
    const channels = [0, 1, 2, 3].map((ch) => ({
      ch, deviceType: ch === 3 ? null : "solenoid_valve", deviceTypeCode: ch === 3 ? 9 : 2, valveType: 1, accessoryType: 0,
      rs485Address: ch, rs485Profile: 0, flags: 5, loadKind: 0, strokeDs: 15,
    }));
    const f = fake().on("ble_qel_config_read", { serialNumber: SERIAL, channels, deviceFlags: 3 } as never);
    renderApp({ fake: f, path: "/controllers/config" });
    await enterSerial();
    fireEvent.click(screen.getByRole("button", { name: "Read" }));
    const table = await screen.findByRole("table", { name: "Channel configuration of HALVORA-QEL-0001" });
    const rows = table.querySelectorAll("tbody tr");
    expect(rows).toHaveLength(4);
    expect(rows[0]!.textContent).toContain("Solenoid valve");
    expect(rows[0]!.textContent).toContain("1.5 s");
    expect(rows[3]!.textContent).toContain("Unknown type (code 9)");
  });

  it("syncs the schedule it shows", async () => {
    const f = fake().on("ble_qel_push_schedule_sync", { serialNumber: SERIAL, version: 4, framesWritten: 4, success: true } as never);
    renderApp({ fake: f, path: "/controllers/config" });
    await enterSerial();
    fireEvent.input(screen.getByRole("textbox", { name: "Schedule version" }), { target: { value: "4" } });
    fireEvent.click(screen.getByRole("button", { name: "Add entry" }));
    fireEvent.click(screen.getByRole("checkbox", { name: "Sun in entry 2" }));
    fireEvent.click(screen.getByRole("button", { name: "Sync" }));
    await screen.findByText(/Schedule version 4 with 2 entries reached the controller \(4 frames\)/);
    const args = f.callsOf("ble_qel_push_schedule_sync")[0]!.args as { version: number; entries: { days_mask: number }[] };
    expect(args.version).toBe(4);
    expect(args.entries.map((e) => e.days_mask)).toEqual([127, 63]);
  });
});
