// The sensor's link to the Edge's LoRaWAN network, either in three steps (read the sensor's factory
// DevEUI, register it on the Edge, write the network settings the Edge handed back) or in one
// (commission through the Edge daemon, which registers the sensor and makes its key). No key is shown.
import { useState } from "preact/hooks";
import { ASKING, invokeAsked, radioWorkBegins } from "../app/askedWork";
import { useNative } from "../app/context";
import { edgeName } from "../app/destination";
import { hexSerial } from "../app/format";
import { isControllerSerial } from "../controller/identity";
import { errorText, type CommissionResult, type SensorIdentity } from "../native";
import { Button, Card, CopyButton, ErrorPanel, Fact, Facts, Loading, Notice, PageHeader, SerialField } from "../ui/components";
import { daemonFailure, DaemonFailurePanel, useDaemonSettingsProblem, type DaemonFailure } from "../ui/daemonFailure";
import { HeardPicker } from "../ui/HeardPicker";
import { CertificateWaitNotice, replacedClause, SessionNeeded, useAccessToken, useCertificateWait, useReplacedFor, useSavedServers } from "../ui/session";
import { useHeardDevices } from "../ui/useHeardDevices";
import { daemonOffWords, hexProblem } from "./LoraPage";
import { readSensorSerial } from "./SensorsPage";

type Failure = { title: string; error: string; daemon?: DaemonFailure | undefined } | null;

/** What to do after a failed link or commission, when there is something to say. */
export function linkHint(error: string): string | undefined {
  if (error.startsWith("Sensor link was not confirmed") || error.includes("registered a different sensor identity"))
    return "Read the sensor's identity again, register it on the Edge, then write the settings within five minutes.";
  if (error.includes("ChirpStack now holds a new key")) return "Tick “Rotate keys” and commission the sensor again.";
  return undefined;
}

