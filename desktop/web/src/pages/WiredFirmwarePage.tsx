// Firmware of a Qel controller through a USB-RS485 adapter: pick the adapter and the signed image,
// follow the transfer, and read its outcome in words: staged, failed, or sent but not confirmed.
import { rs485RoleWords } from "../controller/settingWords";
import { useEffect, useState } from "preact/hooks";
import { ASKING, invokeAsked, progressBegins } from "../app/askedWork";
import { useNative } from "../app/context";
import { hexSerial } from "../app/format";
import { useWiredTarget } from "../app/wiredTarget";
import { controllerDeviceId, readControllerSerial } from "../controller/identity";
import { errorText, type EventName, type SerialPortEntry } from "../native";
import { Button, Card, ErrorPanel, Loading, Notice, PageHeader, ProgressBar, SerialField } from "../ui/components";
import { SessionNeeded, useCheckedToken, useWorkOffReason, WhyOff } from "../ui/session";
import { keptPort, WIRED_BAUD_RATE } from "./WiredControllerPage";

export type WiredOtaOutcome = "staged" | "unverified";

export interface WiredOtaAnswer {
  serialNumber: number;
  imageBytes: number;
  imageId: number;
  success: boolean;
  transport: "usb_rs485";
  outcome: WiredOtaOutcome;
}

export const WIRED_FIRMWARE_PATH = "/controllers/wired/firmware";

/** The largest chunk a frame carries. */
export const MAX_CHUNK = 1020;
const DEFAULT_CHUNK = 512;
const FAILED_PREFIX = "Controller USB-RS485 OTA failed: ";
const ADVICE = ". Confirm RS-485 role is usb_app";

/** The failure of the update split into what went wrong and the checks the program advises. */
export function splitWiredOtaFailure(text: string): { error: string; advice?: string } {
  if (!text.startsWith(FAILED_PREFIX)) return { error: text };
  const at = text.lastIndexOf(ADVICE);
  if (at < 0) return { error: text.slice(FAILED_PREFIX.length) };
  // The role is named as the controller's information names it on screen.
  const advice = text.slice(at + 2).replace("RS-485 role is usb_app", `RS-485 role is "${rs485RoleWords("usb_app")}"`);
  return { error: text.slice(FAILED_PREFIX.length, at), advice: `${advice}.` };
}

/** What an answered update means for the person at the controller. */
export function wiredOtaOutcomeWords(answer: WiredOtaAnswer): { tone: "info" | "warning"; text: string } {
  const who = `Controller ${hexSerial(answer.serialNumber)}`;
  if (answer.outcome === "staged")
    return {
      tone: "info",
      text: `${who} verified and took the image (${answer.imageBytes} bytes, image id ${answer.imageId}). It restarts into its bootloader to install it.`,
    };
  return {
    tone: "warning",
    text:
      `The image (${answer.imageBytes} bytes) was sent, but ${who} never confirmed it: its last answer was lost and it then went silent. ` +
      "It may be installing the image, or the cable came loose, or the controller hung. Check the firmware version it runs " +
      "(Wired controller, Device info) before you send the image again.",
  };
}

function readNumber(text: string, min: number, max: number): number | undefined {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return undefined;
  const n = Number(t);
  return n >= min && n <= max ? n : undefined;
}

