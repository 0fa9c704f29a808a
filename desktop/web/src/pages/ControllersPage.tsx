// Qel controllers over Bluetooth: pair this computer with a controller (and claim it into the
// account where that is possible), read its output channels, and switch or pulse an output.
import { useEffect, useState } from "preact/hooks";
import { useApp, useNative } from "../app/context";
import { HeardPicker } from "../ui/HeardPicker";
import { useHeardDevices } from "../ui/useHeardDevices";
import { formatTime, hexSerial } from "../app/format";
import { Link } from "../app/Link";
import { openedSerial, useControllerTarget } from "../app/controllerTarget";
import { CONTROLLER_CONFIG_PATH } from "../app/routes";
import { useStore } from "../app/store";
import { controllerErrorHint, linkErrorAdvice, outputRefusal, parseLinkError, readableMessage } from "../controller/errors";
import { controllerDeviceId, isClaimChallenge, isControllerSerial, readControllerSerial } from "../controller/identity";
import { powerWords } from "../controller/settingWords";
import { faultText, OUTPUT_CHANNELS, outputStateName } from "../controller/outputs";
import { errorText, type ControllerStatus, type DeviceListEntry, type OutputCommand, type PairQelResult } from "../native";
import { Button, Card, ErrorPanel, Fact, Facts, Loading, Notice, PageHeader, SerialField } from "../ui/components";
import { SessionNeeded, useAccessToken, useSessionMismatch } from "../ui/session";

/** The longest pulse the output command carries, in milliseconds. */
export const MAX_PULSE_MS = 65535;

type OutputKind = OutputCommand["type"];
type Running =
  | { kind: "pair" }
  | { kind: "read" }
  | { kind: "output"; type: OutputKind; ch: number }
  | { kind: "scan" };

type Outcome =
  | { kind: "pair"; ok: true; serial: number; result: PairQelResult; bondOnly: boolean }
  | { kind: "read"; ok: true; serial: number }
  | { kind: "output"; ok: true; serial: number; type: OutputKind; ch: number; ms?: number }
  | { kind: "pair" | "read" | "output" | "scan"; ok: false; serial: number; title: string; error: string };

function actionWords(type: OutputKind, ch: number, ms?: number): string {
  if (type === "output_on") return `switch channel ${ch} on`;
  if (type === "output_off") return `switch channel ${ch} off`;
  return `pulse channel ${ch} for ${ms ?? "?"} ms`;
}

function localTimezone(): string | undefined {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || undefined;
  } catch {
    return undefined;
  }
}

/** A failure of a controller command: coded link failures are told by their meaning and what to do. */
function ControllerError(props: { title: string; error: string }) {
  const link = parseLinkError(props.error);
  const advice = link && linkErrorAdvice(link.code);
  return (
    <ErrorPanel
      title={props.title}
      message={readableMessage(props.error)}
      hint={controllerErrorHint(props.error)}
      action={advice && <span class="error-code">Code: {link!.code}</span>}
    />
  );
}

function PairAnswer(props: { result: PairQelResult; bondOnly: boolean }) {
  const { identity, claimed } = props.result;
  return (
    <div aria-label={`Pairing answer of ${identity.device_id}`}>
      <Notice>
        Controller {identity.device_id} is paired with this computer.{" "}
        {claimed
          ? "It is claimed into your Halvora account."
          : props.bondOnly
            ? "It was linked through its pairing window only, so it is not claimed into a Halvora account."
            : "It is not claimed into a Halvora account."}
      </Notice>
      <Facts>
        <Fact label="Device id">
          <code>{identity.device_id}</code>
        </Fact>
        <Fact label="Serial">
          <code>{identity.serial}</code>
        </Fact>
        <Fact label="Hardware revision">{identity.hw_rev || "Not reported"}</Fact>
        <Fact label="Firmware">{identity.fw_version || "Not reported"}</Fact>
        <Fact label="Outputs">{powerWords(identity.mode)}</Fact>
        <Fact label="Provisioned">{identity.provisioned ? "Yes" : "No"}</Fact>
        <Fact label="LoRaWAN DevEUI">{identity.dev_eui ? <code>{identity.dev_eui}</code> : "None"}</Fact>
        {identity.adv !== null && <Fact label="Advertising value">{identity.adv}</Fact>}
        <Fact label="Claimed">{claimed ? "Yes" : "No"}</Fact>
      </Facts>
    </div>
  );
}

