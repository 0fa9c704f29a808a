// The building blocks every screen uses, so that all of them look and behave alike.
import type { ComponentChildren, JSX } from "preact";
import { useState } from "preact/hooks";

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

/** A failure in words: what did not work, the native text unchanged, and what to do when known. */
export function ErrorPanel(props: { title: string; message: string; hint?: string | undefined; action?: ComponentChildren }) {
  return (
    <div class="error-panel" role="alert">
      <div class="error-icon" aria-hidden="true">!</div>
      <div class="error-text">
        <p class="error-title">{props.title}</p>
        <p class="error-message">{props.message}</p>
        {props.hint && <p class="error-hint">{props.hint}</p>}
        {props.action && <div class="error-action">{props.action}</div>}
      </div>
    </div>
  );
}

export function Notice(props: { tone?: "info" | "warning"; children: ComponentChildren }) {
  return (
    <div class={`notice notice-${props.tone ?? "info"}`} role="status">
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
