// The connection settings of the Edge stack installed on this computer, and the addresses by which
// other machines on the site network reach this computer.
import { useState } from "preact/hooks";
import { useNative } from "../app/context";
import { Link } from "../app/Link";
import { LOCAL_EDGE_PATH } from "./LocalEdgePage";
import { formatTime } from "../app/format";
import { errorText, type EdgeConnection, type EdgeUpdateCheck, type LocalEdgeStatus } from "../native";
import { Button, Card, CopyButton, ErrorPanel, Fact, Facts, Loading, Notice, PageHeader } from "../ui/components";
import { useAsync } from "../ui/useAsync";

const NO_EDGE_CONFIG = "Failed to read edge config at ";

/** A computer without an Edge stack: its normal state, not a failure. */
export function noLocalEdge(message: string): { file: string } | undefined {
  if (!message.startsWith(NO_EDGE_CONFIG) || !message.includes("No such file or directory")) return undefined;
  const rest = message.slice(NO_EDGE_CONFIG.length);
  return { file: rest.slice(0, rest.lastIndexOf(": ")) };
}

function NoLocalEdge(props: { file: string }) {
  return (
    <div data-testid="no-local-edge">
      <Notice>No Edge stack is installed on this computer.</Notice>
      <p class="card-lead">
        When an Edge is installed here, its connection settings are read from <code class="value">{props.file}</code>.
        Install one on the <Link href={LOCAL_EDGE_PATH}>Install an Edge</Link> screen.
      </p>
    </div>
  );
}

/** What a person can do about each failure of reading the Edge configuration. */
export function edgeConfigHint(message: string): string | undefined {
  if (message.startsWith("Failed to read edge config at"))
    return "No Edge stack is installed on this computer, or its environment file cannot be read. Check the file named above.";
  if (message === "ANON_KEY not found in edge .env file")
    return "The Edge's environment file has no ANON_KEY value. Reinstalling the Edge stack writes a complete file.";
  if (message === "Edge returned an invalid public authentication key")
    return "The ANON_KEY value in the Edge's environment file is not a valid key. It must not be quoted or contain blanks.";
  if (message === "Remote Edge connections require HTTPS")
    return "EDGE_HOST names another computer. Set EDGE_ENDPOINT in the Edge's environment file to its https:// address.";
  if (message.startsWith("Edge endpoint"))
    return "Check EDGE_ENDPOINT, EDGE_HOST, KONG_HTTP_PORT and TIMESCALE_API_PORT in the Edge's environment file.";
  return undefined;
}

function abbreviate(key: string): string {
  return key.length <= 20 ? key : `${key.slice(0, 10)}…${key.slice(-6)}`;
}

function Connection(props: { connection: EdgeConnection }) {
  const { supabaseUrl, timescaleApiUrl, anonKey } = props.connection;
  const [showKey, setShowKey] = useState(false);
  return (
    <Facts>
      <Fact label="API gateway">
        <code class="value">{supabaseUrl}</code>
        <CopyButton text={supabaseUrl} label="API gateway address" />
      </Fact>
      <Fact label="Ingest API">
        <code class="value">{timescaleApiUrl}</code>
        <CopyButton text={timescaleApiUrl} label="ingest API address" />
      </Fact>
      <Fact label="Public key">
        <code class={`value${showKey ? " value-wrap" : ""}`} data-testid="anon-key">
          {showKey ? anonKey : abbreviate(anonKey)}
        </code>
        {anonKey.length > 20 && (
          <Button variant="quiet" class="btn-small" onClick={() => setShowKey(!showKey)} aria-pressed={showKey}>
            {showKey ? "Shorten" : "Show all"}
          </Button>
        )}
        <CopyButton text={anonKey} label="public key" />
      </Fact>
    </Facts>
  );
}

function LocalStatus(props: { status: LocalEdgeStatus }) {
  const native = useNative();
  const { available, origin, autoSignIn } = props.status;
  const [signIn, setSignIn] = useState<{ busy: boolean; error?: string }>({ busy: false });
  const run = async () => {
    setSignIn({ busy: true });
    try {
      await native.invoke("edge_local_sign_in");
      setSignIn({ busy: false });
    } catch (err) {
      setSignIn({ busy: false, error: errorText(err) });
    }
  };
  return (
    <>
      <p class="status-large" data-testid="local-edge-state">
        <span class={`dot dot-${available ? "ok" : "off"}`} aria-hidden="true" />
        {available ? "Running, and its certificate is its own" : "Not answering"}
      </p>
      <Facts>
        <Fact label="Address">
          <code class="value">{origin}</code>
        </Fact>
      </Facts>
      {!available && (
        <p class="card-lead">
          No Edge answered at {origin} with a certificate it vouches for. It is not installed or not running on this
          computer, or another program uses its port.
        </p>
      )}
      {available &&
        (autoSignIn ? (
          <div class="form-actions">
            <Button variant="primary" onClick={run} busy={signIn.busy}>
              {signIn.busy ? "Signing in…" : "Sign in automatically"}
            </Button>
          </div>
        ) : (
          <p class="card-lead">Automatic sign-in is not offered on this computer: sign in with your Edge account.</p>
        ))}
      {signIn.error && <ErrorPanel title="Automatic sign-in did not work." message={signIn.error} hint="Sign in with your Edge account instead." />}
    </>
  );
}

