// Connecting to an Edge with its certificate question: `connect_to_edge`, the fingerprint the person
// confirms before `trust_edge_certificate`, and the warning when a trusted certificate has changed.
// Shared by the connection screen and the saved-server list.

import type { ComponentChildren } from "preact";
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { useApp, useNative } from "../app/context";
import { certificateWait, edgeName, type CertificateWait } from "../app/destination";
import { errorText, type EdgeConnection } from "../native";
import { Button, ErrorPanel, Loading, useBroughtIntoView } from "../ui/components";
import { useStore } from "../app/store";
import { edgeErrorHint, edgeOrigin, fingerprintGroups, parseEdgeTrust } from "./trust";

export function Fingerprint(props: { value: string; label?: string }) {
  const groups = fingerprintGroups(props.value);
  const blocks: string[][] = [];
  for (let i = 0; i < groups.length; i += 4) blocks.push(groups.slice(i, i + 4));
  return (
    <code class="fingerprint" aria-label={props.label ?? "Certificate fingerprint"} data-fingerprint={props.value}>
      {blocks.map((block, i) => (
        <span class="fingerprint-quad" key={i}>
          {block.map((g, j) => (
            <span class="fingerprint-group" key={j}>
              {g}
            </span>
          ))}
        </span>
      ))}
    </code>
  );
}

export type ConnectState =
  | { step: "idle" }
  | { step: "connecting"; address: string }
  /**
   * `known`: what this computer knew of the Edge's certificate before: the old one was just forgotten
   * because the Edge presented a new one ("changed"), or it was forgotten earlier and readings wait for
   * it ("forgotten"); absent when none of it was ever met, as far as the page knows.
   */
  | { step: "needs-trust"; address: string; presented: string; known?: CertificateWait }
  | { step: "trusting"; address: string; presented: string; known?: CertificateWait }
  /** during "connect": a pin exists and differs; during "trust": the certificate changed after it was shown. */
  | { step: "changed"; address: string; pinned: string; presented: string; during: "connect" | "trust" }
  | { step: "forgetting"; address: string; pinned: string; presented: string }
  | { step: "connected"; address: string; connection: EdgeConnection }
  | { step: "failed"; address: string; message: string };

export interface EdgeConnectFlow {
  state: ConnectState;
  connect(address: string, anonKey?: string): void;
  /** Trusts the fingerprint on screen, then connects again. */
  trust(): void;
  /** Forgets the old pin of a changed certificate, then connects again to show the new one. */
  forgetAndRetry(): void;
  /** Connects again with the last address. */
  retry(): void;
  reset(): void;
}

