// What a person reads on the screens: settings and commands by their meaning, never by the names the
// protocol or the program keep for them, and no card that names itself twice.
import { screen, waitFor, within } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import { ROUTES } from "../app/routes";
import { COMMAND_SHAPES } from "../controller/commandFields";
import { accessoryWords, channelFlagWords, loadKindWords, rs485ProfileWords, rs485RoleWords, valveTypeWords } from "../controller/settingWords";
import { FakeNative } from "../native/fake";
import { destinationOf, renderApp } from "../test/harness";
import type { SnapshotChannel } from "./ControllerConfigPage";

const SERIAL = 0xf1000001;

function fake() {
  return new FakeNative()
    .on("get_ble_status", { status: "idle", syncing_serial: null })
    .on("get_discovered_devices", [])
    .on("qel_usb_rs485_list_ports", [])
    .on("edge_servers_read", null)
    .on("get_storage_target", destinationOf("none"));
}

const mainText = () => document.querySelector("main")!.textContent ?? "";

/** The names the payload and the command table keep: keys with "_", dotted paths, and command names. */
function internalNames(): string[] {
  const names = new Set<string>();
  for (const [type, shape] of Object.entries(COMMAND_SHAPES)) {
    names.add(type);
    for (const f of shape.fields) {
      if (f.name.includes(".")) names.add(f.name);
      for (const part of f.name.split(".")) if (part.includes("_")) names.add(part);
    }
  }
  return [...names];
}

describe("the controller configuration screen names no payload field or command by its internal name", () => {
  it.each(["sensor_links_set", "modbus_config_set", "bacnet_config_set", "radio_mode_set", "output_bind_set"])("with %s chosen", async (type) => {
    const { fireEvent } = await import("@testing-library/preact");
    renderApp({ fake: fake(), path: "/controllers/config" });
    fireEvent.input(await screen.findByRole("textbox", { name: /Serial number/ }), { target: { value: "F1000001" } });
    fireEvent.change(screen.getByRole("combobox", { name: "Command" }), { target: { value: type } });
    const group = screen.getByRole("group", { name: `Fields of ${COMMAND_SHAPES[type]!.label}` });
    expect(group.querySelectorAll("dt").length).toBeGreaterThan(0);
    const text = mainText();
    expect(internalNames().filter((n) => text.includes(n))).toEqual([]);
    expect(text).not.toMatch(/\b[a-z]+\.[a-z_]+\b/);
  });
});