function UpdateCheck(props: { check: EdgeUpdateCheck }) {
  const { installed, latest, updateAvailable, error } = props.check;
  if (!installed) {
    // Nothing installed, nothing to update: the download site's answer (or silence) does not matter.
    return (
      <>
        <Facts>
          <Fact label="Latest">{latest ?? <span class="empty">Not known</span>}</Fact>
        </Facts>
        <Notice>No Edge is installed on this computer, so there is nothing to update.</Notice>
      </>
    );
  }
  return (
    <>
      <Facts>
        <Fact label="Installed">{installed ?? <span class="empty">No installed Edge version found on this computer</span>}</Fact>
        <Fact label="Latest">{latest ?? <span class="empty">Not known</span>}</Fact>
      </Facts>
      {error ? (
        <ErrorPanel title="The latest Edge version could not be checked." message={error} />
      ) : updateAvailable ? (
        <Notice tone="warning">
          Version {latest} is available; version {installed} is installed. Update the Edge on its server computer.
        </Notice>
      ) : installed && latest ? (
        <Notice>The Edge is up to date.</Notice>
      ) : null}
    </>
  );
}

export function EdgeConnectionPage() {
  const native = useNative();
  const edge = useAsync(() => native.invoke("read_edge_config"));
  const lan = useAsync(() => native.invoke("lan_ipv4_addresses"));
  const status = useAsync(() => native.invoke("local_edge_status"));
  const update = useAsync(() => native.invoke("edge_update_check"));
  const busy = edge.status === "loading" || lan.status === "loading";

  const reload = () => {
    edge.reload();
    lan.reload();
    status.reload();
  };

  return (
    <div class="page">
      <PageHeader
        title="Local Edge connection"
        subtitle="How this computer's Edge stack is reached, read from the environment file of its installation."
        actions={
          <Button variant="primary" onClick={reload} busy={busy}>
            {busy ? "Reading…" : "Read again"}
          </Button>
        }
      />

      <Card
        title="Edge on this computer"
        aside={edge.at !== undefined && <span class="card-meta">Read at {formatTime(edge.at)}</span>}
      >
        {edge.status === "error" && noLocalEdge(edge.error) ? (
          <NoLocalEdge file={noLocalEdge(edge.error)!.file} />
        ) : edge.status === "error" ? (
          <ErrorPanel
            title="The Edge connection settings could not be read."
            message={edge.error}
            hint={edgeConfigHint(edge.error)}
          />
        ) : edge.value ? (
          <Connection connection={edge.value} />
        ) : (
          <Loading label="Reading the Edge configuration…" />
        )}
      </Card>

      <Card title="Edge status" aside={status.at !== undefined && <span class="card-meta">Asked at {formatTime(status.at)}</span>}>
        {status.status === "error" ? (
          <ErrorPanel title="The Edge on this computer could not be asked." message={status.error} />
        ) : status.value && status.status === "ok" ? (
          <LocalStatus status={status.value} />
        ) : (
          <Loading label="Asking the Edge on this computer…" />
        )}
      </Card>

      <Card
        title="Edge updates"
        aside={
          <Button class="btn-small" onClick={update.reload} busy={update.status === "loading"}>
            {update.status === "loading" ? "Checking…" : "Check again"}
          </Button>
        }
      >
        {update.status === "error" ? (
          <ErrorPanel title="The update check did not run." message={update.error} />
        ) : update.status === "ok" ? (
          <UpdateCheck check={update.value} />
        ) : (
          <Loading label="Checking the download site for the latest Edge version…" />
        )}
      </Card>

      <Card title="This computer on the local network">
        <p class="card-lead">
          Gateways, controllers and other computers on the site network reach this computer at these IPv4
          addresses.
        </p>
        {lan.status === "error" ? (
          <ErrorPanel title="The network addresses could not be read." message={lan.error} />
        ) : lan.value ? (
          lan.value.length === 0 ? (
            <p class="empty">This computer has no IPv4 address on a local network. Check its network connection.</p>
          ) : (
            <ul class="address-list" aria-label="LAN addresses">
              {lan.value.map((address) => (
                <li key={address}>
                  <code class="value">{address}</code>
                  <CopyButton text={address} label={`address ${address}`} />
                </li>
              ))}
            </ul>
          )
        ) : (
          <Loading label="Reading the network addresses…" />
        )}
      </Card>
    </div>
  );
}
