// Controller commands through a USB-RS485 adapter: pick the adapter and the controller, choose a
// command and edit its payload, send it, and read the controller's answer. A change whose answer was
// lost stays pending on this computer until it is retried exactly; the screen keeps the command it
// sent so that the retry is that very command.
import { useEffect, useState } from "preact/hooks";
import { isSessionRefusal, type RefusalData, SIGN_IN_PATH } from "../app/auth";
import { useNative } from "../app/context";
import { Link } from "../app/Link";
import { useWiredTarget } from "../app/wiredTarget";
import { commandFields, commandLabel, examplePayloadText, missingFields } from "../controller/commandFields";
import { controllerDeviceId, readControllerSerial } from "../controller/identity";
import { errorText, NativeError, type ControllerCommand, type SerialPortEntry } from "../native";
import { Button, Card, ErrorPanel, Fact, Facts, Loading, Notice, PageHeader, SerialField } from "../ui/components";
import { checkPayload, JsonEditor } from "../ui/JsonEditor";
import { SessionNeeded, useCheckedToken, useWorkOffReason, WhyOff } from "../ui/session";
import { keptPort, WIRED_BAUD_RATE, wiredErrorCode, wiredErrorWords } from "./WiredControllerPage";

export const WIRED_COMMANDS_PATH = "/controllers/wired/commands";

export interface WiredExecution {
  kind: "execution";
  confirmed: true;
  accepted: boolean;
  commandToken: number;
  commandOp: number;
  channel: number;
  reason: string | null;
}

export interface WiredTransfer {
  kind: "transfer";
  confirmed: true;
  accepted: boolean;
  recovered: boolean;
  transferId: number;
  status: string;
  detail: number;
  appliedVersion: number;
}

export type WiredCommandOutcome = WiredExecution | WiredTransfer;

export const UNKNOWN_OUTCOME =
  "invalid packet: A previous controller command has an unknown outcome. Retry that exact command before sending a different mutation.";

/** The commands the wire carries; their payload fields and starting payloads come from the command table. */
export const WIRED_COMMANDS: readonly { type: string; label: string }[] = [
  "output_on",
  "output_off",
  "output_pulse",
  "output_level",
  "set_time",
  "rs485_role_set",
  "config_set",
  "sensor_links_set",
  "bacnet_config_set",
].map((type) => ({ type, label: commandLabel(type) }));

/** What the controller's refusal codes mean for the person at the adapter. */
const REASON_WORDS: Record<string, string> = {
  COMMAND_BUSY: "The controller is busy with an earlier command. Retry the same command in a moment.",
  INVALID_CHANNEL: "The controller has no such output channel.",
  LEAK_INTERLOCK: "A leak was detected; the controller keeps the outputs in their safe state.",
  CHANNEL_UNCONFIGURED: "The channel has no configuration yet; send a channel configuration first.",
  CHANNEL_FAULT: "The channel reports a fault.",
  MODE_MISMATCH: "The command does not fit the controller's power mode.",
  UNAUTHORIZED: "The controller did not accept this computer for that command.",
  TIME_INSANE: "The controller refused the time as implausible.",
  UNKNOWN: "The controller answered with a code this program does not know.",
};

const TRANSFER_WORDS: Record<string, string> = {
  ok: "The controller stored the configuration.",
  busy: "The controller was busy and did not store it. Send it again in a moment.",
  stale_version: "The controller already holds this version or a newer one.",
  crc: "The configuration arrived damaged. Send it again.",
  incomplete: "The configuration arrived incomplete. Send it again.",
  length: "The controller refused the configuration's length.",
  opcode: "The controller does not take this kind of configuration.",
  transfer_id: "The controller lost track of the transfer. Send it again.",
  apply: "The controller could not apply the configuration.",
};

/**
 * The step a command failed in, as native code names it. "authorize" (the Edge or the cloud did not
 * allow it) and "before-sending" sent nothing; in the "exchange" the controller may have received it.
 * A failure that names no step was refused before the command ran (its arguments, the bridge).
 */
export type FailedStep = "authorize" | "before-sending" | "exchange";

export interface WiredFailure {
  text: string;
  step: FailedStep;
  /** The refusal's status beside the words, when native code sent one. */
  refusal?: RefusalData | undefined;
}

export function wiredFailure(err: unknown): WiredFailure {
  const value = err instanceof NativeError ? err.value : err;
  const step = typeof value === "object" && value !== null ? (value as { step?: unknown }).step : undefined;
  return {
    text: errorText(err),
    step: step === "authorize" || step === "exchange" ? step : "before-sending",
    refusal: err instanceof NativeError ? err : undefined,
  };
}

