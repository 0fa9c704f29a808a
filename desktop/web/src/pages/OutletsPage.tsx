// MOKO LW005-MP smart outlets: list the outlets in Bluetooth range by signal strength, link one with
// its password, show its LoRaWAN identity for the network server, and write its network settings.
import { useState } from "preact/hooks";
import { useApp, useNative } from "../app/context";
import { patchScan } from "../app/lastScan";
import { useStore } from "../app/store";
import { NativeError, errorText, type OutletIdentity, type OutletScanEntry, type OutletWrite } from "../native";
import { Button, Card, CopyButton, ErrorPanel, Fact, Facts, Loading, Notice, PageHeader } from "../ui/components";
import { bleErrorHint } from "./DevicesPage";

export const SCAN_WINDOWS = [
  { ms: 1000, label: "1 second" },
  { ms: 3000, label: "3 seconds" },
  { ms: 5000, label: "5 seconds" },
  { ms: 10000, label: "10 seconds" },
  { ms: 15000, label: "15 seconds" },
];

/** Keys the outlet keeps for itself: the password and its identity, and one the link may not change. */
const RESERVED_KEYS = [0x01, 0x02, 0x03, 0x04, 0x26];
const MAX_VALUE_BYTES = 255;
export const PASSWORD_LENGTH = 8;

export function hexBytes(bytes: number[]): string {
  return bytes.map((b) => b.toString(16).toUpperCase().padStart(2, "0")).join("");
}

/** Hex digits (blanks, ":" and "-" allowed between bytes) as bytes; undefined when not whole bytes. */
export function parseHexBytes(text: string): number[] | undefined {
  const digits = text.replace(/[\s:-]/g, "");
  if (digits.length % 2 !== 0 || !/^[0-9a-fA-F]*$/.test(digits)) return undefined;
  const out: number[] = [];
  for (let i = 0; i < digits.length; i += 2) out.push(parseInt(digits.slice(i, i + 2), 16));
  return out;
}

export interface SettingRow {
  label: string;
  key: string;
  value: string;
  verify: boolean;
}

/** The write of one settings row, or what is wrong with it. */
export function settingWrite(row: SettingRow): { write: OutletWrite } | { problem: string } {
  const name = row.label.trim() || "setting";
  const keyText = row.key.trim().replace(/^0x/i, "");
  if (!/^[0-9a-fA-F]{1,2}$/.test(keyText)) return { problem: `${name}: the key is one byte in hexadecimal, 00 to FF.` };
  const key = parseInt(keyText, 16);
  if (RESERVED_KEYS.includes(key))
    return { problem: `${name}: key ${hexBytes([key])} is not a network setting (the password, the identity and key 26 cannot be written here).` };
  const bytes = parseHexBytes(row.value);
  if (bytes === undefined) return { problem: `${name}: the value is whole bytes in hexadecimal.` };
  if (bytes.length > MAX_VALUE_BYTES) return { problem: `${name}: the value is longer than ${MAX_VALUE_BYTES} bytes.` };
  return { write: { key, bytes, verify: row.verify, label: row.label.trim() || null } };
}

export function passwordProblem(password: string): string | undefined {
  if (password.length !== PASSWORD_LENGTH || !/^[\x00-\x7f]*$/.test(password))
    return `The outlet's password is exactly ${PASSWORD_LENGTH} characters, letters, digits or signs without accents.`;
  return undefined;
}

/** A link failure in words, by the kind the native side gives. */
export function linkFailure(err: unknown): { title: string; message: string; hint?: string } {
  const message = errorText(err);
  const kind = err instanceof NativeError ? err.kind : undefined;
  switch (kind) {
    case "password":
      return message === "the outlet refused the password"
        ? { title: "Wrong password.", message, hint: "The outlet did not accept this password. Check its 8 characters and try again." }
        : { title: "The password cannot be right.", message, hint: "An LW005-MP password is exactly 8 characters." };
    case "rejected":
      return message.startsWith("the outlet did not keep")
        ? { title: "The outlet did not keep a setting.", message, hint: "It accepted the value but read back another. Check the value for this setting; settings before it were written." }
        : { title: "The outlet refused the setting.", message, hint: "Check the key and the value of this setting. Settings before it were written." };
    case "not_found":
      return { title: "The outlet was not found.", message, hint: "Scan again and pick the outlet from the list: only outlets heard in a scan since Halvora started can be linked." };
    case "connect":
      return { title: "The outlet could not be connected.", message, hint: bleErrorHint(message) ?? "Move closer to the outlet, check that it is powered, and try again." };
    case "timeout":
      return { title: "The outlet did not answer.", message, hint: "It gave no reply within 10 seconds. Move closer and try again." };
    case "disconnected":
      return { title: "The outlet ended the link.", message, hint: "It went away during the exchange. Scan again and link once more; settings written before stay written." };
    case "protocol":
      if (message === "this device is not an LW005-MP outlet")
        return { title: "Not an LW005-MP outlet.", message, hint: "This device lacks the outlet's Bluetooth service. Pick another device from the list." };
      return { title: "The exchange with the outlet failed.", message };
    default:
      return { title: "The outlet could not be linked.", message };
  }
}

