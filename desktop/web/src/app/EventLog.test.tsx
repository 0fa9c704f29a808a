import { act, fireEvent, screen, within } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import { FakeNative } from "../native/fake";
import { renderApp } from "../test/harness";
import { EVENT_LINE_MAX } from "./eventLine";

// Longer than the longest line the log shows: its end is only in the whole text.
const LONG =
  "the upload of 500 readings to https://192.168.10.24:8443 was refused (401 invalid JWT: token is expired); the sensor keeps its log. " +
  "Sign in to the Edge again and sync once more; the readings already downloaded are kept on this computer until then, and nothing was erased " +
  "from the sensor, whose log still holds every reading since its last successful sync.";

describe("event log rows", () => {
  it("open to their whole text, which a row cut to its room does not show, and close again", () => {
    expect(LONG.length).toBeGreaterThan(EVENT_LINE_MAX);
    const { fake } = renderApp({ fake: new FakeNative().on("get_ble_status", { status: "idle", syncing_serial: null }) });
    act(() => {
      fake!.emit("sync-failed", { serialNumber: 0xa1000001, error: LONG });
      fake!.emit("ble-scan-requested", null);
    });
    fireEvent.click(screen.getByRole("button", { name: "Event log (2)" }));
    const log = screen.getByRole("region", { name: "Event log" });
    const whole = `Sensor A1000001: ${LONG}`;

    // The row is cut, says so with its tooltip, and is a control that opens the rest.
    const row = within(log).getByRole("button", { name: /^Sensor A1000001: the upload/ });
    expect(row.textContent!.endsWith("…")).toBe(true);
    expect(row.textContent).not.toContain("last successful sync");
    expect(row.getAttribute("title")).toBe(whole);
    expect(row.getAttribute("aria-expanded")).toBe("false");
    expect(within(log).queryByRole("region", { name: /the whole text/ })).toBeNull();

    fireEvent.click(row);
    const panel = within(log).getByRole("region", { name: /Sync failed: the whole text$/ });
    expect(panel.textContent).toContain(whole);
    expect(row.getAttribute("aria-expanded")).toBe("true");
    expect(row.getAttribute("aria-controls")).toBe(panel.id);

    // Another row opens its own text in its place; Close and a second click close it.
    const other = within(log).getByRole("button", { name: "The tray asked for a Bluetooth scan" });
    fireEvent.click(other);
    expect(within(log).getByRole("region", { name: /Tray menu: the whole text$/ })).toBeTruthy();
    expect(row.getAttribute("aria-expanded")).toBe("false");
    fireEvent.click(other);
    expect(within(log).queryByRole("region", { name: /the whole text/ })).toBeNull();
    fireEvent.click(row);
    fireEvent.click(within(within(log).getByRole("region", { name: /the whole text/ })).getByRole("button", { name: "Close" }));
    expect(within(log).queryByRole("region", { name: /the whole text/ })).toBeNull();

    // A word past the cut finds the event, and clearing the log closes what was open.
    fireEvent.input(within(log).getByRole("searchbox", { name: "Filter events" }), { target: { value: "last successful sync" } });
    expect([...log.querySelectorAll(".event-name")].map((n) => n.textContent)).toEqual(["Sync failed"]);
    fireEvent.click(row);
    fireEvent.click(within(log).getByRole("button", { name: "Clear" }));
    expect(within(log).queryByRole("region", { name: /the whole text/ })).toBeNull();
  });

  it("name each event in words, and the filter finds those words", () => {
    const { fake } = renderApp({ fake: new FakeNative().on("get_ble_status", { status: "idle", syncing_serial: null }) });
    act(() => {
      fake!.emit("ble-status-changed", { status: "scanning", syncing_serial: null });
      fake!.emit("sync-started", { serialNumber: 0xa1000001 });
      fake!.emit("edge-server-settings-requested", null);
    });
    fireEvent.click(screen.getByRole("button", { name: "Event log (3)" }));
    const log = screen.getByRole("region", { name: "Event log" });
    const rows = () => [...log.querySelectorAll(".event-row")].map((r) => `${r.querySelector(".event-name")!.textContent} | ${r.querySelector(".event-payload")!.textContent}`);
    expect(rows()).toEqual([
      "Tray menu | The tray asked for the Edge server settings",
      "Sync started | Sensor A1000001: sync started",
      "Bluetooth status changed | Bluetooth: Scanning...",
    ]);
    expect(log.textContent).not.toMatch(/[a-z]+-[a-z]+-[a-z]+|ble-|sync-started/);
    fireEvent.input(within(log).getByRole("searchbox", { name: "Filter events" }), { target: { value: "status changed" } });
    expect(rows()).toEqual(["Bluetooth status changed | Bluetooth: Scanning..."]);
  });
});
