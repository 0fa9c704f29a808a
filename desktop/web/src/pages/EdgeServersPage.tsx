// The saved Edge servers: add one, choose the one in use, check its connection and certificate,
// forget a certificate, and the certificates trusted for Edge origins.
import { useEffect, useState } from "preact/hooks";
import { useApp, useNative } from "../app/context";
import { certificateWait, destinationWords, edgePlace, KEPT_WHILE_WAITING, waitReason, waitUntil, type CertificateWait } from "../app/destination";
import { formatDateTime } from "../app/format";
import { Link } from "../app/Link";
import { useStore } from "../app/store";
import { errorText, type EdgeServerRecord, type EdgeServersDoc, type EdgeServersWriteAnswer, type StorageDestination } from "../native";
import { ConnectFlowView, Fingerprint, useEdgeConnect } from "../edge/connect";
import { MAX_SAVED_SERVERS, emptyServersDoc, newServerId, nextServersDoc } from "../edge/servers";
import { edgeAddress, edgeErrorHint, edgeOrigin } from "../edge/trust";
import { Button, Card, ErrorPanel, Loading, Notice, PageHeader } from "../ui/components";
import { STORAGE_PATH } from "./StorageTargetPage";
import { useAsync } from "../ui/useAsync";

function lastUsedText(value: string | null | undefined): string | undefined {
  if (!value) return undefined;
  return formatDateTime(value);
}

/** The Edge that receives sensor readings, by origin; undefined while readings go elsewhere or nowhere. */
function receivingEdge(d: StorageDestination | null): string | undefined {
  return d?.kind === "edge" && d.origin ? d.origin : undefined;
}

/**
 * What the Edge in use is for, beside its mark: the live channels start from it, and the sign-in too
 * unless sensor readings go to another Edge (the sign-in then offers that one, whose session they need);
 * readings go where "Where sensor data goes" sends them.
 */
function InUseWords(props: { origin: string; destination: StorageDestination | null; servers: readonly EdgeServerRecord[]; wait: CertificateWait | undefined }) {
  const { destination, wait } = props;
  const elsewhere = destination ? destinationWords(destination, props.servers) : undefined;
  const receiving = receivingEdge(destination);
  const otherEdge = receiving !== undefined && receiving !== props.origin;
  return (
    <p class="field-help" aria-label="What the Edge in use is for">
      {otherEdge ? "Offered first for live channels." : "Offered first when you sign in and for live channels."}{" "}
      {destination === null ? null : receiving === props.origin ? (
        wait ? (
          <CertificateWaitWords wait={wait} />
        ) : (
          <>Sensor readings go to this Edge too.</>
        )
      ) : elsewhere !== undefined ? (
        <>
          Sensor readings go to {elsewhere}, not to this Edge (<Link href={STORAGE_PATH}>change</Link>).
          {otherEdge && <> The sign-in offers {elsewhere}, whose session they need.</>}
        </>
      ) : (
        <>
          No destination for sensor readings is chosen: a sync has nowhere to save them (<Link href={STORAGE_PATH}>choose</Link>).
        </>
      )}
    </p>
  );
}

/** On the card of the Edge readings go to, once its certificate was forgotten or changed. */
function CertificateWaitWords(props: { wait: CertificateWait }) {
  return (
    <>
      Sensor readings for this Edge wait {waitUntil(props.wait)}: {waitReason(props.wait)}. Press Check connection and confirm it.{" "}
      {KEPT_WHILE_WAITING}
    </>
  );
}

/**
 * What Remove asks: that readings still go to the Edge they go to (the list does not choose where), and
 * wait there while its certificate does; the certificate stays trusted only where one is.
 */
export function removeWords(server: EdgeServerRecord, destination: StorageDestination | null, forgotten?: ReadonlyMap<string, CertificateWait>): string {
  const ask = `Remove ${server.name} from the list?`;
  const trust = server.fingerprint ? "Its certificate stays trusted until you forget it." : "No certificate of it is trusted on this computer.";
  if (receivingEdge(destination) !== server.origin) return `${ask} ${trust}`;
  const wait = certificateWait(destination, forgotten);
  const readings = wait
    ? `Sensor readings still go to it and wait ${waitUntil(wait)}, which you can do with Check connection on this card.`
    : "Sensor readings still go to it until you choose another place on Where sensor data goes.";
  return `${ask} ${readings} ${trust}`;
}

/**
 * What the card of an Edge without a trusted certificate says of it: changed when the person replaced
 * the Edge (as its certificate question says), forgotten when Forget took it, else never confirmed.
 * `wait`: the wait of the Edge readings go to, when the card is that Edge's.
 */
