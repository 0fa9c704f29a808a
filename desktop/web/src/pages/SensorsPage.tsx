// Halvora sensors: save the readings a sensor has logged to where this site keeps sensor data (its
// log is cleared only once every reading is saved), erase a sensor's log, and watch its live values.
import { useEffect, useRef, useState } from "preact/hooks";
import { invokeAsked, radioWorkBegins } from "../app/askedWork";
import { useApp, useNative } from "../app/context";
import { HeardPicker } from "../ui/HeardPicker";
import { useHeardDevices } from "../ui/useHeardDevices";
import { formatTime, hexSerial } from "../app/format";
import { Link } from "../app/Link";
import { useStore } from "../app/store";
import { isControllerSerial } from "../controller/identity";
import { syncProgressWords } from "../app/session";
import { placeKey, readingsKept, runSensorSync, syncAdvice, syncRunning, type SensorSync } from "../app/sensorSync";
import { confirmedWords, destinationWords, KEPT_WHILE_WAITING, waitReason, waitUntil } from "../app/destination";
import { errorText, type EdgeServerRecord, type SyncResult, type VerifiedReading } from "../native";
import { Button, Card, ErrorPanel, Fact, Facts, Loading, Notice, PageHeader, ProgressBar, SerialField } from "../ui/components";
import {
  ConfirmPlace,
  KEPT_FOR_NEW_SIGN_IN,
  RefusalSignIn,
  refusedDestination,
  replacedClause,
  SessionNeeded,
  useAccessToken,
  useDestination,
  useDestinationWait,
  useReplacedFor,
  useSavedServers,
  useSessionMismatch,
} from "../ui/session";
import { STORAGE_PATH } from "./StorageTargetPage";

export type SensorInput = { serial: number } | { problem: string } | { empty: true };

/** A sensor serial as printed on its label (eight hexadecimal digits) or as a decimal number. */
export function readSensorSerial(text: string): SensorInput {
  const t = text.trim().replace(/[\s-]/g, "");
  if (t === "") return { empty: true };
  let serial: number;
  if (/^\d{9,10}$/.test(t)) serial = Number(t);
  else if (/^(0x)?[0-9a-f]{1,8}$/i.test(t)) serial = parseInt(t.replace(/^0x/i, ""), 16);
  else return { problem: "Enter the serial as printed on the sensor: eight hexadecimal digits, such as A1000001." };
  if (serial > 0xffffffff) return { problem: "That number is too large for a serial." };
  if (isControllerSerial(serial)) return { problem: `${hexSerial(serial)} is a Qel controller, not a sensor.` };
  return { serial };
}

/** What a finished sync means for the person, in words. */
export function syncOutcomeWords(r: SyncResult): { saved: string; log: string } {
  const saved =
    r.pointsPersisted === 0
      ? r.pointsSynced === 0
        ? "The sensor had no readings to save."
        : "No readings were saved."
      : `${r.pointsPersisted} reading${r.pointsPersisted === 1 ? " was" : "s were"} saved.`;
  let log: string;
  if (r.logsCleared) log = "The sensor's log was cleared.";
  else if (r.totalPoints === 0) log = "The sensor's log was already empty.";
  else if (!r.downloadComplete)
    log = `The sensor's log was kept: ${r.pointsSynced} of the ${r.totalPoints} readings it announced were downloaded, so it is not cleared. Press Sync data again to finish.`;
  else
    log =
      "The sensor's log was kept: it could not be cleared, or the sensor logged new readings meanwhile. Nothing is lost; the next sync saves what is left and clears it.";
  return { saved, log };
}

// The sync is the window's (app/sensorSync): it goes on, and shows here, when the screen is left.
type Running = "erase" | "live-start" | null;

type Outcome =
  | { kind: "erase"; ok: true }
  | { kind: "erase" | "live"; ok: false; title: string; error: string; destination?: string | undefined };

function LiveView(props: { reading: VerifiedReading }) {
  const r = props.reading;
  return (
    <Facts>
      <Fact label="Read at">{formatTime(r.timestamp)}</Fact>
      <Fact label="Battery">{r.batteryLevel} %</Fact>
      <Fact label="Air temperature">{r.airTemp} °C</Fact>
      <Fact label="Humidity">{r.humidity} %</Fact>
      <Fact label="VPD">{r.vpd} kPa</Fact>
      <Fact label="Calibrated water content">{r.calVwc}</Fact>
      <Fact label="Calibrated conductivity">{r.calEc}</Fact>
      <Fact label="Soil temperature">{r.soilTemp} °C</Fact>
      <Fact label="Raw water content">{r.rawVwc}</Fact>
      <Fact label="Raw conductivity">{r.rawEc}</Fact>
    </Facts>
  );
}

