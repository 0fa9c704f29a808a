// Every native event this page heard, newest first, with its payload; for finding out what happened.
import { useState } from "preact/hooks";
import { Button } from "../ui/components";
import { useApp } from "./context";
import { formatTime } from "./format";
import { useStore } from "./store";

function summary(payload: unknown): string {
  if (payload === null || payload === undefined) return "";
  const text = JSON.stringify(payload);
  return text.length > 160 ? `${text.slice(0, 159)}…` : text;
}

export function EventLog(props: { onClose: () => void }) {
  const { session } = useApp();
  const events = useStore(session.events);
  const [filter, setFilter] = useState("");
  const needle = filter.trim().toLowerCase();
  const shown = events
    .filter((e) => needle === "" || e.name.includes(needle) || summary(e.payload).toLowerCase().includes(needle))
    .reverse();

  return (
    <section id="event-log" class="event-log" aria-label="Event log">
      <div class="event-log-head">
        <h2>Event log</h2>
        <input
          type="search"
          class="input input-small"
          placeholder="Filter events"
          aria-label="Filter events"
          value={filter}
          onInput={(e) => setFilter((e.target as HTMLInputElement).value)}
        />
        <span class="event-log-count">
          {shown.length} of {events.length}
        </span>
        <Button variant="quiet" class="btn-small" onClick={session.clearEvents} disabled={events.length === 0}>
          Clear
        </Button>
        <Button variant="quiet" class="btn-small" onClick={props.onClose}>
          Close
        </Button>
      </div>
      {shown.length === 0 ? (
        <p class="empty">{events.length === 0 ? "No events yet." : "No event matches the filter."}</p>
      ) : (
        <ol class="event-list">
          {shown.map((e) => (
            <li key={e.seq} class="event-row">
              <time class="event-time">{formatTime(e.at)}</time>
              <span class="event-name">{e.name}</span>
              <code class="event-payload">{summary(e.payload)}</code>
            </li>
          ))}
        </ol>
      )}
    </section>
  );
}
