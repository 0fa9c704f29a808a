import { fireEvent, screen, waitFor, within } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import type { OutletIdentity, OutletScanEntry } from "../native";
import { FakeNative, Reject } from "../native/fake";
import { renderApp } from "../test/harness";
import { parseHexBytes, settingWrite } from "./OutletsPage";

const NAMED: OutletScanEntry = { peripheral_id: "C0:11:22:33:44:01", name: "lw005-mp-1234", rssi: -50, manufacturer_data: [] };
const DATA_ONLY: OutletScanEntry = { peripheral_id: "C0:11:22:33:44:02", name: null, rssi: -70, manufacturer_data: [10, 11] };
const IDENTITY: OutletIdentity = {
  dev_eui: [0x70, 0xb3, 0xd5, 0x7e, 0xd0, 0x05, 0x12, 0x34],
  app_eui: [0x70, 0xb3, 0xd5, 0x7e, 0xd0, 0, 0, 1],
  app_key: [0x5e, 0xc7, 0xe7, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07, 0x18, 0x29, 0x3a, 0x4b, 0x5c, 0x6d],
};

function outletsFake(link: OutletIdentity | Reject = IDENTITY) {
  return new FakeNative()
    .on("get_ble_status", { status: "idle", syncing_serial: null })
    .on("ble_outlet_scan", [NAMED, DATA_ONLY])
    .on("ble_outlet_link", link);
}

async function scanAndChoose(id = NAMED.peripheral_id) {
  fireEvent.change(screen.getByRole("combobox"), { target: { value: "5000" } });
  fireEvent.click(screen.getByRole("button", { name: "Scan" }));
  fireEvent.click(await screen.findByRole("button", { name: `Choose ${id}` }));
}

function byLabel(label: string, within_: HTMLElement = document.body): HTMLElement {
  return within(within_).getByLabelText(new RegExp("^" + label.replace(/[()]/g, "\\$&")));
}

function typeInto(label: string, value: string, within_: HTMLElement = document.body) {
  fireEvent.input(byLabel(label, within_), { target: { value } });
}

