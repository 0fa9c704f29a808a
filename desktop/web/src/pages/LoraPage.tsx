// LoRaWAN: provision a Qel controller for the Edge's network server and watch it join; give a sensor
// new OTAA credentials, or choose its network and uplink interval. Keys are typed into hidden fields
// and never shown: the native side answers no key.
import { useEffect, useState } from "preact/hooks";
import { ASKING, invokeAsked, radioWorkBegins } from "../app/askedWork";
import { useNative } from "../app/context";
import { hexSerial, loraNetworkName } from "../app/format";
import { controllerDeviceId, isControllerSerial, readControllerSerial } from "../controller/identity";
import { errorText, type LoraCredentialsResult, type LoraNetworkResult, type ProvisionLoraResult } from "../native";
import { Button, Card, ErrorPanel, Fact, Facts, Loading, Notice, PageHeader, SerialField } from "../ui/components";
import { daemonFailure, DaemonFailurePanel, daemonWords, useDaemonSettingsProblem, type DaemonFailure, type DaemonWork } from "../ui/daemonFailure";
import { HeardPicker } from "../ui/HeardPicker";
import { SessionNeeded, useAccessToken, useCheckedToken, useSessionMismatch, useWorkOffReason, WhyOff } from "../ui/session";
import { useHeardDevices } from "../ui/useHeardDevices";
import { readSensorSerial } from "./SensorsPage";

export const LORA_NETWORKS = ["CHIRPSTACK", "TTN", "HELIUM", "HALVORA", "OTHER", "DISABLED"] as const;

/** What is wrong with a typed EUI or key, or nothing: the same rule the native side applies. */
export function hexProblem(text: string, label: string, digits: 16 | 32): string | undefined {
  const t = text.trim();
  if (t === "") return undefined;
  return new RegExp(`^[0-9a-fA-F]{${digits}}$`).test(t) ? undefined : `${label} must be exactly ${digits} hex characters (0-9, A-F)`;
}

export function intervalProblem(text: string): string | undefined {
  const n = Number(text);
  return Number.isInteger(n) && n >= 1 && n <= 180 ? undefined : "The uplink interval is 1 to 180 minutes.";
}

/** The uplink interval the sensor advertised in the last scan, as the form's text; undefined when not known. */
export function scannedInterval(minutes: number | undefined): string | undefined {
  return minutes !== undefined && Number.isInteger(minutes) && minutes >= 1 && minutes <= 180 ? String(minutes) : undefined;
}

/** The interval the form shows before one is typed, when the last scan does not tell the sensor's. */
export const DEFAULT_INTERVAL = "15";

/**
 * Why work through the Edge daemon (Provision LoRa, Commission) is off before a press: the daemon's
 * settings cannot be read on this computer.
 */
export function daemonOffWords(f: DaemonFailure, work: DaemonWork = { verb: "provision", device: "controller" }): string {
  const { message, hint } = daemonWords(f, work);
  return `${message} ${hint}`;
}

type Outcome<T> = { ok: true; value: T } | { ok: false; title: string; error: string; daemon?: DaemonFailure | undefined } | null;

