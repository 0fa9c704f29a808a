import { describe, expect, it } from "vitest";
import { formatDateTime } from "../app/format";
import { factRows } from "./AnswerFacts";

// Dates follow the window's one format in the system's locale, whatever it is where the tests run.
const at = (ms: number) => formatDateTime(ms);

describe("answer facts", () => {
  it("labels fields in words, serials in hex, moments in the locale, nested records as rows", () => {
    expect(
      factRows({
        model: "QEL",
        serialNumber: 0xf1001234,
        serial: "f1001234",
        fw_version: "2.5.0",
        dev_eui: "",
        provisioned: true,
        updated_at: 1_700_000_000,
        readAt: 1_700_000_123_456,
        built: "2024-05-01T12:30:00Z",
        uptime_s: 3600,
        channels: [1, 2],
        rs485: { role: "usb_app", baud: 115200, last_seen_at: null },
      }),
    ).toEqual([
      { label: "Model", value: "QEL" },
      { label: "Serial number", value: "F1001234" },
      { label: "Serial", value: "F1001234" },
      { label: "Firmware version", value: "2.5.0" },
      { label: "Dev EUI", value: "–" },
      { label: "Provisioned", value: "Yes" },
      { label: "Updated at", value: at(1_700_000_000_000) },
      { label: "Read at", value: at(1_700_000_123_456) },
      { label: "Built", value: at(Date.parse("2024-05-01T12:30:00Z")) },
      { label: "Uptime (s)", value: "3600" },
      { label: "Channels", value: "1, 2" },
      {
        label: "RS-485",
        value: [
          { label: "Role", value: "usb_app" },
          { label: "Baud", value: "115200" },
          { label: "Last seen at", value: "–" },
        ],
      },
    ]);
  });
});
