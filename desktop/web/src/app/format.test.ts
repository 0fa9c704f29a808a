import { describe, expect, it } from "vitest";
import { formatUntil } from "../ui/session";
import { formatDateTime, formatTime, loraNetworkName } from "./format";

describe("text forms", () => {
  it("reads every clock time of the window alike: the session's end, read-at times and logged events", () => {
    const at = new Date(2026, 4, 1, 19, 24, 7).getTime();
    // Seconds are part of the one format.
    expect(formatTime(at)).not.toBe(formatTime(at + 1000));
    expect(formatUntil(at, at)).toBe(formatTime(at));
    const tomorrow = at + 24 * 3_600_000;
    expect(formatUntil(tomorrow, at)).toBe(formatDateTime(tomorrow));
    expect(formatDateTime(tomorrow).endsWith(formatTime(tomorrow))).toBe(true);
    expect(formatDateTime(new Date(tomorrow).toISOString())).toBe(formatDateTime(tomorrow));
    expect(formatDateTime("not a date")).toBe("not a date");
  });

  it.each([
    ["CHIRPSTACK", "ChirpStack"],
    ["TTN", "TTN"],
    ["HELIUM", "Helium"],
    ["UNKNOWN", "Unknown"],
    ["SOMETHING", "SOMETHING"],
  ])("names the LoRaWAN network %s as %s", (code, name) => {
    expect(loraNetworkName(code)).toBe(name);
  });
});
