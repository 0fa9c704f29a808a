// The Halvora devices in Bluetooth range: scan for them, read what their advertisements say, pair a
// sensor and check it with one live reading.
import { useEffect, useState } from "preact/hooks";
import { useApp, useNative } from "../app/context";
import { formatTime, hexSerial } from "../app/format";
import { BleStatusText } from "../app/StatusBar";
import { useStore } from "../app/store";
import { errorText, type DeviceListEntry, type VerifiedReading } from "../native";
import { Button, Card, ErrorPanel, Fact, Facts, Loading, Notice, PageHeader } from "../ui/components";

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
  if (message.startsWith("connection failed:"))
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

function pairStatusText(status: number): string {
  return status === 0 ? "Not paired" : `Paired (${status})`;
}

type Action = { serial: number; kind: "pair" | "verify" };
type Outcome =
  | { serial: number; kind: "pair"; ok: true }
  | { serial: number; kind: "verify"; ok: true; reading: VerifiedReading }
  | { serial: number; kind: "pair" | "verify"; ok: false; error: string };

function DeviceTable(props: {
  devices: DeviceListEntry[];
  running: Action | null;
  onPair: (d: DeviceListEntry) => void;
  onVerify: (d: DeviceListEntry) => void;
}) {
  const { running } = props;
  // The actions come first, so they stay in view whatever the width; the facts of a sensor take
  // two lines where one would make the table wider than the smallest window.
  return (
    <div class="table-wrap">
      <table class="data-table device-table" aria-label="Devices in range">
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
              <tr key={d.serial_number} data-serial={d.hex_serial_number}>
                <td class="cell-actions">
                  <div class="row-actions">
                    <Button
                      class="btn-small"
                      onClick={() => props.onPair(d)}
                      busy={mine && running?.kind === "pair"}
                      disabled={running !== null}
                      aria-label={`Pair ${d.hex_serial_number}`}
                    >
                      Pair
                    </Button>
                    <Button
                      class="btn-small"
                      onClick={() => props.onVerify(d)}
                      busy={mine && running?.kind === "verify"}
                      disabled={running !== null}
                      aria-label={`Verify ${d.hex_serial_number}`}
                    >
                      Verify
                    </Button>
                  </div>
                </td>
                <th scope="row">
                  <code>{d.hex_serial_number}</code>
                  <span class="cell-sub">Firmware {d.firmware_version}</span>
                </th>
                <td>{d.battery_level} %</td>
                <td>
                  {d.air_temp} °C · {d.humidity} %<span class="cell-sub">VPD {d.vpd.toFixed(3)} kPa</span>
                </td>
                <td>{d.co2} ppm</td>
                <td>{d.point_count}</td>
                <td>{pairStatusText(d.pair_status)}</td>
                <td class="cell-wrap">
                  {d.lora_network_name}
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
  const [devices, setDevices] = useState<DeviceListEntry[] | null>(null);
  const [scanning, setScanning] = useState(false);
  const [scanError, setScanError] = useState<string | null>(null);
  const [scannedAt, setScannedAt] = useState<number | undefined>(undefined);
  const [running, setRunning] = useState<Action | null>(null);
  const [outcome, setOutcome] = useState<Outcome | null>(null);

  useEffect(() => {
    let live = true;
    native.invoke("get_discovered_devices").then(
      (list) => live && setDevices((prev) => prev ?? list),
      (err: unknown) => live && setScanError(errorText(err)),
    );
    // A scan started from the tray brings its list here too.
    const stop = native.listen("ble-devices-refreshed", (list) => {
      setDevices(list);
      setScannedAt(Date.now());
    });
    return () => {
      live = false;
      stop();
    };
  }, []);

  const scan = async () => {
    setScanning(true);
    setScanError(null);
    try {
      setDevices(await native.invoke("ble_refresh_devices"));
      setScannedAt(Date.now());
    } catch (err) {
      setScanError(errorText(err));
    } finally {
      setScanning(false);
    }
  };

  const act = async (d: DeviceListEntry, kind: "pair" | "verify") => {
    const serial = d.serial_number;
    setRunning({ serial, kind });
    setOutcome(null);
    try {
      if (kind === "pair") {
        await native.invoke("pair_device", { serialNumber: serial });
        setOutcome({ serial, kind, ok: true });
      } else {
        const reading = await native.invoke("ble_verify_device", { serialNumber: serial });
        setOutcome({ serial, kind, ok: true, reading });
      }
    } catch (err) {
      setOutcome({ serial, kind, ok: false, error: errorText(err) });
    } finally {
      setRunning(null);
    }
  };

  return (
    <div class="page">
      <PageHeader
        title="Bluetooth devices"
        subtitle="Halvora sensors and controllers heard in the last scan, with what their advertisements report."
        actions={
          <Button variant="primary" onClick={scan} busy={scanning} disabled={running !== null}>
            {scanning ? "Scanning…" : "Scan"}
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
        ) : devices.length === 0 ? (
          <p class="empty">
            {scannedAt === undefined
              ? "No scan has run yet. Press Scan to look for Halvora devices nearby."
              : "No Halvora device was heard. Check that the devices are powered and within range, then scan again."}
          </p>
        ) : (
          <DeviceTable devices={devices} running={running} onPair={(d) => act(d, "pair")} onVerify={(d) => act(d, "verify")} />
        )}
      </Card>

      {(running !== null || outcome !== null) && (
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
      )}
    </div>
  );
}
