// Where downloaded sensor readings go: an Edge server the person trusts, or one of the maker's cloud
// projects. Until one is chosen a sync has nowhere to go. Native code keeps
// the choice until the program closes; this screen shows what it answers (app/destination).
import { useState } from "preact/hooks";
import { ASKING } from "../app/askedWork";
import { useApp, useNative } from "../app/context";
import { Link } from "../app/Link";
import {
  certificateWait,
  certificateWaits,
  CLOUD_PROJECTS,
  cloudWords,
  destinationWords,
  edgeName,
  edgeOption,
  edgePlace,
  KEPT_WHILE_WAITING,
  sessionServer,
  confirmedWords,
  waitReason,
  waitUntil,
  type CertificateWait,
  type SessionServer,
} from "../app/destination";
import { useStore } from "../app/store";
import { errorText, type EdgeConnection, type EdgeServerRecord, type StorageDestination } from "../native";
import { cancelledWords } from "../native/cancel";
import { ConnectFlowView, useEdgeConnect } from "../edge/connect";
import { edgeAddress, edgeErrorHint, edgeOrigin } from "../edge/trust";
import { Button, Card, ErrorPanel, Loading, Notice, PageHeader } from "../ui/components";
import { replacedOrigin, useAuthState, useEdgeAuth } from "../ui/session";
import { useAsync } from "../ui/useAsync";

export { CLOUD_PROJECTS } from "../app/destination";

export const CANCELLED_TEXT = "operation cancelled in the native confirmation dialog";

/** The path of this screen. */
export const STORAGE_PATH = "/edge/storage";

/** Where sensor data goes now, in words; what a sync does when nothing is chosen. */
export function DestinationNotice(props: {
  destination: StorageDestination | null;
  servers: readonly EdgeServerRecord[] | undefined;
  forgotten?: ReadonlyMap<string, CertificateWait>;
}) {
  const d = props.destination;
  const lasts = "The choice lasts until Halvora Desktop closes.";
  const wait = certificateWait(d, props.forgotten);
  if (wait) {
    const origin = d!.origin!;
    const saved = props.servers?.some((s) => s.origin === origin);
    // Where every notice says a certificate is confirmed first (its card), then the way this screen offers.
    return (
      <Notice tone="warning" label="Where readings go">
        Sensor data for {edgePlace(origin, props.servers)} waits {waitUntil(wait)}: {waitReason(wait)}. Confirm it with{" "}
        {saved ? (
          <>
            Check connection on its card in <Link href="/edge/servers">Saved Edge servers</Link>, or with Send data to this Edge below
          </>
        ) : (
          "Send data to this Edge below"
        )}
        . {KEPT_WHILE_WAITING}
      </Notice>
    );
  }
  return (
    <Notice tone={d?.kind === "none" ? "warning" : "info"} label="Where readings go">
      {d === null
        ? "Reading where sensor data goes…"
        : d.kind === "edge" && d.origin
          ? `Sensor data goes to ${edgePlace(d.origin, props.servers)}. ${lasts}`
          : d.kind === "cloud"
            ? `Sensor data goes to ${cloudWords(d.projectId)}. ${lasts}`
            : "No destination is chosen: a sync has nowhere to save readings and stops before it reads the sensor. Choose an Edge or the Halvora cloud here."}
    </Notice>
  );
}

/** What the Edge in use is for, in the words of the saved Edge servers screen. */
export const IN_USE_WORDS = "in use for sign-in and live channels";

/**
 * What choosing the Edge ORIGIN asks and sends, for the session the page holds (null: nobody is signed
 * in): the session goes along only to the Edge that issued it, as native code asks in its window.
 */