export function useEdgeConnect(onConnected?: (address: string, connection: EdgeConnection) => void): EdgeConnectFlow {
  const native = useNative();
  const { destination, forgottenCertificates } = useApp().session;
  const [state, setState] = useState<ConnectState>({ step: "idle" });
  const generation = useRef(0);
  // What the certificate question says this computer knew of the Edge's certificate before: the page
  // keeps why a certificate was forgotten (by Forget, or because the Edge presented a new one), so that
  // the question and the Edge's card say the same.
  const knownBefore = (origin: string): CertificateWait | undefined => {
    const forgotten = forgottenCertificates.get();
    const d = destination.get();
    const wait = d?.origin === origin ? certificateWait(d, forgotten) : undefined;
    return wait ?? forgotten.get(origin);
  };
  const last = useRef<{ address: string; anonKey: string | undefined }>({ address: "", anonKey: undefined });
  const connectedRef = useRef(onConnected);
  connectedRef.current = onConnected;

  const run = useCallback(
    async (address: string, anonKey: string | undefined) => {
      const mine = ++generation.current;
      const set = (s: ConnectState) => mine === generation.current && setState(s);
      last.current = { address, anonKey };
      set({ step: "connecting", address });
      try {
        const connection = await native.invoke("connect_to_edge", { endpoint: address, anonKey: anonKey || undefined });
        set({ step: "connected", address, connection });
        if (mine === generation.current) connectedRef.current?.(address, connection);
      } catch (err) {
        const message = errorText(err);
        const trust = parseEdgeTrust(message);
        if (trust?.kind === "needs-trust") {
          const known = knownBefore(edgeOrigin(address) ?? address);
          set({ step: "needs-trust", address, presented: trust.presented, ...(known ? { known } : {}) });
        } else if (trust?.kind === "changed") set({ step: "changed", address, pinned: trust.pinned, presented: trust.presented, during: "connect" });
        else set({ step: "failed", address, message });
      }
    },
    [native],
  );

  const trust = useCallback(async () => {
    if (state.step !== "needs-trust") return;
    const { address, presented, known } = state;
    const mine = ++generation.current;
    setState({ step: "trusting", address, presented, ...(known ? { known } : {}) });
    try {
      await native.invoke("trust_edge_certificate", { endpoint: address, fingerprint: presented });
    } catch (err) {
      if (mine !== generation.current) return;
      const message = errorText(err);
      const changed = parseEdgeTrust(message);
      if (changed?.kind === "changed") setState({ step: "changed", address, pinned: changed.pinned, presented: changed.presented, during: "trust" });
      else setState({ step: "failed", address, message });
      return;
    }
    if (mine === generation.current) void run(address, last.current.anonKey);
  }, [native, state, run]);

  const forgetAndRetry = useCallback(async () => {
    if (state.step !== "changed") return;
    const { address, pinned, presented } = state;
    const origin = edgeOrigin(address);
    const mine = ++generation.current;
    if (state.during === "connect" && origin) {
      setState({ step: "forgetting", address, pinned, presented });
      try {
        await native.invoke("edge_forget_certificate", { origin });
        // Forgotten because the Edge presented a new one: every screen names it as the change it is.
        forgottenCertificates.update((map) => new Map(map).set(origin, "changed"));
      } catch (err) {
        if (mine === generation.current) setState({ step: "failed", address, message: errorText(err) });
        return;
      }
    }
    if (mine === generation.current) void run(address, last.current.anonKey);
  }, [native, state, run]);

  return {
    state,
    connect: (address, anonKey) => void run(address, anonKey),
    trust: () => void trust(),
    forgetAndRetry: () => void forgetAndRetry(),
    retry: () => void run(last.current.address, last.current.anonKey),
    reset: () => {
      generation.current++;
      setState({ step: "idle" });
    },
  };
}

/** What the flow shows between the form and the result: progress, the certificate question, failures. */
export function ConnectFlowView(props: { flow: EdgeConnectFlow; connected?: (c: EdgeConnection) => ComponentChildren }) {
  const { flow } = props;
  const s = flow.state;
  switch (s.step) {
    case "idle":
      return null;
    case "connecting":
      return <Loading label={`Connecting to ${s.address}… This can take up to half a minute when the Edge does not answer.`} />;
    case "needs-trust":
    case "trusting":
      return <TrustQuestion flow={flow} state={s} />;
    case "changed":
    case "forgetting":
      return <CertificateChanged flow={flow} state={s} />;
    case "failed": {
      // A failure that names the address already says what could not be reached: it is said once.
      const named = s.message.includes(s.address);
      return (
        <ErrorPanel
          title={named ? s.message : `Could not connect to ${s.address}.`}
          message={named ? "" : s.message}
          hint={edgeErrorHint(s.message)}
          action={<Button onClick={flow.retry}>Try again</Button>}
          bringIntoView
        />
      );
    }
    case "connected":
      return <>{props.connected?.(s.connection)}</>;
  }
}

/**
 * The Edge at `address` by its one name, with its origin, which the certificate question is about. The
 * window's saved list names it from the first moment the question shows.
 */
function EdgeWords(props: { address: string }) {
  const servers = useStore(useApp().session.savedServers);
  const origin = edgeOrigin(props.address) ?? props.address;
  const name = edgeName(origin, servers);
  if (name === `Edge ${origin}`)
    return (
      <>
        Edge <code class="value">{origin}</code>
      </>
    );
  return (
    <>
      {name} (<code class="value">{origin}</code>)
    </>
  );
}

