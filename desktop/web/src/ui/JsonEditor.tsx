// A multi-line editor for a command's JSON payload: it checks the text as it is typed, says under it
// what is wrong, and names the fields the chosen command takes. The screen keeps its send button
// disabled while `checkPayload` finds a problem.
import { commandLabel, fieldPlace, type PayloadField } from "../controller/commandFields";

export type PayloadCheck = { ok: true; payload: Record<string, unknown> } | { ok: false; problem: string };

/** Whether the text is a JSON object, the form every command payload has. */
export function checkPayload(text: string): PayloadCheck {
  if (text.trim() === "") return { ok: false, problem: "Write the payload as a JSON object, for example {}." };
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch (err) {
    const detail = err instanceof Error && err.message ? `: ${err.message}` : ".";
    return { ok: false, problem: `The payload is not valid JSON${detail}` };
  }
  if (value === null || typeof value !== "object" || Array.isArray(value))
    return { ok: false, problem: "The payload is a JSON object: its fields between { and }." };
  return { ok: true, payload: value as Record<string, unknown> };
}

export function JsonEditor(props: {
  id: string;
  label: string;
  value: string;
  onInput: (text: string) => void;
  disabled: boolean;
  check: PayloadCheck;
  /** The command the payload belongs to, and its fields. */
  command: string;
  fields: readonly PayloadField[];
  /** Required fields the payload lacks, as a hint: the native side judges the values. */
  missing: readonly string[];
}) {
  const problemId = `${props.id}-problem`;
  const fieldsId = `${props.id}-fields`;
  return (
    <div class="json-editor">
      <label class="field-label" for={props.id}>
        {props.label}
      </label>
      <textarea
        id={props.id}
        class="input input-wide code"
        rows={10}
        value={props.value}
        onInput={(e) => props.onInput(e.currentTarget.value)}
        spellcheck={false}
        autoComplete="off"
        disabled={props.disabled}
        aria-invalid={props.check.ok ? "false" : "true"}
        aria-describedby={`${props.check.ok ? "" : `${problemId} `}${fieldsId}`}
      />
      {!props.check.ok && (
        // Not a live region: it changes with every key while a payload is typed. The editor is
        // marked invalid and described by it, so it is read with the editor.
        <p class="field-problem" id={problemId}>
          {props.check.problem}
        </p>
      )}
      <div class="payload-fields" id={fieldsId} role="group" aria-label={`Fields of ${commandLabel(props.command)}`}>
        {props.command === "" ? (
          <p class="field-help">Name the command first; its fields show here.</p>
        ) : props.fields.length === 0 ? (
          <p class="field-help">Write the fields of {commandLabel(props.command)} as the controller's documentation gives them.</p>
        ) : (
          <>
            <p class="field-help">{commandLabel(props.command)} takes these fields, as in the starting payload:</p>
            <dl class="payload-field-list">
              {props.fields.map((f) => {
                const missing = props.missing.includes(f.name);
                return (
                  <div key={f.name} class={`payload-field${missing ? " is-missing" : ""}`}>
                    <dt>{f.label}</dt>
                    <dd>
                      {f.meaning}
                      {f.optional ? " (optional)" : ""}
                      {/* Only a field that is missing is named as it is written, so that it can be added. */}
                      {missing && (
                        <>
                          {" "}
                          (not in the payload yet: write it as <code>{fieldPlace(f.name)}</code>)
                        </>
                      )}
                    </dd>
                  </div>
                );
              })}
            </dl>
          </>
        )}
      </div>
    </div>
  );
}
