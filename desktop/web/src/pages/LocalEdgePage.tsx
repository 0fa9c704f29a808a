// The Edge stack on this computer: install or upgrade it (with its nine steps as they happen), start
// and stop it, the administrator's first sign-in, and the revocation of this computer's Cloud
// enrollment. Every action answers the stack's state again; failures are shown in their own words.
import { useEffect, useState } from "preact/hooks";
import { ASKING } from "../app/askedWork";
import { useNative } from "../app/context";
import { Link } from "../app/Link";
import { errorText, type EdgeStackStatus } from "../native";
import { Button, Card, ErrorPanel, Fact, Facts, Loading, Notice, PageHeader, ProgressBar } from "../ui/components";
import { useAsync } from "../ui/useAsync";

export const LOCAL_EDGE_PATH = "/edge/install";

/** The administrator's sign-in: the password only while it must still be changed. */
export interface EdgeAdminCredentials {
  username: string;
  email: string;
  password?: string | null;
  mustChange: boolean;
}

interface Step {
  step: number;
  total: number;
  text: string;
}

type Action = "install" | "start" | "stop" | "revoke";

const ACTION_FAILED: Record<Action, string> = {
  install: "The Edge stack could not be installed.",
  start: "The Edge stack could not be started.",
  stop: "The Edge stack could not be stopped.",
  revoke: "The Cloud enrollment could not be revoked.",
};

const BUSY_TEXT: Record<Action, string> = {
  install: "Installing",
  start: "Starting",
  stop: "Stopping",
  revoke: "Revoking",
};

/** "1 min 05 s" or "42 s". */
export function elapsedWords(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  if (s < 60) return `${s} s`;
  return `${Math.floor(s / 60)} min ${String(s % 60).padStart(2, "0")} s`;
}

function stateWords(s: EdgeStackStatus): string {
  if (s.cloudEnrollmentUnknown) return "Unknown";
  if (s.bundleInstalled) return "Edge Server installed";
  if (s.remoteInstalled) return `Remote, on ${s.remoteHost ?? ""}`;
  if (s.running) return "Running";
  if (s.installed) return "Installed, stopped";
  return "Not installed";
}

function InstallProgress(props: { step: Step | undefined; started: number }) {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  const { step } = props;
  return (
    <div class="install-progress" role="status">
      <ProgressBar label="Installation steps" percent={step ? Math.round((step.step * 100) / step.total) : undefined} />
      <p>
        {step ? `Step ${step.step} of ${step.total}: ${step.text}` : "Preparing…"} · {elapsedWords(now - props.started)}
      </p>
    </div>
  );
}