function OutletTable(props: {
  outlets: OutletScanEntry[];
  selected: string | null;
  disabled: boolean;
  onPick: (id: string) => void;
}) {
  return (
    <div class="table-wrap">
      <table class="data-table stack-table" aria-label="Outlets in range">
        <thead>
          <tr>
            <th scope="col">
              <span class="offscreen">Actions</span>
            </th>
            <th scope="col">Outlet</th>
            <th scope="col">Address</th>
            <th scope="col">Signal</th>
            <th scope="col">Advertised data</th>
          </tr>
        </thead>
        <tbody>
          {props.outlets.map((o) => (
            <tr key={o.peripheral_id} data-id={o.peripheral_id}>
              <td class="cell-actions">
                <Button
                  class="btn-small"
                  variant={props.selected === o.peripheral_id ? "primary" : "secondary"}
                  aria-pressed={props.selected === o.peripheral_id ? "true" : "false"}
                  onClick={() => props.onPick(o.peripheral_id)}
                  disabled={props.disabled}
                  aria-label={`Choose ${o.peripheral_id}`}
                >
                  Choose
                </Button>
              </td>
              <th scope="row">{o.name ?? "(no name)"}</th>
              <td data-label="Address">
                <code>{o.peripheral_id}</code>
              </td>
              <td data-label="Signal">{o.rssi === null ? "–" : `${o.rssi} dBm`}</td>
              <td data-label="Advertised data">{o.manufacturer_data.length ? <code>{hexBytes(o.manufacturer_data)}</code> : "–"}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function IdentityView(props: { id: string; identity: OutletIdentity; written: number }) {
  const rows: [string, number[]][] = [
    ["DevEUI", props.identity.dev_eui],
    ["AppEUI (JoinEUI)", props.identity.app_eui],
    ["AppKey", props.identity.app_key],
  ];
  return (
    <div aria-label={`Identity of ${props.id}`}>
      <Notice>
        Outlet {props.id} is linked
        {props.written > 0 ? ` and took ${props.written} setting${props.written === 1 ? "" : "s"}` : ""}. Register it in
        your network server with these values.
      </Notice>
      <Facts>
        {rows.map(([label, bytes]) => (
          <Fact key={label} label={label}>
            <code>{hexBytes(bytes)}</code> <CopyButton text={hexBytes(bytes)} label={label} />
          </Fact>
        ))}
      </Facts>
    </div>
  );
}

const EMPTY_ROW: SettingRow = { label: "", key: "", value: "", verify: true };

export function OutletsPage() {
  const native = useNative();
  const { session } = useApp();
  const [windowMs, setWindowMs] = useState(SCAN_WINDOWS[0]!.ms);
  // The outlets of the window's last scan, here or on Bluetooth devices.
  const outlets = useStore(session.lastScan).outlets;
  const [scanError, setScanError] = useState<string | null>(null);
  // Bluetooth devices opens an outlet it heard with "?outlet=" and its address.
  const [selected, setSelected] = useState<string | null>(() => {
    const opened = new URLSearchParams(window.location.search).get("outlet");
    return opened !== null && (outlets ?? []).some((o) => o.peripheral_id === opened) ? opened : null;
  });
  const [password, setPassword] = useState("");
  const [rows, setRows] = useState<SettingRow[]>([]);
  const [running, setRunning] = useState<"scan" | "link" | null>(null);
  const [identity, setIdentity] = useState<{ id: string; identity: OutletIdentity; written: number } | null>(null);
  const [failure, setFailure] = useState<ReturnType<typeof linkFailure> | null>(null);
  const [tried, setTried] = useState(false);

  const idle = running === null;
  const checked = rows.map(settingWrite);
  const problems = [passwordProblem(password), ...checked.map((c) => ("problem" in c ? c.problem : undefined))].filter(
    (p): p is string => p !== undefined,
  );

  const scan = async () => {
    setRunning("scan");
    setScanError(null);
    try {
      const list = await native.invoke("ble_outlet_scan", { windowMs });
      patchScan(session.lastScan, { outlets: list });
      if (selected !== null && !list.some((o) => o.peripheral_id === selected)) setSelected(null);
    } catch (err) {
      setScanError(errorText(err));
    } finally {
      setRunning(null);
    }
  };

  const link = async (e: Event) => {
    e.preventDefault();
    setTried(true);
    if (selected === null || problems.length > 0) return;
    const writes = checked.map((c) => ("write" in c ? c.write : undefined)).filter((w): w is OutletWrite => w !== undefined);
    setRunning("link");
    setIdentity(null);
    setFailure(null);
    try {
      const answer = await native.invoke("ble_outlet_link", { peripheralId: selected, password, writes });
      setIdentity({ id: selected, identity: answer, written: writes.length });
    } catch (err) {
      setFailure(linkFailure(err));
    } finally {
      setRunning(null);
    }
  };

  const setRow = (i: number, change: Partial<SettingRow>) =>
    setRows((prev) => prev.map((r, j) => (j === i ? { ...r, ...change } : r)));

  return (
    <div class="page">
      <PageHeader
        title="Smart outlets"
        subtitle="Find MOKO LW005-MP outlets nearby, link one with its password, read its LoRaWAN identity and write its network settings."
      />

      <Card title="Outlets in range">
        <div class="form-row">
          <label class="field">
            <span class="field-label">Listen for</span>
            <select
              class="input input-small"
              value={String(windowMs)}
              onChange={(e) => setWindowMs(Number(e.currentTarget.value))}
              disabled={!idle}
            >
              {SCAN_WINDOWS.map((w) => (
                <option key={w.ms} value={String(w.ms)}>
                  {w.label}
                </option>
              ))}
            </select>
          </label>
          <Button variant="primary" onClick={() => void scan()} busy={running === "scan"} disabled={!idle}>
            {running === "scan" ? "Scanning…" : "Scan"}
          </Button>
        </div>
        <div class="flow" aria-live="polite">
          {scanError && <ErrorPanel title="The scan for outlets failed." message={scanError} hint={bleErrorHint(scanError)} />}
          {outlets === null && !scanError && <p class="empty">No scan has run yet. Outlets heard by a scan are listed here, strongest signal first.</p>}
          {outlets !== null && outlets.length === 0 && (
            <p class="empty">No LW005-MP outlet was heard. Check that the outlet is powered and in Bluetooth mode, then scan again.</p>
          )}
          {outlets !== null && outlets.length > 0 && (
            <OutletTable outlets={outlets} selected={selected} disabled={!idle} onPick={(id) => setSelected(id)} />
          )}
        </div>
      </Card>

      <Card title="Link">
        {selected === null ? (
          <p class="empty">Choose an outlet from the list above.</p>
        ) : (
          <form class="form" onSubmit={link} aria-label="Link the outlet">
            <Facts>
              <Fact label="Outlet">
                <code>{selected}</code>
              </Fact>
            </Facts>
            <label class="field">
              <span class="field-label">Password</span>
              <input
                class="input"
                type="password"
                value={password}
                maxLength={PASSWORD_LENGTH}
                onInput={(e) => setPassword(e.currentTarget.value)}
                spellcheck={false}
                autoComplete="off"
                disabled={!idle}
              />
              <span class="field-help">The outlet's 8-character password. It is kept only while this screen is open.</span>
            </label>

            <fieldset class="field">
              <legend class="field-label">Settings to write</legend>
              {rows.length === 0 && (
                <span class="field-help">None: the link only reads the identity. Add the settings your network needs.</span>
              )}
              {rows.map((r, i) => (
                <div class="form-row" key={i} role="group" aria-label={`Setting ${i + 1}`}>
                  <label class="field">
                    <span class="field-label">Name</span>
                    <input class="input" value={r.label} onInput={(e) => setRow(i, { label: e.currentTarget.value })} placeholder="region" disabled={!idle} />
                  </label>
                  <label class="field">
                    <span class="field-label">Key (hex)</span>
                    <input class="input input-small" value={r.key} onInput={(e) => setRow(i, { key: e.currentTarget.value })} placeholder="10" spellcheck={false} disabled={!idle} />
                  </label>
                  <label class="field field-grow">
                    <span class="field-label">Value (hex bytes)</span>
                    <input class="input input-wide" value={r.value} onInput={(e) => setRow(i, { value: e.currentTarget.value })} placeholder="01" spellcheck={false} disabled={!idle} />
                  </label>
                  <label class="check">
                    <input type="checkbox" checked={r.verify} onChange={(e) => setRow(i, { verify: e.currentTarget.checked })} disabled={!idle} />
                    <span>Read back</span>
                  </label>
                  <Button class="btn-small" variant="quiet" onClick={() => setRows((prev) => prev.filter((_, j) => j !== i))} disabled={!idle} aria-label={`Remove setting ${i + 1}`}>
                    Remove
                  </Button>
                </div>
              ))}
              <div>
                <Button class="btn-small" onClick={() => setRows((prev) => [...prev, { ...EMPTY_ROW }])} disabled={!idle}>
                  Add a setting
                </Button>
              </div>
              <span class="field-help">
                Settings are written in this order. "Read back" reads each value again and checks that the outlet kept it.
                Many outlets restart after their last setting, so that one may end the link; it still counts as written.
              </span>
            </fieldset>
            {tried && problems.map((p) => <p class="field-problem" key={p}>{p}</p>)}
            <div class="form-actions">
              <Button type="submit" variant="primary" busy={running === "link"} disabled={!idle}>
                {running === "link" ? "Linking…" : "Link"}
              </Button>
            </div>
          </form>
        )}
        <div class="flow" aria-live="polite">
          {running === "link" && <Loading label={`Linking outlet ${selected}…`} />}
          {failure && <ErrorPanel title={failure.title} message={failure.message} hint={failure.hint} />}
          {identity && <IdentityView id={identity.id} identity={identity.identity} written={identity.written} />}
        </div>
      </Card>
    </div>
  );
}
