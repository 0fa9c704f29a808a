import { act, fireEvent, screen, waitFor, within } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import { FakeNative } from "../native/fake";
import { renderApp } from "../test/harness";

const LONG =
  "sensor data does not reach the Edge at https://192.168.10.24:8443: the upload of 500 readings was refused (401 invalid JWT: token is expired); the sensor keeps its log, sign in again and sync once more";

const work = () => screen.getByRole("list", { name: "Work in progress" });

describe("the status line's entries", () => {
  it("open the whole text of a failure that the line cuts short, and close it again", async () => {
    const { fake } = renderApp({ fake: new FakeNative().on("get_ble_status", { status: "idle", syncing_serial: null }) });
    act(() => fake!.emit("sync-started", { serialNumber: 0xa1000001 }));
    act(() => fake!.emit("sync-failed", { serialNumber: 0xa1000001, error: LONG }));

    // The line itself is cut to its room; the entry is a control that opens the rest.
    const entry = within(work()).getByRole("button", { name: `Failed: ${LONG}` });
    expect(entry.getAttribute("aria-expanded")).toBe("false");
    expect(screen.queryByRole("region", { name: /the whole text/ })).toBeNull();

    fireEvent.click(entry);
    const whole = screen.getByRole("region", { name: "Sync sensor A1000001: the whole text" });
    expect(whole.textContent).toContain(`Failed: ${LONG}`);
    expect(entry.getAttribute("aria-expanded")).toBe("true");
    expect(entry.getAttribute("aria-controls")).toBe(whole.id);

    fireEvent.click(within(whole).getByRole("button", { name: "Close" }));
    expect(screen.queryByRole("region", { name: /the whole text/ })).toBeNull();
    // The entry opens it again, and a second click on it closes it.
    fireEvent.click(entry);
    expect(screen.getByRole("region", { name: /the whole text/ })).toBeTruthy();
    fireEvent.click(entry);
    expect(screen.queryByRole("region", { name: /the whole text/ })).toBeNull();
  });

  it("show the text of the entry opened, which follows its work and goes when the entry is dismissed", async () => {
    const { fake } = renderApp({ fake: new FakeNative().on("get_ble_status", { status: "idle", syncing_serial: null }) });
    act(() => {
      fake!.emit("sync-started", { serialNumber: 0xa1000001 });
      fake!.emit("gateway-image-progress", { phase: "downloading", bytesDownloaded: 250_000_000, bytesTotal: 1_000_000_000 });
    });
    fireEvent.click(within(work()).getByRole("button", { name: /^Downloading/ }));
    const whole = () => screen.getByRole("region", { name: /the whole text/ });
    expect(whole().getAttribute("aria-label")).toBe("Gateway OS image: the whole text");
    expect(whole().textContent).toContain("Downloading: 250 MB of 1.0 GB (25%)");

    // The opened text follows the work it tells of.
    act(() => fake!.emit("gateway-image-progress", { phase: "downloading", bytesDownloaded: 500_000_000, bytesTotal: 1_000_000_000 }));
    expect(whole().textContent).toContain("Downloading: 500 MB of 1.0 GB (50%)");

    // Another entry's text replaces it; a dismissed entry takes its text with it.
    act(() => fake!.emit("sync-failed", { serialNumber: 0xa1000001, error: LONG }));
    fireEvent.click(within(work()).getByRole("button", { name: `Failed: ${LONG}` }));
    expect(whole().getAttribute("aria-label")).toBe("Sync sensor A1000001: the whole text");
    fireEvent.click(within(work()).getByRole("button", { name: "Dismiss Sync sensor A1000001" }));
    expect(screen.queryByRole("region", { name: /the whole text/ })).toBeNull();
  });
});

describe("the status line's Bluetooth word", () => {
  /** The word of the status line, and the latest Bluetooth status the event log shows. */
  function words() {
    const bar = screen.getByRole("status", { name: "Bluetooth status" }).textContent!.trim();
    const log = screen.queryByRole("region", { name: "Event log" });
    if (!log) fireEvent.click(screen.getByRole("button", { name: /^Event log/ }));
    const rows = [...document.querySelectorAll("#event-log .event-row")].filter((r) => r.querySelector(".event-name")!.textContent === "Bluetooth status changed");
    // The log lists the newest first.
    return { bar, log: rows[0]?.querySelector(".event-payload")!.textContent ?? null };
  }

  // A word read while a radio command runs, or once it ended, is the newest word: the log shows it too.
  it.each<[string, "idle" | "busy", "idle" | "busy", string]>([
    ["announced busy, read idle when the command ended", "busy", "idle", "Bluetooth: Idle"],
    ["announced idle, read busy when the command ended", "idle", "busy", "Bluetooth: Busy"],
    ["announced and read the same", "busy", "busy", "Bluetooth: Busy"],
  ])("agrees with the event log: %s", async (_case, announced, read, shown) => {
    let finish: (v: unknown) => void = () => {};
    const fake = new FakeNative()
      .on("get_ble_status", { status: "idle", syncing_serial: null })
      .on("pair_device", () => new Promise((resolve) => (finish = resolve as (v: unknown) => void)));
    const { services } = renderApp({ fake });
    await waitFor(() => expect(screen.getByRole("status", { name: "Bluetooth status" }).textContent).toContain("Bluetooth: Idle"));
    const pairing = services.native.invoke("pair_device", { serialNumber: 0xa1000001 });
    act(() => fake!.emit("ble-status-changed", { status: announced, syncing_serial: null }));
    fake!.on("get_ble_status", { status: read, syncing_serial: null });
    finish({ token: "0".repeat(32), success: true });
    await pairing;
    await waitFor(() => expect(words().bar).toBe(shown));
    expect(words().log).toBe(shown);
  });
});

describe("the status line's task of a configuration push", () => {
  it.each<[string, string]>([
    ["sensor_links_set", "Sensor links"],
    ["config_set", "Channel configuration"],
    ["a_command_of_a_newer_controller", '"a_command_of_a_newer_controller"'],
  ])("names %s in words, as the event log does", (commandType, label) => {
    const { fake } = renderApp({ fake: new FakeNative().on("get_ble_status", { status: "idle", syncing_serial: null }) });
    act(() => fake!.emit("qel-config-push-progress", { serialNumber: 0xf1001234, commandType, deliveredBytes: 4, totalBytes: 9, transport: "usb_rs485" }));
    const line = within(work()).getByRole("button", { name: /of 9 bytes/ }).textContent!;
    expect(line).toContain(`${label}: 4 bytes of 9 bytes`);
    if (commandType !== label) expect(line).not.toMatch(new RegExp(`(^|[^"])${commandType}`));
    fireEvent.click(screen.getByRole("button", { name: /^Event log/ }));
    expect(document.querySelector("#event-log .event-payload")!.textContent).toContain(`${label}: 4 bytes of 9 bytes`);
  });
});