export function missingCertificateWords(origin: string, forgotten: ReadonlyMap<string, CertificateWait>, wait: CertificateWait | undefined): string {
  const why = forgotten.get(origin) ?? wait;
  if (why === "changed") return "Certificate changed: check the connection to confirm the new one.";
  if (why === "forgotten") return "Certificate forgotten on this computer: check the connection to confirm it again.";
  return "No trusted certificate yet: check the connection to confirm it.";
}

/** What Forget asks, naming the Edge by its name where it has one. */
export function forgetWords(origin: string, servers: readonly EdgeServerRecord[] | undefined): string {
  return `Forget the certificate of ${edgePlace(origin, servers)}? Halvora stops talking to this Edge and no longer sends sensor data to it until you confirm its certificate again.`;
}

type Pending = { what: "forget" | "forget-pin" | "remove"; key: string } | undefined;

function ConfirmInline(props: { text: string; confirmLabel: string; onConfirm: () => void; onCancel: () => void; busy: boolean }) {
  return (
    <div class="confirm-inline" role="group" aria-label="Confirm">
      <p>{props.text}</p>
      <Button variant="primary" onClick={props.onConfirm} busy={props.busy}>
        {props.confirmLabel}
      </Button>
      <Button variant="quiet" onClick={props.onCancel} disabled={props.busy}>
        Keep it
      </Button>
    </div>
  );
}

/** Where the native side kept a list file it could not read, when a write moved one aside. */
function keptAside(answer: EdgeServersWriteAnswer): string | undefined {
  return answer?.movedAside;
}

function AddServer(props: { doc: EdgeServersDoc | null; onSaved: (answer: EdgeServersWriteAnswer) => void }) {
  const native = useNative();
  const [name, setName] = useState("");
  const [address, setAddress] = useState("");
  const [username, setUsername] = useState("");
  const [state, setState] = useState<{ busy: boolean; error?: string }>({ busy: false });
  const full = (props.doc?.servers.length ?? 0) >= MAX_SAVED_SERVERS;

  const submit = async (e: Event) => {
    e.preventDefault();
    const typed = edgeAddress(address);
    // The list keeps origins in their exact form; write what the person meant when it is one.
    const origin = edgeOrigin(typed) ?? typed;
    const id = newServerId();
    const doc = nextServersDoc(
      props.doc,
      (servers) => [...servers, { id, name: name.trim(), origin, username: username.trim() || null }],
      props.doc?.activeId ? undefined : id,
    );
    setState({ busy: true });
    try {
      const answer = await native.invoke("edge_servers_write", { doc });
      setName("");
      setAddress("");
      setUsername("");
      setState({ busy: false });
      props.onSaved(answer);
    } catch (err) {
      setState({ busy: false, error: errorText(err) });
    }
  };

  if (full) return <p class="empty">The list holds {MAX_SAVED_SERVERS} Edge servers, the most it can keep. Remove one to add another.</p>;
  return (
    <form class="form" onSubmit={submit} aria-label="Add an Edge server">
      <div class="form-grid">
        <label class="field">
          <span class="field-label">Name</span>
          <input class="input" value={name} maxLength={80} onInput={(e) => setName(e.currentTarget.value)} placeholder="Greenhouse 2" required />
        </label>
        <label class="field">
          <span class="field-label">Address</span>
          <input
            class="input"
            value={address}
            onInput={(e) => setAddress(e.currentTarget.value)}
            placeholder="https://192.168.1.20:8443"
            spellcheck={false}
            required
          />
        </label>
        <label class="field">
          <span class="field-label">User name, optional</span>
          <input class="input" value={username} maxLength={320} onInput={(e) => setUsername(e.currentTarget.value)} autoComplete="off" />
        </label>
      </div>
      <div class="form-actions">
        <Button type="submit" variant="primary" busy={state.busy} disabled={!name.trim() || !address.trim()}>
          {state.busy ? "Saving…" : "Add Edge server"}
        </Button>
      </div>
      {state.error && <ErrorPanel title="The Edge server could not be added." message={state.error} hint={edgeErrorHint(state.error)} />}
    </form>
  );
}

