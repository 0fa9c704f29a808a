import { act, cleanup, fireEvent, screen, waitFor, within } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import type { SyncResult } from "../native";
import { FakeNative, Reject } from "../native/fake";
import { destinationOf, renderApp, testSession } from "../test/harness";
import { readSensorSerial, syncOutcomeWords } from "./SensorsPage";

const SERIAL = 0xa1000001;

function sensorsFake() {
  return new FakeNative().on("get_ble_status", { status: "idle", syncing_serial: null }).on("get_discovered_devices", []);
}

async function enterSerial(text = "A1000001") {
  fireEvent.input(await screen.findByRole("textbox", { name: /Serial number/ }), { target: { value: text } });
}

const DONE: SyncResult = {
  pointsSynced: 5000,
  pointsPersisted: 5000,
  totalPoints: 5000,
  firmwareVersion: "4.1.2",
  downloadComplete: true,
  logsCleared: true,
};

describe("sensor serial and sync outcome words", () => {
  it("reads label and decimal serials and refuses controllers", () => {
    expect(readSensorSerial(" a1000001 ")).toEqual({ serial: SERIAL });
    expect(readSensorSerial("2701131777")).toEqual({ serial: SERIAL });
    expect(readSensorSerial("F1000A2B")).toHaveProperty("problem");
    expect(readSensorSerial("xyz")).toHaveProperty("problem");
  });

  it.each([
    [DONE, "5000 readings were saved.", "The sensor's log was cleared."],
    [{ ...DONE, logsCleared: false }, "5000 readings were saved.", "The sensor's log was kept: it could not be cleared"],
    [{ ...DONE, pointsSynced: 23, totalPoints: 20, pointsPersisted: 23, downloadComplete: false, logsCleared: false }, "23 readings were saved.", "23 of the 20"],
    [{ ...DONE, pointsSynced: 0, totalPoints: 0, pointsPersisted: 0, logsCleared: false }, "The sensor had no readings to save.", "already empty"],
  ])("tells %j in words", (result, saved, log) => {
    const words = syncOutcomeWords(result);
    expect(words.saved).toBe(saved);
    expect(words.log).toContain(log);
  });
});

