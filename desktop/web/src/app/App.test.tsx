import { act, fireEvent, screen, waitFor, within } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import { FakeNative, Reject } from "../native/fake";
import { renderApp } from "../test/harness";
import { NotInThisVersionPage } from "../pages/NotInThisVersionPage";
import { ROUTES, type RouteDef } from "./routes";
import type { BleStatus, DeviceListEntry } from "../native";

const statusLine = () => screen.getByRole("status", { name: "Bluetooth status" });

describe("status line", () => {
  it("says the status is not known while the Bluetooth service is not up", async () => {
    const fake = new FakeNative().on("get_ble_status", new Reject("service not initialized yet"));
    renderApp({ fake });
    await waitFor(() => expect(fake.callsOf("get_ble_status")).toHaveLength(1));
    expect(statusLine().textContent).toBe("Bluetooth status not known yet");
  });

  it.each<[BleStatus, string]>([
    [{ status: "idle", syncing_serial: null }, "Bluetooth: Idle"],
    [{ status: "syncing", syncing_serial: 0xa1000a2b }, "Bluetooth: Syncing sensor A1000A2B"],
    [{ status: "scanning", syncing_serial: null }, "Bluetooth: Scanning..."],
    [{ status: "busy", syncing_serial: null }, "Bluetooth: Busy"],
    [{ status: "disabled", syncing_serial: null }, "Bluetooth: Disabled"],
    [{ status: "stopped", syncing_serial: null }, "Bluetooth: Stopped"],
    [{ status: "starting", syncing_serial: null }, "Bluetooth: Starting..."],
    [{ status: "no-adapter", syncing_serial: null }, "No Bluetooth adapter"],
  ])("follows ble-status-changed: %j", async (status, text) => {
    const fake = new FakeNative().on("get_ble_status", { status: "idle", syncing_serial: null });
    renderApp({ fake });
    await waitFor(() => expect(statusLine().textContent).toBe("Bluetooth: Idle"));
    act(() => fake.emit("ble-status-changed", status));
    expect(statusLine().textContent).toBe(text);
  });

  it("keeps a status event that overtakes the first status answer", async () => {
    let answer!: (s: BleStatus) => void;
    const fake = new FakeNative().on("get_ble_status", () => new Promise<BleStatus>((r) => (answer = r)));
    renderApp({ fake });
    act(() => fake.emit("ble-status-changed", { status: "scanning", syncing_serial: null }));
    await act(async () => answer({ status: "idle", syncing_serial: null }));
    expect(statusLine().textContent).toBe("Bluetooth: Scanning...");
  });

  it("shows long work with its progress, its end, and a failure in words until dismissed", async () => {
    const { fake } = renderApp();
    const work = () => screen.getByRole("list", { name: "Work in progress" });

    act(() => fake!.emit("sync-started", { serialNumber: 0xa1000001 }));
    expect(within(work()).getByText("Sync sensor A1000001")).toBeTruthy();
    expect(within(work()).getByRole("progressbar").getAttribute("value")).toBeNull(); // no end known yet

    act(() => fake!.emit("sync-progress", { serialNumber: 0xa1000001, received: 10, total: 40 }));
    expect(within(work()).getByText(/10 of 40 readings \(25%\)/)).toBeTruthy();
    expect((within(work()).getByRole("progressbar") as HTMLProgressElement).value).toBe(25);

    act(() => fake!.emit("gateway-image-progress", { phase: "downloading", bytesDownloaded: 250_000_000, bytesTotal: 1_000_000_000 }));
    expect(within(work()).getByText(/Downloading: 250 MB of 1\.0 GB \(25%\)/)).toBeTruthy();

    act(() => fake!.emit("sync-failed", { serialNumber: 0xa1000001, error: "Sensor not found. Refresh the list, then try again." }));
    expect(within(work()).getByText("Failed: Sensor not found. Refresh the list, then try again.")).toBeTruthy();
    fireEvent.click(within(work()).getByRole("button", { name: "Dismiss Sync sensor A1000001" }));
    expect(within(work()).queryByText(/Sync sensor/)).toBeNull();
    expect(within(work()).getByText("Gateway OS image")).toBeTruthy();
  });
});

