import { fireEvent, screen, waitFor } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import type { CommandName, DeviceListEntry } from "../native";
import { FakeNative } from "../native/fake";
import { renderApp, testSession } from "../test/harness";

function heard(serial: number): DeviceListEntry {
  return {
    serial_number: serial,
    hex_serial_number: serial.toString(16).toUpperCase(),
    firmware_version: "2.1.0",
    battery_level: 90,
    air_temp: 0,
    humidity: 0,
    vpd: 0,
    point_count: 0,
    pair_status: 1,
    lora_network_name: "",
    lora_region_name: "",
    lora_interval: 0,
    co2: 0,
  };
}

// Two sensors and a controller, heard in no particular order.
const LAST_SCAN = [heard(0xa1000002), heard(0xf1000a2b), heard(0xa1000001)];

describe("the sensor screens' pick list of the last scan", () => {
  it.each<[string, string, string, CommandName]>([
    ["Sensor maintenance", "/sensors/maintenance", "Reset sensor", "ble_reset_device"],
    ["Sensor Edge link", "/sensors/edge-link", "Read identity", "edge_sensor_read_identity"],
  ])("%s offers the sensors heard, and a pick is the sensor worked on", async (_screen, path, action, command) => {
    const f = new FakeNative()
      .on("get_ble_status", { status: "idle", syncing_serial: null })
      .on("get_discovered_devices", LAST_SCAN)
      .on(command, { serialNumber: 0xa1000002, devEui: "1032547698badcfe" } as never);
    renderApp({ fake: f, path, session: testSession() });
    expect(await screen.findByText("Sensors heard in the last scan")).toBeTruthy();
    await screen.findByRole("button", { name: "A1000001" });
    // Sensors only, by serial; the controller is not offered.
    const picks = [...document.querySelectorAll(".pick-list button")].map((b) => b.textContent);
    expect(picks).toEqual(["A1000001", "A1000002"]);

    fireEvent.click(screen.getByRole("button", { name: "A1000002" }));
    expect((screen.getByRole("textbox", { name: /Serial number/ }) as HTMLInputElement).value).toBe("A1000002");
    expect(screen.getByRole("button", { name: "A1000002" }).getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(screen.getByRole("button", { name: action }));
    await waitFor(() => expect(f.callsOf(command)).toHaveLength(1));
    expect(f.callsOf(command)[0]!.args).toMatchObject({ serialNumber: 0xa1000002 });
  });

  it("Sensor Edge link forgets an identity read from another sensor when one is picked", async () => {
    const f = new FakeNative()
      .on("get_ble_status", { status: "idle", syncing_serial: null })
      .on("get_discovered_devices", LAST_SCAN)
      .on("edge_sensor_read_identity", { serialNumber: 0xa1000001, devEui: "1032547698badcfe" });
    renderApp({ fake: f, path: "/sensors/edge-link" });
    fireEvent.click(await screen.findByRole("button", { name: "A1000001" }));
    fireEvent.click(screen.getByRole("button", { name: "Read identity" }));
    expect(await screen.findByText("Factory DevEUI")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "A1000002" }));
    expect(screen.queryByText("Factory DevEUI")).toBeNull();
  });
});
