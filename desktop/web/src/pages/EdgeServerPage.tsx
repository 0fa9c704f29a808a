// This computer's Edge Server: whether a local or remote stack is installed and running, the Cloud
// enrollment, and the background Edge daemon that starts at login (install or repair, disable, the
// desktop's startup applications).
import { useState } from "preact/hooks";
import { useNative } from "../app/context";
import { Link } from "../app/Link";
import { errorText, type EdgeDaemonStatus, type EdgeStackStatus } from "../native";
import { Button, Card, ErrorPanel, Fact, Facts, Loading, Notice, PageHeader } from "../ui/components";
import { useAsync } from "../ui/useAsync";

export const EDGE_SERVER_PATH = "/edge/server";

/** The Edge stack's state in a few words, from the status answer. */
export function stackState(s: EdgeStackStatus): string {
  if (s.cloudEnrollmentUnknown) return "Unknown";
  if (s.bundleInstalled) return "Edge Server installed";
  if (s.remoteInstalled) return `Remote, on ${s.remoteHost ?? ""}`;
  if (s.running) return "Running";
  if (s.installed) return "Installed, stopped";
  return "Not installed";
}

function enrollmentText(s: EdgeStackStatus): string {
  if (s.cloudEnrollmentUnknown) return "Unknown: the Edge configuration could not be read";
  return s.cloudEnrollmentPresent ? "Enrolled with the Halvora Cloud" : "Not enrolled";
}

function daemonState(d: EdgeDaemonStatus): string {
  if (d.running) return "Running";
  if (d.installed) return "Installed, not running";
  return "Not installed";
}

function StackCard() {
  const native = useNative();
  const stack = useAsync(() => native.invoke("edge_stack_status"));
  const s = stack.value;
  return (
    <Card
      title="Edge stack"
      aside={
        <Button variant="quiet" class="btn-small" onClick={stack.reload} busy={stack.status === "loading" && !!s}>
          Refresh
        </Button>
      }
    >
      {stack.status === "error" && <ErrorPanel title="The Edge stack's state could not be read." message={stack.error} />}
      {!s && stack.status === "loading" && <Loading label="Reading the Edge stack…" />}
      {s && (
        <>
          <p class={s.cloudEnrollmentUnknown ? "stack-detail is-problem" : "stack-detail"}>{s.detail}</p>
          <Facts>
            <Fact label="State">{stackState(s)}</Fact>
            <Fact label="Cloud enrollment">{enrollmentText(s)}</Fact>
            {s.composeDir && <Fact label="Compose folder">{s.composeDir}</Fact>}
          </Facts>
        </>
      )}
    </Card>
  );
}

type Action = "install" | "disable" | "settings";

const ACTION_FAILED: Record<Action, string> = {
  install: "The Edge daemon could not be installed.",
  disable: "The Edge daemon could not be disabled.",
  settings: "The startup applications could not be opened.",
};

function BackgroundServicesCard() {
  const native = useNative();
  const daemon = useAsync(() => native.invoke("edge_daemon_status"));
  const [latest, setLatest] = useState<EdgeDaemonStatus | undefined>();
  const [busy, setBusy] = useState<Action | undefined>();
  const [failure, setFailure] = useState<{ action: Action; message: string } | undefined>();
  const [done, setDone] = useState<string | undefined>();
  const d = latest ?? daemon.value;

  const run = async (action: Action) => {
    setBusy(action);
    setFailure(undefined);
    setDone(undefined);
    try {
      if (action === "settings") {
        await native.invoke("open_login_items_settings");
        setDone("The startup applications settings are open.");
      } else {
        const answer = await native.invoke(action === "install" ? "install_edge_daemon" : "uninstall_edge_daemon");
        setLatest(answer);
        setDone(answer.detail);
      }
    } catch (err) {
      setFailure({ action, message: errorText(err) });
    } finally {
      setBusy(undefined);
    }
  };
  const refresh = () => {
    setLatest(undefined);
    setDone(undefined);
    daemon.reload();
  };

  return (
    <Card
      title="Background services"
      aside={
        <Button variant="quiet" class="btn-small" onClick={refresh} disabled={!!busy}>
          Refresh
        </Button>
      }
    >
      <p class="card-intro">
        The Edge daemon collects sensor data in the background and starts when you log in, as Halvora does.
      </p>
      {daemon.status === "error" && !latest && <ErrorPanel title="The Edge daemon's state could not be read." message={daemon.error} />}
      {!d && daemon.status === "loading" && <Loading label="Reading the Edge daemon…" />}
      {d && (
        <>
          <Facts>
            <Fact label="Edge daemon">{daemonState(d)}</Fact>
            <Fact label="Halvora at login">{d.loginItemInstalled ? "Starts in the background" : "Not set up"}</Fact>
          </Facts>
          <p class="stack-detail">{d.detail}</p>
          {!d.installed && (
            <Notice tone="warning">
              The Edge daemon is not part of this build: it is a program of its own that this build of Halvora Desktop
              does not include. Installing it works only where a halvora-edge-daemon program has been placed beside
              Halvora's own program; otherwise it answers that the program is missing.
            </Notice>
          )}
          <div class="form-actions">
            <Button onClick={() => run("install")} busy={busy === "install"} disabled={!!busy || !d.supported}>
              {d.installed ? "Repair Edge daemon" : "Install Edge daemon"}
            </Button>
            <Button onClick={() => run("disable")} busy={busy === "disable"} disabled={!!busy || !d.supported}>
              Disable Edge daemon
            </Button>
            <Button variant="quiet" onClick={() => run("settings")} busy={busy === "settings"} disabled={!!busy}>
              Open startup applications
            </Button>
          </div>
        </>
      )}
      {done && <Notice>{done}</Notice>}
      {failure && <ErrorPanel title={ACTION_FAILED[failure.action]} message={failure.message} />}
    </Card>
  );
}

export function EdgeServerPage() {
  return (
    <>
      <PageHeader
        title="Edge Server on this computer"
        subtitle="The Edge stack installed here or on a remote host, and the Edge daemon that runs in the background."
        actions={<Link href="/edge/servers" class="btn btn-quiet">Saved Edge servers</Link>}
      />
      <StackCard />
      <BackgroundServicesCard />
    </>
  );
}