/** A command that never went out: why, and what to do before sending it again. */
function NotSent(props: { failure: WiredFailure; deviceId: string }) {
  const { text, step } = props.failure;
  const title = `The command was not sent to ${props.deviceId}.`;
  const code = <code class="error-code">{text}</code>;
  if (step === "authorize" && isSessionRefusal(props.failure.refusal))
    return (
      <ErrorPanel
        title={title}
        message="The Edge server or Halvora Cloud refused your session when this computer asked for permission to maintain the controller."
        hint="Sign in again, then send the command again."
        action={
          <>
            <Link href={SIGN_IN_PATH}>Sign in again</Link> {code}
          </>
        }
      />
    );
  const words = wiredErrorWords(text);
  const nothing =
    step === "authorize"
      ? "This computer did not get the permission to maintain the controller, so nothing reached it."
      : "Nothing reached the controller.";
  return (
    <ErrorPanel
      title={title}
      message={words.message}
      hint={words.hint ? `${nothing} ${words.hint}` : nothing}
      action={wiredErrorCode(words, text)}
    />
  );
}

function Outcome(props: { outcome: WiredCommandOutcome; deviceId: string }) {
  const o = props.outcome;
  if (o.kind === "execution") {
    return (
      <>
        {o.accepted ? (
          <Notice>{props.deviceId} carried out the command.</Notice>
        ) : (
          <ErrorPanel
            title={`${props.deviceId} refused the command: ${o.reason ?? "UNKNOWN"}.`}
            message={REASON_WORDS[o.reason ?? "UNKNOWN"] ?? "See the controller's manual for this code."}
          />
        )}
        <Facts>
          <Fact label="Result">{o.accepted ? "Accepted" : `Refused (${o.reason})`}</Fact>
          <Fact label="Command token">
            <code>{o.commandToken}</code>
          </Fact>
          <Fact label="Operation">
            <code>0x{o.commandOp.toString(16).toUpperCase().padStart(2, "0")}</code>
          </Fact>
          <Fact label="Channel">{o.channel}</Fact>
        </Facts>
      </>
    );
  }
  const words = o.recovered
    ? "The controller already holds this version: the earlier attempt, whose answer was lost, had reached it."
    : TRANSFER_WORDS[o.status] ?? `The controller answered "${o.status}".`;
  return (
    <>
      {o.accepted ? <Notice>{words}</Notice> : <ErrorPanel title={`${props.deviceId} did not store the configuration.`} message={words} />}
      <Facts>
        <Fact label="Transfer status">{o.status}</Fact>
        <Fact label="Accepted">{o.accepted ? "Yes" : "No"}</Fact>
        <Fact label="Recovered">{o.recovered ? "Yes" : "No"}</Fact>
        <Fact label="Transfer id">{o.transferId}</Fact>
        <Fact label="Detail">{o.detail}</Fact>
        <Fact label="Applied version">{o.appliedVersion}</Fact>
      </Facts>
    </>
  );
}

