// Configuration of a Qel controller over Bluetooth: push one command or configuration body (with a
// progress bar that shows when the transfer had to start over), read the four channel
// configurations, and replace the irrigation schedule.
import { useEffect, useRef, useState } from "preact/hooks";
import { useNative } from "../app/context";
import { openedSerial, useControllerTarget } from "../app/controllerTarget";
import { hexSerial } from "../app/format";
import { controllerErrorHint, readableMessage } from "../controller/errors";
import { accessoryWords, channelFlagWords, loadKindWords, rs485ProfileWords, valveTypeWords } from "../controller/settingWords";
import { COMMAND_SHAPES, commandFields, commandLabel, examplePayloadText, missingFields } from "../controller/commandFields";
import { controllerDeviceId, isControllerSerial, readControllerSerial } from "../controller/identity";
import { errorText } from "../native";
import { Button, Card, ErrorPanel, Fact, Facts, Notice, PageHeader, ProgressBar, SerialField } from "../ui/components";
import { SessionNeeded, useAccessToken, useSessionMismatch } from "../ui/session";
import { checkPayload, JsonEditor } from "../ui/JsonEditor";
import { HeardPicker } from "../ui/HeardPicker";
import { useHeardDevices } from "../ui/useHeardDevices";

/** The answer of ble_qel_config_push. */
export interface ConfigPushResult {
  serialNumber: number;
  kind: "transfer" | "execution";
  accepted: boolean;
  framesWritten: number;
  status: string;
  appliedVersion: number;
}

export interface SnapshotChannel {
  ch: number;
  deviceType: string | null;
  deviceTypeCode: number;
  valveType: number;
  accessoryType: number;
  rs485Address: number;
  rs485Profile: number;
  flags: number;
  loadKind: number;
  strokeDs: number;
}

export interface ConfigSnapshot {
  serialNumber: number;
  channels: SnapshotChannel[];
  deviceFlags: number;
}

export interface ScheduleEntry {
  ch: number;
  days_mask: number;
  hour: number;
  minute: number;
  action: "on" | "off" | "pulse" | "level" | "pulse_interval";
  duration_s: number;
  level: number;
  interval_min?: number;
  end_hour?: number;
  end_minute?: number;
}

/** Commands an installer pushes most often, offered by their words; any other command can be named. */
const COMMON_TYPES = ["sensor_links_set", "modbus_config_set", "bacnet_config_set", "radio_mode_set", "output_bind_set"];
const ACTIONS: readonly { value: ScheduleEntry["action"]; label: string }[] = [
  { value: "on", label: "On" },
  { value: "off", label: "Off" },
  { value: "pulse", label: "Pulse" },
  { value: "level", label: "Level" },
  { value: "pulse_interval", label: "Pulses at intervals" },
];
const DAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"];
const DEVICE_TYPE_WORDS: Record<string, string> = {
  unconfigured: "Not configured",
  dc_pulse_valve: "DC pulse valve",
  solenoid_valve: "Solenoid valve",
  relay: "Relay",
  pump: "Pump",
  fan: "Fan",
  light: "Light",
};

type Running = "push" | "read" | "sync" | null;

interface Progress {
  delivered: number;
  total: number;
  writes: number;
  restarts: number;
}

/** What the controller made of a pushed command, in words. */
export function pushAnswerWords(r: ConfigPushResult): string {
  if (r.kind === "transfer") {
    const version = r.appliedVersion ? ` Its configuration version is now ${r.appliedVersion}.` : "";
    if (r.status === "applied") return `The controller applied the configuration.${version}`;
    return `The controller took the configuration: ${r.status}.${version}`;
  }
  if (!r.accepted) return `The controller refused the command: ${r.status}.`;
  if (r.status === "confirmed") return "The controller confirmed the command.";
  return r.framesWritten > 1
    ? `The command reached the controller (${r.framesWritten} frames). Controllers do not answer this command, so check its effect on the controller.`
    : "The command reached the controller. It did not refuse it.";
}