export function WiredFirmwarePage() {
  const native = useNative();
  const [ports, setPorts] = useState<SerialPortEntry[] | null>(null);
  const [portsError, setPortsError] = useState<string | null>(null);
  const [port, setPort, serialText, setSerialText] = useWiredTarget();
  // Undefined too while the session is not one of the server that checks device changes.
  const token = useCheckedToken("device");
  // Why the update is off for the session or the certificate, said beside its button.
  const offReason = useWorkOffReason("device");
  const [gblPath, setGblPath] = useState("");
  const [sigPath, setSigPath] = useState("");
  const [imageId, setImageId] = useState("1");
  const [chunk, setChunk] = useState(String(DEFAULT_CHUNK));
  const [running, setRunning] = useState(false);
  // Once the transfer began, after the person's yes to the native question: until then the button reads as it did.
  const [begun, setBegun] = useState(false);
  const [picking, setPicking] = useState(false);
  const [percent, setPercent] = useState<number | undefined>(undefined);
  const [result, setResult] = useState<{ ok: true; answer: WiredOtaAnswer } | { ok: false; error: string } | null>(null);

  const input = readControllerSerial(serialText);
  const serial = "serial" in input ? input.serial : undefined;
  const id = readNumber(imageId, 0, 0xffffffff);
  const chunkSize = readNumber(chunk, 1, MAX_CHUNK);
  const ready = serial !== undefined && port !== "" && gblPath.trim() !== "" && id !== undefined && chunkSize !== undefined && token !== undefined && !running;

  async function refresh() {
    try {
      const list = await native.invoke("qel_usb_rs485_list_ports");
      setPorts(list);
      setPortsError(null);
      setPort(keptPort(port, list));
    } catch (err) {
      setPortsError(errorText(err));
    }
  }

  useEffect(() => {
    void refresh();
  }, []);

  useEffect(
    () =>
      native.listen("qel-ota-progress", (p) => {
        if (p.transport === "usb_rs485" && p.serialNumber === serial) setPercent(p.percent);
      }),
    [serial],
  );

  async function pick() {
    setPicking(true);
    try {
      const chosen = await native.invoke("qel_usb_rs485_pick_ota_image");
      if (chosen !== null) setGblPath(chosen);
    } catch (err) {
      setResult({ ok: false, error: errorText(err) });
    } finally {
      setPicking(false);
    }
  }

  async function start(e: Event) {
    e.preventDefault();
    if (!ready || serial === undefined || token === undefined) return;
    setRunning(true);
    setBegun(false);
    setResult(null);
    setPercent(0);
    try {
      const wired = progressBegins("qel-ota-progress", serial);
      const begins = (name: EventName, payload: unknown) => wired(name, payload) && (payload as { transport?: unknown }).transport === "usb_rs485";
      const answer = (await invokeAsked(native, begins, () => setBegun(true), "qel_usb_rs485_ota", {
        portName: port,
        baudRate: WIRED_BAUD_RATE,
        deviceId: controllerDeviceId(serial),
        serialNumber: serial,
        gblPath: gblPath.trim(),
        accessToken: token,
        imageId: id,
        sigPath: sigPath.trim() === "" ? null : sigPath.trim(),
        chunkSize,
      })) as WiredOtaAnswer;
      setResult({ ok: true, answer });
    } catch (err) {
      setResult({ ok: false, error: errorText(err) });
    } finally {
      setRunning(false);
      setBegun(false);
    }
  }

  const failure = result && !result.ok ? splitWiredOtaFailure(result.error) : null;
  const words = result?.ok ? wiredOtaOutcomeWords(result.answer) : null;
  return (
    <div class="page">
      <PageHeader
        title="Wired firmware"
        subtitle="Update a Qel controller's firmware through a USB-RS485 adapter from a signed GBL image on this computer."
      />
      <Card title="Update">
        {portsError && <ErrorPanel title="The serial adapters could not be listed." message={portsError} />}
        <SessionNeeded what="Updating a controller's firmware" use="device" />
        <form class="form" onSubmit={start} aria-label="Update a controller by wire">
          <label class="field">
            <span class="field-label">Adapter</span>
            <select class="input" value={port} onChange={(e) => setPort(e.currentTarget.value)} disabled={running}>
              <option value="">{ports && ports.length === 0 ? "No serial adapters" : "Choose an adapter"}</option>
              {(ports ?? []).map((p) => (
                <option key={p.name} value={p.name}>
                  {p.name}
                  {p.product ? ` (${p.product})` : ""}
                </option>
              ))}
            </select>
          </label>
          <SerialField
            value={serialText}
            onInput={setSerialText}
            placeholder="F1001234"
            disabled={running}
            help="The eight hexadecimal digits on the controller's label."
            problem={"problem" in input && serialText.trim() !== "" ? input.problem : undefined}
          />
          <label class="field">
            <span class="field-label">Firmware image (GBL file on this computer)</span>
            <input class="input input-wide" value={gblPath} onInput={(e) => setGblPath(e.currentTarget.value)} placeholder="/path/to/qel-2.5.0.gbl" spellcheck={false} disabled={running} />
          </label>
          <div class="actions">
            <Button onClick={() => void pick()} busy={picking} disabled={running || picking}>
              Choose image…
            </Button>
          </div>
          <label class="field">
            <span class="field-label">Signature file, optional</span>
            <input class="input input-wide" value={sigPath} onInput={(e) => setSigPath(e.currentTarget.value)} spellcheck={false} disabled={running} />
            <span class="field-help">Empty: the file beside the image with ".sig" added to its name.</span>
          </label>
          <label class="field">
            <span class="field-label">Image id</span>
            <input class="input" value={imageId} onInput={(e) => setImageId(e.currentTarget.value)} spellcheck={false} disabled={running} />
          </label>
          <label class="field">
            <span class="field-label">Chunk size in bytes</span>
            <input class="input" value={chunk} onInput={(e) => setChunk(e.currentTarget.value)} spellcheck={false} disabled={running} />
            <span class="field-help">1 to {MAX_CHUNK}; larger chunks finish sooner on a clean line.</span>
          </label>
          {chunk.trim() !== "" && chunkSize === undefined && <p class="field-problem">The chunk size is a whole number from 1 to {MAX_CHUNK}.</p>}
          <div class="actions">
            <Button type="submit" variant="primary" busy={begun} disabled={!ready} aria-describedby={offReason && "wired-update-off"}>
              {begun ? "Updating…" : "Update firmware"}
            </Button>
          </div>
          <WhyOff id="wired-update-off" reason={offReason} />
        </form>
        {running && !begun && <Loading label={ASKING} />}
        {(begun || (!running && percent !== undefined)) && result === null && <ProgressBar percent={percent} label="Wired update progress" />}
        {words && <Notice tone={words.tone}>{words.text}</Notice>}
        {failure && <ErrorPanel title="The wired firmware update failed" message={failure.error} hint={failure.advice} />}
      </Card>
    </div>
  );
}