function AdminSignIn(props: { installed: boolean }) {
  const native = useNative();
  const [answer, setAnswer] = useState<EdgeAdminCredentials | undefined>();
  const [shown, setShown] = useState(false);
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | undefined>();
  const read = async () => {
    setBusy(true);
    setFailure(undefined);
    try {
      setAnswer((await native.invoke("edge_default_admin_credentials")) as EdgeAdminCredentials);
      setShown(true);
    } catch (err) {
      setFailure(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Card title="Administrator sign-in">
      <p class="card-intro">
        Sign in to the Edge as its administrator. The first password is shown here until the administrator has
        changed it.
      </p>
      {!shown && (
        <div class="form-actions">
          <Button onClick={read} busy={busy} disabled={!props.installed || busy}>
            Show the administrator's sign-in
          </Button>
        </div>
      )}
      {shown && answer && (
        <>
          <Facts>
            <Fact label="User name">{answer.username}</Fact>
            <Fact label="E-mail">{answer.email}</Fact>
            {answer.mustChange && answer.password && <Fact label="First password">{answer.password}</Fact>}
          </Facts>
          {answer.mustChange ? (
            <Notice tone="warning">Change this password at the first sign-in; it is not shown here afterwards.</Notice>
          ) : (
            <Notice>The administrator has chosen a password of their own; Halvora no longer keeps the first one.</Notice>
          )}
          <div class="form-actions">
            <Button variant="quiet" onClick={() => { setShown(false); setAnswer(undefined); }}>
              Hide
            </Button>
          </div>
        </>
      )}
      {failure && <ErrorPanel title="The administrator's sign-in could not be read." message={failure} />}
    </Card>
  );
}

export function LocalEdgePage() {
  const native = useNative();
  const status = useAsync(() => native.invoke("edge_stack_status"));
  const [latest, setLatest] = useState<EdgeStackStatus | undefined>();
  const [busy, setBusy] = useState<Action | undefined>();
  const [started, setStarted] = useState(0);
  const [step, setStep] = useState<Step | undefined>();
  const [failure, setFailure] = useState<{ action: Action; message: string } | undefined>();
  const [done, setDone] = useState<string | undefined>();
  const s = latest ?? status.value;

  useEffect(() => native.listen("edge-install-step", (p) => setStep(p)), [native]);

  const run = async (action: Action) => {
    setBusy(action);
    setFailure(undefined);
    setDone(undefined);
    setStep(undefined);
    setStarted(Date.now());
    try {
      const command = {
        install: "install_edge_stack",
        start: "start_edge_stack",
        stop: "stop_edge_stack",
        revoke: "remove_cloud_edge_enrollment",
      }[action] as "install_edge_stack" | "start_edge_stack" | "stop_edge_stack" | "remove_cloud_edge_enrollment";
      const answer = (await native.invoke(command)) as EdgeStackStatus;
      setLatest(answer);
      setDone(answer.detail);
    } catch (err) {
      setFailure({ action, message: errorText(err) });
    } finally {
      setBusy(undefined);
    }
  };
  const refresh = () => {
    setLatest(undefined);
    setDone(undefined);
    status.reload();
  };

  const blocked = !s || s.bundleInstalled || s.cloudEnrollmentUnknown || !s.supported;
  return (
    <>
      <PageHeader
        title="Install an Edge"
        subtitle="Install or upgrade the local database, API, Modbus and LoRa services, start and stop them."
        actions={<Link href="/edge/server" class="btn btn-quiet">Edge Server and daemon</Link>}
      />
      <Card
        title="Edge stack"
        aside={
          <Button variant="quiet" class="btn-small" onClick={refresh} disabled={!!busy}>
            Refresh
          </Button>
        }
      >
        {status.status === "error" && !latest && <ErrorPanel title="The Edge stack's state could not be read." message={status.error} />}
        {!s && status.status === "loading" && <Loading label="Reading the Edge stack…" />}
        {s && (
          <>
            <p class={s.cloudEnrollmentUnknown ? "stack-detail is-problem" : "stack-detail"}>{s.detail}</p>
            <Facts>
              <Fact label="State">{stateWords(s)}</Fact>
              <Fact label="Cloud enrollment">
                {s.cloudEnrollmentUnknown ? "Unknown" : s.cloudEnrollmentPresent ? "Enrolled with the Halvora Cloud" : "Not enrolled"}
              </Fact>
              {s.composeDir && <Fact label="Compose folder">{s.composeDir}</Fact>}
            </Facts>
            <p class="card-intro">
              Halvora starts Docker if needed, loads the service images of this release and keeps existing databases,
              accounts and security keys. You confirm before anything changes.
            </p>
            <div class="form-actions">
              {/* Busy once the installation reports its first step, after the person's yes in the native question. */}
              <Button variant="primary" onClick={() => run("install")} busy={busy === "install" && step !== undefined} disabled={!!busy || blocked}>
                {s.installed ? "Upgrade" : "Install"}
              </Button>
              <Button onClick={() => run("start")} busy={busy === "start"} disabled={!!busy || !s.installed || s.running}>
                Start
              </Button>
              <Button onClick={() => run("stop")} busy={busy === "stop"} disabled={!!busy || !s.installed || !s.running}>
                Stop
              </Button>
            </div>
          </>
        )}
        {busy === "install" && (step ? <InstallProgress step={step} started={started} /> : <Loading label={ASKING} />)}
        {busy && busy !== "install" && <Loading label={`${BUSY_TEXT[busy]}…`} />}
        {done && <Notice>{done}</Notice>}
        {failure && <ErrorPanel title={ACTION_FAILED[failure.action]} message={failure.message} />}
      </Card>
      <AdminSignIn installed={!!s?.installed} />
      <Card title="Cloud enrollment">
        <p class="card-intro">
          Revoking stops Cloud forwarding from this computer. The installation credential cannot be restored; local
          configuration and Edge data are kept.
        </p>
        <div class="form-actions">
          <Button
            onClick={() => run("revoke")}
            busy={busy === "revoke"}
            disabled={!!busy || !s || s.cloudEnrollmentUnknown || !s.cloudEnrollmentPresent}
          >
            Revoke Cloud enrollment
          </Button>
        </div>
        {s && !s.cloudEnrollmentUnknown && !s.cloudEnrollmentPresent && (
          <p class="field-help">This computer is not enrolled with the Halvora Cloud, so there is nothing to revoke.</p>
        )}
      </Card>
    </>
  );
}