function ControllerCard() {
  const native = useNative();
  const [serialText, setSerialText] = useState("");
  const token = useAccessToken();
  // Where readings go to the cloud, the cloud links the controller for the signed-in account: signed
  // out, or signed in to an Edge, provisioning waits.
  const waits = useSessionMismatch("controller") !== undefined;
  const [busy, setBusy] = useState(false);
  // Once the person said yes to the native question: until then the button reads as it did.
  const [begun, setBegun] = useState(false);
  const [outcome, setOutcome] = useState<Outcome<ProvisionLoraResult>>(null);
  // What keeps this computer from reaching an Edge daemon, as native code reads it before any press.
  const noDaemon = useDaemonSettingsProblem();
  const [heard] = useHeardDevices((d) => isControllerSerial(d.serial_number));
  const input = readControllerSerial(serialText);
  const serial = "serial" in input ? input.serial : undefined;

  const provision = async () => {
    if (serial === undefined || waits || noDaemon !== undefined) return;
    setBusy(true);
    setBegun(false);
    setOutcome(null);
    try {
      const value = await invokeAsked(native, radioWorkBegins, () => setBegun(true), "provision_qel_lora", {
        serialNumber: serial,
        deviceId: controllerDeviceId(serial),
        accessToken: token ?? "",
      });
      setOutcome({ ok: true, value });
    } catch (err) {
      setOutcome({ ok: false, title: `Controller ${hexSerial(serial)} was not provisioned.`, error: errorText(err), daemon: daemonFailure(err) });
    } finally {
      setBusy(false);
      setBegun(false);
    }
  };

  return (
    <Card title="Qel controller">
      <p class="card-lead">
        Registers the controller in the Edge's LoRaWAN network server with a new key, writes the key to the controller
        over Bluetooth and waits up to two minutes for it to join. Provisioning again rotates the key.
      </p>
      <div class="form">
        <SerialField value={serialText} onInput={setSerialText} placeholder="F1000A2B" disabled={busy}
          problem={"problem" in input ? input.problem : undefined} />
        <HeardPicker label="Controllers heard in the last scan" heard={heard} serial={serial} onPick={setSerialText} disabled={busy} />
        <SessionNeeded need="optional" use="controller" what="Not needed on a site run from an Edge server; a site on Halvora Cloud checks your session before the controller is changed." />
        <div class="form-row">
          <Button variant="primary" onClick={() => void provision()} busy={begun} disabled={busy || waits || serial === undefined || noDaemon !== undefined}
            aria-describedby={noDaemon !== undefined ? "provision-unavailable" : undefined}>
            {begun ? "Provisioning…" : "Provision LoRa"}
          </Button>
          {waits && !busy && <span class="field-help">Provisioning waits for a token of the Halvora cloud: see Session above.</span>}
        </div>
        {noDaemon !== undefined && (
          <p class="field-help" id="provision-unavailable" aria-label="Why Provision LoRa is off">
            {daemonOffWords(noDaemon)}
          </p>
        )}
      </div>
      <div class="flow" aria-live="polite">
        {busy && !begun && <Loading label={ASKING} />}
        {begun && <Loading label="Registering the controller and waiting for it to join…" />}
        {outcome?.ok && (
          <div aria-label="Provisioning outcome">
            <Notice tone={outcome.value.joined ? "info" : "warning"}>{outcome.value.joinMessage}</Notice>
            <Facts>
              <Fact label="DevEUI"><code>{outcome.value.devEui.toUpperCase()}</code></Fact>
              <Fact label="JoinEUI"><code>{outcome.value.joinEui.toUpperCase()}</code></Fact>
              <Fact label="Joined">{outcome.value.joined ? `Yes${outcome.value.devAddr ? ` (DevAddr ${outcome.value.devAddr})` : ""}` : "Not yet"}</Fact>
              <Fact label="Key">{outcome.value.keysRotated ? "Rotated" : "New"}</Fact>
            </Facts>
          </div>
        )}
        {outcome && !outcome.ok &&
          (outcome.daemon ? (
            <DaemonFailurePanel title={outcome.title} failure={outcome.daemon} work={{ verb: "provision", device: "controller" }} />
          ) : (
            <ErrorPanel title={outcome.title} message={outcome.error} />
          ))}
      </div>
    </Card>
  );
}