describe("Halvora sensors page", () => {
  it("syncs with a progress bar and tells the outcome", async () => {
    let finish: (v: SyncResult) => void = () => {};
    const fake = sensorsFake().on("ble_sync_device", () => new Promise((resolve) => (finish = resolve)));
    renderApp({ fake, path: "/sensors", session: testSession({ accessToken: "tok" }) });
    await enterSerial();
    fireEvent.click(screen.getByRole("button", { name: "Sync data" }));
    await waitFor(() => expect(fake.callsOf("ble_sync_device")).toHaveLength(1));
    expect(fake.callsOf("ble_sync_device")[0]!.args).toEqual({ serialNumber: SERIAL, accessToken: "tok" });

    fake.emit("sync-progress", { serialNumber: SERIAL, received: 2500, total: 5000 });
    fake.emit("sync-progress", { serialNumber: 7, received: 1, total: 1 });
    expect(await screen.findByText("2500 of 5000 readings downloaded")).toBeTruthy();
    expect((screen.getByRole("progressbar", { name: "Readings downloaded" }) as HTMLProgressElement).value).toBe(50);
    expect((screen.getByRole("button", { name: "Erase log" }) as HTMLButtonElement).disabled).toBe(true);

    finish(DONE);
    const shown = await screen.findByLabelText("Sync outcome");
    expect(shown.textContent).toContain("5000 readings were saved. The sensor's log was cleared.");
  });

  it.each([
    [{ destination: "edge", address: "https://10.0.0.2:8443" } as const, null, "Saving 500 readings to Edge https://10.0.0.2:8443"],
    // The Edge by its one name: saved under a name, as every screen names it.
    [{ destination: "edge", address: "https://10.0.0.2:8443" } as const, "Misting line", "Saving 500 readings to Edge Misting line"],
    [{ destination: "cloud" } as const, null, "Saving 500 readings to the cloud"],
  ])("once the download is done, says where the readings are being saved (%j, saved as %s), here and in the status bar", async (to, name, words) => {
    const fake = sensorsFake().on("ble_sync_device", () => new Promise<SyncResult>(() => {}));
    if (name !== null) fake.on("edge_servers_read", { version: 1, activeId: null, servers: [{ id: "m", name, origin: "https://10.0.0.2:8443" }] });
    renderApp({ fake, path: "/sensors", session: testSession() });
    await enterSerial();
    fireEvent.click(screen.getByRole("button", { name: /^Sync( data)?$/ }));
    await waitFor(() => expect(fake.callsOf("ble_sync_device")).toHaveLength(1));
    const page = screen.getByRole("main");
    const work = () => screen.getByRole("list", { name: "Work in progress" });

    fake.emit("sync-started", { serialNumber: SERIAL });
    fake.emit("sync-progress", { serialNumber: SERIAL, received: 500, total: 500, phase: "downloading" });
    expect(await within(page).findByText("500 of 500 readings downloaded")).toBeTruthy();

    fake.emit("sync-progress", { serialNumber: SERIAL, received: 500, total: 500, phase: "saving", saving: 500, ...to });
    expect(await within(page).findByText(words)).toBeTruthy();
    expect(within(page).queryByText("500 of 500 readings downloaded")).toBeNull();
    // The storage's confirmation has no steps: the bar shows work without an end, not a full bar.
    expect(within(page).getByRole("progressbar", { name: "Readings being saved" }).getAttribute("value")).toBeNull();
    expect(within(work()).getByText(words)).toBeTruthy();
    expect(within(work()).getByRole("progressbar").getAttribute("value")).toBeNull();
  });

  it("waits for the confirmation before it says it connects to the sensor", async () => {
    const fake = sensorsFake().on("ble_sync_device", () => new Promise<SyncResult>(() => {}));
    renderApp({ fake, path: "/sensors", session: testSession() });
    await enterSerial();
    fireEvent.click(screen.getByRole("button", { name: "Sync data" }));
    expect(await screen.findByText("Waiting for you to confirm the sync in the dialog; the readings go to the Halvora cloud…")).toBeTruthy();
    expect(screen.queryByText("Connecting to the sensor…")).toBeNull();
    fake.emit("sync-started", { serialNumber: 7 });
    fake.emit("sync-started", { serialNumber: SERIAL });
    expect(await screen.findByText("Connecting to the sensor…")).toBeTruthy();
  });

  it("shows why a sync kept the log", async () => {
    const error = "sensor data downloaded but storage write failed: storage error: bulk insert returned 503 Service Unavailable: busy";
    const fake = sensorsFake().on("ble_sync_device", new Reject(error));
    renderApp({ fake, path: "/sensors", session: testSession() });
    await enterSerial();
    fireEvent.click(screen.getByRole("button", { name: "Sync data" }));
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toContain(error);
    expect(alert.textContent).toContain("The readings are kept on this computer");
  });

  // [the button, native code's failure when Edge Greenhouse A did not answer, what the page adds to it]
  const unanswered: [string, string, string | undefined][] = [
    [
      "Sync data",
      "Edge Greenhouse A did not answer, so the readings were not saved there. They are kept on this computer and the sensor's log was not cleared; once Edge Greenhouse A answers again, Sync data saves them.",
      "Check that Edge Greenhouse A is switched on and reachable from this computer, then press Sync data: the readings wait on this computer until it answers.",
    ],
    [
      "Erase log",
      "Edge Greenhouse A did not answer, so the sensor's access could not be checked and the sensor's log was not erased. Try again once Edge Greenhouse A answers.",
      undefined,
    ],
  ];
  it.each(unanswered)("says in one voice that the Edge did not answer %s", async (button, error, advice) => {
    const fake = sensorsFake().on(button === "Sync data" ? "ble_sync_device" : "ble_erase_logs", new Reject(error));
    renderApp({ fake, path: "/sensors", session: testSession() });
    await enterSerial();
    fireEvent.click(screen.getByRole("button", { name: button }));
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toContain(error);
    if (advice !== undefined) expect(alert.textContent).toContain(advice);
    expect(alert.textContent).not.toMatch(/storage is reachable|storage write failed|HTTP request failed|could not verify/);
  });

  it("has the control that the erase refusal points to", async () => {
    const refusal = "This sensor has an interrupted historical upload. Finish Sync Data before erasing its log.";
    const fake = sensorsFake().on("ble_erase_logs", new Reject(refusal));
    renderApp({ fake, path: "/sensors", session: testSession() });
    await enterSerial();
    fireEvent.click(screen.getByRole("button", { name: "Erase log" }));
    expect((await screen.findByRole("alert")).textContent).toContain(refusal);
    const named = /Finish (.+) before/.exec(refusal)![1]!;
    expect(screen.getByRole("button", { name: new RegExp(`^${named}$`, "i") })).toBeTruthy();
  });

  it("names where the readings go, before and while the sync is confirmed; with none chosen, Sync asks nothing", async () => {
    const fake = sensorsFake().on("ble_sync_device", () => new Promise<SyncResult>(() => {})).on("set_storage_target", null).on("edge_servers_read", { version: 1, activeId: null, servers: [] });
    fake.keepDestination(destinationOf("none"));
    const edge = { supabaseUrl: "https://10.0.0.5:8443", anonKey: "k", timescaleApiUrl: "https://10.0.0.5:8443" };
    const { services } = renderApp({ fake, path: "/sensors", session: testSession({ edge }) });
    await enterSerial();
    // Nothing chosen yet: the sync would have nowhere to upload to, and is not offered.
    expect((await screen.findByLabelText("Where readings go")).textContent).toMatch(/^No destination is chosen: a sync has nowhere to save readings\./);
    expect(within(screen.getByLabelText("Where readings go")).getByRole("link", { name: "choose" }).getAttribute("href")).toBe("/edge/storage");
    const sync = screen.getByRole("button", { name: "Sync data" });
    expect(sync).toHaveProperty("disabled", true);
    const why = screen.getByLabelText("Why Sync data waits");
    expect(sync.getAttribute("aria-describedby")).toBe(why.id);
    expect(why.textContent).toBe(
      "Sync data and Erase log wait for a destination (the erase is checked there too): choose an Edge or the Halvora cloud on Where sensor data goes.",
    );
    fireEvent.click(sync);
    expect(fake.callsOf("ble_sync_device")).toHaveLength(0);
    // The erase is checked where readings go: with none, it is not offered either.
    const erase = screen.getByRole("button", { name: "Erase log" });
    expect(erase).toHaveProperty("disabled", true);
    expect(erase.getAttribute("aria-describedby")).toBe(why.id);
    // No destination that the sync does not use is named anywhere.
    expect(document.body.textContent).not.toMatch(/localhost:3001|this computer \(/);

    act(() => services.router.navigate("/edge/storage"));
    const form = await screen.findByRole("form", { name: "Send data to an Edge by address" });
    fireEvent.input(within(form).getByRole("textbox", { name: "Edge address" }), { target: { value: "10.0.0.5:8443" } });
    fireEvent.input(within(form).getByRole("textbox", { name: "Public (anon) key" }), { target: { value: "k" } });
    fireEvent.click(within(form).getByRole("button", { name: "Send data to this address" }));
    await screen.findAllByText("Sensor data now goes to Edge https://10.0.0.5:8443.");

    act(() => services.router.navigate("/sensors"));
    await waitFor(() => expect(screen.getByLabelText("Where readings go").textContent).toBe("Readings go to Edge https://10.0.0.5:8443 (change)."));
    expect(screen.getByRole("link", { name: "change" }).getAttribute("href")).toBe("/edge/storage");
    expect(screen.queryByLabelText("Why Sync data waits")).toBeNull();
    await enterSerial();
    fireEvent.click(screen.getByRole("button", { name: "Sync data" }));
    expect(await screen.findByText("Waiting for you to confirm the sync in the dialog; the readings go to Edge https://10.0.0.5:8443…")).toBeTruthy();
  });

  it("keeps a running sync on the screen when it is left and opened again, its actions off", async () => {
    let finish: (v: SyncResult) => void = () => {};
    const fake = sensorsFake()
      .on("ble_sync_device", () => new Promise((resolve) => (finish = resolve)))
      .on("edge_servers_read", { version: 1, activeId: null, servers: [] });
    const { services } = renderApp({ fake, path: "/sensors", session: testSession() });
    await enterSerial();
    fireEvent.click(screen.getByRole("button", { name: "Sync data" }));
    await waitFor(() => expect(fake.callsOf("ble_sync_device")).toHaveLength(1));
    fake.emit("sync-started", { serialNumber: SERIAL });
    fake.emit("sync-progress", { serialNumber: SERIAL, received: 1200, total: 4800, phase: "downloading" });
    await screen.findByText("1200 of 4800 readings downloaded");

    act(() => services.router.navigate("/edge/storage"));
    await screen.findByRole("heading", { name: "Where sensor data goes" });
    fake.emit("sync-progress", { serialNumber: SERIAL, received: 2400, total: 4800, phase: "downloading" });
    act(() => services.router.navigate("/sensors"));

    const field = (await screen.findByRole("textbox", { name: /Serial number/ })) as HTMLInputElement;
    expect(field.value).toBe("A1000001");
    expect(field.disabled).toBe(true);
    expect(await screen.findByText("2400 of 4800 readings downloaded")).toBeTruthy();
    expect((screen.getByRole("progressbar", { name: "Readings downloaded" }) as HTMLProgressElement).value).toBe(50);
    for (const name of ["Syncing…", "Erase log", "Start live view"])
      expect((screen.getByRole("button", { name }) as HTMLButtonElement).disabled, name).toBe(true);

    finish(DONE);
    expect((await screen.findByLabelText("Sync outcome")).textContent).toContain("5000 readings were saved.");
    expect((screen.getByRole("button", { name: "Erase log" }) as HTMLButtonElement).disabled).toBe(false);
    expect(fake.callsOf("ble_erase_logs")).toHaveLength(0);
  });

  it("shows a sync that was running when the page was loaded again, until it ends", async () => {
    const fake = new FakeNative().on("get_ble_status", { status: "syncing", syncing_serial: SERIAL }).on("get_discovered_devices", []);
    renderApp({ fake, path: "/sensors", session: testSession() });
    expect(await screen.findByText("The sync of sensor A1000001 is running…")).toBeTruthy();
    expect((screen.getByRole("textbox", { name: /Serial number/ }) as HTMLInputElement).value).toBe("A1000001");
    expect((screen.getByRole("button", { name: "Erase log" }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole("button", { name: "Syncing…" }) as HTMLButtonElement).disabled).toBe(true);

    fake.emit("sync-progress", { serialNumber: SERIAL, received: 10, total: 40, phase: "downloading" });
    expect(await screen.findByText("10 of 40 readings downloaded")).toBeTruthy();
    fake.emit("sync-complete", { serialNumber: SERIAL, pointsSynced: 40 });
    expect(await screen.findByText("The sync of sensor A1000001 ended: 40 readings were downloaded.")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Sync data" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("erases a log on request", async () => {
    const fake = sensorsFake().on("ble_erase_logs", { serialNumber: SERIAL, action: "erase_logs", success: true });
    renderApp({ fake, path: "/sensors", session: testSession() });
    await enterSerial();
    fireEvent.click(screen.getByRole("button", { name: "Erase log" }));
    expect(await screen.findByText("The sensor's log was erased.")).toBeTruthy();
    expect(fake.callsOf("ble_erase_logs")[0]!.args).toEqual({ serialNumber: SERIAL, accessToken: "session-token" });
  });

  it("shows live readings and stops the monitor when the screen is left", async () => {
    const fake = sensorsFake().on("ble_start_live_monitor", null).on("ble_stop_live_monitor", null);
    renderApp({ fake, path: "/sensors" });
    await enterSerial();
    fireEvent.click(screen.getByRole("button", { name: "Start live view" }));
    const stopButton = await screen.findByRole("button", { name: "Stop live view" });
    const session = (fake.callsOf("ble_start_live_monitor")[0]!.args as { sessionId: number }).sessionId;
    fake.emit("ble-live-reading", {
      sessionId: session, serialNumber: SERIAL, batteryLevel: 88, airTemp: 23, humidity: 61, vpd: 1.2, calVwc: 410,
      calEc: 220, soilTemp: 14, soilVwc: 0, bulkEc: 0, rawVwc: 420, rawEc: 230, co2: 410, timestamp: Date.UTC(2026, 0, 5),
    });
    expect(await screen.findByText("88 %")).toBeTruthy();
    expect(stopButton).toBeTruthy();
    cleanup();
    await waitFor(() => expect(fake.callsOf("ble_stop_live_monitor")).toHaveLength(1));
    expect(fake.callsOf("ble_stop_live_monitor")[0]!.args).toEqual({ sessionId: session });
  });

  it("tells when the live view ended on its own", async () => {
    const fake = sensorsFake().on("ble_start_live_monitor", null);
    renderApp({ fake, path: "/sensors" });
    await enterSerial();
    fireEvent.click(screen.getByRole("button", { name: "Start live view" }));
    await screen.findByRole("button", { name: "Stop live view" });
    const session = (fake.callsOf("ble_start_live_monitor")[0]!.args as { sessionId: number }).sessionId;
    fake.emit("ble-live-stopped", { sessionId: session, serialNumber: SERIAL, reason: "too_many_failures" });
    expect(await screen.findByText("The live view ended: the sensor stopped answering.")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Start live view" })).toBeTruthy();
  });
});

describe("a failure once readings go elsewhere", () => {
  const A = "https://10.0.0.2:8443";
  const B = "https://10.0.0.3:8443";
  const STORAGE_DOWN = "sensor data downloaded but storage write failed: storage error: bulk insert returned 503 Service Unavailable: busy";
  const ADVICE = "Press Sync data again once the storage is reachable";

  // [the work, whether the destination moves or is only read again, when: after the failure or while the work runs]
  const cases: ["sync" | "erase", "moved" | "read again", "after" | "while running"][] = [
    ["sync", "moved", "after"],
    ["sync", "moved", "while running"],
    ["sync", "read again", "after"],
    ["erase", "moved", "after"],
    ["erase", "read again", "after"],
  ];
  it.each(cases)("%s failure, destination %s %s", async (work, change, when) => {
    let fail: () => void = () => {};
    const pending = () => new Promise<never>((_resolve, reject) => (fail = () => reject(STORAGE_DOWN)));
    const fake = sensorsFake()
      .on(work === "sync" ? "ble_sync_device" : "ble_erase_logs", when === "after" ? new Reject(STORAGE_DOWN) : pending)
      .on("set_storage_target", null)
      .on("set_cloud_storage_target", new Reject("service not initialized yet"))
      .on("edge_servers_read", { version: 1, activeId: null, servers: [] })
      .keepDestination(destinationOf(A));
    const edge = { supabaseUrl: A, anonKey: "k", timescaleApiUrl: A };
    const { services } = renderApp({ fake, path: "/sensors", session: testSession({ edge }) });
    await enterSerial();
    const button = screen.getByRole("button", { name: work === "sync" ? "Sync data" : "Erase log" }) as HTMLButtonElement;
    await waitFor(() => expect(button.disabled).toBe(false));
    // Readings go to B now, or native code is asked again and still answers A.
    const changeDestination = async () => {
      const asked = fake.callsOf("get_storage_target").length;
      if (change === "moved") await services.native.invoke("set_storage_target", { timescaleApiUrl: B, supabaseUrl: B, supabaseAnonKey: "k" });
      else await services.native.invoke("set_cloud_storage_target", { projectId: "halvora-prod" }).catch(() => {});
      await waitFor(() => expect(fake.callsOf("get_storage_target").length).toBeGreaterThan(asked));
      await act(() => new Promise((r) => setTimeout(r, 0)));
    };

    fireEvent.click(button);
    if (when === "after") {
      const alert = await screen.findByRole("alert");
      expect(alert.textContent).toContain(STORAGE_DOWN);
      if (work === "sync") expect(alert.textContent).toContain(ADVICE);
      await changeDestination();
    } else {
      await waitFor(() => expect(fake.callsOf("ble_sync_device")).toHaveLength(1));
      await changeDestination();
      await act(async () => fail());
    }

    if (change === "moved") {
      await waitFor(() => expect(screen.getByLabelText("Where readings go").textContent).toBe(`Readings go to Edge ${B} (change).`));
      await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
      expect(document.body.textContent).not.toContain(ADVICE);
      expect(document.body.textContent).not.toContain(STORAGE_DOWN);
      // The session is A's: the work waits for B's, and says so.
      expect(button.disabled).toBe(true);
      expect(screen.getByLabelText("Why Sync data waits").textContent).toBe(`Sync data and Erase log wait for a session of Edge ${B}: sign in under Session above.`);
    } else {
      expect(screen.getByRole("alert").textContent).toContain(STORAGE_DOWN);
      expect(button.disabled).toBe(false);
    }
  });
});