export function EdgeLinkPage() {
  const native = useNative();
  const [serialText, setSerialText] = useState("");
  const [heard] = useHeardDevices((d) => !isControllerSerial(d.serial_number));
  const [identity, setIdentity] = useState<SensorIdentity | null>(null);
  const [devEui, setDevEui] = useState("");
  const [joinEui, setJoinEui] = useState("");
  const [appKey, setAppKey] = useState("");
  const [name, setName] = useState("");
  const token = useAccessToken();
  // The commission registers the sensor with the site's Edge (and links it to the session's account
  // there): it waits while that Edge's certificate does. The three steps send nothing to an Edge.
  const certificateWaits = useCertificateWait("device") !== undefined;
  // With a session the sensor is linked to the account on the Edge: one that ended with the Edge's old
  // certificate is not sent, and the commission waits for the new sign-in rather than going on unlinked.
  const replaced = useReplacedFor("device");
  const servers = useSavedServers(replaced !== undefined);
  // The commission registers the sensor through the Edge daemon: without its settings it cannot start.
  const noDaemon = useDaemonSettingsProblem();
  const waits = certificateWaits || replaced !== undefined || noDaemon !== undefined;
  const waitsId =
    [certificateWaits && "commission-waits", !certificateWaits && replaced !== undefined && "commission-session", noDaemon !== undefined && "commission-unavailable"]
      .filter(Boolean)
      .join(" ") || undefined;
  const [rotate, setRotate] = useState(false);
  const [running, setRunning] = useState<"read" | "write" | "commission" | null>(null);
  // Reading and commissioning ask a native question first: they show as running once it is answered yes.
  const [begun, setBegun] = useState(false);
  const [written, setWritten] = useState<string | null>(null);
  const [commissioned, setCommissioned] = useState<CommissionResult | null>(null);
  const [failure, setFailure] = useState<Failure>(null);
  const input = readSensorSerial(serialText);
  const serial = "serial" in input ? input.serial : undefined;
  const problems = [hexProblem(devEui, "DevEUI", 16), hexProblem(joinEui, "JoinEUI", 16), hexProblem(appKey, "AppKey", 32)].filter(Boolean);
  // An identity read belongs to the sensor it was read from.
  const pickSensor = (text: string) => {
    setSerialText(text);
    setIdentity(null);
  };
  const settingsReady = devEui.trim() !== "" && joinEui.trim() !== "" && appKey.trim() !== "" && problems.length === 0;

  const start = (what: "read" | "write" | "commission") => {
    setRunning(what);
    setBegun(what === "write");
    setFailure(null);
    setWritten(null);
    setCommissioned(null);
  };

  const read = async () => {
    if (serial === undefined) return;
    start("read");
    try {
      const id = await invokeAsked(native, radioWorkBegins, () => setBegun(true), "edge_sensor_read_identity", { serialNumber: serial });
      setIdentity(id);
      setDevEui(id.devEui.toUpperCase());
    } catch (err) {
      setIdentity(null);
      setFailure({ title: `The identity of sensor ${hexSerial(serial)} was not read.`, error: errorText(err) });
    } finally {
      setRunning(null);
    }
  };

  const write = async () => {
    if (serial === undefined) return;
    start("write");
    try {
      const r = await native.invoke("edge_sensor_write_network", { serialNumber: serial, devEui: devEui.trim(), joinEui: joinEui.trim(), appKey: appKey.trim() });
      setAppKey("");
      setIdentity(null);
      setWritten(`Sensor ${hexSerial(r.serialNumber)} has the Edge's network settings for DevEUI ${r.devEui.toUpperCase()}; it restarts and joins.`);
    } catch (err) {
      setFailure({ title: `The network settings were not written to sensor ${hexSerial(serial)}.`, error: errorText(err) });
    } finally {
      setRunning(null);
    }
  };

  const commission = async () => {
    if (serial === undefined || waits) return;
    start("commission");
    try {
      setCommissioned(
        await invokeAsked(native, radioWorkBegins, () => setBegun(true), "commission_device", {
          serialNumber: serial,
          name: name.trim() || null,
          accessToken: token ?? null,
          forceRotate: rotate,
        }),
      );
      setIdentity(null);
    } catch (err) {
      setFailure({ title: `Sensor ${hexSerial(serial)} was not commissioned.`, error: errorText(err), daemon: daemonFailure(err) });
    } finally {
      setRunning(null);
    }
  };

  const busy = running !== null;
  return (
    <div class="page">
      <PageHeader title="Sensor Edge link" subtitle="Join a sensor to this site's Edge LoRaWAN network." />
      <Card title="Sensor">
        <div class="form">
          <SerialField value={serialText} onInput={pickSensor} placeholder="A1000001" disabled={busy}
            problem={"problem" in input ? input.problem : undefined} />
          <HeardPicker label="Sensors heard in the last scan" heard={heard} serial={serial} onPick={pickSensor} disabled={busy} />
        </div>
      </Card>

      <Card title="Link in three steps">
        <h3>1. Read the sensor's identity</h3>
        <div class="form-row">
          <Button onClick={() => void read()} busy={begun && running === "read"} disabled={busy || serial === undefined}>
            {begun && running === "read" ? "Reading…" : "Read identity"}
          </Button>
        </div>
        {identity && (
          <Facts>
            <Fact label="Factory DevEUI">
              <code>{identity.devEui.toUpperCase()}</code> <CopyButton text={identity.devEui.toUpperCase()} label="Copy DevEUI" />
            </Fact>
          </Facts>
        )}
        <h3>2. Register it on the Edge</h3>
        <p class="field-help">
          Add the DevEUI as a device in the Edge's LoRaWAN network server, then enter the settings it gives back. Write them within
          five minutes of reading the identity.
        </p>
        <div class="form">
          <label class="field">
            <span class="field-label">DevEUI</span>
            <input class="input" value={devEui} onInput={(e) => setDevEui(e.currentTarget.value)} spellcheck={false} autoComplete="off" disabled={busy} />
          </label>
          <label class="field">
            <span class="field-label">JoinEUI</span>
            <input class="input" value={joinEui} onInput={(e) => setJoinEui(e.currentTarget.value)} placeholder="0A1B2C3D00000000"
              spellcheck={false} autoComplete="off" disabled={busy} />
          </label>
          <label class="field">
            <span class="field-label">AppKey</span>
            <input class="input input-wide" type="password" value={appKey} onInput={(e) => setAppKey(e.currentTarget.value)}
              spellcheck={false} autoComplete="off" disabled={busy} />
          </label>
          {problems.map((p) => (
            <p key={p} class="field-problem">{p}</p>
          ))}
        </div>
        <h3>3. Write the network settings</h3>
        <div class="form-row">
          <Button variant="primary" onClick={() => void write()} busy={running === "write"} disabled={busy || serial === undefined || !settingsReady}>
            {running === "write" ? "Writing…" : "Write network"}
          </Button>
        </div>
      </Card>

      <Card title="Or commission through the Edge daemon">
        <p class="card-lead">
          Reads the factory DevEUI, registers the sensor in the Edge's network server with a new key and writes the key to the
          sensor, in one step. A sensor the network server already knows keeps its key unless you rotate it.
        </p>
        <div class="form">
          <label class="field">
            <span class="field-label">Name (for the confirmation)</span>
            <input class="input" value={name} onInput={(e) => setName(e.currentTarget.value)} disabled={busy} />
          </label>
          <SessionNeeded need="optional" what="Optional: with a session the sensor is linked to your account on the Edge." />
          <CertificateWaitNotice what="Commissioning a sensor" why="the sensor is registered with that Edge" id="commission-waits" />
          {!certificateWaits && replaced !== undefined && (
            <Notice tone="warning" label="Why the work waits" id="commission-session">
              Commissioning a sensor waits for a new sign-in to {edgeName(replaced, servers)}: with a session the sensor is linked to your account
              there, and your session {replacedClause(edgeName(replaced, servers))}.
            </Notice>
          )}
          <label class="choice">
            <input type="checkbox" checked={rotate} onChange={(e) => setRotate(e.currentTarget.checked)} disabled={busy} /> Rotate keys
          </label>
          <div class="form-row">
            <Button onClick={() => void commission()} busy={begun && running === "commission"} disabled={busy || serial === undefined || waits}
              aria-describedby={waitsId}>
              {begun && running === "commission" ? "Commissioning…" : "Commission"}
            </Button>
          </div>
          {noDaemon !== undefined && (
            <p class="field-help" id="commission-unavailable" aria-label="Why Commission is off">
              {daemonOffWords(noDaemon, { verb: "commission", device: "sensor" })}
            </p>
          )}
        </div>
      </Card>

      <div class="flow" aria-live="polite">
        {running !== null && !begun && <Loading label={ASKING} />}
        {written && <Notice>{written}</Notice>}
        {commissioned && (
          <div aria-label="Commission outcome">
            <Notice>
              {commissioned.deviceKeysWritten
                ? "The sensor is registered and has its new key; it restarts and joins."
                : "The sensor is registered; the network server already held its key, so the sensor was left unchanged."}
            </Notice>
            <Facts>
              <Fact label="DevEUI"><code>{commissioned.devEui.toUpperCase()}</code></Fact>
              <Fact label="JoinEUI"><code>{commissioned.joinEui.toUpperCase()}</code></Fact>
              <Fact label="Application">{commissioned.applicationId}</Fact>
              <Fact label="Linked account">{commissioned.linkedUserId ?? "None"}</Fact>
            </Facts>
          </div>
        )}
        {failure &&
          (failure.daemon ? (
            <DaemonFailurePanel title={failure.title} failure={failure.daemon} work={{ verb: "commission", device: "sensor" }} />
          ) : (
            <ErrorPanel title={failure.title} message={failure.error} hint={linkHint(failure.error)} />
          ))}
      </div>
    </div>
  );
}