function SensorCard() {
  const native = useNative();
  const [serialText, setSerialText] = useState("");
  // The change is checked where readings go: a session of another server waits (the block names it).
  const token = useCheckedToken("device");
  // Why the buttons are off for the session or the certificate, said beside each of them.
  const offReason = useWorkOffReason("device");
  const [appEui, setAppEui] = useState("");
  const [appKey, setAppKey] = useState("");
  const [network, setNetwork] = useState<string>("CHIRPSTACK");
  // Undefined until one is typed: the form starts from the interval the sensor advertised in the last scan.
  const [typedInterval, setIntervalText] = useState<string | undefined>();
  const [running, setRunning] = useState<"credentials" | "network" | null>(null);
  // Once the person said yes to the native question: until then the buttons read as they did.
  const [begun, setBegun] = useState(false);
  const [outcome, setOutcome] = useState<Outcome<LoraCredentialsResult | LoraNetworkResult>>(null);
  const [heard] = useHeardDevices((d) => !isControllerSerial(d.serial_number));
  const input = readSensorSerial(serialText);
  const serial = "serial" in input ? input.serial : undefined;
  const interval = typedInterval ?? scannedInterval(heard.find((d) => d.serial_number === serial)?.lora_interval) ?? DEFAULT_INTERVAL;
  const euiProblem = hexProblem(appEui, "AppEUI", 16);
  const keyProblem = hexProblem(appKey, "AppKey", 32);
  const credentialsReady = serial !== undefined && appEui.trim() !== "" && appKey.trim() !== "" && !euiProblem && !keyProblem;
  const intProblem = intervalProblem(interval);

  const run = async (kind: "credentials" | "network") => {
    if (serial === undefined || token === undefined) return;
    setRunning(kind);
    setBegun(false);
    setOutcome(null);
    const begin = () => setBegun(true);
    try {
      const value =
        kind === "credentials"
          ? await invokeAsked(native, radioWorkBegins, begin, "ble_set_lora_credentials", { serialNumber: serial, appEui: appEui.trim(), appKey: appKey.trim(), accessToken: token })
          : await invokeAsked(native, radioWorkBegins, begin, "ble_configure_lora", { serialNumber: serial, network, intervalMinutes: Number(interval), accessToken: token });
      if (kind === "credentials") setAppKey("");
      setOutcome({ ok: true, value });
    } catch (err) {
      setOutcome({ ok: false, title: `Sensor ${hexSerial(serial)} was not changed.`, error: errorText(err) });
    } finally {
      setRunning(null);
      setBegun(false);
    }
  };

  return (
    <Card title="Halvora sensor">
      <div class="form">
        <SerialField value={serialText} onInput={setSerialText} placeholder="A1000001" disabled={running !== null}
          problem={"problem" in input ? input.problem : undefined} />
        <HeardPicker label="Sensors heard in the last scan" heard={heard} serial={serial} onPick={setSerialText} disabled={running !== null} />
        <SessionNeeded what="Changing a sensor's LoRaWAN settings" use="device" />
        <h3>OTAA credentials</h3>
        <label class="field">
          <span class="field-label">AppEUI (JoinEUI)</span>
          <input class="input" value={appEui} onInput={(e) => setAppEui(e.currentTarget.value)} placeholder="0A1B2C3D00000000"
            spellcheck={false} autoComplete="off" disabled={running !== null} />
        </label>
        {euiProblem && <p class="field-problem">{euiProblem}</p>}
        <label class="field">
          <span class="field-label">AppKey</span>
          <input class="input input-wide" type="password" value={appKey} onInput={(e) => setAppKey(e.currentTarget.value)}
            spellcheck={false} autoComplete="off" disabled={running !== null} />
          <span class="field-help">32 hexadecimal digits. It is written to the sensor and cleared from this field.</span>
        </label>
        {keyProblem && <p class="field-problem">{keyProblem}</p>}
        <div class="form-row">
          <Button variant="primary" onClick={() => void run("credentials")} busy={begun && running === "credentials"}
            disabled={running !== null || !credentialsReady || token === undefined} aria-describedby={offReason && "credentials-off"}>
            {begun && running === "credentials" ? "Writing…" : "Write credentials"}
          </Button>
        </div>
        <WhyOff id="credentials-off" reason={offReason} />
        <h3>Network and uplink interval</h3>
        <label class="field">
          <span class="field-label">Network</span>
          <select class="input" value={network} onChange={(e) => setNetwork(e.currentTarget.value)} disabled={running !== null}>
            {LORA_NETWORKS.map((n) => (
              <option key={n} value={n}>{loraNetworkName(n)}</option>
            ))}
          </select>
        </label>
        <label class="field">
          <span class="field-label">Uplink interval (minutes)</span>
          <input class="input" type="number" min={1} max={180} value={interval} onInput={(e) => setIntervalText(e.currentTarget.value)}
            disabled={running !== null} />
        </label>
        {intProblem && <p class="field-problem">{intProblem}</p>}
        <div class="form-row">
          <Button onClick={() => void run("network")} busy={begun && running === "network"} disabled={running !== null || serial === undefined || !!intProblem || token === undefined} aria-describedby={offReason && "network-off"}>
            {begun && running === "network" ? "Updating…" : "Update LoRaWAN"}
          </Button>
        </div>
        <WhyOff id="network-off" reason={offReason} />
      </div>
      <div class="flow" aria-live="polite">
        {running !== null && !begun && <Loading label={ASKING} />}
        {outcome?.ok && "appEui" in outcome.value && (
          <Notice>Sensor {hexSerial(outcome.value.serialNumber)} has AppEUI {outcome.value.appEui} and a new AppKey; it rejoins its network with them.</Notice>
        )}
        {outcome?.ok && "network" in outcome.value && (
          <Notice>
            Sensor {hexSerial(outcome.value.serialNumber)} uses {loraNetworkName(outcome.value.network)} with a {outcome.value.intervalMinutes}-minute uplink
            interval; it restarted to apply them.
          </Notice>
        )}
        {outcome && !outcome.ok && <ErrorPanel title={outcome.title} message={outcome.error} />}
      </div>
    </Card>
  );
}

export function LoraPage() {
  return (
    <div class="page">
      <PageHeader title="LoRaWAN" subtitle="Provision a Qel controller for the Edge's network, and set a sensor's LoRaWAN credentials, network and interval." />
      <ControllerCard />
      <SensorCard />
    </div>
  );
}
