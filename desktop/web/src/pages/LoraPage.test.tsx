import { fireEvent, screen, waitFor, within } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import type { DeviceListEntry } from "../native";
import { FakeNative } from "../native/fake";
import { renderApp, testSession } from "../test/harness";

const heard = (serial: number): DeviceListEntry => ({
  serial_number: serial,
  hex_serial_number: serial.toString(16).toUpperCase(),
  firmware_version: "4.1.2",
  battery_level: 90,
  air_temp: 21,
  humidity: 60,
  vpd: 1,
  point_count: 0,
  pair_status: 1,
  lora_network_name: "CHIRPSTACK",
  lora_region_name: "EU868",
  lora_interval: 15,
  co2: 400,
});

function fake(devices: DeviceListEntry[] = []) {
  return new FakeNative().on("get_ble_status", { status: "idle", syncing_serial: null }).on("get_discovered_devices", devices);
}

describe("LoRaWAN page", () => {
  it("offers the controllers and the sensors heard in the last scan, each on its own card", async () => {
    const f = fake([heard(0xa1000001), heard(0xf1000001), heard(0xa1000002)]);
    renderApp({ fake: f, path: "/lorawan", session: testSession() });
    const controllers = await screen.findByText("Controllers heard in the last scan");
    const sensors = screen.getByText("Sensors heard in the last scan");
    const buttons = (label: HTMLElement) => within(label.parentElement!).getAllByRole("button").map((b) => b.textContent);
    await waitFor(() => expect(buttons(controllers)).toEqual(["F1000001"]));
    expect(buttons(sensors)).toEqual(["A1000001", "A1000002"]);

    fireEvent.click(within(controllers.parentElement!).getByRole("button", { name: "F1000001" }));
    fireEvent.click(within(sensors.parentElement!).getByRole("button", { name: "A1000002" }));
    const fields = screen.getAllByLabelText(/Serial number/) as HTMLInputElement[];
    expect(fields.map((x) => x.value)).toEqual(["F1000001", "A1000002"]);
  });
});
