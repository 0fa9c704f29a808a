// The Halvora devices in Bluetooth range, each shown by its kind: sensors with what their
// advertisements report (pair a sensor, check it with one live reading), Qel controllers, smart
// outlets and sensors left in update mode, each with the way to its own screen.
import { useEffect, useRef } from "preact/hooks";
import { useApp, useNative } from "../app/context";
import { formatTime, hexSerial, loraNetworkName } from "../app/format";
import { keepDeviceList, patchScan, readStoredList, type ScanAction, type ScanOutcome, type UpdateModeEntry } from "../app/lastScan";
import { Link } from "../app/Link";
import { BleStatusText } from "../app/StatusBar";
import { useStore } from "../app/store";
import { controllerDeviceId, isControllerSerial } from "../controller/identity";
import { errorText, type DeviceListEntry, type OutletScanEntry, type VerifiedReading } from "../native";
import { AdapterReset, Button, Card, ErrorPanel, Fact, Facts, Loading, Notice, PageHeader } from "../ui/components";
import type { FirmwareScanAnswer } from "./FirmwarePage";

const CONTROLLERS_PATH = "/controllers";
const OUTLETS_PATH = "/outlets";
const FIRMWARE_PATH = "/firmware";
/** How long the screen's scan listens for outlets after the device list (the adapter still knows what it heard). */
export const OUTLET_WINDOW_MS = 1000;

const RADIO_BUSY = [
  "Bluetooth is busy with another operation; try again shortly",
  "Bluetooth is busy with another Halvora operation",
];

/** What a person can do about a failure of a Bluetooth command; undefined when nothing useful is known. */
export function bleErrorHint(message: string): string | undefined {
  if (RADIO_BUSY.some((t) => message.includes(t)))
    return "Another Bluetooth operation (here or in the Edge daemon) is using the radio. Wait until it ends, then try again.";
  if (message === "Bluetooth service is disabled")
    return "Bluetooth is still starting. Try again in a moment.";
  if (message.startsWith("BLE adapter error:"))
    return "No usable Bluetooth adapter was found. Check that Bluetooth is switched on, or reset the adapter.";
  if (message.startsWith("Bluetooth scan failed:"))
    return "The adapter could not scan. Try again; if it keeps failing, reset the Bluetooth adapter.";
  if (message.startsWith("device not found:"))
    return "The sensor was not heard within 15 seconds. Check that it is powered and close to this computer, then scan again.";
  if (message.startsWith("peripheral resolve error:"))
    return "The sensor went out of range after it was heard. Scan again and retry.";
  // "connection failed: ..." or, when the cause restates it, "connection failed after 3 attempts: ...".
  if (/^connection failed[ :]/.test(message))
    return "The sensor did not accept a connection. Move closer to it, check its battery, and try again.";
  if (message.includes("no sensor pairing key is configured"))
    return "This installation of Halvora was built without the sensors' pairing key, so it cannot pair sensors.";
  if (message.includes("device rejected pairing credentials"))
    return "The sensor refused this computer's pairing key. It may belong to another site or need a firmware update.";
  if (message.includes("already authenticated"))
    return "The sensor is already paired and issued no new token. Restart the sensor to pair it again.";
  if (message.startsWith("pairing failed:"))
    return "The pairing exchange did not complete. Keep the sensor close and try again.";
  if (message.startsWith("live read failed:"))
    return "The sensor was connected but did not give a reading. Try again; if it keeps failing, restart the sensor.";
  if (message.startsWith("parse failed:"))
    return "The sensor's reading was incomplete. Its firmware may be too old for this version of Halvora.";
  return undefined;
}

// The advertisement carries the sensor's pairing state as a number, 0 while it is not paired; no
// other value has a meaning a person could act on.
function pairStatusText(d: DeviceListEntry, pairedNow: boolean): string {
  if (pairedNow) return "Paired just now";
  return d.pair_status === 0 ? "Not paired" : "Paired";
}

/**
 * The kind of a device-list entry: the top byte of its serial says whether it is a Qel controller;
 * every other Halvora device that advertises the maker's data is a sensor. Outlets and sensors in
 * update mode carry no maker data, so the list never holds them (their own scans find them).
 */
