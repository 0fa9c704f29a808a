import { fireEvent, screen, waitFor, within } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import type { DeviceListEntry } from "../native";
import { FakeNative, Reject } from "../native/fake";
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

const CONFIG_FILE = "edge-config/config.toml";
const NO_CONFIG =
  `Cannot read Edge daemon config at ${CONFIG_FILE}. Start Edge Server, or set HALVORA_DAEMON_API_URL and HALVORA_DAEMON_API_TOKEN.`;

describe("LoRaWAN page", () => {
  it.each([
    [NO_CONFIG, `its settings file ${CONFIG_FILE} does not exist or cannot be read`],
    ["Cannot locate Edge Server config directory", "cannot tell where this computer keeps the Edge Server's settings"],
    ["Edge daemon API token is empty in config.toml. Open Edge Server setup and ensure [api].token is set.", "have no API token"],
    ["Cannot reach Edge daemon at http://127.0.0.1:9090. Is Edge Server running? (connection refused)", "Start the Edge Server on this computer"],
  ])("says in its own words what a provisioning without an Edge daemon lacks, and where it is set (%s)", async (error, words) => {
    const f = fake().on("provision_qel_lora", new Reject(error));
    renderApp({ fake: f, path: "/lorawan", session: testSession() });
    fireEvent.input(screen.getAllByLabelText(/Serial number/)[0]!, { target: { value: "F1000001" } });
    fireEvent.click(screen.getByRole("button", { name: "Provision LoRa" }));
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toContain("Controller F1000001 was not provisioned.");
    expect(alert.textContent).toContain(words);
    expect(alert.querySelector(".error-message")!.textContent).not.toContain("HALVORA_DAEMON_API");
    expect(within(alert).getByRole("link", { name: "Edge Server on this computer" }).getAttribute("href")).toBe("/edge/server");
  });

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