describe("a channel configuration read from a controller says what its numbers mean", () => {
  // [the codes, the row's cells from Valve type to Options]
  const ROWS: [Partial<SnapshotChannel>, string[]][] = [
    [
      { deviceType: "solenoid_valve", deviceTypeCode: 2, valveType: 1, accessoryType: 2, rs485Profile: 255, flags: 1, loadKind: 0 },
      ["Solenoid, 24 V AC", "AC solenoid", "0", "None", "None", "On a leak, turns off"],
    ],
    [
      { deviceType: "relay", deviceTypeCode: 3, valveType: 0, accessoryType: 3, rs485Address: 7, rs485Profile: 1, flags: 2 | 16, loadKind: 0 },
      ["None", "RS-485", "7", "Modbus drive speed", "Large pump", "Closes when the link is lost"],
    ],
    [
      { deviceType: "dc_pulse_valve", deviceTypeCode: 1, valveType: 3, accessoryType: 1, rs485Profile: 255, flags: 1 | 4 | 8, loadKind: 10 },
      ["DC, pulse", "DC latching", "0", "None", "None", "On a leak, turns on; continuous DC confirmed"],
    ],
    [
      { deviceType: null, deviceTypeCode: 9, valveType: 9, accessoryType: 7, rs485Profile: 6, flags: 0x40 | 4, loadKind: 10 },
      ["Unknown (code 9)", "Unknown (code 7)", "0", "Unknown (code 6)", "None", "Other flags 0x44"],
    ],
  ];

  it("in the table after Read, with the device flags the protocol names nothing for kept as they are", async () => {
    const { fireEvent } = await import("@testing-library/preact");
    const channels = ROWS.map(([codes], ch) => ({ ch, rs485Address: 0, strokeDs: 0, ...codes }) as SnapshotChannel);
    const f = fake().on("ble_qel_config_read", { serialNumber: SERIAL, channels, deviceFlags: 3 } as never);
    renderApp({ fake: f, path: "/controllers/config" });
    fireEvent.input(await screen.findByRole("textbox", { name: /Serial number/ }), { target: { value: "F1000001" } });
    fireEvent.click(screen.getByRole("button", { name: "Read" }));
    const table = await screen.findByRole("table", { name: "Channel configuration of HALVORA-QEL-0001" });
    const shown = ["Valve type", "Accessory", "RS-485 address", "RS-485 profile", "Load kind", "Options"];
    const cells = [...table.querySelectorAll("tbody tr")].map((tr) => shown.map((label) => tr.querySelector(`td[data-label="${label}"]`)?.textContent));
    expect(cells).toEqual(ROWS.map(([, words]) => words));
    expect(within(table).queryAllByRole("columnheader").map((h) => h.textContent)).toContain("Options");
    expect(screen.getByText("Device flags").nextElementSibling?.textContent).toBe("0x03");
  });

  it.each([
    [0x00, "None"],
    [0x02, "None"],
    [0x11, "On a leak, turns off; closes when the link is lost"],
    [0x80, "Other flags 0x80"],
  ])("channel flags 0x%s read %s", (flags, words) => {
    expect(channelFlagWords(flags)).toBe(words);
  });

  it("names every code the channel configuration command writes, and keeps an unknown one's number", () => {
    expect([0, 1, 2, 3, 4, 5].map(valveTypeWords)).toEqual(["None", "Solenoid, 24 V AC", "DC, continuous", "DC, pulse", "Motorized ball valve", "Unknown (code 5)"]);
    expect([0, 1, 2, 3].map(accessoryWords)).toEqual(["None", "DC latching", "AC solenoid", "RS-485"]);
    expect([0, 4, 255, 5].map(rs485ProfileWords)).toEqual(["Modbus 0-10 V dimmer", "Analog 0-10 V speed", "None", "Unknown (code 5)"]);
    expect([0, 12, 13].map((k) => loadKindWords(k, 2))).toEqual(["Large pump", "Other", "Unknown (code 13)"]);
    expect(["modbus_master", "modbus_slave", "bacnet_mstp", "usb_app", "other"].map(rs485RoleWords)).toEqual([
      "Modbus master",
      "Modbus slave",
      "BACnet MS/TP",
      "Halvora over USB-RS485",
      "other",
    ]);
  });
});

describe("no card repeats its own title as a field", () => {
  const screens = ROUTES.filter((r) => !r.path.includes(":")).map((r) => [r.title, r.path] as const);
  it.each(screens)("%s", async (_title, path) => {
    renderApp({ fake: fake(), path });
    await screen.findByRole("heading", { level: 1 });
    await waitFor(() => expect(document.querySelectorAll("main .card, main section").length).toBeGreaterThan(0));
    const repeated: string[] = [];
    for (const card of document.querySelectorAll("main section")) {
      const title = card.querySelector("h2, h3")?.textContent?.trim();
      if (!title) continue;
      for (const label of card.querySelectorAll(".field-label, dt")) if (label.textContent?.trim() === title) repeated.push(title);
    }
    expect(repeated).toEqual([]);
  });
});

describe("the sign-in screen's words on where sensor data goes", () => {
  it("read as a sentence that names the screen where it is chosen, with a way to it", async () => {
    renderApp({ fake: fake(), path: "/edge/sign-in" });
    const line = (await screen.findByText(/^The session is kept in memory only/)).closest("p")!;
    expect(line.textContent).toContain("Sensor data goes to the place chosen under Where sensor data goes.");
    expect(line.textContent).not.toMatch(/goes where Where/);
    expect(within(line).getByRole("link", { name: "Where sensor data goes" }).getAttribute("href")).toBe("/edge/storage");
  });
});
