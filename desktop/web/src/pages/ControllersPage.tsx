// Qel controllers over Bluetooth: pair one (pairing window, remembered bond or cloud proof, with the
// claim into the account), switch its outputs and read its channels.
import { useState } from "preact/hooks";
import { useNative } from "../app/context";
import { formatTime } from "../app/format";
import { errorText, type ControllerStatus, type PairControllerResult } from "../native";
import { Button, Card, ErrorPanel, Fact, Facts, Notice, PageHeader } from "../ui/components";
import { bleErrorHint } from "./DevicesPage";

const LINK_ERROR = /^qel-link-error:([a-z-]+): /;

/** What a person can do about a controller command's failure; undefined when nothing useful is known. */
export function controllerErrorHint(message: string): string | undefined {
  const code = LINK_ERROR.exec(message)?.[1];
  switch (code) {
    case "window-closed":
      return "The controller only links while its pairing window is open. Press its pairing button (or send `linkopen`), then pair again within the window.";
    case "stale-bond":
      return "The controller no longer honours this computer's bond. Open its pairing window and pair it again.";
    case "key-not-provisioned":
      return "Halvora Cloud holds no key for this controller yet. Link it through its pairing window, or ask Halvora support to provision it.";
    case "access-denied":
      return "Your account has no access to this controller. Ask the site's owner to add you, or sign in with the owner's account.";
    case "offline":
      return "Halvora Cloud did not answer. Check this computer's internet connection and try again.";
    case "claim-window-required":
      return "The controller must first be claimed into your account, which needs its pairing window. Press its pairing button, then pair again with a claim challenge.";
  }
  if (message.startsWith("Controller refused the output command:"))
    return "The controller refused to switch this output; the reason is its own (an interlock or a fault). Check the channel's fault and the site's safety inputs.";
  if (message.startsWith("Controller not found"))
    return "The controller was not heard. Check that it is powered and close to this computer, then try again.";
  return bleErrorHint(message);
}

function identityOf(serial: number): string {
  return "HALVORA-QEL-" + (serial & 0xffff).toString(16).toUpperCase().padStart(4, "0");
}

function parseSerial(text: string): number | undefined {
  const t = text.trim();
  const n = /^(0x)?[0-9a-f]{8}$/i.test(t) && (t.length === 8 || t.startsWith("0x")) ? parseInt(t.replace(/^0x/i, ""), 16) : Number(t);
  return Number.isInteger(n) && n >= 0 && n <= 0xffffffff && t !== "" ? n : undefined;
}

/** A pulse closes the output for one second. */
export const PULSE_MS = 1000;

function outputPayload(type: string, ch: number): Record<string, unknown> {
  return type === "output_pulse" ? { ch, ms: PULSE_MS, polarity: "close" } : { ch };
}

type Running = "pair" | "status" | `${"output_on" | "output_off" | "output_pulse"}:${number}` | null;

