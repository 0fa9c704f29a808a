// The Edge stack on another computer: a Linux host reached over SSH. Halvora asks for the host, the
// SSH user and the private key in its own dialogs, shows the host key's fingerprints on first contact,
// and reports the installation's steps here.
import { useEffect, useRef, useState } from "preact/hooks";
import { useNative } from "../app/context";
import { errorText, type EdgeStackStatus } from "../native";
import { cancelledWords } from "../native/cancel";
import { Button, Card, ErrorPanel, Fact, Facts, Loading, Notice, PageHeader, ProgressBar } from "../ui/components";
import { useAsync } from "../ui/useAsync";
import { stackState } from "./EdgeServerPage";

export const REMOTE_STEPS = 8;

interface Explained {
  title: string;
  hint?: string;
}

/** What a failure means for the person, from the installer's own sentence. */
export function explainRemoteFailure(message: string): Explained {
  if (message.includes("has changed since it was trusted"))
    return {
      title: "The host's SSH key has changed",
      hint:
        "Nothing was sent to the host. If it was reinstalled, remove its line from the file named above and try " +
        "again. If it was not, someone may be intercepting the connection: check the network before you retry.",
    };
  if (message.includes("Docker Engine with its Compose plugin is missing"))
    return {
      title: "Docker is not installed on the host",
      hint:
        "Install Docker Engine with its Compose plugin on the host (from your Linux distribution or Docker's " +
        "documentation), then install again. Halvora does not install software on the host.",
    };
  if (message.includes("is not reachable from this computer"))
    return {
      title: "The Edge runs, but this computer cannot reach it",
      hint: "Open TCP ports 8000, 3001 and 8080 on the host's firewall for the trusted site network only, then install again.",
    };
  if (message.includes("Docker is installed but unavailable to the SSH user"))
    return {
      title: "The SSH user cannot use Docker",
      hint: "Add the user to the docker group, or allow it passwordless sudo, then install again.",
    };
  if (message.includes("Could not inspect the remote host") || message.includes("Could not read the SSH host key"))
    return {
      title: "The host could not be reached over SSH",
      hint: "Check the host's address, that SSH runs on port 22, and that the key you chose is authorized for the user.",
    };
  if (message.includes("Another Edge Server operation is running")) return { title: "Another Edge operation is running" };
  return { title: "The remote installation did not finish." };
}

export function RemoteEdgePage() {
  const native = useNative();
  const status = useAsync(() => native.invoke("edge_stack_status"));
  const [latest, setLatest] = useState<EdgeStackStatus | undefined>();
  const [busy, setBusy] = useState(false);
  const [step, setStep] = useState<{ step: number; text: string } | undefined>();
  const [failure, setFailure] = useState<string | undefined>();
  // A cancelled dialog is told in the same neutral words as on every screen.
  const [cancelled, setCancelled] = useState<string | undefined>();
  const mounted = useRef(true);
  const s = latest ?? status.value;

  useEffect(() => {
    mounted.current = true;
    const off = native.listen("edge-install-step", (p) => {
      if (p.total === REMOTE_STEPS) setStep({ step: p.step, text: p.text });
    });
    return () => {
      mounted.current = false;
      off();
    };
  }, [native]);

  const install = async () => {
    setBusy(true);
    setFailure(undefined);
    setCancelled(undefined);
    setStep(undefined);
    try {
      const answer = await native.invoke("install_remote_edge_stack");
      if (mounted.current) setLatest(answer);
    } catch (err) {
      if (!mounted.current) return;
      const text = errorText(err);
      const words = cancelledWords(text);
      if (words !== undefined) setCancelled(words);
      else setFailure(text);
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  const explained = failure ? explainRemoteFailure(failure) : undefined;
  return (
    <>
      <PageHeader title="Remote Edge" subtitle="The Edge stack on a Linux host that this computer reaches over SSH." />
      <Card title="Install on a Linux host">
        <p class="card-intro">
          You need the host's address, an SSH user with a private key that the host accepts, and Docker Engine with its
          Compose plugin on the host. The first time, Halvora shows the host's SSH key fingerprints for you to compare
          and then trusts only that key. The host's existing databases, accounts and security keys are kept.
        </p>
        {/* Busy once the installation reports its first step, after the person's answers in the dialogs. */}
        <Button variant="primary" onClick={install} busy={busy && step !== undefined} disabled={busy}>
          Install on a Linux host
        </Button>
        {busy && step && (
          <div class="step-progress">
            <ProgressBar percent={(step.step / REMOTE_STEPS) * 100} label="Remote installation" />
            <p>
              Step {step.step} of {REMOTE_STEPS}: {step.text}
            </p>
          </div>
        )}
        {busy && !step && <Loading label="Waiting for your answers in Halvora's dialogs…" />}
        {cancelled && <Notice>{cancelled}</Notice>}
        {failure && explained && <ErrorPanel title={explained.title} message={failure} hint={explained.hint} />}
        {!busy && latest && <Notice>{latest.detail}</Notice>}
      </Card>
      <Card title="Edge in use">
        {status.status === "error" && !latest && <ErrorPanel title="The Edge stack's state could not be read." message={status.error} />}
        {!s && status.status === "loading" && <Loading label="Reading the Edge stack…" />}
        {s && (
          <Facts>
            <Fact label="Remote host">{s.remoteInstalled && s.remoteHost ? s.remoteHost : "Not set up"}</Fact>
            <Fact label="State">{stackState(s)}</Fact>
          </Facts>
        )}
        {s?.cloudEnrollmentUnknown && <Notice tone="warning">{s.detail}</Notice>}
      </Card>
    </>
  );
}