export function entryKind(d: DeviceListEntry): "sensor" | "controller" {
  return isControllerSerial(d.serial_number) ? "controller" : "sensor";
}

/** One order whatever order a scan heard the devices in: by serial, or by address. */
function bySerial<T extends { serial_number: number }>(list: readonly T[]): T[] {
  return [...list].sort((a, b) => a.serial_number - b.serial_number);
}
function byAddress<T>(list: readonly T[], id: (t: T) => string): T[] {
  return [...list].sort((a, b) => (id(a) < id(b) ? -1 : id(a) > id(b) ? 1 : 0));
}

type Action = ScanAction;
type Outcome = ScanOutcome;

function signalText(rssi: number | null): string {
  return rssi === null ? "–" : `${rssi} dBm`;
}

function SensorTable(props: {
  devices: DeviceListEntry[];
  running: Action | null;
  /** A scan is running: the radio is taken. */
  scanning: boolean;
  pairedNow: ReadonlySet<number>;
  verifiedNow: ReadonlySet<number>;
  onPair: (d: DeviceListEntry) => void;
  onVerify: (d: DeviceListEntry) => void;
}) {
  const { running } = props;
  // The actions come first, so they stay in view whatever the width; the facts of a sensor take
  // two lines where one would make the table wider than the smallest window.
  return (
    <div class="table-wrap">
      <table class="data-table device-table stack-table" aria-label="Sensors in range">
        <thead>
          <tr>
            <th scope="col">
              <span class="offscreen">Actions</span>
            </th>
            <th scope="col">Sensor</th>
            <th scope="col">Battery</th>
            <th scope="col">Climate</th>
            <th scope="col">CO₂</th>
            <th scope="col">Logged</th>
            <th scope="col">Pairing</th>
            <th scope="col">LoRaWAN</th>
          </tr>
        </thead>
        <tbody>
          {props.devices.map((d) => {
            const mine = running?.serial === d.serial_number;
            return (
              <tr key={d.serial_number} data-serial={d.hex_serial_number} data-kind="sensor">
                <td class="cell-actions">
                  <div class="row-actions">
                    <Button
                      class="btn-small"
                      onClick={() => props.onPair(d)}
                      busy={mine && running?.kind === "pair"}
                      disabled={running !== null || props.scanning}
                      aria-label={`Pair ${d.hex_serial_number}`}
                    >
                      Pair
                    </Button>
                    <Button
                      class="btn-small"
                      onClick={() => props.onVerify(d)}
                      busy={mine && running?.kind === "verify"}
                      disabled={running !== null || props.scanning}
                      aria-label={`Verify ${d.hex_serial_number}`}
                    >
                      Verify
                    </Button>
                  </div>
                </td>
                <th scope="row">
                  <code>{d.hex_serial_number}</code>
                  <span class="cell-sub">Firmware {d.firmware_version}</span>
                  {props.verifiedNow.has(d.serial_number) && <span class="cell-sub">Verified just now</span>}
                </th>
                <td data-label="Battery">{d.battery_level} %</td>
                <td data-label="Climate">
                  {d.air_temp} °C · {d.humidity} %<span class="cell-sub">VPD {d.vpd.toFixed(3)} kPa</span>
                </td>
                <td data-label="CO₂">{d.co2} ppm</td>
                <td data-label="Logged">{d.point_count}</td>
                <td data-label="Pairing">{pairStatusText(d, props.pairedNow.has(d.serial_number))}</td>
                <td class="cell-wrap" data-label="LoRaWAN">
                  {loraNetworkName(d.lora_network_name)}
                  <span class="cell-sub">
                    {d.lora_region_name} · every {d.lora_interval} min
                  </span>
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}

// A controller's advertisement carries its serial; the rest of what it advertises is not a sensor's
// reading, so only the serial and the identity it gives are shown, with the way to the controller screen.
function ControllerTable(props: { devices: DeviceListEntry[] }) {
  return (
    <div class="table-wrap">
      <table class="data-table stack-table" aria-label="Qel controllers in range">
        <thead>
          <tr>
            <th scope="col">
              <span class="offscreen">Actions</span>
            </th>
            <th scope="col">Controller</th>
            <th scope="col">Device id</th>
          </tr>
        </thead>
        <tbody>
          {props.devices.map((d) => (
            <tr key={d.serial_number} data-serial={d.hex_serial_number} data-kind="controller">
              <td class="cell-actions">
                <Link href={`${CONTROLLERS_PATH}?serial=${d.hex_serial_number}`} class="btn btn-secondary btn-small">
                  <span aria-hidden="true">Open</span>
                  <span class="offscreen">Open controller {d.hex_serial_number}</span>
                </Link>
              </td>
              <th scope="row">
                <code>{d.hex_serial_number}</code>
              </th>
              <td data-label="Device id">
                <code>{controllerDeviceId(d.serial_number)}</code>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function OutletTable(props: { outlets: OutletScanEntry[] }) {
  return (
    <div class="table-wrap">
      <table class="data-table stack-table" aria-label="Smart outlets in range">
        <thead>
          <tr>
            <th scope="col">
              <span class="offscreen">Actions</span>
            </th>
            <th scope="col">Outlet</th>
            <th scope="col">Address</th>
            <th scope="col">Signal</th>
          </tr>
        </thead>
        <tbody>
          {props.outlets.map((o) => (
            <tr key={o.peripheral_id} data-kind="outlet">
              <td class="cell-actions">
                <Link href={`${OUTLETS_PATH}?outlet=${encodeURIComponent(o.peripheral_id)}`} class="btn btn-secondary btn-small">
                  <span aria-hidden="true">Open</span>
                  <span class="offscreen">Open smart outlets for {o.peripheral_id}</span>
                </Link>
              </td>
              <th scope="row">{o.name ?? "LW005-MP outlet"}</th>
              <td data-label="Address">
                <code>{o.peripheral_id}</code>
              </td>
              <td data-label="Signal">{signalText(o.rssi)}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function UpdateModeTable(props: { devices: UpdateModeEntry[] }) {
  return (
    <div class="table-wrap">
      <table class="data-table stack-table" aria-label="Sensors in update mode">
        <thead>
          <tr>
            <th scope="col">
              <span class="offscreen">Actions</span>
            </th>
            <th scope="col">Address</th>
            <th scope="col">Sensor</th>
            <th scope="col">Signal</th>
          </tr>
        </thead>
        <tbody>
          {props.devices.map((u) => (
            <tr key={u.peripheralId} data-kind="update-mode">
              <td class="cell-actions">
                <Link href={FIRMWARE_PATH} class="btn btn-secondary btn-small">
                  <span aria-hidden="true">Open</span>
                  <span class="offscreen">Open sensor firmware for {u.peripheralId}</span>
                </Link>
              </td>
              <th scope="row">
                <code>{u.peripheralId}</code>
              </th>
              <td data-label="Sensor">{u.serialNumber === null ? "Not known" : <code>{hexSerial(u.serialNumber)}</code>}</td>
              <td data-label="Signal">{signalText(u.rssi)}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function Reading(props: { reading: VerifiedReading }) {
  const r = props.reading;
  return (
    <Facts>
      <Fact label="Battery">{r.batteryLevel} %</Fact>
      <Fact label="Air temperature">{r.airTemp} °C</Fact>
      <Fact label="Humidity">{r.humidity} %</Fact>
      <Fact label="VPD">{r.vpd.toFixed(3)} kPa</Fact>
      <Fact label="Soil temperature">{r.soilTemp} °C</Fact>
      <Fact label="Soil moisture">{r.soilVwc} %</Fact>
      <Fact label="Bulk conductivity">{r.bulkEc.toFixed(2)} dS/m</Fact>
      <Fact label="Moisture, calibrated / raw">
        {r.calVwc} / {r.rawVwc}
      </Fact>
      <Fact label="Conductivity, calibrated / raw">
        {r.calEc} / {r.rawEc}
      </Fact>
      <Fact label="CO₂">{r.co2} ppm</Fact>
      <Fact label="Read at">{formatTime(r.timestamp)}</Fact>
    </Facts>
  );
}

function OutcomeView(props: { outcome: Outcome }) {
  const o = props.outcome;
  const serial = hexSerial(o.serial);
  if (!o.ok) {
    const title = o.kind === "pair" ? `Sensor ${serial} could not be paired.` : `Sensor ${serial} could not be verified.`;
    return <ErrorPanel title={title} message={o.error} hint={bleErrorHint(o.error)} />;
  }
  if (o.kind === "pair") return <Notice>Sensor {serial} is paired: it accepted this computer and issued a new pairing token.</Notice>;
  return (
    <div aria-label={`Live reading of ${serial}`}>
      <Notice>Sensor {serial} answered with a live reading.</Notice>
      <Reading reading={o.reading} />
    </div>
  );
}

export function DevicesPage() {
  const native = useNative();
  const { session } = useApp();
  const status = useStore(session.bleStatus);
  // The last scan is the window's: leaving this screen and coming back keeps it, and so does a pair or
  // verify that ends while another screen is shown.
  const store = session.lastScan;
  const last = useStore(store);
  const { devices, scanning, scanError, scannedAt, running, outcome, pairedNow, verifiedNow } = last;
  // A pair or verify pressed here shows its progress and its answer below the list, which can be long
  // where its rows stack: that card is scrolled into view as it changes (not when the screen is
  // opened again on an earlier answer).
  const workCard = useRef<HTMLDivElement>(null);
  const shownOnce = useRef(false);
  useEffect(() => {
    if (!shownOnce.current) {
      shownOnce.current = true;
      return;
    }
    workCard.current?.scrollIntoView?.({ block: "nearest" });
  }, [running, outcome]);

  useEffect(() => readStoredList(store, native), []);

  // One scan finds every kind: the device list (sensors and controllers), then the outlets and the
  // sensors in update mode, which advertise no maker data and have scans of their own.
  const scan = async () => {
    patchScan(store, { scanning: "devices", scanError: null });
    try {
      keepDeviceList(store, await native.invoke("ble_refresh_devices"), Date.now());
    } catch (err) {
      patchScan(store, { scanError: errorText(err), scanning: null });
      return;
    }
    patchScan(store, { scanning: "others" });
    const found: { outlets?: OutletScanEntry[]; updateMode?: UpdateModeEntry[]; otherErrors: { title: string; message: string }[] } = { otherErrors: [] };
    try {
      found.outlets = await native.invoke("ble_outlet_scan", { windowMs: OUTLET_WINDOW_MS });
    } catch (err) {
      found.otherErrors.push({ title: "The scan for smart outlets did not complete.", message: errorText(err) });
    }
    try {
      const answer = (await native.invoke("ble_sensor_firmware_scan")) as FirmwareScanAnswer;
      found.updateMode = answer.updateMode ?? [];
    } catch (err) {
      found.otherErrors.push({ title: "The scan for sensors in update mode did not complete.", message: errorText(err) });
    }
    patchScan(store, { ...found, scanning: null });
  };

  const act = async (d: DeviceListEntry, kind: "pair" | "verify") => {
    const serial = d.serial_number;
    patchScan(store, { running: { serial, kind }, outcome: null });
    try {
      if (kind === "pair") {
        await native.invoke("pair_device", { serialNumber: serial });
        store.update((s) => ({ ...s, pairedNow: new Set([...s.pairedNow, serial]), outcome: { serial, kind, ok: true } }));
      } else {
        const reading = await native.invoke("ble_verify_device", { serialNumber: serial });
        store.update((s) => ({ ...s, verifiedNow: new Set([...s.verifiedNow, serial]), outcome: { serial, kind, ok: true, reading } }));
      }
    } catch (err) {
      patchScan(store, { outcome: { serial, kind, ok: false, error: errorText(err) } });
    } finally {
      patchScan(store, { running: null });
    }
  };

  const sensors = bySerial(devices ?? []).filter((d) => entryKind(d) === "sensor");
  const controllers = bySerial(devices ?? []).filter((d) => entryKind(d) === "controller");
  const outlets = byAddress(last.outlets ?? [], (o) => o.peripheral_id);
  const updateMode = byAddress(last.updateMode ?? [], (u) => u.peripheralId);
  const nothing = sensors.length + controllers.length + outlets.length + updateMode.length === 0;
  const busy = scanning !== null || running !== null;

  return (
    <div class="page">
      <PageHeader
        title="Bluetooth devices"
        subtitle="Halvora sensors and controllers, smart outlets and sensors in update mode heard in the last scan, each by its kind."
        actions={
          <Button variant="primary" onClick={scan} busy={scanning !== null} disabled={busy}>
            {scanning !== null ? "Scanning…" : "Scan"}
          </Button>
        }
      />

      <Card
        title="Devices in range"
        aside={
          <span class="card-meta">
            <BleStatusText status={status} />
            {scannedAt !== undefined && ` · scanned at ${formatTime(scannedAt)}`}
          </span>
        }
      >
        {scanError !== null && (
          <ErrorPanel title="The scan did not complete." message={scanError} hint={bleErrorHint(scanError)} />
        )}
        {devices === null ? (
          scanError === null && <Loading label="Reading the device list…" />
        ) : nothing ? (
          scanning === null && (
            <p class="empty">
              {scannedAt === undefined
                ? "No scan has run yet. Press Scan to look for Halvora devices nearby."
                : "No Halvora device was heard. Check that the devices are powered and within range, then scan again."}
            </p>
          )
        ) : (
          <div class="flow">
            {sensors.length > 0 && (
              <>
                <h3>Sensors</h3>
                <SensorTable
                  devices={sensors}
                  running={running}
                  scanning={scanning !== null}
                  pairedNow={pairedNow}
                  verifiedNow={verifiedNow}
                  onPair={(d) => act(d, "pair")}
                  onVerify={(d) => act(d, "verify")}
                />
              </>
            )}
            {controllers.length > 0 && (
              <>
                <h3>Qel controllers</h3>
                <ControllerTable devices={controllers} />
              </>
            )}
            {outlets.length > 0 && (
              <>
                <h3>Smart outlets</h3>
                <OutletTable outlets={outlets} />
              </>
            )}
            {updateMode.length > 0 && (
              <>
                <h3>Sensors in update mode</h3>
                <p class="card-lead">
                  These devices wait for a firmware image, as a sensor does after an interrupted update. Finish the
                  update on the sensor firmware screen.
                </p>
                <UpdateModeTable devices={updateMode} />
              </>
            )}
          </div>
        )}
        {scanning === "others" && <Loading label="Looking for smart outlets and sensors in update mode…" />}
        {last.otherErrors.map((e) => (
          <ErrorPanel key={e.title} title={e.title} message={e.message} hint={bleErrorHint(e.message)} />
        ))}
      </Card>

      {(running !== null || outcome !== null) && (
        <div ref={workCard}>
          <Card title={running?.kind === "pair" || (!running && outcome?.kind === "pair") ? "Pairing" : "Verification"}>
            {running !== null ? (
              <Loading
                label={
                  running.kind === "pair"
                    ? `Pairing sensor ${hexSerial(running.serial)}…`
                    : `Connecting to sensor ${hexSerial(running.serial)} for a live reading…`
                }
              />
            ) : (
              outcome && <OutcomeView outcome={outcome} />
            )}
          </Card>
        </div>
      )}

      <Card title="Bluetooth adapter">
        {status?.status === "no-adapter" && (
          <Notice tone="warning">
            No usable Bluetooth adapter was found. Check that Bluetooth is switched on or plug the adapter in, then reset
            the adapter here.
          </Notice>
        )}
        <p class="card-lead">
          When scans keep failing or no adapter is found although Bluetooth is on, reset the adapter: Halvora lets go of
          it and opens it afresh. It waits for any Bluetooth work that is running.
        </p>
        <AdapterReset disabled={busy} />
      </Card>
    </div>
  );
}
