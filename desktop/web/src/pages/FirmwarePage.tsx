// Firmware over Bluetooth: update a Qel controller from a signed GBL file on this computer, and a
// sensor through its bootloader from a GBL image, with progress and an honest outcome.
import { useEffect, useState } from "preact/hooks";
import { ASKING, invokeAsked, progressBegins, radioWorkBegins } from "../app/askedWork";
import { useNative } from "../app/context";
import { Link } from "../app/Link";
import { hexSerial } from "../app/format";
import { controllerDeviceId, readControllerSerial } from "../controller/identity";
import { errorText } from "../native";
import { Button, Card, ErrorPanel, Fact, Facts, Loading, Notice, PageHeader, ProgressBar } from "../ui/components";
import { SessionNeeded, useAccessToken, useCheckedToken, useSessionMismatch, useWorkOffReason, WhyOff } from "../ui/session";
import { WIRED_FIRMWARE_PATH } from "./WiredFirmwarePage";

export interface QelOtaAnswer {
  serialNumber: number;
  imageBytes: number;
  imageId: number;
  success: true;
}

export interface FirmwareScanAnswer {
  sensors: { serialNumber: number; hexSerialNumber: string; firmwareVersion: string; peripheralId: string; rssi: number | null }[];
  updateMode: { peripheralId: string; serialNumber: number | null; rssi: number | null }[];
}

export type SensorOutcome = "updated" | "not_reached" | "refused" | "stuck" | "not_verified" | "no_firmware";
export interface SensorUpdateAnswer {
  outcome: SensorOutcome;
  version: string | null;
}

/** The advice the controller update gives after a failure, split off the error so it reads as advice. */
const WAIT_ADVICE = ". The controller leaves exclusive OTA mode";

export function splitOtaFailure(text: string): { error: string; advice?: string } {
  const at = text.indexOf(WAIT_ADVICE);
  if (at < 0) return { error: text };
  return { error: text.slice(0, at), advice: text.slice(at + 2) };
}

/** What an outcome of the sensor update means, in words. */
export function outcomeWords(answer: SensorUpdateAnswer, expected: string): { tone: "info" | "warning"; text: string } {
  switch (answer.outcome) {
    case "updated":
      return { tone: "info", text: `The sensor runs firmware ${answer.version ?? expected} now.` };
    case "not_reached":
      return { tone: "warning", text: "The sensor could not be reached; nothing on it changed. Bring it closer and try again." };
    case "refused":
      return { tone: "warning", text: "Your account may not update this sensor. Sign in with an account that manages it." };
    case "stuck":
      return {
        tone: "warning",
        text: "The sensor is still in its bootloader (update mode). Try again: it is found in update mode and the image is sent once more.",
      };
    case "not_verified":
      return answer.version
        ? {
            tone: "warning",
            text: `The update could not be confirmed: the sensor reports firmware ${answer.version}, and no transfer completed with version ${expected}.`,
          }
        : { tone: "warning", text: "The update could not be confirmed: the sensor was not seen again in time. Scan again later." };
    case "no_firmware":
      return { tone: "warning", text: "The image or the version is not usable: choose a GBL image and its version as three numbers (1.2.3)." };
  }
}

function toBase64(bytes: Uint8Array): string {
  let binary = "";
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) binary += String.fromCharCode(...bytes.subarray(i, i + step));
  return btoa(binary);
}

const STAGE_WORDS: Record<string, string> = {
  connecting: "Connecting to the sensor",
  sending: "Sending the image",
  installing: "The sensor installs the image; waiting for it to come back",
  checking: "Checking which firmware the sensor runs",
};