function newEntry(): ScheduleEntry {
  return { ch: 0, days_mask: 127, hour: 6, minute: 0, action: "on", duration_s: 600, level: 0 };
}

function numberField(value: string, min: number, max: number): number | undefined {
  if (!/^\d+$/.test(value.trim())) return undefined;
  const n = Number(value);
  return n >= min && n <= max ? n : undefined;
}

function Failure(props: { title: string; error: string }) {
  return <ErrorPanel title={props.title} message={readableMessage(props.error)} hint={controllerErrorHint(props.error)} />;
}

function ChannelConfigTable(props: { snapshot: ConfigSnapshot; deviceId: string }) {
  return (
    <div class="table-wrap">
      <table class="data-table stack-table" aria-label={`Channel configuration of ${props.deviceId}`}>
        <thead>
          <tr>
            <th scope="col">Channel</th>
            <th scope="col">Device</th>
            <th scope="col">Valve type</th>
            <th scope="col">Accessory</th>
            <th scope="col">RS-485 address</th>
            <th scope="col">RS-485 profile</th>
            <th scope="col">Load kind</th>
            <th scope="col">Stroke</th>
            <th scope="col">Options</th>
          </tr>
        </thead>
        <tbody>
          {props.snapshot.channels.map((c) => (
            <tr key={c.ch} data-channel={c.ch}>
              <th scope="row" data-label="Channel">
                {c.ch}
              </th>
              <td data-label="Device">{c.deviceType ? (DEVICE_TYPE_WORDS[c.deviceType] ?? c.deviceType) : `Unknown type (code ${c.deviceTypeCode})`}</td>
              <td data-label="Valve type">{valveTypeWords(c.valveType)}</td>
              <td data-label="Accessory">{accessoryWords(c.accessoryType)}</td>
              <td data-label="RS-485 address">{c.rs485Address}</td>
              <td data-label="RS-485 profile">{rs485ProfileWords(c.rs485Profile)}</td>
              <td data-label="Load kind">{loadKindWords(c.loadKind, c.flags)}</td>
              <td data-label="Stroke">{(c.strokeDs / 10).toFixed(1)} s</td>
              <td data-label="Options">{channelFlagWords(c.flags)}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function ScheduleRow(props: { index: number; entry: ScheduleEntry; disabled: boolean; onChange: (e: ScheduleEntry) => void; onRemove: () => void }) {
  const e = props.entry;
  const set = (patch: Partial<ScheduleEntry>) => props.onChange({ ...e, ...patch });
  const num = (key: keyof ScheduleEntry, max: number, label: string) => (
    <input
      class="input input-narrow"
      type="number"
      min={0}
      max={max}
      value={String(e[key] ?? 0)}
      aria-label={`${label} of entry ${props.index + 1}`}
      disabled={props.disabled}
      onInput={(ev) => set({ [key]: Number(ev.currentTarget.value) } as Partial<ScheduleEntry>)}
    />
  );
  return (
    <tr data-entry={props.index}>
      <td class="cell-actions">
        <Button class="btn-small" variant="quiet" onClick={props.onRemove} disabled={props.disabled} aria-label={`Remove entry ${props.index + 1}`}>
          Remove
        </Button>
      </td>
      <th scope="row" data-label="Entry">
        {props.index + 1}
      </th>
      <td data-label="Channel">{num("ch", 255, "Channel")}</td>
      <td data-label="Days">
        <span class="day-picks">
          {DAYS.map((d, bit) => (
            <label key={d} class="check check-inline">
              <input
                type="checkbox"
                checked={(e.days_mask & (1 << bit)) !== 0}
                disabled={props.disabled}
                aria-label={`${d} in entry ${props.index + 1}`}
                onChange={() => set({ days_mask: e.days_mask ^ (1 << bit) })}
              />
              {d}
            </label>
          ))}
        </span>
      </td>
      <td data-label="Start">
        {num("hour", 23, "Hour")}:{num("minute", 59, "Minute")}
      </td>
      <td data-label="Action">
        <select
          class="input"
          value={e.action}
          aria-label={`Action of entry ${props.index + 1}`}
          disabled={props.disabled}
          onChange={(ev) => {
            const action = ev.currentTarget.value as ScheduleEntry["action"];
            set(action === "pulse_interval" ? { action, interval_min: e.interval_min ?? 60, end_hour: e.end_hour ?? 18, end_minute: e.end_minute ?? 0 } : { action });
          }}
        >
          {ACTIONS.map((a) => (
            <option key={a.value} value={a.value}>
              {a.label}
            </option>
          ))}
        </select>
      </td>
      <td data-label="Duration (s)">{num("duration_s", 65535, "Duration")}</td>
      <td data-label="Level">{num("level", 255, "Level")}</td>
      <td data-label="Repeat">
        {e.action === "pulse_interval" ? (
          <span>
            every {num("interval_min", 1440, "Interval")} min until {num("end_hour", 23, "End hour")}:{num("end_minute", 59, "End minute")}
          </span>
        ) : (
          "–"
        )}
      </td>
    </tr>
  );
}

export function ControllerConfigPage() {
  const native = useNative();
  // The controller chosen on Qel controllers (or named by "?serial=") is the one configured here.
  const [serialText, setSerialText] = useControllerTarget(openedSerial());
  const [heard] = useHeardDevices((d) => isControllerSerial(d.serial_number));
  const token = useAccessToken();
  const [type, setType] = useState(COMMON_TYPES[0]!);
  // A command not among those offered, named as the controller's documentation names it.
  const [another, setAnother] = useState(false);
  const [payloadText, setPayloadText] = useState(() => examplePayloadText(COMMON_TYPES[0]!));
  // A payload the person has not edited follows the chosen command's starting payload.
  const [payloadEdited, setPayloadEdited] = useState(false);
  const [running, setRunning] = useState<Running>(null);
  const [progress, setProgress] = useState<Progress | null>(null);
  const [pushAnswer, setPushAnswer] = useState<ConfigPushResult | null>(null);
  const [pushError, setPushError] = useState<string | null>(null);
  const [snapshot, setSnapshot] = useState<ConfigSnapshot | null>(null);
  const [readError, setReadError] = useState<string | null>(null);
  const [version, setVersion] = useState("1");
  const [entries, setEntries] = useState<ScheduleEntry[]>([newEntry()]);
  const [syncAnswer, setSyncAnswer] = useState<string | null>(null);
  const [syncError, setSyncError] = useState<string | null>(null);
  const pushing = useRef<{ serial: number; type: string } | null>(null);

  const input = readControllerSerial(serialText);
  const serial = "serial" in input ? input.serial : undefined;
  const deviceId = serial === undefined ? undefined : controllerDeviceId(serial);
  const idle = running === null;
  // Where readings go to the cloud, the cloud links the controller for the signed-in account: signed
  // out, or signed in to an Edge, every command waits, named in the session block (on an Edge's site
  // the commands send no session).
  const waits = useSessionMismatch("controller") !== undefined;
  const check = checkPayload(payloadText);
  const commandType = type.trim();
  const versionNumber = numberField(version, 0, 65535);

  useEffect(
    () =>
      native.listen("qel-config-push-progress", (p) => {
        const want = pushing.current;
        if (!want || p.serialNumber !== want.serial || p.commandType !== want.type) return;
        setProgress((prev) => {
          const restarted = prev !== null && p.deliveredBytes < prev.delivered;
          return {
            delivered: p.deliveredBytes,
            total: p.totalBytes,
            writes: (prev?.writes ?? 0) + 1,
            restarts: (prev?.restarts ?? 0) + (restarted ? 1 : 0),
          };
        });
      }),
    [],
  );

  useEffect(() => {
    setPushAnswer(null);
    setPushError(null);
    setSnapshot(null);
    setReadError(null);
    setSyncAnswer(null);
    setSyncError(null);
    setProgress(null);
  }, [serial]);

  const pickType = (next: string) => {
    setType(next);
    if (!payloadEdited && COMMAND_SHAPES[next.trim()]) setPayloadText(examplePayloadText(next.trim()));
  };

  // A command reached the controller: the link works now, so the other commands' failures no longer hold.
  const reached = (by: Exclude<Running, null>) => {
    if (by !== "push") setPushError(null);
    if (by !== "read") setReadError(null);
    if (by !== "sync") setSyncError(null);
  };

  const base = () => ({ serialNumber: serial!, deviceId: deviceId!, accessToken: token ?? "" });

  const push = async (e: Event) => {
    e.preventDefault();
    if (serial === undefined || waits || !check.ok || commandType === "") return;
    const command = { type: commandType, payload: check.payload };
    pushing.current = { serial, type: command.type };
    setRunning("push");
    setProgress(null);
    setPushAnswer(null);
    setPushError(null);
    try {
      setPushAnswer((await native.invoke("ble_qel_config_push", { ...base(), command } as never)) as ConfigPushResult);
      reached("push");
    } catch (err) {
      setPushError(errorText(err));
    } finally {
      pushing.current = null;
      setRunning(null);
    }
  };

  const read = async () => {
    if (serial === undefined) return;
    setRunning("read");
    setReadError(null);
    try {
      setSnapshot((await native.invoke("ble_qel_config_read", base())) as ConfigSnapshot);
      reached("read");
    } catch (err) {
      setSnapshot(null);
      setReadError(errorText(err));
    } finally {
      setRunning(null);
    }
  };

  const sync = async () => {
    if (serial === undefined || versionNumber === undefined) return;
    setRunning("sync");
    setSyncAnswer(null);
    setSyncError(null);
    try {
      const answer = (await native.invoke("ble_qel_push_schedule_sync", {
        ...base(),
        version: versionNumber,
        entries: entries as unknown as Record<string, unknown>[],
      })) as { framesWritten: number };
      reached("sync");
      setSyncAnswer(
        `Schedule version ${versionNumber} with ${entries.length} ${entries.length === 1 ? "entry" : "entries"} reached the controller (${answer.framesWritten} frames). The controller keeps it only when every entry arrived intact; otherwise it keeps its old schedule.`,
      );
    } catch (err) {
      setSyncError(errorText(err));
    } finally {
      setRunning(null);
    }
  };

  const percent = progress && progress.total > 0 ? Math.round((100 * progress.delivered) / progress.total) : undefined;

  return (
    <div class="page">
      <PageHeader
        title="Controller configuration"
        subtitle="Push a configuration to a Qel controller over Bluetooth, read its channel configuration and replace its irrigation schedule."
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
          <HeardPicker label="Controllers heard in the last scan" heard={heard} serial={serial} onPick={setSerialText} disabled={!idle} />
          <SessionNeeded need="optional" use="controller" what="The controller must be paired with this computer, or its pairing window open. On a site on Halvora Cloud your session is checked as well." />
        </div>
      </Card>

      <Card title="Push a command">
        <form class="form" onSubmit={push} aria-label="Push a command">
          <label class="field">
            <span class="field-label">Command</span>
            <select
              class="input"
              value={another ? "" : type}
              onChange={(e) => {
                const next = e.currentTarget.value;
                setAnother(next === "");
                pickType(next);
              }}
              disabled={!idle}
            >
              {COMMON_TYPES.map((t) => (
                <option key={t} value={t}>
                  {commandLabel(t)}
                </option>
              ))}
              <option value="">Another command…</option>
            </select>
          </label>
          {another && (
            <label class="field">
              <span class="field-label">Command name</span>
              <input class="input" value={type} onInput={(e) => pickType(e.currentTarget.value)} spellcheck={false} autoComplete="off" disabled={!idle} />
              <span class="field-help">As the controller's documentation names it.</span>
            </label>
          )}
          <JsonEditor
            id="config-payload"
            label="Payload (JSON)"
            value={payloadText}
            onInput={(text) => {
              setPayloadText(text);
              setPayloadEdited(true);
            }}
            disabled={!idle}
            check={check}
            command={commandType}
            fields={commandFields(commandType)}
            missing={check.ok ? missingFields(commandType, check.payload) : []}
          />
          <div class="form-actions">
            <Button type="submit" variant="primary" busy={running === "push"} disabled={!idle || waits || serial === undefined || !check.ok || commandType === ""}>
              Push
            </Button>
            {waits && <span class="field-help">Pushing waits for a token of the Halvora cloud: see Session above.</span>}
          </div>
          {progress && (
            <div class="push-progress">
              <ProgressBar percent={percent} label="Configuration transfer" />
              <p class="field-help" aria-live="polite">
                {progress.delivered} of {progress.total} bytes delivered, {progress.writes} frame writes.
                {progress.restarts > 0 &&
                  ` The link dropped or the controller lost the body, so the transfer started over ${progress.restarts === 1 ? "once" : `${progress.restarts} times`}.`}
              </p>
            </div>
          )}
          {pushAnswer && <Notice tone={pushAnswer.accepted ? "info" : "warning"}>{pushAnswerWords(pushAnswer)}</Notice>}
          {pushError && <Failure title={`${commandLabel(commandType)} did not reach ${deviceId ?? "the controller"}.`} error={pushError} />}
        </form>
      </Card>

      <Card
        title="Channel configuration"
        aside={
          <Button onClick={() => void read()} busy={running === "read"} disabled={!idle || waits || serial === undefined}>
            Read
          </Button>
        }
      >
        {waits && <p class="field-help">Reading the channel configuration waits for a token of the Halvora cloud: see Session above.</p>}
        {snapshot && deviceId ? (
          <>
            <ChannelConfigTable snapshot={snapshot} deviceId={deviceId} />
            <Facts>
              <Fact label="Device flags">
                <code>0x{snapshot.deviceFlags.toString(16).padStart(2, "0").toUpperCase()}</code>
              </Fact>
            </Facts>
          </>
        ) : (
          !readError && <p class="field-help">Read the four channel configurations the controller holds.</p>
        )}
        {readError && <Failure title={`The channel configuration of ${deviceId ?? (serial !== undefined ? hexSerial(serial) : "the controller")} could not be read.`} error={readError} />}
      </Card>

      <Card title="Irrigation schedule">
        <div class="form">
          <label class="field">
            <span class="field-label">Schedule version</span>
            <input class="input input-narrow" value={version} onInput={(e) => setVersion(e.currentTarget.value)} disabled={!idle} />
          </label>
          {versionNumber === undefined && <p class="field-problem">The version is a whole number from 0 to 65535.</p>}
          <div class="table-wrap">
            <table class="data-table stack-table" aria-label="Schedule entries">
              <thead>
                <tr>
                  <th scope="col">
                    <span class="offscreen">Actions</span>
                  </th>
                  <th scope="col">#</th>
                  <th scope="col">Channel</th>
                  <th scope="col">Days</th>
                  <th scope="col">Start</th>
                  <th scope="col">Action</th>
                  <th scope="col">Duration (s)</th>
                  <th scope="col">Level</th>
                  <th scope="col">Repeat</th>
                </tr>
              </thead>
              <tbody>
                {entries.map((entry, i) => (
                  <ScheduleRow
                    key={i}
                    index={i}
                    entry={entry}
                    disabled={!idle}
                    onChange={(next) => setEntries(entries.map((e, k) => (k === i ? next : e)))}
                    onRemove={() => setEntries(entries.filter((_, k) => k !== i))}
                  />
                ))}
              </tbody>
            </table>
          </div>
          <div class="form-actions">
            <Button onClick={() => setEntries([...entries, newEntry()])} disabled={!idle || entries.length >= 255}>
              Add entry
            </Button>
            <Button variant="primary" onClick={() => void sync()} busy={running === "sync"} disabled={!idle || waits || serial === undefined || versionNumber === undefined}>
              Sync
            </Button>
            {waits && <span class="field-help">Syncing the schedule waits for a token of the Halvora cloud: see Session above.</span>}
          </div>
          {syncAnswer && <Notice>{syncAnswer}</Notice>}
          {syncError && <Failure title="The schedule was not replaced." error={syncError} />}
        </div>
      </Card>
    </div>
  );
}
