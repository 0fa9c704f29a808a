// An answer of a device or a service shown as labelled facts instead of its JSON: one row a field,
// labels in words, serials in hexadecimal, moments in the system's locale, nested records indented.
import { formatDateTime, hexSerial } from "../app/format";
import { Fact, Facts } from "./components";

export interface FactRow {
  label: string;
  /** The value in words, or the rows of a nested record. */
  value: string | FactRow[];
}

// Short forms that field names use, and how a reader knows them.
const WORDS: Record<string, string> = {
  id: "id",
  fw: "firmware",
  hw: "hardware",
  rev: "revision",
  eui: "EUI",
  dev: "Dev",
  rs485: "RS-485",
  ble: "Bluetooth",
  lora: "LoRa",
  lorawan: "LoRaWAN",
  usb: "USB",
  ip: "IP",
  mac: "MAC",
  ms: "(ms)",
  s: "(s)",
  pct: "(%)",
  ota: "OTA",
  crc: "CRC",
  rssi: "RSSI",
  vpd: "VPD",
  co2: "CO2",
  ec: "EC",
  vwc: "VWC",
};

/** A field name (camelCase or snake_case) as a label: "fw_version" reads "Firmware version". */
export function factLabel(key: string): string {
  const parts = key
    .replace(/([a-z0-9])([A-Z])/g, "$1 $2")
    .split(/[\s_\-]+/)
    .filter(Boolean)
    .map((p) => WORDS[p.toLowerCase()] ?? p.toLowerCase());
  const text = parts.join(" ");
  return text.charAt(0).toUpperCase() + text.slice(1);
}

const SERIAL_KEY = /serial/i;
const MOMENT_KEY = /(^|_)(at|time|timestamp|date)$|[a-z](At|Time|Timestamp|Date)$|^(epoch|timestamp)$/;
const ISO_MOMENT = /^\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}/;

function momentText(value: number): string {
  // Seconds until the year 5138, milliseconds after: both forms are in use.
  return formatDateTime(value < 1e11 ? value * 1000 : value);
}

/** One value in words, by what its field holds. */
export function factValue(key: string, value: unknown): string | FactRow[] {
  if (value === null || value === undefined) return "–";
  if (typeof value === "boolean") return value ? "Yes" : "No";
  if (typeof value === "number") {
    if (SERIAL_KEY.test(key) && Number.isInteger(value) && value >= 0 && value <= 0xffffffff) return hexSerial(value);
    // A moment from 2001 on; smaller numbers under such names are durations or counters.
    if (MOMENT_KEY.test(key) && value >= 1e9) return momentText(value);
    return String(value);
  }
  if (typeof value === "string") {
    if (SERIAL_KEY.test(key) && /^[0-9a-f]{8}$/i.test(value)) return value.toUpperCase();
    if (ISO_MOMENT.test(value)) return formatDateTime(value);
    return value === "" ? "–" : value;
  }
  if (Array.isArray(value)) {
    if (value.length === 0) return "None";
    if (value.every((v) => v === null || typeof v !== "object")) return value.map((v) => factValue(key, v) as string).join(", ");
    return value.map((v, i) => ({ label: String(i + 1), value: factValue(key, v) }));
  }
  if (typeof value === "object") return factRows(value as Record<string, unknown>);
  return String(value);
}

/** The rows of a record, in the order of its fields. */
export function factRows(record: Record<string, unknown>): FactRow[] {
  return Object.entries(record).map(([key, value]) => ({ label: factLabel(key), value: factValue(key, value) }));
}

/** The rows as one line: "Label value, Label value"; nested records in parentheses. */
export function factLine(rows: FactRow[]): string {
  return rows.map((r) => (typeof r.value === "string" ? `${r.label} ${r.value}` : `${r.label} (${factLine(r.value)})`)).join(", ");
}

function Rows(props: { rows: FactRow[] }) {
  return (
    <Facts>
      {props.rows.map((r, i) => (
        <Fact key={`${i}:${r.label}`} label={r.label}>
          {typeof r.value === "string" ? r.value : r.value.length === 0 ? "None" : <Rows rows={r.value} />}
        </Fact>
      ))}
    </Facts>
  );
}

/** A JSON answer as labelled facts; a value that is no record shows as one fact. */
export function AnswerFacts(props: { answer: unknown; label: string }) {
  const rows =
    props.answer !== null && typeof props.answer === "object" && !Array.isArray(props.answer)
      ? factRows(props.answer as Record<string, unknown>)
      : [{ label: "Answer", value: factValue("", props.answer) }];
  return (
    <div class="answer-facts" role="group" aria-label={props.label}>
      {rows.length === 0 ? <p class="field-help">The answer holds no fields.</p> : <Rows rows={rows} />}
    </div>
  );
}
