// The building blocks every screen uses, so that all of them look and behave alike.
import type { ComponentChildren, JSX } from "preact";
import { useContext, useEffect, useRef, useState } from "preact/hooks";
import { AppContext } from "../app/context";
import { errorText } from "../native/client";
import { cancelledWords } from "../native/cancel";

export function PageHeader(props: { title: string; subtitle?: string; actions?: ComponentChildren }) {
  return (
    <header class="page-header">
      <div>
        <h1>{props.title}</h1>
        {props.subtitle && <p class="page-subtitle">{props.subtitle}</p>}
      </div>
      {props.actions && <div class="page-actions">{props.actions}</div>}
    </header>
  );
}

export function Card(props: { title: string; children: ComponentChildren; aside?: ComponentChildren; labelledBy?: string }) {
  const id = props.labelledBy ?? `card-${props.title.toLowerCase().replace(/[^a-z0-9]+/g, "-")}`;
  return (
    <section class="card" aria-labelledby={id}>
      <div class="card-head">
        <h2 id={id}>{props.title}</h2>
        {props.aside}
      </div>
      <div class="card-body">{props.children}</div>
    </section>
  );
}

type ButtonProps = JSX.HTMLAttributes<HTMLButtonElement> & {
  /** "button" unless a form's submit button. */
  type?: "button" | "submit";
  variant?: "primary" | "secondary" | "quiet";
  busy?: boolean;
  disabled?: boolean;
};

export function Button({ variant = "secondary", busy, disabled, children, class: cls, ...rest }: ButtonProps) {
  return (
    <button
      type="button"
      {...rest}
      class={`btn btn-${variant}${busy ? " is-busy" : ""}${cls ? ` ${cls}` : ""}`}
      disabled={disabled || busy}
      aria-busy={busy ? "true" : undefined}
    >
      {busy && <span class="spinner" aria-hidden="true" />}
      {children}
    </button>
  );
}

/** Failures after which rebuilding the computer's Bluetooth adapter may help (their advice says so). */
export function adapterResetAdvised(message: string): boolean {
  return message.startsWith("BLE adapter error:") || message.startsWith("Bluetooth scan failed:");
}

/**
 * Rebuilds the host's Bluetooth adapter (`ble_reset_adapter`) and shows its answer: for a stack that
 * got stuck or an adapter plugged in after Halvora started. Asks nothing; waits for the radio.
 */
export function AdapterReset(props: { disabled?: boolean }) {
  const services = useContext(AppContext);
  const [state, setState] = useState<{ s: "idle" | "running" | "done" } | { s: "failed"; message: string }>({ s: "idle" });
  if (!services) return null;
  const reset = async () => {
    setState({ s: "running" });
    try {
      const answer = await services.native.invoke("ble_reset_adapter");
      setState(answer.success ? { s: "done" } : { s: "failed", message: "The adapter reset did not succeed." });
    } catch (err) {
      setState({ s: "failed", message: errorText(err) });
    }
  };
  return (
    <div class="adapter-reset">
      <Button onClick={() => void reset()} busy={state.s === "running"} disabled={props.disabled}>
        {state.s === "running" ? "Resetting the adapter…" : "Reset Bluetooth adapter"}
      </Button>
      <div aria-live="polite">
        {state.s === "done" && (
          <Notice>The Bluetooth adapter was reset: Halvora opened it afresh. Scan again or retry what failed.</Notice>
        )}
        {state.s === "failed" && (
          <div class="error-panel" role="alert">
            <div class="error-icon" aria-hidden="true">!</div>
            <div class="error-text">
              <p class="error-title">The Bluetooth adapter could not be reset.</p>
              <p class="error-message">{state.message}</p>
              <p class="error-hint">
                {state.message.startsWith("Bluetooth is busy")
                  ? "Another Bluetooth operation is using the radio. Wait until it ends, then reset again."
                  : "Check that Bluetooth is switched on and the adapter is plugged in, then reset again."}
              </p>
            </div>
          </div>
        )}
      </div>
    </div>
  );
}

/**
 * What opens where the person may not be looking (below a long form, under the fold, above a part
 * that was scrolled to) is scrolled into view and takes the focus when it opens, so that what shows
 * is the answer and not a greyed button. Off (`active` false when it opens), it stays where it is.
 */
export function useBroughtIntoView<T extends HTMLElement>(active = true) {
  const ref = useRef<T>(null);
  const bring = useRef(active);
  useEffect(() => {
    if (ref.current && bring.current) bringIntoView(ref.current);
  }, []);
  return ref;
}