export function WiredCommandsPage() {
  const native = useNative();
  const [ports, setPorts] = useState<SerialPortEntry[] | null>(null);
  const [portsError, setPortsError] = useState<string | null>(null);
  const [port, setPort, serialText, setSerialText] = useWiredTarget();
  // Undefined too while the session is not one of the server that checks device changes.
  const token = useCheckedToken("device");
  // Why sending is off for the session or the certificate, said beside its buttons.
  const offReason = useWorkOffReason("device");
  const [type, setType] = useState(WIRED_COMMANDS[0]!.type);
  const [payloadText, setPayloadText] = useState(() => examplePayloadText(WIRED_COMMANDS[0]!.type));
  const [running, setRunning] = useState(false);
  const [outcome, setOutcome] = useState<WiredCommandOutcome | null>(null);
  const [failure, setFailure] = useState<WiredFailure | null>(null);
  // The last change sent whose outcome is not known: the only one the controller link takes next.
  const [pending, setPending] = useState<ControllerCommand | null>(null);

  const input = readControllerSerial(serialText);
  const serial = "serial" in input ? input.serial : undefined;
  const deviceId = serial === undefined ? undefined : controllerDeviceId(serial);
  const check = checkPayload(payloadText);

  useEffect(() => {
    void (async () => {
      try {
        const list = await native.invoke("qel_usb_rs485_list_ports");
        setPorts(list);
        setPort(keptPort(port, list));
      } catch (err) {
        setPortsError(errorText(err));
      }
    })();
  }, []);

  const pickType = (next: string) => {
    setType(next);
    setPayloadText(examplePayloadText(next));
  };

  const send = async (command: ControllerCommand) => {
    if (serial === undefined || deviceId === undefined || port === "" || token === undefined) return;
    setRunning(true);
    setOutcome(null);
    setFailure(null);
    try {
      const answer = (await native.invoke("qel_usb_rs485_execute_command", {
        portName: port,
        baudRate: WIRED_BAUD_RATE,
        deviceId,
        serialNumber: serial,
        accessToken: token,
        command,
      })) as WiredCommandOutcome;
      setOutcome(answer);
      setPending(answer.kind === "execution" && answer.reason === "COMMAND_BUSY" ? command : null);
    } catch (err) {
      const failed = wiredFailure(err);
      setFailure(failed);
      // A failure in the exchange may have reached the controller, so this command becomes the one to
      // retry; one before sending (a refusal for another pending change among them) leaves what was
      // pending as it was.
      if (failed.step === "exchange") setPending(command);
    } finally {
      setRunning(false);
    }
  };

  const ready = serial !== undefined && port !== "" && token !== undefined && !running;
  const unknownEarlier = failure?.text === UNKNOWN_OUTCOME;
  const words = failure?.step === "exchange" ? wiredErrorWords(failure.text) : null;

  return (
    <div class="page">
      <PageHeader
        title="Wired commands"
        subtitle="Send an output, clock, role or configuration command to a Qel controller through a USB-RS485 adapter and read its answer."
      />

      <Card title="Controller">
        <div class="form">
          {portsError && <ErrorPanel title="The serial adapters could not be listed." message={portsError} />}
          {ports === null && !portsError ? (
            <Loading label="Listing serial adapters…" />
          ) : (
            <label class="field">
              <span class="field-label">Adapter</span>
              <select class="input" value={port} onChange={(e) => setPort(e.currentTarget.value)} disabled={running}>
                <option value="">Pick an adapter</option>
                {(ports ?? []).map((p) => (
                  <option key={p.name} value={p.name}>
                    {p.name} ({p.portType})
                  </option>
                ))}
              </select>
            </label>
          )}
          <SerialField
            value={serialText}
            onInput={setSerialText}
            placeholder="F1001234"
            disabled={running}
            help="The eight hexadecimal digits on the controller's label."
            problem={"problem" in input ? input.problem : undefined}
          />
          <SessionNeeded what="Sending a command to a controller" use="device" />
          <span class="field-help">The site's Edge server or Halvora Cloud checks that you may maintain this controller.</span>
        </div>
      </Card>

      <Card title="Send a command">
        <form
          class="form"
          aria-label="Controller command"
          onSubmit={(e) => {
            e.preventDefault();
            if (check.ok) void send({ type, payload: check.payload });
          }}
        >
          <label class="field">
            <span class="field-label">Command</span>
            <select class="input" value={type} onChange={(e) => pickType(e.currentTarget.value)} disabled={running}>
              {WIRED_COMMANDS.map((c) => (
                <option key={c.type} value={c.type}>
                  {c.label}
                </option>
              ))}
            </select>
          </label>
          <JsonEditor
            id="wired-payload"
            label="Payload (JSON)"
            value={payloadText}
            onInput={setPayloadText}
            disabled={running}
            check={check}
            command={type}
            fields={commandFields(type)}
            missing={check.ok ? missingFields(type, check.payload) : []}
          />
          <div class="form-actions">
            <Button type="submit" variant="primary" busy={running} disabled={!ready || !check.ok} aria-describedby={offReason && "send-off"}>
              Send
            </Button>
          </div>
          <WhyOff id="send-off" reason={offReason} />
        </form>
        <div class="flow" aria-live="polite">
          {running && deviceId && <Loading label={`Sending to ${deviceId} on ${port}…`} />}
          {failure && words && (
            <ErrorPanel
              title={`The command did not get a final answer from ${deviceId}.`}
              message={words.message}
              hint={words.hint}
              action={wiredErrorCode(words, failure.text)}
            />
          )}
          {failure && failure.step !== "exchange" && !unknownEarlier && deviceId && <NotSent failure={failure} deviceId={deviceId} />}
          {unknownEarlier && (
            <ErrorPanel
              title="An earlier change has an unknown outcome."
              message="The controller may or may not have carried out an earlier command whose answer was lost. Retry exactly that command before sending another change."
              hint={pending ? undefined : "This screen did not send it; send the same command and payload again."}
            />
          )}
          {outcome && deviceId && <Outcome outcome={outcome} deviceId={deviceId} />}
        </div>
      </Card>

      {pending && (
        <Card title="Pending change">
          <Notice tone="warning">
            {outcome
              ? "The controller was busy. Retrying sends the same command with the same token, so it runs at most once."
              : "The answer to this command was lost: the controller may or may not have carried it out. Retrying sends the very same command, which the controller runs at most once."}
          </Notice>
          <pre class="code-block" aria-label="Pending command">
            {JSON.stringify(pending, null, 2)}
          </pre>
          <div class="form-actions">
            <Button variant="primary" onClick={() => void send(pending)} busy={running} disabled={!ready} aria-describedby={offReason && "retry-off"}>
              Retry the same command
            </Button>
          </div>
          <WhyOff id="retry-off" reason={offReason} />
        </Card>
      )}
    </div>
  );
}
