import { act, fireEvent, screen, waitFor } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import type { CommandName, EventName, EventPayloads } from "../native";
import { CONFIRMATION_DECLINED } from "../native/cancel";
import { FakeNative, Reject } from "../native/fake";
import { renderApp, testSession } from "../test/harness";
import { ASKING } from "./askedWork";

const SENSOR = 0xa1000001;
const CONTROLLER = 0xf1000001;
const BUSY: EventPayloads["ble-status-changed"] = { status: "busy", syncing_serial: null };

function type(label: RegExp, value: string, index = 0) {
  fireEvent.input(screen.getAllByLabelText(label)[index]!, { target: { value } });
}

interface Case {
  screen: string;
  path: string;
  fill: () => void;
  button: string;
  working: string;
  command: CommandName;
  answer: unknown;
  /** The event native code sends once the person said yes. */
  begins: [EventName, unknown];
  /** What the screen says while the question is open, when not its usual words. */
  asking?: string;
}

// Every button whose command asks a native question first, with the event that tells its work began.
const CASES: Case[] = [
  { screen: "Sensor maintenance", path: "/sensors/maintenance", fill: () => type(/Serial number/, "A1000001"), button: "Reset sensor", working: "Restarting…",
    command: "ble_reset_device", answer: { serialNumber: SENSOR, action: "reset", success: true }, begins: ["ble-status-changed", BUSY] },
  { screen: "Sensor maintenance", path: "/sensors/maintenance", fill: () => type(/Serial number/, "A1000001"), button: "Calibrate", working: "Calibrating…",
    command: "ble_calibrate_device", answer: { serialNumber: SENSOR, action: "calibrate_dry_air", success: true }, begins: ["ble-status-changed", BUSY] },
  { screen: "LoRaWAN, sensor", path: "/lorawan", fill: () => type(/Serial number/, "A1000001", 1), button: "Update LoRaWAN", working: "Updating…",
    command: "ble_configure_lora", answer: { serialNumber: SENSOR, network: "CHIRPSTACK", intervalMinutes: 15, success: true }, begins: ["ble-status-changed", BUSY] },
  { screen: "LoRaWAN, sensor", path: "/lorawan",
    fill: () => {
      type(/Serial number/, "A1000001", 1);
      type(/AppEUI/, "0011223344556677");
      type(/^AppKey/, "2B7E151628AED2A6ABF7158809CF4F3C");
    },
    button: "Write credentials", working: "Writing…",
    command: "ble_set_lora_credentials", answer: { serialNumber: SENSOR, appEui: "0011223344556677", success: true }, begins: ["ble-status-changed", BUSY] },
  { screen: "LoRaWAN, controller", path: "/lorawan", fill: () => type(/Serial number/, "F1000001", 0), button: "Provision LoRa", working: "Provisioning…",
    command: "provision_qel_lora",
    answer: { serialNumber: CONTROLLER, devEui: "0a1b2c3d40000001", joinEui: "0a1b2c3d00000000", applicationId: "app", deviceProfileId: "p", keysRotated: false,
      joined: true, devAddr: "01ABCDEF", joinMessage: "Joined", success: true },
    begins: ["ble-status-changed", BUSY] },
  { screen: "Sensors", path: "/sensors", fill: () => type(/Serial number/, "A1000001"), button: "Erase log", working: "Erasing…",
    command: "ble_erase_logs", answer: { serialNumber: SENSOR, action: "erase_logs", success: true }, begins: ["ble-status-changed", BUSY],
    asking: "Erasing the log of sensor A1000001 once you confirm in the dialog…" },
  { screen: "Sensors", path: "/sensors", fill: () => type(/Serial number/, "A1000001"), button: "Sync data", working: "Syncing…",
    command: "ble_sync_device", answer: { serialNumber: SENSOR, pointsSynced: 0, success: true }, begins: ["sync-started", { serialNumber: SENSOR }],
    asking: "Waiting for you to confirm the sync in the dialog; the readings go to the Halvora cloud…" },
  { screen: "Sensor Edge link", path: "/sensors/edge-link", fill: () => type(/Serial number/, "A1000001"), button: "Read identity", working: "Reading…",
    command: "edge_sensor_read_identity", answer: { serialNumber: SENSOR, devEui: "1032547698badcfe" }, begins: ["ble-status-changed", BUSY] },
  { screen: "Firmware", path: "/firmware",
    fill: () => {
      type(/Serial number/, "F1000001", 0);
      type(/Firmware image \(GBL file/, "/tmp/qel.gbl");
    },
    button: "Update controller", working: "Updating…",
    command: "ble_qel_ota", answer: { serialNumber: CONTROLLER, imageBytes: 1024, imageId: 1, success: true },
    begins: ["qel-ota-progress", { serialNumber: CONTROLLER, sent: 0, total: 1024, percent: 0, transport: "ble" }] },
];

/** A command held open until the test answers it, as native code holds it while its question is open. */
function held() {
  let settle: (v: unknown) => void = () => {};
  const answer = new Promise((resolve) => (settle = resolve));
  return { handler: () => answer, settle };
}

function setUp(c: Case) {
  const pending = held();
  const f = new FakeNative()
    .on("get_ble_status", { status: "idle", syncing_serial: null })
    .on("get_discovered_devices", [])
    .on(c.command, pending.handler as never);
  renderApp({ fake: f, path: c.path, session: testSession() });
  return { f, pending };
}

async function press(c: Case, f: FakeNative) {
  const button = await screen.findByRole("button", { name: c.button });
  c.fill();
  await waitFor(() => expect((screen.getByRole("button", { name: c.button }) as HTMLButtonElement).disabled).toBe(false));
  fireEvent.click(screen.getByRole("button", { name: c.button }));
  await waitFor(() => expect(f.callsOf(c.command)).toHaveLength(1));
  return button;
}

function shown(name: string) {
  return screen.queryByRole("button", { name });
}

describe("a button whose work asks a native question first", () => {
  it.each(CASES)("$screen: $button reads as it did while the question is open, and shows its work only after the yes", async (c) => {
    const { f, pending } = setUp(c);
    await press(c, f);
    // The question is open: the page heard nothing yet.
    expect(await screen.findByText(c.asking ?? ASKING)).toBeTruthy();
    expect(shown(c.working)).toBeNull();
    expect(shown(c.button)!.getAttribute("aria-busy")).toBeNull();
    // A status word that says nothing of this work does not start it: "idle" while the question is
    // open is no yes, and the screen still reads as it did once it has drawn again.
    await act(async () => f.emit("ble-status-changed", { status: "idle", syncing_serial: null }));
    expect(shown(c.working)).toBeNull();
    expect(screen.getByText(c.asking ?? ASKING)).toBeTruthy();

    f.emit(c.begins[0], c.begins[1] as never);
    await waitFor(() => expect(shown(c.working)).not.toBeNull());
    expect(shown(c.working)!.getAttribute("aria-busy")).toBe("true");
    expect(screen.queryByText(c.asking ?? ASKING)).toBeNull();

    pending.settle(c.answer);
    await waitFor(() => expect(shown(c.button)).not.toBeNull());
    expect(shown(c.working)).toBeNull();
  });

  it.each(CASES)("$screen: Cancel leaves $button as it was", async (c) => {
    const f = new FakeNative()
      .on("get_ble_status", { status: "idle", syncing_serial: null })
      .on("get_discovered_devices", [])
      .on(c.command, new Reject(CONFIRMATION_DECLINED));
    renderApp({ fake: f, path: c.path, session: testSession() });
    const seen: string[] = [];
    const watch = new MutationObserver(() => {
      if (shown(c.working)) seen.push(c.working);
    });
    watch.observe(document.body, { subtree: true, childList: true, characterData: true });
    await press(c, f);
    expect(await screen.findByText("Cancelled in the confirmation dialog; nothing was changed.")).toBeTruthy();
    watch.disconnect();
    const after = shown(c.button)!;
    expect(after.getAttribute("aria-busy")).toBeNull();
    expect(seen).toEqual([]);
    expect(screen.queryByText(c.asking ?? ASKING)).toBeNull();
  });
});
