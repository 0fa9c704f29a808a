// Sensor maintenance: calibrate a sensor against a named reference, or restart it.
import { useState } from "preact/hooks";
import { ASKING, invokeAsked, radioWorkBegins } from "../app/askedWork";
import { useNative } from "../app/context";
import { hexSerial } from "../app/format";
import { isControllerSerial } from "../controller/identity";
import { errorText, type CalibrationKind } from "../native";
import { Button, Card, ErrorPanel, Loading, Notice, PageHeader, SerialField } from "../ui/components";
import { HeardPicker } from "../ui/HeardPicker";
import { RefusalSignIn, refusedDestination, SessionNeeded, useCheckedToken, useWorkOffReason, WhyOff } from "../ui/session";
import { useHeardDevices } from "../ui/useHeardDevices";
import { readSensorSerial } from "./SensorsPage";

/** The references, named as the person sets them up. */
export const CALIBRATION_REFERENCES: readonly { kind: CalibrationKind; name: string; how: string }[] = [
  { kind: "dry_air", name: "220 Ω calibration block", how: "Fit the needles into the 220 Ω calibration block." },
  { kind: "distilled_water", name: "distilled water", how: "Put the needles fully into distilled water." },
  { kind: "ec", name: "EC calibration solution", how: "Put the needles fully into the EC calibration solution." },
];

type Outcome = { ok: true; text: string } | { ok: false; title: string; error: string; destination: string | undefined } | null;

export function SensorMaintenancePage() {
  const native = useNative();
  const [serialText, setSerialText] = useState("");
  const [heard] = useHeardDevices((d) => !isControllerSerial(d.serial_number));
  // Undefined too while the session is not one of the server that checks device changes.
  const token = useCheckedToken("device");
  // Why both buttons are off for the session or the certificate, said beside each of them.
  const offReason = useWorkOffReason("device");
  const [kind, setKind] = useState<CalibrationKind>("dry_air");
  // The work pressed for; `begun` once the person said yes to the native question (until then the
  // button reads as it did, and a cancel leaves it so).
  const [running, setRunning] = useState<"calibrate" | "reset" | null>(null);
  const [begun, setBegun] = useState(false);
  const [outcome, setOutcome] = useState<Outcome>(null);
  const input = readSensorSerial(serialText);
  const serial = "serial" in input ? input.serial : undefined;
  const reference = CALIBRATION_REFERENCES.find((r) => r.kind === kind)!;

  const run = async (what: "calibrate" | "reset") => {
    if (serial === undefined || token === undefined) return;
    setRunning(what);
    setBegun(false);
    setOutcome(null);
    const begin = () => setBegun(true);
    try {
      if (what === "calibrate") {
        await invokeAsked(native, radioWorkBegins, begin, "ble_calibrate_device", { serialNumber: serial, calibrationKind: kind, accessToken: token });
        setOutcome({ ok: true, text: `Sensor ${hexSerial(serial)} is calibrated with the ${reference.name}.` });
      } else {
        await invokeAsked(native, radioWorkBegins, begin, "ble_reset_device", { serialNumber: serial, accessToken: token });
        setOutcome({ ok: true, text: `Sensor ${hexSerial(serial)} restarted.` });
      }
    } catch (err) {
      const title = what === "calibrate" ? `Sensor ${hexSerial(serial)} was not calibrated.` : `Sensor ${hexSerial(serial)} was not restarted.`;
      setOutcome({ ok: false, title, error: errorText(err), destination: refusedDestination(err) });
    } finally {
      setRunning(null);
      setBegun(false);
    }
  };

  return (
    <div class="page">
      <PageHeader title="Sensor maintenance" subtitle="Calibrate a sensor against a reference, or restart it." />
      <Card title="Sensor">
        <div class="form">
          <SerialField value={serialText} onInput={setSerialText} placeholder="A1000001" disabled={running !== null}
            problem={"problem" in input ? input.problem : undefined} />
          <HeardPicker label="Sensors heard in the last scan" heard={heard} serial={serial} onPick={setSerialText} disabled={running !== null} />
          <SessionNeeded what="Calibrating or restarting a sensor" use="device" />
        </div>
      </Card>
      <Card title="Calibration">
        <fieldset class="field" disabled={running !== null}>
          <legend class="field-label">Reference</legend>
          {CALIBRATION_REFERENCES.map((r) => (
            <label key={r.kind} class="choice">
              <input type="radio" name="reference" value={r.kind} checked={kind === r.kind} onChange={() => setKind(r.kind)} />
              {r.name}
            </label>
          ))}
        </fieldset>
        <p class="field-help">{reference.how} Keep the needles in place until the calibration finishes (about ten seconds).</p>
        <div class="form-row">
          <Button variant="primary" onClick={() => void run("calibrate")} busy={begun && running === "calibrate"} disabled={running !== null || serial === undefined || token === undefined} aria-describedby={offReason && "calibrate-off"}>
            {begun && running === "calibrate" ? "Calibrating…" : "Calibrate"}
          </Button>
        </div>
        <WhyOff id="calibrate-off" reason={offReason} />
      </Card>
      <Card title="Restart">
        <p class="card-lead">The sensor restarts at once; its Bluetooth connection is interrupted.</p>
        <div class="form-row">
          <Button onClick={() => void run("reset")} busy={begun && running === "reset"} disabled={running !== null || serial === undefined || token === undefined} aria-describedby={offReason && "reset-off"}>
            {begun && running === "reset" ? "Restarting…" : "Reset sensor"}
          </Button>
        </div>
        <WhyOff id="reset-off" reason={offReason} />
      </Card>
      <div class="flow" aria-live="polite">
        {running !== null && !begun && <Loading label={ASKING} />}
        {begun && running === "calibrate" && <Loading label={`Calibrating with the ${reference.name}…`} />}
        {outcome?.ok && <Notice>{outcome.text}</Notice>}
        {outcome && !outcome.ok && <ErrorPanel title={outcome.title} message={outcome.error} />}
        {outcome && !outcome.ok && outcome.destination !== undefined && <RefusalSignIn destination={outcome.destination} use="device" />}
      </div>
    </div>
  );
}
