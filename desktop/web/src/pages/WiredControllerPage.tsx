// A Qel controller through a USB-RS485 adapter: pick the adapter, name the controller, then probe
// it, read its device information and output channels over the session that stays open between
// the buttons, and disconnect. Wired work runs one request at a time; so does this screen.
import { powerWords, rs485RoleWords } from "../controller/settingWords";
import { useEffect, useState } from "preact/hooks";
import { useNative } from "../app/context";
import { Link } from "../app/Link";
import { useWiredTarget } from "../app/wiredTarget";
import { controllerDeviceId, readControllerSerial } from "../controller/identity";
import { errorText, type SerialPortEntry, type WiredDeviceInfo, type WiredSessionTarget, type WiredStatus } from "../native";
import { AnswerFacts } from "../ui/AnswerFacts";
import { Button, Card, ErrorPanel, Fact, Facts, Loading, Notice, PageHeader, SerialField } from "../ui/components";
import { WIRED_COMMANDS_PATH } from "./WiredCommandsPage";
import { WIRED_FIRMWARE_PATH } from "./WiredFirmwarePage";
import { faultText, OUTPUT_CHANNELS } from "../controller/outputs";

/** The only rate the controllers' USB link speaks. */
export const WIRED_BAUD_RATE = 115200;
const SESSION_INVALID = "invalid packet: USB-RS485 session invalid: ";

type Action = "probe" | "info" | "status" | "disconnect";
const ACTION_WORDS: Record<Action, string> = {
  probe: "probe",
  info: "read the device information of",
  status: "read the status of",
  disconnect: "disconnect from",
};

/** The adapter to keep after a fresh list: the chosen one while it is there, else the only one. */
export function keptPort(port: string, list: readonly SerialPortEntry[]): string {
  if (list.some((p) => p.name === port)) return port;
  return list.length === 1 ? list[0]!.name : "";
}

function hex4(n: number | null): string {
  return n === null ? "–" : n.toString(16).toUpperCase().padStart(4, "0");
}

/**
 * What an error means for the person at the adapter, and what to do about it; `detail`, when set, is
 * what to show of native code's own text beside the words in place of all of it.
 */
export function wiredErrorWords(error: string): { message: string; hint?: string; detail?: string } {
  const e = error.toLowerCase();
  if (e.includes("this computer is not linked to")) {
    // Native code names the link by its entry in the credential store ("QEL-" and the serial). The
    // screens name a controller by its device id, in this error too: the sentence says it, and of
    // native code's text only the store's own answer is shown.
    const account = /not linked to QEL-([0-9A-F]{8})\b/.exec(error)?.[1];
    const name = account === undefined ? "this controller" : controllerDeviceId(parseInt(account, 16));
    const store = /for wired control: ([\s\S]*?)(?:\. Wired RS-485 is an installer option[\s\S]*)?$/.exec(error)?.[1]?.trim();
    return {
      message: `This computer is not linked to ${name} for wired control.`,
      hint: "An installer links this computer to the controller. Until then use Bluetooth or the network, or ask your installer.",
      ...(account !== undefined && store ? { detail: `Credential store: ${store}` } : {}),
    };
  }
  if (e.includes("saved controller link key is invalid"))
    return { message: "The link key saved on this computer is damaged.", hint: "Ask your installer to link this computer to the controller again." };
  if (e.includes("rejected this device link key") || e.includes("authenticated decryption failed"))
    return {
      message: "The controller refused this computer's link key.",
      hint: "Check that the serial names the controller on this adapter; otherwise ask your installer to link this computer to it again.",
    };
  if (e.includes("busy with another wired request"))
    return { message: "The controller is busy with another wired request.", hint: "Wait a moment and try again; the session stays open." };
  if (e.includes("is not connected") || e.includes("cannot open usb-rs485 adapter") || e.includes("end of stream") || e.includes("input/output error"))
    return {
      message: "The adapter is gone or in use by another program.",
      hint: "Plug the adapter in (or close the program that uses it), refresh the adapter list and try again.",
    };
  if (e.includes("reply ended before its frame delimiter"))
    return {
      message: "The controller did not answer.",
      hint: "Check the RS-485 wiring and that the controller is powered; the next try opens a new session.",
    };
  if (e.includes("select usb app mode first"))
    return { message: "The controller's RS-485 port is set to Modbus or BACnet.", hint: "Select USB app mode on the controller first." };
  if (e.includes("identity mismatch"))
    return { message: "Another controller answered on this adapter.", hint: "Check the serial and device id of the controller you selected." };
  if (e.includes("baud rate")) return { message: "The controllers' USB link runs at 115200 baud only." };
  return { message: error };
}