export function connectWords(
  origin: string | undefined,
  session: SessionServer | null,
  servers: readonly EdgeServerRecord[] | undefined,
  replaced?: string,
): string {
  const asks = "The first time you choose an Edge, Halvora asks in a separate window whether it may send";
  if (!origin) return `${asks} the sensor data there, and your signed-in session only when that Edge issued it.`;
  const name = edgeName(origin, servers);
  if (session?.kind === "edge" && session.origin === origin) return `${asks} your signed-in session and the sensor data to ${name}.`;
  const now =
    session === null
      ? replaced !== undefined
        ? `your session of ${edgeName(replaced, servers)} ended with a certificate that is no longer confirmed on this computer`
        : "you are not signed in"
      : session.kind === "edge"
        ? `you are signed in to ${edgeName(session.origin, servers)}`
        : "your session is for the Halvora cloud";
  return `${asks} the sensor data to ${name}; syncing needs a sign-in to ${name} (${now}).`;
}

/** What the chosen Edge of the list is to this computer now: where readings go, the Edge in use, or the session's. */
export function choiceWords(
  origin: string,
  facts: { destination: StorageDestination | null; inUse: string | undefined; session: SessionServer | null; forgotten?: ReadonlyMap<string, CertificateWait> },
  servers: readonly EdgeServerRecord[] | undefined,
): string {
  const { destination } = facts;
  if (destination?.kind === "edge" && destination.origin === origin)
    return certificateWaits(destination)
      ? `Sensor data goes to this Edge once ${confirmedWords(certificateWait(destination, facts.forgotten)!)}: Send data to this Edge asks you to confirm it.`
      : "Sensor data goes to this Edge now.";
  const goes = destination ? destinationWords(destination, servers) : undefined;
  const elsewhere = goes === undefined ? "" : ` Sensor data goes to ${goes} now.`;
  // The sign-in offers the Edge readings go to: the Edge in use is then in use for live channels alone.
  const forSignIn = destination?.kind !== "edge";
  if (origin === facts.inUse)
    return `This Edge is ${forSignIn ? IN_USE_WORDS : "in use for live channels"}; it does not receive sensor data yet.${elsewhere}`;
  if (facts.session?.kind === "edge" && facts.session.origin === origin) return `The Edge you are signed in to.${elsewhere}`;
  return `This Edge does not receive sensor data yet.${elsewhere}`;
}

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
  const destination = useStore(useApp().session.destination);
  const list = useAsync(() => native.invoke("edge_servers_read"));
  const servers = list.value?.servers;
  const trusted = (servers ?? []).filter((s) => s.fingerprint);
  // Offered first: the Edge that readings go to now, then the saved Edge in use.
  const receiving = destination?.kind === "edge" && destination.origin ? destination.origin : undefined;
  const inUse = trusted.find((s) => s.id === list.value?.activeId);
  if (inUse) trusted.unshift(...trusted.splice(trusted.indexOf(inUse), 1));
  const current = trusted.find((s) => s.origin === receiving);
  if (current) trusted.unshift(...trusted.splice(trusted.indexOf(current), 1));
  // The Edge of the session is offered too when it is not among the saved ones (its certificate was
  // trusted at the sign-in).
  const auth = useAuthState();
  const edgeAuth = useEdgeAuth();
  const session = auth.s === "signed-in" ? sessionServer(auth.session) : null;
  const replaced = replacedOrigin(auth);
  const forgotten = useStore(useApp().session.forgottenCertificates);
  const signedIn = session?.kind === "edge" ? session.origin : undefined;
  const choices = trusted.map((s) => ({ origin: s.origin, label: edgeOption(s.origin, servers) }));
  // The Edge readings go to whose certificate was forgotten is offered first all the same: choosing it
  // again is how its certificate is confirmed here.
  if (receiving && certificateWaits(destination) && !choices.some((c) => c.origin === receiving))
    choices.unshift({ origin: receiving, label: edgeOption(receiving, servers) });
  if (signedIn && !choices.some((c) => c.origin === signedIn)) choices.push({ origin: signedIn, label: edgeOption(signedIn, servers) });
  const [picked, setChosen] = useState<string>("");
  // What the person picked (while it is offered), else where readings go now (when it is offered), else the first.
  const offered = (origin: string | undefined) => !!origin && choices.some((c) => c.origin === origin);
  const chosen = offered(picked) ? picked : offered(receiving) ? receiving! : (choices[0]?.origin ?? "");
  const [manualAddress, setManualAddress] = useState("");
  const [manualKey, setManualKey] = useState("");
  const [project, setProject] = useState<string>(CLOUD_PROJECTS[0].id);
  const [outcome, setOutcome] = useState<Outcome>({ s: "idle" });
  const [area, setArea] = useState<"edge" | "cloud" | "clear" | undefined>();

  const applyEdge = async (c: EdgeConnection) => {
    setArea("edge");
    setOutcome({ s: "working", label: ASKING });
    // The certificate just confirmed may have ended the session: the question speaks of sending the
    // session only while there is one to send.
    await edgeAuth.settled();
    const token = edgeAuth.token();
    try {
      await native.invoke("set_storage_target", {
        timescaleApiUrl: c.timescaleApiUrl,
        supabaseUrl: c.supabaseUrl,
        supabaseAnonKey: c.anonKey,
        // Only for the words of the question: whether the session would go to the Edge that issued it.
        ...(token !== undefined ? { accessToken: token } : {}),
      });
      const origin = edgeOrigin(c.supabaseUrl) ?? c.supabaseUrl;
      setOutcome({ s: "done", text: `Sensor data now goes to ${edgeName(origin, list.value?.servers)}.` });
    } catch (err) {
      const message = errorText(err);
      setOutcome(message === CANCELLED_TEXT ? { s: "declined" } : { s: "error", title: "The Edge could not be made the destination.", message });
    }
  };
  const flow = useEdgeConnect((_address, c) => void applyEdge(c));

  const submitSaved = (e: Event) => {
    e.preventDefault();
    const origin = chosen;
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
      setOutcome({ s: "done", text: `Sensor data now goes to the ${label}.` });
    } catch (err) {
      setOutcome({ s: "error", title: "The cloud could not be made the destination.", message: errorText(err) });
    }
  };

  const submitClear = async () => {
    flow.reset();
    setArea("clear");
    setOutcome({ s: "working", label: "Clearing the destination…" });
    try {
      await native.invoke("clear_storage_target");
      setOutcome({ s: "done", text: "No destination is chosen now: syncs stop until you choose an Edge or the Halvora cloud." });
    } catch (err) {
      setOutcome({ s: "error", title: "The destination could not be cleared.", message: errorText(err) });
    }
  };

  const working = outcome.s === "working" || flow.state.step === "connecting" || flow.state.step === "trusting";
  // While the native question is open nothing runs yet: the button does not show as busy.
  const asking = outcome.s === "working" && outcome.label === ASKING;
  const here = (a: typeof area) => area === a && <OutcomeView outcome={outcome} />;

  return (
    <div class="page">
      <PageHeader title="Where sensor data goes" subtitle="The destination of sensor readings downloaded over Bluetooth." />
      <DestinationNotice destination={destination} servers={list.value?.servers} forgotten={forgotten} />

      <Card title="An Edge server">
        <p class="card-lead" aria-label="What choosing an Edge sends">
          {connectWords(chosen || edgeOrigin(manualAddress), session, servers, replaced)}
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
              <select class="input" value={chosen} onChange={(e) => setChosen(e.currentTarget.value)}>
                {choices.map((c) => (
                  <option key={c.origin} value={c.origin}>
                    {c.label}
                  </option>
                ))}
              </select>
            </label>
            <Button type="submit" variant="primary" busy={working && !asking && area === "edge"} disabled={working}>
              Send data to this Edge
            </Button>
          </form>
        )}
        {choices.length > 0 && (
          <p class="field-help" aria-label="The chosen Edge">
            {choiceWords(chosen, { destination, inUse: inUse?.origin, session, forgotten }, servers)}
          </p>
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

      <Card title="No destination">
        <p class="card-lead">
          Clear the choice: until you choose an Edge or the Halvora cloud again, readings go nowhere and a sync stops before it
          reads the sensor.
        </p>
        <Button onClick={() => void submitClear()} busy={working && area === "clear"} disabled={working || destination?.kind === "none"}>
          Clear the destination
        </Button>
        <div aria-live="polite">{here("clear")}</div>
      </Card>
    </div>
  );
}