/**
 * What the window's sync tells about the sensor on screen, in the words of the History card. A refusal
 * to send the session where readings go offers that sign-in.
 */
function SyncView(props: {
  sync: SensorSync;
  destination: string | undefined;
  servers: readonly EdgeServerRecord[] | undefined;
  /** The session of the Edge readings go to ended with its old certificate: the sync waits for a new sign-in. */
  replaced: boolean;
}) {
  const { sync, destination } = props;
  const serial = hexSerial(sync.serial);
  if (syncRunning(sync)) {
    const saving = sync.progress?.phase === "saving";
    const percent = sync.progress && !saving && sync.progress.total > 0 ? Math.min(100, Math.round((sync.progress.received / sync.progress.total) * 100)) : undefined;
    return (
      <>
        <ProgressBar percent={percent} label={saving ? "Readings being saved" : "Readings downloaded"} />
        <p class="field-help">
          {sync.progress
            ? syncProgressWords(sync.progress, props.servers)
            : sync.step === "running"
              ? sync.own
                ? "Connecting to the sensor…"
                : `The sync of sensor ${serial} is running…`
              : destination !== undefined
                ? `Waiting for you to confirm the sync in the dialog; the readings go to ${destination}…`
                : "Waiting for you to confirm the sync in the dialog…"}
        </p>
      </>
    );
  }
  const outcome = sync.outcome;
  if (outcome === null) return null;
  // The certificate the failure waited for is confirmed: what it kept is saved by the next Sync data, or,
  // when the session ended with the old certificate, by the Sync data after the new sign-in.
  if (!outcome.ok && outcome.confirmed)
    return readingsKept(outcome.error) ? (
      <Notice label="Readings kept">
        The certificate of {destination ?? "the Edge"} is confirmed. The readings of sensor {serial} are kept on this computer, and{" "}
        {props.replaced ? `Sync data saves them after the new sign-in to ${destination ?? "the Edge"}.` : "the next Sync data saves them."}
      </Notice>
    ) : null;
  if (!outcome.ok)
    return (
      <>
        <ErrorPanel title={`The readings of sensor ${serial} were not all saved.`} message={outcome.error} hint={syncAdvice(outcome.error, destination)} />
        {outcome.destination !== undefined && <RefusalSignIn destination={outcome.destination} use="sync" />}
      </>
    );
  if (!("result" in outcome)) return <Notice>The sync of sensor {serial} ended: {outcome.pointsSynced} readings were downloaded.</Notice>;
  const words = syncOutcomeWords(outcome.result);
  return (
    <div aria-label="Sync outcome">
      <Notice>
        {words.saved} {words.log}
      </Notice>
      <Facts>
        <Fact label="Downloaded">
          {outcome.result.pointsSynced} of {outcome.result.totalPoints}
        </Fact>
        <Fact label="Saved">{outcome.result.pointsPersisted}</Fact>
        <Fact label="Firmware">{outcome.result.firmwareVersion}</Fact>
      </Facts>
    </div>
  );
}