describe("event log", () => {
  it("records every event, newest first, and filters and clears", async () => {
    const { fake } = renderApp();
    act(() => {
      fake!.emit("ble-scan-requested", null);
      fake!.emit("ble-device-discovered", { serialNumber: 1, hexSerialNumber: "A1000001", firmwareVersion: "2.1.0", batteryLevel: 90, pointCount: 12 });
      fake!.emit("ble-live-stopped", { sessionId: 3, serialNumber: 1, reason: "too_many_failures" });
    });
    const toggle = screen.getByRole("button", { name: "Event log (3)" });
    fireEvent.click(toggle);
    const log = screen.getByRole("region", { name: "Event log" });
    const names = () => [...log.querySelectorAll(".event-name")].map((n) => n.textContent);
    expect(names()).toEqual(["Live readings stopped", "Bluetooth device found", "Tray menu"]);
    const lines = () => [...log.querySelectorAll(".event-payload")].map((n) => n.textContent);
    expect(lines()).toEqual([
      "Sensor 00000001: live readings stopped after too many failed reads",
      "Sensor A1000001, firmware 2.1.0, battery 90 %, 12 readings logged",
      "The tray asked for a Bluetooth scan",
    ]);
    expect(log.textContent).not.toContain("{");

    fireEvent.input(within(log).getByRole("searchbox", { name: "Filter events" }), { target: { value: "a1000001" } });
    expect(names()).toEqual(["Bluetooth device found"]);

    fireEvent.click(within(log).getByRole("button", { name: "Clear" }));
    expect(within(log).getByText("No events yet.")).toBeTruthy();
    fireEvent.click(within(log).getByRole("button", { name: "Close" }));
    expect(screen.queryByRole("region", { name: "Event log" })).toBeNull();
  });
});

describe("event log, opened and closed from the keyboard", () => {
  const toggle = () => screen.getByRole("button", { name: /^Event log/ });
  const logShown = () => screen.queryByRole("region", { name: "Event log" });
  const filter = () => screen.getByRole("searchbox", { name: "Filter events" });

  it.each<[string, (log: HTMLElement) => void]>([
    ["Escape in its filter field", () => fireEvent.keyDown(filter(), { key: "Escape" })],
    ["Escape on an event's row", (log) => fireEvent.keyDown(log.querySelector(".event-payload")!, { key: "Escape" })],
    ["Escape with the keyboard on the screen behind it", () => fireEvent.keyDown(document.body, { key: "Escape" })],
    ["its Close button", (log) => fireEvent.click(within(log).getByRole("button", { name: "Close" }))],
  ])("closes with %s and gives the keyboard back to where it was", (_how, close) => {
    const { fake } = renderApp({ fake: new FakeNative().on("read_edge_config", new Reject("x")).on("lan_ipv4_addresses", []) });
    act(() => fake!.emit("ble-scan-requested", null));
    // The person was on a control of the screen when the log opened.
    const before = document.getElementById("content")!.querySelector<HTMLElement>("a[href], button:not([disabled])")!;
    before.focus();
    expect(document.activeElement).toBe(before);
    fireEvent.click(toggle());
    const log = logShown()!;
    expect(document.activeElement).toBe(filter());

    close(log);
    expect(logShown()).toBeNull();
    expect(toggle().getAttribute("aria-expanded")).toBe("false");
    expect(document.activeElement).toBe(before);
  });

  it("gives the keyboard to its button when it was nowhere before, and leaves other keys alone", () => {
    renderApp({ fake: new FakeNative().on("read_edge_config", new Reject("x")).on("lan_ipv4_addresses", []) });
    (document.activeElement as HTMLElement | null)?.blur();
    fireEvent.click(toggle());
    fireEvent.keyDown(filter(), { key: "Enter" });
    fireEvent.keyDown(filter(), { key: "a" });
    expect(logShown()).not.toBeNull();
    fireEvent.keyDown(filter(), { key: "Escape" });
    expect(logShown()).toBeNull();
    expect(document.activeElement).toBe(toggle());
    // Closed, Escape does nothing to it.
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(logShown()).toBeNull();
  });

  it("stays over its screen: another screen opens without it, and the keyboard stays on the link", () => {
    renderApp({ fake: new FakeNative().on("read_edge_config", new Reject("x")).on("lan_ipv4_addresses", []) });
    fireEvent.click(toggle());
    expect(logShown()).not.toBeNull();
    const link = within(screen.getByRole("navigation", { name: "Main" })).getByRole("link", { name: "Local Edge connection" });
    link.focus();
    fireEvent.click(link);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Local Edge connection");
    expect(logShown()).toBeNull();
    expect(document.activeElement).toBe(link);
    // Opened again over the new screen, it stays while nothing changes the screen.
    fireEvent.click(toggle());
    expect(logShown()).not.toBeNull();
  });
});