export function EdgeServersPage() {
  const native = useNative();
  const list = useAsync(() => native.invoke("edge_servers_read"));
  const pins = useAsync(() => native.invoke("edge_pinned_origins"));
  const [pending, setPending] = useState<Pending>();
  const [busy, setBusy] = useState<string | undefined>();
  const [failure, setFailure] = useState<{ title: string; message: string } | undefined>();
  const [checking, setChecking] = useState<string | undefined>();
  const [kept, setKept] = useState<string | undefined>();
  const destination = useStore(useApp().session.destination);
  const receiving = receivingEdge(destination);
  const forgotten = useStore(useApp().session.forgottenCertificates);
  const wait = certificateWait(destination, forgotten);
  const waiting = wait !== undefined;
  const reload = () => {
    list.reload();
    pins.reload();
  };
  const flow = useEdgeConnect(() => reload());
  // A certificate forgotten or confirmed anywhere (the certificate question on a card forgets the old
  // one of a replaced Edge) shows on the cards at once.
  useEffect(
    () =>
      native.watch((event) => {
        if (event.phase === "end" && (event.cmd === "edge_forget_certificate" || event.cmd === "trust_edge_certificate")) reload();
      }),
    [native],
  );

  const doc = list.value;
  const servers = doc?.servers ?? [];
  // Changes start from a list that was read: never from one that could not be read or is still
  // being read, which would look empty.
  const readable = list.status !== "error" && doc !== undefined;
  const noteKept = (answer: EdgeServersWriteAnswer) => {
    const path = keptAside(answer);
    if (path) setKept(path);
  };

  const write = async (key: string, title: string, next: EdgeServersDoc) => {
    setBusy(key);
    setFailure(undefined);
    try {
      noteKept(await native.invoke("edge_servers_write", { doc: next }));
    } catch (err) {
      setFailure({ title, message: errorText(err) });
    } finally {
      setBusy(undefined);
      setPending(undefined);
      reload();
    }
  };

  const select = (server: EdgeServerRecord) =>
    write(
      `select:${server.id}`,
      `${server.name} could not be made the Edge in use.`,
      nextServersDoc(doc ?? null, (s) => s.map((x) => (x.id === server.id ? { ...x, lastUsedAt: new Date().toISOString() } : x)), server.id),
    );

  const remove = (server: EdgeServerRecord) =>
    write(`remove:${server.id}`, `${server.name} could not be removed.`, nextServersDoc(doc ?? null, (s) => s.filter((x) => x.id !== server.id)));

  const forget = async (origin: string) => {
    setBusy(`forget:${origin}`);
    setFailure(undefined);
    try {
      await native.invoke("edge_forget_certificate", { origin });
    } catch (err) {
      setFailure({ title: `The certificate of ${origin} could not be forgotten.`, message: errorText(err) });
    } finally {
      setBusy(undefined);
      setPending(undefined);
      reload();
    }
  };

  const check = (server: EdgeServerRecord) => {
    setChecking(server.id);
    flow.connect(server.origin);
  };

  const forgetText = (origin: string) => forgetWords(origin, servers);

  return (
    <div class="page">
      <PageHeader
        title="Saved Edge servers"
        subtitle="The Edge servers this computer knows, the one in use, and the certificates trusted for them."
        actions={
          <>
            <Link href="/edge/server" class="btn btn-quiet">This computer's Edge Server</Link>
            <Button onClick={reload} busy={list.status === "loading"}>
              {list.status === "loading" ? "Reading…" : "Read again"}
            </Button>
          </>
        }
      />
      {failure && <ErrorPanel title={failure.title} message={failure.message} hint={edgeErrorHint(failure.message)} />}
      {kept && (
        <Notice tone="warning">
          The saved list could not be read, so a new list took its place. The old file is kept as <code class="value">{kept}</code>.
        </Notice>
      )}

      <Card title="Edge servers" aside={<span class="card-meta">{servers.length} saved (up to {MAX_SAVED_SERVERS})</span>}>
        {list.status === "error" ? (
          <ErrorPanel
            title="The saved Edge servers could not be read."
            message={list.error}
            hint="You can start a new, empty list. The file that cannot be read is not deleted: Halvora keeps it beside the new list under another name."
            action={
              <Button
                variant="primary"
                busy={busy === "new-list"}
                onClick={() => void write("new-list", "A new list could not be started.", emptyServersDoc())}
              >
                Start a new list
              </Button>
            }
          />
        ) : list.status === "loading" && list.value === undefined ? (
          <Loading label="Reading the saved Edge servers…" />
        ) : servers.length === 0 ? (
          <p class="empty">No Edge server is saved yet. Add one below.</p>
        ) : (
          <ul class="server-list" aria-label="Saved Edge servers">
            {servers.map((server) => {
              const active = doc?.activeId === server.id;
              const used = lastUsedText(server.lastUsedAt);
              return (
                <li key={server.id} class={`server${active ? " is-active" : ""}`} aria-label={server.name}>
                  <div class="server-head">
                    <span class="server-name">{server.name}</span>
                    {active && <span class="badge">In use</span>}
                    {!active && receiving === server.origin && (
                      <span class="badge">{waiting ? "Sensor readings wait" : "Receives sensor readings"}</span>
                    )}
                    <code class="value">{server.origin}</code>
                  </div>
                  {active && <InUseWords origin={server.origin} destination={destination} servers={servers} wait={wait} />}
                  {!active && wait && receiving === server.origin && (
                    <p class="field-help" aria-label="Sensor readings of this Edge">
                      <CertificateWaitWords wait={wait} />
                    </p>
                  )}
                  <div class="server-facts">
                    {server.fingerprint ? (
                      <span class="server-cert">
                        Certificate <Fingerprint value={server.fingerprint} />
                      </span>
                    ) : (
                      <span class="server-cert is-missing">{missingCertificateWords(server.origin, forgotten, receiving === server.origin ? wait : undefined)}</span>
                    )}
                    {server.username && <span>User {server.username}</span>}
                    {used && <span>Last used {used}</span>}
                  </div>
                  <div class="server-actions">
                    {!active && (
                      <Button onClick={() => select(server)} busy={busy === `select:${server.id}`}>
                        Use this Edge
                      </Button>
                    )}
                    <Button onClick={() => check(server)} busy={checking === server.id && flow.state.step === "connecting"}>
                      Check connection
                    </Button>
                    {server.fingerprint && (
                      <Button variant="quiet" onClick={() => setPending({ what: "forget", key: server.origin })}>
                        Forget certificate
                      </Button>
                    )}
                    <Button variant="quiet" onClick={() => setPending({ what: "remove", key: server.id })}>
                      Remove
                    </Button>
                  </div>
                  {pending?.what === "forget" && pending.key === server.origin && (
                    <ConfirmInline
                      text={forgetText(server.origin)}
                      confirmLabel="Forget certificate"
                      busy={busy === `forget:${server.origin}`}
                      onConfirm={() => void forget(server.origin)}
                      onCancel={() => setPending(undefined)}
                    />
                  )}
                  {pending?.what === "remove" && pending.key === server.id && (
                    <ConfirmInline
                      text={removeWords(server, destination, forgotten)}
                      confirmLabel="Remove"
                      busy={busy === `remove:${server.id}`}
                      onConfirm={() => void remove(server)}
                      onCancel={() => setPending(undefined)}
                    />
                  )}
                  {checking === server.id && flow.state.step !== "idle" && (
                    <div class="flow" aria-live="polite">
                      <ConnectFlowView flow={flow} connected={() => <Notice>Connected: the certificate is trusted and the Edge answers.</Notice>} />
                    </div>
                  )}
                </li>
              );
            })}
          </ul>
        )}
      </Card>

      <Card title="Add an Edge server">
        {readable ? (
          <AddServer
            doc={doc ?? null}
            onSaved={(answer) => {
              noteKept(answer);
              reload();
            }}
          />
        ) : list.status === "error" ? (
          <p class="empty">Start a new list above before adding an Edge server.</p>
        ) : null}
      </Card>

      <Card title="Trusted certificates">
        <p class="card-lead">Edge origins whose certificate this computer trusts. Forget one when its Edge is gone or was replaced.</p>
        {pins.status === "error" ? (
          <ErrorPanel title="The trusted certificates could not be read." message={pins.error} />
        ) : pins.value === undefined ? (
          <Loading label="Reading the trusted certificates…" />
        ) : pins.value.length === 0 ? (
          <p class="empty">No certificate is trusted yet.</p>
        ) : (
          <ul class="address-list" aria-label="Trusted origins">
            {pins.value.map((origin) => (
              <li key={origin}>
                <code class="value">{origin}</code>
                {pending?.what === "forget-pin" && pending.key === origin ? (
                  <ConfirmInline
                    text={forgetText(origin)}
                    confirmLabel="Forget certificate"
                    busy={busy === `forget:${origin}`}
                    onConfirm={() => void forget(origin)}
                    onCancel={() => setPending(undefined)}
                  />
                ) : (
                  <Button variant="quiet" class="btn-small" onClick={() => setPending({ what: "forget-pin", key: origin })} aria-label={`Forget ${origin}`}>
                    Forget
                  </Button>
                )}
              </li>
            ))}
          </ul>
        )}
      </Card>
    </div>
  );
}