export function SensorsPage() {
  const native = useNative();
  const { session } = useApp();
  const synced = useStore(session.sensorSync);
  const syncing = syncRunning(synced);
  // The screen opens on the sensor of the window's sync, as it was left.
  const [serialText, setSerialText] = useState(() => (synced ? hexSerial(synced.serial) : ""));
  const token = useAccessToken();
  const where = useDestination();
  const servers = useSavedServers();
  const destination = where ? destinationWords(where, servers) : undefined;
  const mismatch = useSessionMismatch("sync", servers);
  // What keeps the sync (and the erase, which carries the session too) from starting. The certificate
  // holds them back whoever is signed in: nothing reaches that Edge until it is confirmed again; then a
  // session that ended with the old certificate waits for its new sign-in.
  const wait = useDestinationWait();
  const replaced = useReplacedFor("sync");
  const blocked =
    where === null
      ? undefined
      : where.kind === "none"
        ? "nowhere"
        : wait
          ? "certificate"
          : replaced !== undefined
            ? "replaced"
            : mismatch !== undefined
              ? "session"
              : token === undefined
                ? "sign-in"
                : undefined;
  const [heard, keepHeard] = useHeardDevices((d) => !isControllerSerial(d.serial_number));
  const [running, setRunning] = useState<Running>(null);
  // The erase asks a native question first: it shows as running once the answer is yes.
  const [begun, setBegun] = useState(false);
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const [live, setLive] = useState<{ session: number; serial: number } | null>(null);
  const [reading, setReading] = useState<VerifiedReading | null>(null);
  const [liveEnd, setLiveEnd] = useState<string | null>(null);
  const liveRef = useRef<{ session: number } | null>(null);

  const input = readSensorSerial(serialText);
  const serial = "serial" in input ? input.serial : undefined;
  const idle = running === null && live === null && !syncing;
  // A sync taken up after the page was loaded again names its sensor once the status is read.
  useEffect(() => {
    if (syncing && serialText.trim() === "") setSerialText(hexSerial(synced.serial));
  }, [syncing && synced.serial]);

  // Live readings of this screen's monitor; leaving the screen stops it.
  useEffect(() => {
    const stopReading = native.listen("ble-live-reading", (r) => {
      if (liveRef.current && r.sessionId === liveRef.current.session) setReading(r);
    });
    const stopStopped = native.listen("ble-live-stopped", (p) => {
      if (!liveRef.current || p.sessionId !== liveRef.current.session) return;
      liveRef.current = null;
      setLive(null);
      setLiveEnd(p.reason === "too_many_failures" ? "The live view ended: the sensor stopped answering." : "The live view stopped.");
    });
    return () => {
      stopReading();
      stopStopped();
      const running = liveRef.current;
      if (running) native.invoke("ble_stop_live_monitor", { sessionId: running.session }).catch(() => {});
    };
  }, []);

  useEffect(() => setOutcome(null), [serial]);
  // A failed erase that met the certificate is no longer the last word once a certificate is confirmed.
  const waited = useRef(wait);
  useEffect(() => {
    if (waited.current !== undefined && wait === undefined) setOutcome((o) => (o && !o.ok && o.kind === "erase" ? null : o));
    waited.current = wait;
  }, [wait]);
  // A failed erase spoke of where readings went then: it leaves once they go elsewhere.
  const place = placeKey(where);
  const lastPlace = useRef(place);
  useEffect(() => {
    if (place === undefined || place === lastPlace.current) return;
    const moved = lastPlace.current !== undefined;
    lastPlace.current = place;
    if (moved) setOutcome((o) => (o && !o.ok && o.kind === "erase" ? null : o));
  }, [place]);

  const sync = () => {
    if (serial === undefined || token === undefined || blocked !== undefined) return;
    setOutcome(null);
    void runSensorSync(session.sensorSync, native, serial, token, session.destination);
  };

  const erase = async () => {
    if (serial === undefined || token === undefined || mismatch !== undefined) return;
    setRunning("erase");
    setBegun(false);
    setOutcome(null);
    try {
      await invokeAsked(native, radioWorkBegins, () => setBegun(true), "ble_erase_logs", { serialNumber: serial, accessToken: token });
      setOutcome({ kind: "erase", ok: true });
    } catch (err) {
      setOutcome({
        kind: "erase",
        ok: false,
        title: `The log of sensor ${hexSerial(serial)} was not erased.`,
        error: errorText(err),
        destination: refusedDestination(err),
      });
    } finally {
      setRunning(null);
      setBegun(false);
    }
  };

  const startLive = async () => {
    if (serial === undefined) return;
    const session = Date.now() % 2 ** 31;
    setRunning("live-start");
    setOutcome(null);
    setReading(null);
    setLiveEnd(null);
    liveRef.current = { session };
    try {
      await native.invoke("ble_start_live_monitor", { serialNumber: serial, sessionId: session });
      if (liveRef.current?.session === session) setLive({ session, serial });
    } catch (err) {
      liveRef.current = null;
      setOutcome({ kind: "live", ok: false, title: `The live view of sensor ${hexSerial(serial)} did not start.`, error: errorText(err) });
    } finally {
      setRunning(null);
    }
  };

  const stopLive = async () => {
    if (!live) return;
    try {
      await native.invoke("ble_stop_live_monitor", { sessionId: live.session });
    } catch (err) {
      setOutcome({ kind: "live", ok: false, title: "The live view did not stop.", error: errorText(err) });
    }
  };

  return (
    <div class="page">
      <PageHeader
        title="Halvora sensors"
        subtitle="Save the readings a sensor has logged, erase its log, and watch its live values."
      />

      <Card title="Sensor">
        <div class="form">
          <SerialField
            value={serialText}
            onInput={setSerialText}
            placeholder="A1000001"
            disabled={!idle}
            problem={"problem" in input ? input.problem : undefined}
          />
          <HeardPicker label="Sensors heard in the last scan" heard={heard} serial={serial} onPick={setSerialText} disabled={!idle} />
          <SessionNeeded what="Saving and erasing a sensor's log" use="sync" />
          {where !== null && (
            <span class="field-help" aria-label="Where readings go">
              {destination !== undefined && blocked === "certificate" ? (
                <>
                  Readings go to {destination} once {confirmedWords(wait!)} (confirm it with <ConfirmPlace origin={where.origin!} servers={servers} />).
                </>
              ) : destination !== undefined ? (
                <>
                  Readings go to {destination} (<Link href={STORAGE_PATH}>change</Link>).
                </>
              ) : (
                <>
                  No destination is chosen: a sync has nowhere to save readings. Choose an Edge or the Halvora cloud first (
                  <Link href={STORAGE_PATH}>choose</Link>).
                </>
              )}
            </span>
          )}
        </div>
      </Card>

      <Card title="History">
        <p class="card-lead">
          Sync data downloads every reading the sensor has logged, keeps them on this computer until the storage confirms
          them, and only then clears the sensor's log.
        </p>
        <div class="form-row">
          <Button
            variant="primary"
            onClick={sync}
            busy={syncing && synced.step === "running"}
            disabled={!idle || serial === undefined || token === undefined || blocked !== undefined}
            aria-describedby={blocked !== undefined && !syncing ? "sync-blocked" : undefined}
          >
            {syncing && synced.step === "running" ? "Syncing…" : "Sync data"}
          </Button>
          <Button onClick={() => void erase()} busy={begun && running === "erase"} disabled={!idle || serial === undefined || token === undefined || blocked !== undefined}
            aria-describedby={blocked !== undefined && !syncing ? "sync-blocked" : undefined}>
            {begun && running === "erase" ? "Erasing…" : "Erase log"}
          </Button>
        </div>
        {blocked !== undefined && !syncing && (
          <p class="field-help" id="sync-blocked" aria-label="Why Sync data waits">
            {blocked === "nowhere" ? (
              <>
                Sync data and Erase log wait for a destination (the erase is checked there too): choose an Edge or the Halvora cloud on{" "}
                <Link href={STORAGE_PATH}>Where sensor data goes</Link>.
              </>
            ) : blocked === "certificate" ? (
              <>
                Sync data and Erase log wait {waitUntil(wait!, destination)}: {waitReason(wait!)}. Confirm it with{" "}
                <ConfirmPlace origin={where!.origin!} servers={servers} />. {KEPT_WHILE_WAITING}
              </>
            ) : blocked === "replaced" ? (
              <>
                Sync data and Erase log wait for a new sign-in to {destination}: your session {replacedClause(destination ?? "")}. Sign in under Session
                above. {KEPT_FOR_NEW_SIGN_IN}
              </>
            ) : blocked === "sign-in" ? (
              <>Sync data and Erase log wait for a sign-in to {destination}: sign in under Session above.</>
            ) : (
              <>Sync data and Erase log wait for a session of {mismatch?.signIn.kind === "cloud" ? "the Halvora cloud" : destination}: sign in under Session above.</>
            )}
          </p>
        )}
        <div class="flow" aria-live="polite">
          {synced && synced.serial === serial && outcome === null && <SyncView sync={synced} destination={destination} servers={servers} replaced={replaced !== undefined} />}
          {running === "erase" && serial !== undefined && (
            <Loading label={begun ? `Erasing the log of sensor ${hexSerial(serial)}…` : `Erasing the log of sensor ${hexSerial(serial)} once you confirm in the dialog…`} />
          )}
          {outcome?.kind === "erase" && outcome.ok && <Notice>The sensor's log was erased.</Notice>}
          {outcome && !outcome.ok && outcome.kind !== "live" && (
            <>
              <ErrorPanel title={outcome.title} message={outcome.error} />
              {outcome.destination !== undefined && <RefusalSignIn destination={outcome.destination} use="sync" />}
            </>
          )}
        </div>
      </Card>

      <Card title="Live view">
        <div class="form-row">
          {live === null ? (
            <Button onClick={() => void startLive()} busy={running === "live-start"} disabled={running !== null || syncing || serial === undefined}>
              {running === "live-start" ? "Connecting…" : "Start live view"}
            </Button>
          ) : (
            <Button onClick={() => void stopLive()}>Stop live view</Button>
          )}
        </div>
        <div class="flow" aria-live="polite">
          {live && !reading && <Loading label={`Waiting for the first reading of ${hexSerial(live.serial)}…`} />}
          {reading && <LiveView reading={reading} />}
          {liveEnd && <p class="field-help">{liveEnd}</p>}
          {outcome?.kind === "live" && !outcome.ok && <ErrorPanel title={outcome.title} message={outcome.error} />}
        </div>
      </Card>
    </div>
  );
}
