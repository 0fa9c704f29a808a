// Every native event this page heard, newest first, one readable line each; for finding out what happened.
// A line cut to its room opens to its whole text. The log opens with the keyboard in its filter field;
// Escape closes it (the frame puts the focus back where it was).
import { useEffect, useRef, useState } from "preact/hooks";
import { Button } from "../ui/components";
import { WholeText } from "../ui/WholeText";
import { useApp } from "./context";
import { cutLine, eventText, eventTitle } from "./eventLine";
import { formatTime } from "./format";
import { useStore } from "./store";

const EVENT_TEXT_ID = "event-text";

export function EventLog(props: { onClose: () => void }) {
  const { session } = useApp();
  const events = useStore(session.events);
  const [filter, setFilter] = useState("");
  // The event whose whole text is open; it closes when the event leaves the log.
  const [openSeq, setOpenSeq] = useState<number | null>(null);
  const needle = filter.trim().toLowerCase();
  const servers = useStore(session.savedServers);
  const lines = events.map((e) => ({ event: e, title: eventTitle(e.name), text: eventText(e.name, e.payload, servers) }));
  const shown = lines
    .filter(({ title, text }) => needle === "" || title.toLowerCase().includes(needle) || text.toLowerCase().includes(needle))
    .reverse();
  const open = lines.find(({ event }) => event.seq === openSeq);
  const filterField = useRef<HTMLInputElement>(null);
  useEffect(() => filterField.current?.focus(), []);

  return (
    <section id="event-log" class="event-log" aria-label="Event log">
      <div class="event-log-head">
        <h2>Event log</h2>
        <input
          ref={filterField}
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
      {open && (
        <WholeText
          id={EVENT_TEXT_ID}
          title={`${formatTime(open.event.at)} ${open.title}`}
          text={open.text}
          onClose={() => setOpenSeq(null)}
        />
      )}
      {shown.length === 0 ? (
        <p class="empty">{events.length === 0 ? "No events yet." : "No event matches the filter."}</p>
      ) : (
        <ol class="event-list">
          {shown.map(({ event, title, text }) => {
            const isOpen = event.seq === openSeq;
            return (
              <li key={event.seq} class="event-row">
                <time class="event-time" dateTime={new Date(event.at).toISOString()}>
                  {formatTime(event.at)}
                </time>
                <span class="event-name">{title}</span>
                <button
                  type="button"
                  class="event-payload"
                  title={text}
                  aria-expanded={isOpen ? "true" : "false"}
                  aria-controls={EVENT_TEXT_ID}
                  onClick={() => setOpenSeq(isOpen ? null : event.seq)}
                >
                  {cutLine(text)}
                </button>
              </li>
            );
          })}
        </ol>
      )}
    </section>
  );
}
