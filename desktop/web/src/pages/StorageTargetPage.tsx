// Where downloaded sensor readings and the signed-in session go: an Edge server the person trusts,
// one of the maker's cloud projects, or the ingest endpoint on this computer.
import { useState } from "preact/hooks";
import { useNative } from "../app/context";
import { Store, useStore } from "../app/store";
import { errorText, type EdgeConnection } from "../native";
import { cancelledWords } from "../native/cancel";
import { ConnectFlowView, useEdgeConnect } from "../edge/connect";
import { edgeAddress, edgeErrorHint, edgeOrigin } from "../edge/trust";
import { Button, Card, ErrorPanel, Loading, Notice, PageHeader } from "../ui/components";
import { useAuthState } from "../ui/session";
import { useAsync } from "../ui/useAsync";

export const CANCELLED_TEXT = "operation cancelled in the native confirmation dialog";
export const DEFAULT_INGEST = "http://localhost:3001";

/** The cloud projects that may receive sensor data; native code checks them again. */
export const CLOUD_PROJECTS = [
  { id: "halvora-prod", label: "Halvora cloud" },
  { id: "halvora-staging", label: "Halvora staging cloud (for testing)" },
] as const;

/**
 * The target set from this window. Native code keeps the target only in memory and has no command to
 * read it, so the page can show only what it set itself since the program started.
 */
export const currentTarget = new Store<string | undefined>(undefined);

/**
 * Where sensor data goes, as a sentence ends with it ("the Edge at https://…"); undefined while no Edge
 * or cloud was chosen here (a sync then has nowhere to upload to and stops before it reads the sensor).
 */
export const currentDestination = new Store<string | undefined>(undefined);

/** The origin of the Edge that receives sensor data, when an Edge was chosen here. */
export const destinationEdge = new Store<string | undefined>(undefined);

/** The path of this screen. */
export const STORAGE_PATH = "/edge/storage";

type Outcome = { s: "idle" } | { s: "working"; label: string } | { s: "done"; text: string } | { s: "declined" } | { s: "error"; title: string; message: string };

function OutcomeView(props: { outcome: Outcome }) {
  const o = props.outcome;
  if (o.s === "working") return <Loading label={o.label} />;
  if (o.s === "done") return <Notice>{o.text}</Notice>;
  if (o.s === "declined") return <Notice>{cancelledWords(CANCELLED_TEXT)}</Notice>;
  if (o.s === "error") return <ErrorPanel title={o.title} message={o.message} hint={edgeErrorHint(o.message)} />;
  return null;
}