/** Scrolls EL into view (as little as it takes) and gives it the focus. */
export function bringIntoView(el: HTMLElement) {
  el.scrollIntoView?.({ block: "nearest" });
  el.focus({ preventScroll: true });
}

/**
 * A failure in words: what did not work, the native text unchanged, and what to do when known. A
 * command the person cancelled is no failure: it is told in neutral words instead. `bringIntoView`:
 * the answer to a button the person just pressed, brought into view and focused when it opens.
 */
export function ErrorPanel(props: {
  title: string;
  message: string;
  hint?: string | undefined;
  action?: ComponentChildren;
  bringIntoView?: boolean;
}) {
  const ref = useBroughtIntoView<HTMLDivElement>(props.bringIntoView === true);
  const cancelled = cancelledWords(props.message);
  if (cancelled !== undefined) return <Notice>{cancelled}</Notice>;
  return (
    <div class="error-panel" role="alert" ref={ref} tabIndex={props.bringIntoView ? -1 : undefined}>
      <div class="error-icon" aria-hidden="true">!</div>
      <div class="error-text">
        <p class="error-title">{props.title}</p>
        {props.message && <p class="error-message">{props.message}</p>}
        {props.hint && <p class="error-hint">{props.hint}</p>}
        {props.action && <div class="error-action">{props.action}</div>}
        {adapterResetAdvised(props.message) && (
          <div class="error-action">
            <AdapterReset />
          </div>
        )}
      </div>
    </div>
  );
}

export function Notice(props: { tone?: "info" | "warning"; label?: string; id?: string; children: ComponentChildren }) {
  return (
    <div class={`notice notice-${props.tone ?? "info"}`} role="status" aria-label={props.label} id={props.id}>
      {props.children}
    </div>
  );
}

export function Loading(props: { label: string }) {
  return (
    <div class="loading" role="status">
      <span class="spinner" aria-hidden="true" />
      {props.label}
    </div>
  );
}

/** Progress of long work; without a percent it shows that work goes on without a known end. */
export function ProgressBar(props: { percent: number | undefined; label: string }) {
  return props.percent === undefined ? (
    <progress class="progress" aria-label={props.label} />
  ) : (
    <progress class="progress" aria-label={props.label} max={100} value={props.percent} />
  );
}

async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    // Clipboard access can be refused; fall back to the selection.
    const area = document.createElement("textarea");
    area.value = text;
    area.setAttribute("readonly", "");
    area.className = "offscreen";
    document.body.appendChild(area);
    area.select();
    let ok = false;
    try {
      ok = document.execCommand("copy");
    } catch {
      ok = false;
    }
    area.remove();
    return ok;
  }
}

export function CopyButton(props: { text: string; label: string }) {
  const [state, setState] = useState<"idle" | "copied" | "failed">("idle");
  const onClick = async () => {
    setState((await copyText(props.text)) ? "copied" : "failed");
    setTimeout(() => setState("idle"), 1500);
  };
  return (
    <Button variant="quiet" class="btn-small" onClick={onClick} aria-label={`Copy ${props.label}`}>
      {state === "copied" ? "Copied" : state === "failed" ? "Copy failed" : "Copy"}
    </Button>
  );
}

/** Label and value pairs, laid out as a two-column list. */
export function Facts(props: { children: ComponentChildren }) {
  return <dl class="facts">{props.children}</dl>;
}

export function Fact(props: { label: string; children: ComponentChildren }) {
  return (
    <div class="fact">
      <dt>{props.label}</dt>
      <dd>{props.children}</dd>
    </div>
  );
}

/** The serial-number field of the device screens: the label, the hint, and what is wrong with it. */
export function SerialField(props: {
  value: string;
  onInput: (value: string) => void;
  placeholder: string;
  disabled: boolean;
  help?: string;
  problem?: string | undefined;
}) {
  return (
    <>
      <label class="field">
        <span class="field-label">Serial number</span>
        <input
          class="input"
          value={props.value}
          onInput={(e) => props.onInput(e.currentTarget.value)}
          placeholder={props.placeholder}
          spellcheck={false}
          autoComplete="off"
          disabled={props.disabled}
        />
        {props.help !== undefined && <span class="field-help">{props.help}</span>}
      </label>
      {props.problem !== undefined && <p class="field-problem">{props.problem}</p>}
    </>
  );
}
