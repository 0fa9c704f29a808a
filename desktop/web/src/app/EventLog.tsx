// Every native event this page heard, newest first, one readable line each; for finding out what happened.
import { useState } from "preact/hooks";
import { Button } from "../ui/components";
import { useApp } from "./context";
import { eventLine } from "./eventLine";
import { formatTime } from "./format";
import { useStore } from "./store";

export function EventLog(props: { onClose: () => void }) {
  const { session } = useApp();
  const events = useStore(session.events);
  const [filter, setFilter] = useState("");
  const needle = filter.trim().toLowerCase();
  const lines = events.map((e) => ({ event: e, line: eventLine(e.name, e.payload) }));
  const shown = lines.filter(({ event, line }) => needle === "" || event.name.includes(needle) || line.toLowerCase().includes(needle)).reverse();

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
          {shown.map(({ event, line }) => (
            <li key={event.seq} class="event-row">
              <time class="event-time" dateTime={new Date(event.at).toISOString()}>
                {formatTime(event.at)}
              </time>
              <span class="event-name">{event.name}</span>
              <span class="event-payload">{line}</span>
            </li>
          ))}
        </ol>
      )}
    </section>
  );
}