/** Native code's text shown beside the words of a wired error; undefined when the words are that text. */
export function wiredErrorCode(words: { message: string; detail?: string }, error: string) {
  return words.message === error ? undefined : <code class="error-code">{words.detail ?? error}</code>;
}

function PortPicker(props: { ports: SerialPortEntry[]; value: string; disabled: boolean; onPick: (name: string) => void }) {
  if (props.ports.length === 0) return <p class="empty">No serial adapters. Plug in the USB-RS485 adapter and refresh.</p>;
  return (
    <div class="table-wrap">
      <table class="data-table stack-table" aria-label="Serial adapters">
        <thead>
          <tr>
            <th scope="col">
              <span class="offscreen">Pick</span>
            </th>
            <th scope="col">Adapter</th>
            <th scope="col">Type</th>
            <th scope="col">USB ids</th>
            <th scope="col">Serial</th>
            <th scope="col">Product</th>
          </tr>
        </thead>
        <tbody>
          {props.ports.map((p) => (
            <tr key={p.name} data-port={p.name}>
              <td class="cell-actions">
                <Button
                  class="btn-small"
                  variant={p.name === props.value ? "primary" : "secondary"}
                  aria-pressed={p.name === props.value ? "true" : "false"}
                  onClick={() => props.onPick(p.name)}
                  disabled={props.disabled}
                  aria-label={`Use ${p.name}`}
                >
                  {p.name === props.value ? "In use" : "Use"}
                </Button>
              </td>
              <th scope="row">
                <code>{p.name}</code>
              </th>
              <td data-label="Type">{p.portType}</td>
              <td data-label="USB ids">{p.vendorId === null ? "–" : `${hex4(p.vendorId)}:${hex4(p.productId)}`}</td>
              <td data-label="Serial">{p.serialNumber ?? "–"}</td>
              <td data-label="Product">{[p.manufacturer, p.product].filter(Boolean).join(" ") || "–"}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function StatusTable(props: { deviceId: string; status: WiredStatus }) {
  return (
    <>
      <Facts>
        <Fact label="Controller fault">{faultText(props.status.deviceFault)}</Fact>
      </Facts>
      <div class="table-wrap">
        <table class="data-table stack-table" aria-label={`Channels of ${props.deviceId}`}>
          <thead>
            <tr>
              <th scope="col">Channel</th>
              <th scope="col">State</th>
              <th scope="col">Fault</th>
              <th scope="col">Level</th>
              <th scope="col">Current</th>
            </tr>
          </thead>
          <tbody>
            {props.status.channels.map((c, k) => (
              <tr key={k} data-channel={OUTPUT_CHANNELS[k] ?? k}>
                <th scope="row" data-label="Channel">
                  {OUTPUT_CHANNELS[k] ?? k}
                </th>
                <td data-label="State">{c.state}</td>
                <td data-label="Fault">{faultText(c.fault)}</td>
                <td data-label="Level">{c.levelPct} %</td>
                <td data-label="Current">{c.currentMa} mA</td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    </>
  );
}

function InfoFacts(props: { info: WiredDeviceInfo }) {
  const i = props.info;
  return (
    <Facts>
      <Fact label="Device id">
        <code>{i.device_id}</code>
      </Fact>
      <Fact label="Serial">
        <code>{i.serial}</code>
      </Fact>
      <Fact label="Hardware revision">{i.hw_rev}</Fact>
      <Fact label="Firmware">{i.fw_version}</Fact>
      <Fact label="Power">{powerWords(i.mode)}</Fact>
      <Fact label="Provisioned">{i.provisioned ? "Yes" : "No"}</Fact>
      <Fact label="LoRaWAN DevEUI">{i.dev_eui ? <code>{i.dev_eui}</code> : "None"}</Fact>
      <Fact label="RS-485 role">{rs485RoleWords(i.rs485_role)}</Fact>
      <Fact label="RS-485 baud rate">{i.rs485_baud}</Fact>
    </Facts>
  );
}

export function WiredControllerPage() {
  const native = useNative();
  const [ports, setPorts] = useState<SerialPortEntry[] | null>(null);
  const [portsError, setPortsError] = useState<string | null>(null);
  const [port, setPort, serialText, setSerialText] = useWiredTarget();
  const [running, setRunning] = useState<Action | "ports" | null>(null);
  // The target of the session this screen knows to be open.
  const [openSession, setOpenSession] = useState<string | null>(null);
  const [probe, setProbe] = useState<Record<string, unknown> | null>(null);
  const [info, setInfo] = useState<WiredDeviceInfo | null>(null);
  const [status, setStatus] = useState<WiredStatus | null>(null);
  const [failure, setFailure] = useState<{ title: string; error: string } | null>(null);
  const [note, setNote] = useState<string | null>(null);
  // The session native code keeps open (whichever screen opened it); undefined while it has not said.
  const [cached, setCached] = useState<WiredSessionTarget | null | undefined>(undefined);

  const input = readControllerSerial(serialText);
  const serial = "serial" in input ? input.serial : undefined;
  const deviceId = serial === undefined ? undefined : controllerDeviceId(serial);
  const targetKey = serial === undefined || port === "" ? null : `${port}|${serial}`;
  const idle = running === null;

  const refresh = async () => {
    setRunning("ports");
    try {
      const list = await native.invoke("qel_usb_rs485_list_ports");
      setPorts(list);
      setPortsError(null);
      setPort(keptPort(port, list));
    } catch (err) {
      setPortsError(errorText(err));
    } finally {
      setRunning(null);
    }
  };

  const readSession = async () => {
    try {
      setCached(await native.invoke("qel_usb_rs485_session"));
    } catch {
      setCached(undefined);
    }
  };

  useEffect(() => {
    void refresh();
    void readSession();
  }, []);

  useEffect(() => {
    setProbe(null);
    setInfo(null);
    setStatus(null);
    setFailure(null);
    setNote(null);
  }, [targetKey]);

  const run = async (action: Action) => {
    if (serial === undefined || deviceId === undefined || port === "") return;
    const args = { portName: port, baudRate: WIRED_BAUD_RATE, deviceId, serialNumber: serial };
    setRunning(action);
    setFailure(null);
    setNote(null);
    try {
      if (action === "probe") setProbe(await native.invoke("qel_usb_rs485_probe", args));
      else if (action === "info") setInfo(await native.invoke("qel_usb_rs485_read_device_info", args));
      else if (action === "status") setStatus(await native.invoke("qel_usb_rs485_read_status", args));
      else {
        await native.invoke("qel_usb_rs485_disconnect", args);
        setNote(`The session with ${deviceId} is closed and ${port} is free for other programs.`);
      }
      setOpenSession(action === "disconnect" ? null : targetKey);
    } catch (err) {
      const error = errorText(err);
      if (error.startsWith(SESSION_INVALID)) setOpenSession(null);
      setFailure({ title: `Could not ${ACTION_WORDS[action]} ${deviceId}.`, error });
    } finally {
      // Read before the buttons come back, so that they follow the session as it now is.
      await readSession();
      setRunning(null);
    }
  };

  const cachedHere = cached && cached.portName === port && cached.serialNumber === serial && cached.deviceId === deviceId;
  const sessionOpen = targetKey !== null && (cached !== undefined ? !!cachedHere : openSession === targetKey);
  // Disconnect closes only the session of this adapter and controller: with none open it has nothing to do.
  const nothingToClose = targetKey !== null && cached !== undefined && !cachedHere;
  const opening = running !== null && running !== "ports" && running !== "disconnect" && !sessionOpen;
  const words = failure ? wiredErrorWords(failure.error) : null;

  return (
    <div class="page">
      <PageHeader
        title="Wired controller"
        subtitle="Reach a Qel controller through a USB-RS485 adapter. The encrypted session stays open between the buttons until you disconnect."
        actions={
          <>
            <Link href={WIRED_COMMANDS_PATH}>Send it commands by wire</Link>
            <Link href={WIRED_FIRMWARE_PATH}>Update its firmware by wire</Link>
          </>
        }
      />

      <Card title="Adapter" aside={<Button class="btn-small" variant="quiet" onClick={() => void refresh()} busy={running === "ports"} disabled={!idle}>Refresh</Button>}>
        {portsError && <ErrorPanel title="The serial adapters could not be listed." message={portsError} />}
        {ports === null && !portsError ? <Loading label="Listing serial adapters…" /> : ports && <PortPicker ports={ports} value={port} disabled={!idle} onPick={setPort} />}
      </Card>

      <Card title="Controller">
        <div class="form">
          <SerialField
            value={serialText}
            onInput={setSerialText}
            placeholder="F1001234"
            disabled={!idle}
            help="The eight hexadecimal digits on the controller's label."
            problem={"problem" in input ? input.problem : undefined}
          />
          <Facts>
            <Fact label="Device id">{deviceId ? <code>{deviceId}</code> : "–"}</Fact>
            <Fact label="Adapter">{port ? <code>{port}</code> : "None picked"}</Fact>
            <Fact label="Session">{sessionOpen ? "Open" : "Not open"}</Fact>
          </Facts>
          <div class="form-actions">
            <Button onClick={() => void run("probe")} busy={running === "probe"} disabled={!idle || targetKey === null}>Probe</Button>
            <Button onClick={() => void run("info")} busy={running === "info"} disabled={!idle || targetKey === null}>Device info</Button>
            <Button onClick={() => void run("status")} busy={running === "status"} disabled={!idle || targetKey === null}>Status</Button>
            <Button
              variant="quiet"
              onClick={() => void run("disconnect")}
              busy={running === "disconnect"}
              disabled={!idle || targetKey === null || nothingToClose}
              aria-describedby={nothingToClose && idle ? "disconnect-idle" : undefined}
            >
              Disconnect
            </Button>
          </div>
          {nothingToClose && idle && deviceId && (
            <p class="field-help" id="disconnect-idle" aria-label="Why Disconnect is off">
              No session is open with {deviceId} on <code>{port}</code>, so Disconnect has nothing to close
              {cached ? (
                <>
                  {" "}(the open session is with {cached.deviceId} on <code>{cached.portName}</code>)
                </>
              ) : null}
              . Probe, Device info or Status opens one.
            </p>
          )}
        </div>
        <div class="flow" aria-live="polite">
          {opening && deviceId && <Loading label={`Opening an encrypted session with ${deviceId} on ${port}…`} />}
          {failure && words && (
            <ErrorPanel
              title={failure.title}
              message={words.message}
              hint={words.hint}
              action={wiredErrorCode(words, failure.error)}
            />
          )}
          {note && <Notice>{note}</Notice>}
        </div>
      </Card>

      {probe && (
        <Card title="Probe">
          <AnswerFacts answer={probe} label="Probe answer" />
        </Card>
      )}
      {info && (
        <Card title="Device information">
          <InfoFacts info={info} />
        </Card>
      )}
      {status && deviceId && (
        <Card title="Outputs">
          <StatusTable deviceId={deviceId} status={status} />
        </Card>
      )}
    </div>
  );
}
