// The whole text of a line that its room cuts short, opened from that line: its title and the text,
// wrapped, in a panel of its own with a Close button.
import { Button } from "./components";

export function WholeText(props: {
  id: string;
  title: string;
  text: string;
  /** Extra classes of the panel (a failure's text reads in the failure's colour). */
  class?: string;
  onClose: () => void;
}) {
  return (
    <div id={props.id} class={`activity-text${props.class ? ` ${props.class}` : ""}`} role="region" aria-label={`${props.title}: the whole text`}>
      <p>
        <span class="activity-title">{props.title}</span> {props.text}
      </p>
      <Button variant="quiet" class="btn-small" onClick={props.onClose}>
        Close
      </Button>
    </div>
  );
}