function ChannelTable(props: { status: ControllerStatus; running: Running; onCommand: (type: string, ch: number) => void }) {
  return (
    <div class="table-wrap">
      <table class="data-table" aria-label="Controller channels">
        <thead>
          <tr>
            <th scope="col">Channel</th>
            <th scope="col">State</th>
            <th scope="col">Fault</th>
            <th scope="col">Level</th>
            <th scope="col">Current</th>
            <th scope="col">
              <span class="offscreen">Actions</span>
            </th>
          </tr>
        </thead>
        <tbody>
          {props.status.channels.map((c, ch) => (
            <tr key={ch}>
              <td>{ch}</td>
              <td>{c.state}</td>
              <td>{c.fault}</td>
              <td>{c.levelPct} %</td>
              <td>{c.currentMa} mA</td>
              <td>
                {(["output_on", "output_off", "output_pulse"] as const).map((type) => (
                  <Button
                    key={type}
                    busy={props.running === `${type}:${ch}`}
                    disabled={props.running !== null}
                    aria-label={`${type.replace("output_", "")} channel ${ch}`}
                    onClick={() => props.onCommand(type, ch)}
                  >
                    {type === "output_on" ? "On" : type === "output_off" ? "Off" : "Pulse"}
                  </Button>
                ))}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

export function ControllersPage() {
  const native = useNative();
  const [serialText, setSerialText] = useState("");
  const [token, setToken] = useState("");
  const [challenge, setChallenge] = useState("");
  const [bondOnly, setBondOnly] = useState(false);
  const [running, setRunning] = useState<Running>(null);
  const [paired, setPaired] = useState<PairControllerResult | null>(null);
  const [status, setStatus] = useState<ControllerStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const serial = parseSerial(serialText);

  async function run<T>(what: Running, call: () => Promise<T>, done: (v: T) => void) {
    setRunning(what);
    setError(null);
    try {
      done(await call());
    } catch (e) {
      setError(errorText(e));
    } finally {
      setRunning(null);
    }
  }
  const args = () => ({ serialNumber: serial!, deviceId: identityOf(serial!), accessToken: token.trim() });

  return (
    <>
      <PageHeader title="Qel controllers" subtitle="Pair a controller over Bluetooth, switch its outputs and read its channels." />
      <Card title="Controller">
        <label>
          Serial number (decimal, or 8 hexadecimal digits)
          <input value={serialText} onInput={(e) => setSerialText((e.target as HTMLInputElement).value)} />
        </label>
        <label>
          Halvora Cloud access token (blank for a site run from its Edge)
          <input type="password" value={token} onInput={(e) => setToken((e.target as HTMLInputElement).value)} />
        </label>
        <label>
          Claim challenge (32 hexadecimal digits, optional)
          <input value={challenge} onInput={(e) => setChallenge((e.target as HTMLInputElement).value)} />
        </label>
        <label>
          <input type="checkbox" checked={bondOnly} onChange={(e) => setBondOnly((e.target as HTMLInputElement).checked)} />
          Link through the pairing window only
        </label>
        {serialText.trim() !== "" && serial === undefined && <Notice tone="warning">That is not a controller serial number.</Notice>}
        <Button
          variant="primary"
          busy={running === "pair"}
          disabled={serial === undefined || running !== null}
          onClick={() =>
            run("pair", () =>
              native.invoke("pair_qel_controller", {
                serialNumber: serial!,
                accessToken: token.trim() || null,
                claimChallenge: challenge.trim() || null,
                bondOnly,
              }), setPaired)
          }
        >
          Pair
        </Button>
        <Button
          busy={running === "status"}
          disabled={serial === undefined || running !== null}
          onClick={() => run("status", () => native.invoke("ble_qel_read_status", args()), setStatus)}
        >
          Read channels
        </Button>
      </Card>
      {error && <ErrorPanel title="The controller command failed" message={error} hint={controllerErrorHint(error)} />}
      {paired && (
        <Card title="Paired">
          <Facts>
            <Fact label="Identity">{paired.identity.device_id}</Fact>
            <Fact label="Firmware">{paired.identity.fw_version}</Fact>
            <Fact label="Hardware">{paired.identity.hw_rev}</Fact>
            <Fact label="Mode">{paired.identity.mode.toUpperCase()}</Fact>
            <Fact label="Claimed into your account">{paired.claimed ? "Yes" : "No"}</Fact>
          </Facts>
          {!paired.claimed && <Notice>The controller is linked but not claimed; claim it from its site in Halvora Cloud.</Notice>}
        </Card>
      )}
      {status && (
        <Card title="Channels" aside={<span>Read {formatTime(status.readAt)}; device fault {status.deviceFault}</span>}>
          <ChannelTable
            status={status}
            running={running}
            onCommand={(type, ch) =>
              run(`${type}:${ch}` as Running, () =>
                native.invoke("ble_qel_output_command", { ...args(), command: { type, payload: outputPayload(type, ch) } }), setStatus)
            }
          />
        </Card>
      )}
    </>
  );
}