describe("Smart outlets page", () => {
  it("scans with the chosen window and lists the outlets in the order given", async () => {
    const { fake } = renderApp({ fake: outletsFake(), path: "/outlets" });
    expect(await screen.findByText(/No scan has run yet/)).toBeTruthy();
    await scanAndChoose();
    expect(fake!.callsOf("ble_outlet_scan")[0]!.args).toEqual({ windowMs: 5000 });
    const table = screen.getByRole("table", { name: "Outlets in range" });
    const rows = [...table.querySelectorAll("tbody tr")].map((tr) => [...tr.querySelectorAll("th, td")].slice(1).map((c) => c.textContent));
    expect(rows).toEqual([
      ["lw005-mp-1234", "C0:11:22:33:44:01", "-50 dBm", "–"],
      ["(no name)", "C0:11:22:33:44:02", "-70 dBm", "0A0B"],
    ]);
  });

  it("links with a masked password and the settings, then shows the identity in hex", async () => {
    const { fake } = renderApp({ fake: outletsFake(), path: "/outlets" });
    await scanAndChoose();
    const pw = byLabel("Password") as HTMLInputElement;
    expect(pw.type).toBe("password");
    typeInto("Password", "Aa3#5678");
    fireEvent.click(screen.getByRole("button", { name: "Add a setting" }));
    fireEvent.click(screen.getByRole("button", { name: "Add a setting" }));
    const first = screen.getByRole("group", { name: "Setting 1" });
    typeInto("Name", "region", first);
    typeInto("Key (hex)", "10", first);
    typeInto("Value (hex bytes)", "01 02", first);
    const second = screen.getByRole("group", { name: "Setting 2" });
    typeInto("Key (hex)", "0x61", second);
    typeInto("Value (hex bytes)", "05", second);
    fireEvent.click(within(second).getByRole("checkbox"));
    fireEvent.click(screen.getByRole("button", { name: "Link" }));

    const shown = await screen.findByLabelText("Identity of C0:11:22:33:44:01");
    expect(fake!.callsOf("ble_outlet_link")[0]!.args).toEqual({
      peripheralId: "C0:11:22:33:44:01",
      password: "Aa3#5678",
      writes: [
        { key: 0x10, bytes: [1, 2], verify: true, label: "region" },
        { key: 0x61, bytes: [5], verify: false, label: null },
      ],
    });
    expect(within(shown).getByText("70B3D57ED0051234")).toBeTruthy();
    expect(within(shown).getByText("70B3D57ED0000001")).toBeTruthy();
    expect(within(shown).getByText("5EC7E7A1B2C3D4E5F60718293A4B5C6D")).toBeTruthy();
    expect(within(shown).getByRole("button", { name: "Copy AppKey" })).toBeTruthy();
  });

  it("does not send a password of the wrong length or a setting that may not be written", async () => {
    const { fake } = renderApp({ fake: outletsFake(), path: "/outlets" });
    await scanAndChoose();
    typeInto("Password", "1234567");
    fireEvent.click(screen.getByRole("button", { name: "Add a setting" }));
    const row = screen.getByRole("group", { name: "Setting 1" });
    typeInto("Key (hex)", "26", row);
    typeInto("Value (hex bytes)", "01", row);
    fireEvent.click(screen.getByRole("button", { name: "Link" }));
    expect(await screen.findByText(/exactly 8 characters/)).toBeTruthy();
    expect(screen.getByText(/key 26 is not a network setting/)).toBeTruthy();
    expect(fake!.callsOf("ble_outlet_link")).toHaveLength(0);
  });

  it.each([
    [{ kind: "password", message: "the outlet refused the password" }, "Wrong password."],
    [{ kind: "rejected", message: "the outlet refused: region" }, "The outlet refused the setting."],
    [{ kind: "rejected", message: "the outlet did not keep: region" }, "The outlet did not keep a setting."],
    [{ kind: "protocol", message: "this device is not an LW005-MP outlet" }, "Not an LW005-MP outlet."],
    [{ kind: "timeout", message: "key 0x02 got no reply" }, "The outlet did not answer."],
    [{ kind: "disconnected", message: "the outlet disconnected" }, "The outlet ended the link."],
    [{ kind: "not_found", message: "BLE error: peripheral C0:11:22:33:44:01 no longer available" }, "The outlet was not found."],
    [{ kind: "connect", message: "Bluetooth is busy with another Halvora operation" }, "The outlet could not be connected."],
  ])("tells the failure %j in words", async (error, title) => {
    renderApp({ fake: outletsFake(new Reject(error)), path: "/outlets" });
    await scanAndChoose();
    typeInto("Password", "Aa3#5678");
    fireEvent.click(screen.getByRole("button", { name: "Link" }));
    const alert = await screen.findByRole("alert");
    expect(within(alert).getByText(title)).toBeTruthy();
    expect(within(alert).getByText(error.message)).toBeTruthy();
    await waitFor(() => expect(screen.getByRole("button", { name: "Link" })).toBeTruthy());
  });
});

describe("outlet settings", () => {
  it("reads hex bytes and checks each row", () => {
    expect(parseHexBytes("01 0a:FF-7e")).toEqual([1, 10, 255, 126]);
    expect(parseHexBytes("")).toEqual([]);
    expect(parseHexBytes("abc")).toBeUndefined();
    expect(parseHexBytes("zz")).toBeUndefined();
    expect(settingWrite({ label: "", key: "20", value: "00".repeat(255), verify: false })).toEqual({
      write: { key: 0x20, bytes: new Array(255).fill(0), verify: false, label: null },
    });
    for (const key of ["01", "02", "03", "04", "26", "100", "g1", ""])
      expect(settingWrite({ label: "x", key, value: "01", verify: true })).toHaveProperty("problem");
    expect(settingWrite({ label: "x", key: "20", value: "00".repeat(256), verify: true })).toHaveProperty("problem");
  });
});