/** `waits`: the cloud, where readings go, would refuse the session (one of an Edge) for the update. */
function ControllerCard(props: { token: string; waits: boolean }) {
  const native = useNative();
  const [serialText, setSerialText] = useState("");
  const [gblPath, setGblPath] = useState("");
  const [sigPath, setSigPath] = useState("");
  const [imageId, setImageId] = useState("1");
  const [running, setRunning] = useState(false);
  // Once the person said yes to the native question: until then the button reads as it did.
  const [begun, setBegun] = useState(false);
  const [picking, setPicking] = useState(false);
  const [pickError, setPickError] = useState<string | null>(null);
  const [percent, setPercent] = useState<number | undefined>(undefined);
  const [result, setResult] = useState<{ ok: true; answer: QelOtaAnswer } | { ok: false; error: string } | null>(null);

  const input = readControllerSerial(serialText);
  const serial = "serial" in input ? input.serial : undefined;
  const idOk = /^\d+$/.test(imageId.trim()) && Number(imageId) <= 0xffffffff;
  const ready = serial !== undefined && gblPath.trim() !== "" && idOk && !running && !props.waits;

  useEffect(
    () =>
      native.listen("qel-ota-progress", (p) => {
        if (p.transport === "ble" && p.serialNumber === serial) setPercent(p.percent);
      }),
    [serial],
  );

  // The same file dialog as the wired update: a signed GBL image on this computer.
  async function pick() {
    setPicking(true);
    setPickError(null);
    try {
      const chosen = await native.invoke("qel_usb_rs485_pick_ota_image");
      if (chosen !== null) setGblPath(chosen);
    } catch (err) {
      setPickError(errorText(err));
    } finally {
      setPicking(false);
    }
  }

  async function start(e: Event) {
    e.preventDefault();
    if (!ready || serial === undefined) return;
    setRunning(true);
    setBegun(false);
    setResult(null);
    setPercent(0);
    const ota = progressBegins("qel-ota-progress", serial);
    try {
      const answer = (await invokeAsked(native, (name, payload) => radioWorkBegins(name, payload) || ota(name, payload), () => setBegun(true), "ble_qel_ota", {
        serialNumber: serial,
        deviceId: controllerDeviceId(serial),
        accessToken: props.token,
        gblPath: gblPath.trim(),
        sigPath: sigPath.trim() === "" ? null : sigPath.trim(),
        imageId: Number(imageId),
      })) as QelOtaAnswer;
      setResult({ ok: true, answer });
    } catch (err) {
      setResult({ ok: false, error: errorText(err) });
    } finally {
      setRunning(false);
      setBegun(false);
    }
  }

  const failure = result && !result.ok ? splitOtaFailure(result.error) : null;
  return (
    <Card title="Qel controller">
      <form class="form" onSubmit={start} aria-label="Update a controller">
        <label class="field">
          <span class="field-label">Serial number</span>
          <input class="input" value={serialText} onInput={(e) => setSerialText(e.currentTarget.value)} placeholder="F1000A2B" spellcheck={false} autoComplete="off" disabled={running} />
        </label>
        {"problem" in input && serialText.trim() !== "" && <p class="field-problem">{input.problem}</p>}
        <label class="field">
          <span class="field-label">Firmware image (GBL file on this computer)</span>
          <input class="input input-wide" value={gblPath} onInput={(e) => setGblPath(e.currentTarget.value)} placeholder="/path/to/qel-2.5.0.gbl" spellcheck={false} disabled={running} />
        </label>
        <div class="actions">
          <Button onClick={() => void pick()} busy={picking} disabled={running || picking}>
            Choose image…
          </Button>
        </div>
        {pickError && <ErrorPanel title="The file dialog could not be opened" message={pickError} />}
        <label class="field">
          <span class="field-label">Signature file, optional</span>
          <input class="input input-wide" value={sigPath} onInput={(e) => setSigPath(e.currentTarget.value)} spellcheck={false} disabled={running} />
          <span class="field-help">Empty: the file beside the image with ".sig" added to its name (qel-2.5.0.gbl.sig).</span>
        </label>
        <label class="field">
          <span class="field-label">Image id</span>
          <input class="input" value={imageId} onInput={(e) => setImageId(e.currentTarget.value)} spellcheck={false} disabled={running} />
        </label>
        <div class="actions">
          <Button type="submit" variant="primary" busy={begun} disabled={!ready}>
            {begun ? "Updating…" : "Update controller"}
          </Button>
          {props.waits && !running && <span class="field-help">A controller update waits for a token of the Halvora cloud: see Session above.</span>}
        </div>
      </form>
      {running && !begun && <Loading label={ASKING} />}
      {(begun || (!running && percent !== undefined)) && result === null && <ProgressBar percent={percent} label="Controller update progress" />}
      {result?.ok && (
        <Notice>
          Controller {hexSerial(result.answer.serialNumber)} took the image ({result.answer.imageBytes} bytes, image id{" "}
          {result.answer.imageId}). It reboots into the bootloader to install it.
        </Notice>
      )}
      {failure && <ErrorPanel title="The controller update failed" message={failure.error} hint={failure.advice} />}
    </Card>
  );
}