describe("navigation", () => {
  it("opens screens from the route table and follows the history back", async () => {
    renderApp({ fake: new FakeNative().on("read_edge_config", new Reject("x")).on("lan_ipv4_addresses", []) });
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Overview");

    const nav = screen.getByRole("navigation", { name: "Main" });
    fireEvent.click(within(nav).getByRole("link", { name: "Local Edge connection" }));
    expect(window.location.pathname).toBe("/edge/local");
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Local Edge connection");
    expect(within(nav).getByRole("link", { name: "Local Edge connection" }).getAttribute("aria-current")).toBe("page");
    expect(document.title).toBe("Local Edge connection – Halvora");

    await act(async () => {
      window.history.back();
      await new Promise((r) => setTimeout(r, 20));
    });
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Overview");
  });

  it.each(ROUTES.map((r) => [r.path, r] as const))("%s opens with the title its sidebar label names", (path, route) => {
    renderApp({ path });
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe(route.title);
  });

  it("opens each screen at its top, whether reached by a link or by the history", async () => {
    renderApp({ fake: new FakeNative().on("read_edge_config", new Reject("x")).on("lan_ipv4_addresses", []) });
    const column = document.getElementById("content")!;
    const nav = screen.getByRole("navigation", { name: "Main" });
    column.scrollTop = 400;
    fireEvent.click(within(nav).getByRole("link", { name: "Local Edge connection" }));
    expect(column.scrollTop).toBe(0);

    column.scrollTop = 250;
    await act(async () => {
      window.history.back();
      await new Promise((r) => setTimeout(r, 20));
    });
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Overview");
    expect(column.scrollTop).toBe(0);
  });

  it("lists the areas this version does not have yet, marked so, with a screen that says so", () => {
    // Every area of this version is built; a planned one is added here to see how it is marked.
    const later: RouteDef = {
      path: "/later",
      title: "A later area",
      section: "Site",
      description: "Comes later.",
      component: NotInThisVersionPage,
      nav: true,
      planned: true,
    };
    renderApp({ routes: [...ROUTES, later] });
    const nav = screen.getByRole("navigation", { name: "Main" });
    for (const title of ["A later area"]) {
      const link = within(nav).getByRole("link", { name: `${title} not in this version yet` });
      fireEvent.click(link);
      expect(screen.getByRole("heading", { level: 1 }).textContent).toBe(title);
      expect(screen.getByText("This version of Halvora Desktop does not have this area yet. It comes with a later version.")).toBeTruthy();
    }
    // Built areas carry no such mark.
    expect(within(nav).getByRole("link", { name: "Bluetooth devices" })).toBeTruthy();
    expect(within(nav).getByRole("link", { name: "Qel controllers" })).toBeTruthy();
    expect(within(nav).getByRole("link", { name: "Gateway SD card" })).toBeTruthy();
  });

  it("answers an unknown path with a not-found screen that leads back", () => {
    renderApp({ path: "/sensors/nowhere" });
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Page not found");
    expect(screen.getByText("Nothing in Halvora Desktop answers to /sensors/nowhere.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Go to the overview" }));
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Overview");
  });

  it("goes to the saved Edge servers when the tray asks for the Edge settings", async () => {
    const fake = new FakeNative().on("edge_servers_read", null).on("edge_pinned_origins", []);
    renderApp({ fake });
    act(() => fake.emit("edge-server-settings-requested", null));
    expect(window.location.pathname).toBe("/edge/servers");
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Saved Edge servers");
    expect(await screen.findByText("No Edge server is saved yet. Add one below.")).toBeTruthy();
  });

  it("shows the device list when the tray asks for a scan, with the scan's result once it is in", async () => {
    const fake = new FakeNative().on("get_discovered_devices", []);
    renderApp({ fake });
    act(() => fake.emit("ble-scan-requested", null));
    expect(window.location.pathname).toBe("/devices");
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Bluetooth devices");
    await waitFor(() => expect(fake.callsOf("get_discovered_devices")).toHaveLength(1));

    const sensor: DeviceListEntry = {
      serial_number: 0xa1000001, hex_serial_number: "A1000001", firmware_version: "3.1.2", battery_level: 91,
      air_temp: 23, humidity: 58, vpd: 1.234, point_count: 42, pair_status: 1, lora_network_name: "CHIRPSTACK",
      lora_region_name: "EU868", lora_interval: 30, co2: 612,
    };
    act(() => fake.emit("ble-devices-refreshed", [sensor, { ...sensor, serial_number: 0xe2000001, hex_serial_number: "E2000001" }]));
    const table = await screen.findByRole("table", { name: "Sensors in range" });
    expect([...table.querySelectorAll("tbody tr")].map((r) => r.getAttribute("data-serial"))).toEqual(["A1000001", "E2000001"]);
  });

  it("hands path parameters to the screen of a route with placeholders", () => {
    const Probe = (props: { params: Record<string, string> }) => <h1>Sensor {props.params.serial}</h1>;
    renderApp({
      path: "/sensors/A1000001",
      routes: [{ path: "/sensors/:serial", title: "Sensor", section: "Devices", description: "", component: Probe, nav: false }],
    });
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Sensor A1000001");
  });
});