export function StorageTargetPage() {
  const native = useNative();
  const current = useStore(currentTarget);
  const list = useAsync(() => native.invoke("edge_servers_read"));
  const trusted = (list.value?.servers ?? []).filter((s) => s.fingerprint);
  // The saved Edge in use is the one offered first.
  const inUse = trusted.find((s) => s.id === list.value?.activeId);
  if (inUse) trusted.unshift(...trusted.splice(trusted.indexOf(inUse), 1));
  // The Edge of the session is offered too when it is not among the saved ones (its certificate was
  // trusted at the sign-in).
  const auth = useAuthState();
  const signedIn = auth.s === "signed-in" && auth.session.edge ? edgeOrigin(auth.session.edge.supabaseUrl) : undefined;
  const choices = trusted.map((s) => ({ origin: s.origin, label: `${s.name} (${s.origin})${s === inUse ? ", in use" : ""}` }));
  if (signedIn && !choices.some((c) => c.origin === signedIn)) choices.push({ origin: signedIn, label: `The Edge you are signed in to (${signedIn})` });
  const [chosen, setChosen] = useState<string>("");
  const [manualAddress, setManualAddress] = useState("");
  const [manualKey, setManualKey] = useState("");
  const [project, setProject] = useState<string>(CLOUD_PROJECTS[0].id);
  const [outcome, setOutcome] = useState<Outcome>({ s: "idle" });
  const [area, setArea] = useState<"edge" | "cloud" | "default" | undefined>();

  const applyEdge = async (c: EdgeConnection) => {
    setArea("edge");
    setOutcome({ s: "working", label: "Waiting for your answer in the confirmation window…" });
    try {
      await native.invoke("set_storage_target", {
        timescaleApiUrl: c.timescaleApiUrl,
        supabaseUrl: c.supabaseUrl,
        supabaseAnonKey: c.anonKey,
      });
      const text = `Sensor data and your Edge session now go to the Edge at ${c.supabaseUrl}.`;
      currentTarget.set(text);
      currentDestination.set(`the Edge at ${c.supabaseUrl}`);
      destinationEdge.set(edgeOrigin(c.supabaseUrl) ?? c.supabaseUrl);
      setOutcome({ s: "done", text });
    } catch (err) {
      const message = errorText(err);
      setOutcome(message === CANCELLED_TEXT ? { s: "declined" } : { s: "error", title: "The Edge could not be made the destination.", message });
    }
  };
  const flow = useEdgeConnect((_address, c) => void applyEdge(c));

  const submitSaved = (e: Event) => {
    e.preventDefault();
    const origin = chosen || choices[0]?.origin;
    if (!origin) return;
    setArea("edge");
    setOutcome({ s: "idle" });
    flow.connect(origin);
  };

  const submitManual = (e: Event) => {
    e.preventDefault();
    const address = edgeAddress(manualAddress);
    setManualAddress(address);
    flow.reset();
    void applyEdge({ supabaseUrl: address, timescaleApiUrl: address, anonKey: manualKey.trim() });
  };

  const submitCloud = async (e: Event) => {
    e.preventDefault();
    flow.reset();
    setArea("cloud");
    setOutcome({ s: "working", label: "Setting the cloud as the destination…" });
    const label = CLOUD_PROJECTS.find((p) => p.id === project)?.label ?? project;
    try {
      await native.invoke("set_cloud_storage_target", { projectId: project });
      const text = `Sensor data now goes to the ${label}.`;
      currentTarget.set(text);
      currentDestination.set(`the ${label}`);
      destinationEdge.set(undefined);
      setOutcome({ s: "done", text });
    } catch (err) {
      setOutcome({ s: "error", title: "The cloud could not be made the destination.", message: errorText(err) });
    }
  };

  const submitDefault = async () => {
    flow.reset();
    setArea("default");
    setOutcome({ s: "working", label: "Resetting the destination…" });
    try {
      await native.invoke("clear_storage_target");
      const text = `Sensor data now goes to the ingest endpoint on this computer (${DEFAULT_INGEST}).`;
      currentTarget.set(text);
      currentDestination.set(undefined);
      destinationEdge.set(undefined);
      setOutcome({ s: "done", text });
    } catch (err) {
      setOutcome({ s: "error", title: "The destination could not be reset.", message: errorText(err) });
    }
  };

  const working = outcome.s === "working" || flow.state.step === "connecting" || flow.state.step === "trusting";
  const here = (a: typeof area) => area === a && <OutcomeView outcome={outcome} />;

  return (
    <div class="page">
      <PageHeader title="Where sensor data goes" subtitle="The destination of sensor readings downloaded over Bluetooth, and of your signed-in session." />
      <Notice>
        {current ??
          `Until you choose here, sensor data goes to the ingest endpoint on this computer (${DEFAULT_INGEST}). The choice lasts until Halvora Desktop closes.`}
      </Notice>

      <Card title="An Edge server">
        <p class="card-lead">
          The first time you choose an Edge, Halvora asks in a separate window whether it may send your Edge session and
          the sensor data there.
        </p>
        {list.status === "error" ? (
          <ErrorPanel title="The saved Edge servers could not be read." message={list.error} />
        ) : list.value === undefined ? (
          <Loading label="Reading the saved Edge servers…" />
        ) : choices.length === 0 ? (
          <p class="empty">No saved Edge server has a trusted certificate yet. Connect to one first, or enter its address below.</p>
        ) : (
          <form class="form-row" onSubmit={submitSaved} aria-label="Send data to a saved Edge">
            <label class="field">
              <span class="field-label">Saved Edge</span>
              <select class="input" value={chosen || choices[0]!.origin} onChange={(e) => setChosen(e.currentTarget.value)}>
                {choices.map((c) => (
                  <option key={c.origin} value={c.origin}>
                    {c.label}
                  </option>
                ))}
              </select>
            </label>
            <Button type="submit" variant="primary" busy={working && area === "edge"} disabled={working}>
              Send data to this Edge
            </Button>
          </form>
        )}
        <details class="manual">
          <summary>Enter an Edge's address and public key</summary>
          <form class="form" onSubmit={submitManual} aria-label="Send data to an Edge by address">
            <label class="field">
              <span class="field-label">Edge address</span>
              <input class="input input-wide" value={manualAddress} onInput={(e) => setManualAddress(e.currentTarget.value)} placeholder="https://192.168.1.20:8443" spellcheck={false} required />
            </label>
            <label class="field">
              <span class="field-label">Public (anon) key</span>
              <input class="input input-wide" value={manualKey} onInput={(e) => setManualKey(e.currentTarget.value)} spellcheck={false} autoComplete="off" required />
            </label>
            <div class="form-actions">
              <Button type="submit" disabled={working || !manualAddress.trim() || !manualKey.trim()}>
                Send data to this address
              </Button>
            </div>
          </form>
        </details>
        {area === "edge" && (
          <div class="flow" aria-live="polite">
            {flow.state.step !== "connected" && <ConnectFlowView flow={flow} />}
            {here("edge")}
          </div>
        )}
      </Card>

      <Card title="The Halvora cloud">
        <form class="form-row" onSubmit={submitCloud} aria-label="Send data to the cloud">
          <label class="field">
            <span class="field-label">Cloud</span>
            <select class="input" value={project} onChange={(e) => setProject(e.currentTarget.value)}>
              {CLOUD_PROJECTS.map((p) => (
                <option key={p.id} value={p.id}>
                  {p.label}
                </option>
              ))}
            </select>
          </label>
          <Button type="submit" variant="primary" busy={working && area === "cloud"} disabled={working}>
            Send data to the cloud
          </Button>
        </form>
        <div aria-live="polite">{here("cloud")}</div>
      </Card>

      <Card title="This computer">
        <p class="card-lead">Send sensor data to the ingest endpoint on this computer ({DEFAULT_INGEST}), as at start-up.</p>
        <Button onClick={() => void submitDefault()} busy={working && area === "default"} disabled={working}>
          Use this computer
        </Button>
        <div aria-live="polite">{here("default")}</div>
      </Card>
    </div>
  );
}