function SensorCard(props: { token: string | undefined }) {
  const native = useNative();
  // Why the update is off for the session or the certificate, said beside its button.
  const offReason = useWorkOffReason("device");
  const [scan, setScan] = useState<FirmwareScanAnswer | null>(null);
  const [scanError, setScanError] = useState<string | null>(null);
  const [scanning, setScanning] = useState(false);
  const [chosen, setChosen] = useState<{ serial: number; peripheralId?: string } | null>(null);
  const [image, setImage] = useState<{ name: string; base64: string } | null>(null);
  const [version, setVersion] = useState("");
  const [running, setRunning] = useState(false);
  const [stage, setStage] = useState<{ stage: string; percent: number } | null>(null);
  const [result, setResult] = useState<{ ok: true; answer: SensorUpdateAnswer } | { ok: false; error: string } | null>(null);

  useEffect(
    () =>
      native.listen("sensor-firmware-progress", (p) => {
        if (chosen && p.serialNumber === chosen.serial) setStage({ stage: p.stage, percent: p.percent });
      }),
    [chosen?.serial],
  );

  async function runScan() {
    setScanning(true);
    setScanError(null);
    try {
      setScan((await native.invoke("ble_sensor_firmware_scan")) as FirmwareScanAnswer);
    } catch (err) {
      setScanError(errorText(err));
    } finally {
      setScanning(false);
    }
  }

  async function pickImage(e: Event) {
    const file = (e.currentTarget as HTMLInputElement).files?.[0];
    if (!file) return setImage(null);
    const bytes = new Uint8Array(await file.arrayBuffer());
    setImage({ name: file.name, base64: toBase64(bytes) });
  }

  async function start(e: Event) {
    e.preventDefault();
    if (!chosen || !image || version.trim() === "" || props.token === undefined) return;
    setRunning(true);
    setResult(null);
    setStage(null);
    try {
      const answer = (await native.invoke("ble_sensor_firmware_update", {
        serialNumber: chosen.serial,
        peripheralId: chosen.peripheralId ?? null,
        imageBase64: image.base64,
        expectedVersion: version.trim(),
        accessToken: props.token,
        preexistingUpdateModeIds: scan ? scan.updateMode.filter((d) => d.serialNumber !== chosen.serial).map((d) => d.peripheralId) : null,
      })) as SensorUpdateAnswer;
      setResult({ ok: true, answer });
    } catch (err) {
      setResult({ ok: false, error: errorText(err) });
    } finally {
      setRunning(false);
    }
  }

  const words = result?.ok ? outcomeWords(result.answer, version.trim()) : null;
  return (
    <Card title="Sensors">
      <div class="actions">
        <Button onClick={() => void runScan()} busy={scanning} disabled={scanning || running}>
          {scanning ? "Scanning…" : "Scan for sensors"}
        </Button>
      </div>
      {scanError && <ErrorPanel title="The scan failed" message={scanError} />}
      {scan && (
        <div class="table-wrap">
          <table class="data-table" aria-label="Sensors and devices in update mode">
            <thead>
              <tr>
                <th scope="col">
                  <span class="offscreen">Choose</span>
                </th>
                <th scope="col">Sensor</th>
                <th scope="col">Firmware</th>
                <th scope="col">Signal</th>
              </tr>
            </thead>
            <tbody>
              {scan.sensors.map((s) => (
                <tr key={s.peripheralId}>
                  <td class="cell-actions">
                    <Button class="btn-small" variant={chosen?.serial === s.serialNumber ? "primary" : "secondary"} onClick={() => setChosen({ serial: s.serialNumber })} disabled={running}>
                      Choose
                    </Button>
                  </td>
                  <th scope="row">{s.hexSerialNumber}</th>
                  <td>{s.firmwareVersion}</td>
                  <td>{s.rssi === null ? "–" : `${s.rssi} dBm`}</td>
                </tr>
              ))}
              {scan.updateMode.map((d) => (
                <tr key={d.peripheralId}>
                  <td class="cell-actions">
                    {d.serialNumber !== null && (
                      <Button
                        class="btn-small"
                        variant={chosen?.peripheralId === d.peripheralId ? "primary" : "secondary"}
                        onClick={() => setChosen({ serial: d.serialNumber as number, peripheralId: d.peripheralId })}
                        disabled={running}
                      >
                        Resume
                      </Button>
                    )}
                  </td>
                  <th scope="row">{d.serialNumber === null ? `Unknown device ${d.peripheralId}` : hexSerial(d.serialNumber)}</th>
                  <td>In update mode</td>
                  <td>{d.rssi === null ? "–" : `${d.rssi} dBm`}</td>
                </tr>
              ))}
            </tbody>
          </table>
          {scan.sensors.length === 0 && scan.updateMode.length === 0 && <p class="field-help">No sensor was heard.</p>}
        </div>
      )}
      <form class="form" onSubmit={start} aria-label="Update a sensor">
        <Facts>
          <Fact label="Sensor">{chosen ? hexSerial(chosen.serial) + (chosen.peripheralId ? " (in update mode)" : "") : "Choose one above"}</Fact>
        </Facts>
        <label class="field">
          <span class="field-label">Firmware image (GBL)</span>
          <input class="input" type="file" accept=".gbl" onChange={(e) => void pickImage(e)} disabled={running} />
        </label>
        <label class="field">
          <span class="field-label">Version the image installs</span>
          <input class="input" value={version} onInput={(e) => setVersion(e.currentTarget.value)} placeholder="1.2.3" spellcheck={false} disabled={running} />
        </label>
        <div class="actions">
          <Button type="submit" variant="primary" busy={running} disabled={running || !chosen || !image || version.trim() === "" || props.token === undefined}
            aria-describedby={offReason && "sensor-update-off"}>
            {running ? "Updating…" : "Update sensor"}
          </Button>
        </div>
        <WhyOff id="sensor-update-off" reason={offReason} />
      </form>
      {running && stage && (
        <div>
          <p class="field-help">{STAGE_WORDS[stage.stage] ?? stage.stage}</p>
          <ProgressBar percent={stage.stage === "connecting" ? undefined : stage.percent} label="Sensor update progress" />
        </div>
      )}
      {words && <Notice tone={words.tone}>{words.text}</Notice>}
      {result && !result.ok && <ErrorPanel title="The sensor update did not start" message={result.error} />}
    </Card>
  );
}

export function FirmwarePage() {
  const token = useAccessToken();
  // A sensor update waits while the session is not one of the server that checks device changes.
  const checked = useCheckedToken("device");
  const controllerWaits = useSessionMismatch("controller") !== undefined;
  return (
    <>
      <PageHeader title="Firmware" subtitle="Update a Qel controller or a sensor over Bluetooth." actions={<Link href={WIRED_FIRMWARE_PATH}>A controller on a USB-RS485 adapter</Link>} />
      <Card title="Before an update">
        <SessionNeeded what="Updating a sensor" use="device" />
        <span class="field-help">
          A sensor update needs it. A controller update needs a token of the Halvora cloud where readings go to the cloud, and
          no session elsewhere.
        </span>
      </Card>
      <ControllerCard token={token ?? ""} waits={controllerWaits} />
      <SensorCard token={checked} />
    </>
  );
}
