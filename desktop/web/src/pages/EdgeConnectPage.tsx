// Connecting this program to an Edge server by its address: the certificate question, the public
// key, and saving the Edge to the list of servers.
import { useState } from "preact/hooks";
import { useNative } from "../app/context";
import { Link } from "../app/Link";
import { errorText, type EdgeConnection } from "../native";
import { ConnectFlowView, useEdgeConnect } from "../edge/connect";
import { MAX_SAVED_SERVERS, newServerId, nextServersDoc } from "../edge/servers";
import { edgeAddress, edgeErrorHint, edgeOrigin } from "../edge/trust";
import { Button, Card, CopyButton, ErrorPanel, Fact, Facts, Notice, PageHeader } from "../ui/components";

function abbreviate(key: string): string {
  return key.length <= 20 ? key : `${key.slice(0, 10)}…${key.slice(-6)}`;
}

function SaveServer(props: { address: string }) {
  const native = useNative();
  const origin = edgeOrigin(props.address);
  const [name, setName] = useState("");
  const [state, setState] = useState<{ s: "idle" | "saving" | "saved" } | { s: "error"; message: string }>({ s: "idle" });
  if (!origin) return null;

  const save = async (e: Event) => {
    e.preventDefault();
    setState({ s: "saving" });
    try {
      const doc = await native.invoke("edge_servers_read");
      const existing = doc?.servers.find((s) => s.origin === origin);
      const id = existing?.id ?? newServerId();
      const now = new Date().toISOString();
      if (!existing && (doc?.servers.length ?? 0) >= MAX_SAVED_SERVERS)
        throw new Error(`The list already holds ${MAX_SAVED_SERVERS} Edge servers. Remove one on the saved-servers page first.`);
      const next = nextServersDoc(
        doc,
        (servers) =>
          existing
            ? servers.map((s) => (s.id === id ? { ...s, name: name.trim() || s.name, lastUsedAt: now } : s))
            : [...servers, { id, name: name.trim(), origin, lastUsedAt: now }],
        id,
      );
      await native.invoke("edge_servers_write", { doc: next });
      setState({ s: "saved" });
    } catch (err) {
      setState({ s: "error", message: errorText(err) });
    }
  };

  if (state.s === "saved")
    return (
      <Notice>
        Saved as the Edge server in use. <Link href="/edge/servers">Open the saved Edge servers</Link>
      </Notice>
    );
  return (
    <form class="form-row" onSubmit={save} aria-label="Save this Edge">
      <label class="field">
        <span class="field-label">Name for this Edge</span>
        <input class="input" value={name} onInput={(e) => setName(e.currentTarget.value)} placeholder="Greenhouse 2" maxLength={80} />
      </label>
      <Button type="submit" variant="primary" busy={state.s === "saving"} disabled={name.trim() === ""}>
        {state.s === "saving" ? "Saving…" : "Save and use this Edge"}
      </Button>
      {state.s === "error" && (
        <ErrorPanel title="The Edge could not be saved." message={state.message} hint={edgeErrorHint(state.message)} />
      )}
    </form>
  );
}

function Connected(props: { address: string; connection: EdgeConnection }) {
  const { supabaseUrl, timescaleApiUrl, anonKey } = props.connection;
  return (
    <div class="connected">
      <Notice>Connected. The Edge's certificate is trusted and its public key is known.</Notice>
      <Facts>
        <Fact label="API gateway">
          <code class="value">{supabaseUrl}</code>
          <CopyButton text={supabaseUrl} label="API gateway address" />
        </Fact>
        <Fact label="Ingest API">
          <code class="value">{timescaleApiUrl}</code>
        </Fact>
        <Fact label="Public key">
          <code class="value" data-testid="connected-key">
            {abbreviate(anonKey)}
          </code>
          <CopyButton text={anonKey} label="public key" />
        </Fact>
      </Facts>
      <SaveServer address={props.address} />
    </div>
  );
}

export function EdgeConnectPage() {
  const flow = useEdgeConnect();
  const [address, setAddress] = useState("");
  const [anonKey, setAnonKey] = useState("");
  const busy = flow.state.step === "connecting" || flow.state.step === "trusting" || flow.state.step === "forgetting";

  const submit = (e: Event) => {
    e.preventDefault();
    const endpoint = edgeAddress(address);
    if (endpoint !== address) setAddress(endpoint);
    flow.connect(endpoint, anonKey.trim() || undefined);
  };

  return (
    <div class="page">
      <PageHeader
        title="Connect to an Edge"
        subtitle="Reach an Edge server on this computer, the site network or Tailscale. Its certificate is checked before anything is sent."
      />
      <Card title="Edge address">
        <form class="form" onSubmit={submit} aria-label="Connect to an Edge">
          <label class="field">
            <span class="field-label">Address</span>
            <input
              class="input input-wide"
              value={address}
              onInput={(e) => setAddress(e.currentTarget.value)}
              placeholder="https://halvora-edge.local:8443"
              spellcheck={false}
              autoComplete="off"
              required
            />
            <span class="field-help">The Edge's https address with its port, for example https://192.168.1.20:8443.</span>
          </label>
          <label class="field">
            <span class="field-label">Public (anon) key, optional</span>
            <input
              class="input input-wide"
              value={anonKey}
              onInput={(e) => setAnonKey(e.currentTarget.value)}
              spellcheck={false}
              autoComplete="off"
            />
            <span class="field-help">
              Leave empty to read it from the Edge. With a key, the address and key are taken as given and nothing is
              checked on the Edge.
            </span>
          </label>
          <div class="form-actions">
            <Button type="submit" variant="primary" busy={busy} disabled={address.trim() === ""}>
              {busy ? "Connecting…" : "Connect"}
            </Button>
          </div>
        </form>
        <div class="flow" aria-live="polite">
          <ConnectFlowView flow={flow} connected={(c) => <Connected address={flow.state.step === "connected" ? flow.state.address : ""} connection={c} />} />
        </div>
      </Card>
    </div>
  );
}