function TrustQuestion(props: { flow: EdgeConnectFlow; state: Extract<ConnectState, { step: "needs-trust" | "trusting" }> }) {
  const s = props.state;
  const ref = useBroughtIntoView<HTMLDivElement>();
  return (
    <div class="trust-prompt" role="group" aria-label="Confirm the Edge certificate" tabIndex={-1} ref={ref}>
      <p class="trust-title">Is this your Edge server?</p>
      <p>
        {s.known === "changed" ? (
          <>
            The certificate of <EdgeWords address={s.address} /> changed. It identifies itself now with this certificate fingerprint:
          </>
        ) : s.known === "forgotten" ? (
          <>
            The certificate of <EdgeWords address={s.address} /> was forgotten on this computer. It identifies itself with this
            certificate fingerprint:
          </>
        ) : (
          <>
            Halvora has not met <EdgeWords address={s.address} /> before. It identifies itself with this certificate fingerprint:
          </>
        )}
      </p>
      <Fingerprint value={s.presented} />
      <p class="trust-help">
        Compare every group with the fingerprint shown on the Edge server itself (on its setup screen or in its
        installation summary). Trust it only if all groups match: otherwise another device may be answering in its
        place.
      </p>
      <div class="form-actions">
        <Button variant="primary" onClick={props.flow.trust} busy={s.step === "trusting"}>
          {s.step === "trusting" ? "Checking the certificate…" : "The fingerprints match: trust this Edge"}
        </Button>
        <Button variant="quiet" onClick={props.flow.reset} disabled={s.step === "trusting"}>
          Do not trust
        </Button>
      </div>
    </div>
  );
}

function CertificateChanged(props: {
  flow: EdgeConnectFlow;
  state: Extract<ConnectState, { step: "changed" | "forgetting" }>;
}) {
  const s = props.state;
  const duringTrust = s.step === "changed" && s.during === "trust";
  const ref = useBroughtIntoView<HTMLDivElement>();
  return (
    <div class="cert-warning" role="alert" tabIndex={-1} ref={ref}>
      <p class="cert-warning-title">
        {duringTrust ? "The Edge's certificate changed while you were checking it" : "This Edge's certificate has changed"}
      </p>
      <p>
        <EdgeWords address={s.address} /> now presents a different certificate from the one{" "}
        {duringTrust ? "you were shown" : "you trusted"}. Halvora sends nothing to it until this is settled.
      </p>
      <dl class="facts">
        <div class="fact">
          <dt>{duringTrust ? "Shown to you" : "Trusted"}</dt>
          <dd>
            <Fingerprint value={s.pinned} label={duringTrust ? "Fingerprint shown before" : "Trusted fingerprint"} />
          </dd>
        </div>
        <div class="fact">
          <dt>Presented now</dt>
          <dd>
            <Fingerprint value={s.presented} label="Fingerprint presented now" />
          </dd>
        </div>
      </dl>
      <p class="cert-warning-meaning">
        What this means: either the Edge got a new certificate (it was reinstalled, replaced, or its certificate
        renewed), or another device is answering in its place and could read what is sent to it. If you did not change
        the Edge, stop here and check the network.
      </p>
      <div class="form-actions">
        {duringTrust ? (
          <Button onClick={props.flow.forgetAndRetry}>Show the new certificate</Button>
        ) : (
          <Button onClick={props.flow.forgetAndRetry} busy={s.step === "forgetting"}>
            {s.step === "forgetting" ? "Forgetting…" : "I replaced the Edge: forget the old certificate"}
          </Button>
        )}
        <Button variant="quiet" onClick={props.flow.reset} disabled={s.step === "forgetting"}>
          Leave it
        </Button>
      </div>
      {!duringTrust && (
        <p class="trust-help">
          Forgetting the old certificate also holds back sensor readings for this Edge until you confirm its new
          certificate. You then compare the new fingerprint with the one the Edge shows before trusting it.
        </p>
      )}
    </div>
  );
}