function ChannelTable(props: {
  deviceId: string;
  status: ControllerStatus | null;
  running: Running | null;
  pulseOk: boolean;
  disabled: boolean;
  onOutput: (type: OutputKind, ch: number) => void;
}) {
  const { status, running } = props;
  const busy = (type: OutputKind, ch: number) => running?.kind === "output" && running.type === type && running.ch === ch;
  // The actions come first, as in the device list: they stay in view whatever the table's width.
  return (
    <div class="table-wrap">
      <table class="data-table stack-table" aria-label={`Channels of ${props.deviceId}`}>
        <thead>
          <tr>
            <th scope="col">
              <span class="offscreen">Actions</span>
            </th>
            <th scope="col">Channel</th>
            <th scope="col">State</th>
            <th scope="col">Fault</th>
            <th scope="col">Level</th>
            <th scope="col">Current</th>
          </tr>
        </thead>
        <tbody>
          {OUTPUT_CHANNELS.map((ch) => {
            const c = status?.channels[ch];
            return (
              <tr key={ch} data-channel={ch}>
                <td class="cell-actions">
                  <div class="row-actions">
                    <Button class="btn-small" onClick={() => props.onOutput("output_on", ch)} busy={busy("output_on", ch)} disabled={props.disabled} aria-label={`Switch channel ${ch} on`}>
                      On
                    </Button>
                    <Button class="btn-small" onClick={() => props.onOutput("output_off", ch)} busy={busy("output_off", ch)} disabled={props.disabled} aria-label={`Switch channel ${ch} off`}>
                      Off
                    </Button>
                    <Button
                      class="btn-small"
                      onClick={() => props.onOutput("output_pulse", ch)}
                      busy={busy("output_pulse", ch)}
                      disabled={props.disabled || !props.pulseOk}
                      aria-label={`Pulse channel ${ch}`}
                    >
                      Pulse
                    </Button>
                  </div>
                </td>
                <th scope="row" data-label="Channel">
                  {ch}
                </th>
                <td data-label="State">{c ? outputStateName(c.state) : "–"}</td>
                <td data-label="Fault">{c ? faultText(c.fault) : "–"}</td>
                <td data-label="Level">{c ? `${c.levelPct} %` : "–"}</td>
                <td data-label="Current">{c ? `${c.currentMa} mA` : "–"}</td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}

/**
 * What stays of an outcome once another command reached the controller: a failure leaves (the link
 * works now, so what it said no longer holds); an answer stays.
 */
function withoutFailure(o: Outcome | null): Outcome | null {
  return o && !o.ok ? null : o;
}

function OutcomeView(props: { outcome: Outcome; deviceId: string }) {
  const o = props.outcome;
  if (!o.ok) return <ControllerError title={o.title} error={o.error} />;
  if (o.kind === "pair") return <PairAnswer result={o.result} bondOnly={o.bondOnly} />;
  if (o.kind === "read") return <Notice>Controller {props.deviceId} answered with the status of its channels.</Notice>;
  // One text node: the sentence reads the same to the eye, to a screen reader and when copied.
  return <Notice>{`Controller ${props.deviceId} took the command to ${actionWords(o.type, o.ch, o.ms)}. The table shows the status it answered with.`}</Notice>;
}

export function ControllersPage() {
  const native = useNative();
  const { session } = useApp();
  // The Bluetooth devices screen opens a controller it heard with "?serial=" and its serial; the
  // choice is shared with Controller configuration.
  const [serialText, setSerialText] = useControllerTarget(openedSerial());
  const token = useAccessToken();
  const [bondOnly, setBondOnly] = useState(false);
  const [challenge, setChallenge] = useState("");
  const [pulseMs, setPulseMs] = useState("1000");
  const [polarity, setPolarity] = useState<"open" | "close">("open");
  const [heard, keepHeard] = useHeardDevices((d) => isControllerSerial(d.serial_number));
  const [running, setRunning] = useState<Running | null>(null);
  const [pairOutcome, setPairOutcome] = useState<Outcome | null>(null);
  const [outputOutcome, setOutputOutcome] = useState<Outcome | null>(null);
  // The outputs last read stay with their controller while the window lives, as the last scan does.
  const outputs = useStore(session.controllerOutputs);

  const input = readControllerSerial(serialText);
  const serial = "serial" in input ? input.serial : undefined;
  const status = serial === undefined ? null : (outputs.get(serial) ?? null);
  const keepStatus = (of: number, read: ControllerStatus) => session.controllerOutputs.update((m) => new Map(m).set(of, read));
  const deviceId = serial === undefined ? undefined : controllerDeviceId(serial);
  const challengeOk = challenge.trim() === "" || isClaimChallenge(challenge);
  const ms = Number(pulseMs);
  const pulseOk = /^\d+$/.test(pulseMs.trim()) && ms >= 1 && ms <= MAX_PULSE_MS;
  // The radio does one thing at a time; so does this screen.
  const idle = running === null;
  // Where readings go to the cloud, the cloud links the controller for the signed-in account: signed
  // out, or signed in to an Edge, that work waits, named in the session block (on an Edge's site the
  // commands send no session). The pairing window alone asks nothing of the cloud and never waits.
  const waits = useSessionMismatch("controller") !== undefined;
  const pairWaits = waits && !bondOnly;

  // What is shown belongs to one controller: another serial starts afresh (with its own outputs, if read).
  useEffect(() => {
    setPairOutcome(null);
    setOutputOutcome(null);
  }, [serial]);

  const scan = async () => {
    setRunning({ kind: "scan" });
    setPairOutcome(null);
    try {
      const list = await native.invoke("ble_refresh_devices");
      keepHeard(list);
    } catch (err) {
      setPairOutcome({ kind: "scan", ok: false, serial: serial ?? 0, title: "The scan did not complete.", error: errorText(err) });
    } finally {
      setRunning(null);
    }
  };

  const pair = async (e: Event) => {
    e.preventDefault();
    if (serial === undefined || !challengeOk || pairWaits) return;
    setRunning({ kind: "pair" });
    setPairOutcome(null);
    try {
      const result = await native.invoke("pair_qel_controller", {
        serialNumber: serial,
        // A session the cloud would not take goes nowhere: the pairing window alone needs none.
        accessToken: waits ? null : (token ?? null),
        bondOnly,
        claimChallenge: !bondOnly && challenge.trim() !== "" ? challenge.trim() : null,
        timezone: localTimezone() ?? null,
      });
      setPairOutcome({ kind: "pair", ok: true, serial, result, bondOnly });
      setOutputOutcome(withoutFailure);
    } catch (err) {
      setPairOutcome({ kind: "pair", ok: false, serial, title: `Controller ${hexSerial(serial)} could not be paired.`, error: errorText(err) });
    } finally {
      setRunning(null);
    }
  };

  const readStatus = async () => {
    if (serial === undefined || deviceId === undefined) return;
    setRunning({ kind: "read" });
    setOutputOutcome(null);
    try {
      keepStatus(serial, await native.invoke("ble_qel_read_status", { serialNumber: serial, deviceId, accessToken: token ?? "" }));
      setOutputOutcome({ kind: "read", ok: true, serial });
      setPairOutcome(withoutFailure);
    } catch (err) {
      setOutputOutcome({ kind: "read", ok: false, serial, title: `The status of ${deviceId} could not be read.`, error: errorText(err) });
    } finally {
      setRunning(null);
    }
  };

  const output = async (type: OutputKind, ch: number) => {
    if (serial === undefined || deviceId === undefined) return;
    const command: OutputCommand =
      type === "output_pulse" ? { type, payload: { ch, ms, polarity } } : { type, payload: { ch } };
    setRunning({ kind: "output", type, ch });
    setOutputOutcome(null);
    try {
      keepStatus(serial, await native.invoke("ble_qel_output_command", { serialNumber: serial, deviceId, accessToken: token ?? "", command }));
      setOutputOutcome({ kind: "output", ok: true, serial, type, ch, ...(type === "output_pulse" ? { ms } : {}) });
      setPairOutcome(withoutFailure);
    } catch (err) {
      const error = errorText(err);
      const what = actionWords(type, ch, type === "output_pulse" ? ms : undefined);
      const title = outputRefusal(error) ? `Controller ${deviceId} refused to ${what}.` : `The command to ${what} did not complete.`;
      setOutputOutcome({ kind: "output", ok: false, serial, title, error });
    } finally {
      setRunning(null);
    }
  };

  return (
    <div class="page">
      <PageHeader
        title="Qel controllers"
        subtitle="Pair this computer with a Qel controller over Bluetooth, read its output channels and switch them."
        actions={<Link href={CONTROLLER_CONFIG_PATH}>Configure it over Bluetooth</Link>}
      />

      <Card title="Controller">
        <div class="form">
          <SerialField
            value={serialText}
            onInput={setSerialText}
            placeholder="F1000A2B"
            disabled={!idle}
            help="The eight hexadecimal digits on the controller's label."
            problem={"problem" in input ? input.problem : undefined}
          />
          <Facts>
            <Fact label="Device id">{deviceId ? <code>{deviceId}</code> : "–"}</Fact>
          </Facts>
          <HeardPicker label="Controllers heard in the last scan" heard={heard} serial={serial} onPick={setSerialText} disabled={!idle} scansHere>
            <Button class="btn-small" variant="quiet" onClick={() => void scan()} busy={running?.kind === "scan"} disabled={!idle}>
              {running?.kind === "scan" ? "Scanning…" : "Scan"}
            </Button>
          </HeardPicker>
          <SessionNeeded
            need="optional"
            use="controller"
            what="Needed to link through Halvora Cloud and to claim the controller into your account. On a site run from an Edge server the controller's pairing window and its bond with this computer are enough."
          />
        </div>
      </Card>

      <Card title="Pairing">
        <form class="form" onSubmit={pair} aria-label="Pair the controller">
          <label class="check">
            <input type="checkbox" checked={bondOnly} onChange={(e) => setBondOnly(e.currentTarget.checked)} disabled={!idle} />
            <span>
              Pairing window only
              <span class="field-help">
                {" "}
                Link through the controller's open pairing window alone: Halvora Cloud is not asked and the controller
                is not claimed.
              </span>
            </span>
          </label>
          {!bondOnly && (
            <details class="manual">
              <summary>Claim challenge</summary>
              <label class="field">
                <span class="field-label">Claim challenge, optional</span>
                <input
                  class="input input-wide"
                  value={challenge}
                  onInput={(e) => setChallenge(e.currentTarget.value)}
                  spellcheck={false}
                  autoComplete="off"
                  disabled={!idle}
                />
                <span class="field-help">
                  32 hexadecimal digits from Halvora Cloud. With it, a controller linked through the cloud is claimed into
                  your account with its own attestation.
                </span>
              </label>
              {!challengeOk && <p class="field-problem">A claim challenge is 32 hexadecimal digits.</p>}
            </details>
          )}
          <div class="form-actions">
            <Button type="submit" variant="primary" busy={running?.kind === "pair"} disabled={!idle || pairWaits || serial === undefined || !challengeOk}>
              {running?.kind === "pair" ? "Pairing…" : "Pair"}
            </Button>
            <span class="field-help">
              {pairWaits
                ? "Pairing through Halvora Cloud waits for a token of the Halvora cloud: see Session above. \"Pairing window only\" needs none."
                : "If the controller has no bond with this computer, open its pairing window with its button first."}
            </span>
          </div>
        </form>
        <div class="flow" aria-live="polite">
          {running?.kind === "pair" && serial !== undefined && <Loading label={`Pairing controller ${hexSerial(serial)}…`} />}
          {pairOutcome && <OutcomeView outcome={pairOutcome} deviceId={deviceId ?? ""} />}
        </div>
      </Card>

      <Card
        title="Outputs"
        aside={status && <span class="card-meta">read at {formatTime(status.readAt)}</span>}
      >
        {deviceId === undefined ? (
          <p class="empty">Enter or pick a controller above to read and switch its outputs.</p>
        ) : (
          <>
            <p class="card-lead">
              Each button connects to the controller, authorizes the link and acts at once, without a further question; the
              controller answers with the status of all four channels.
            </p>
            <div class="form-row">
              <Button onClick={() => void readStatus()} busy={running?.kind === "read"} disabled={!idle || waits}>
                {running?.kind === "read" ? "Reading…" : "Read status"}
              </Button>
              <label class="field">
                <span class="field-label">Pulse length (ms)</span>
                <input
                  class="input"
                  inputMode="numeric"
                  value={pulseMs}
                  onInput={(e) => setPulseMs(e.currentTarget.value)}
                  disabled={!idle}
                />
              </label>
              <label class="field">
                <span class="field-label">Pulse polarity</span>
                <select class="input" value={polarity} onChange={(e) => setPolarity(e.currentTarget.value as "open" | "close")} disabled={!idle}>
                  <option value="open">Open</option>
                  <option value="close">Close</option>
                </select>
              </label>
            </div>
            {waits && (
              <p class="field-help" aria-label="Why the outputs wait">
                Reading and switching the outputs wait for a token of the Halvora cloud: see Session above.
              </p>
            )}
            {!pulseOk && <p class="field-problem">A pulse lasts 1 to {MAX_PULSE_MS} ms.</p>}
            {status && (
              <Facts>
                <Fact label="Controller fault">{faultText(status.deviceFault)}</Fact>
              </Facts>
            )}
            <ChannelTable deviceId={deviceId} status={status} running={running} pulseOk={pulseOk} disabled={!idle || waits} onOutput={(t, ch) => void output(t, ch)} />
            <div class="flow" aria-live="polite">
              {running?.kind === "read" && <Loading label={`Reading the status of ${deviceId}…`} />}
              {running?.kind === "output" && <Loading label={`Asking ${deviceId} to ${actionWords(running.type, running.ch, running.type === "output_pulse" ? ms : undefined)}…`} />}
              {outputOutcome && <OutcomeView outcome={outputOutcome} deviceId={deviceId} />}
            </div>
          </>
        )}
      </Card>
    </div>
  );
}
