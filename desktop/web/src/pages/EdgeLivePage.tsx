// A live WebSocket to an Edge, carried by the native side: open it, watch its events in the order they
// arrive, send text, and close it with a code and reason.
import { useEffect, useRef, useState } from "preact/hooks";
import { useNative } from "../app/context";
import { formatTime } from "../app/format";
import { errorText, type EdgeSocketEvent } from "../native";
import { base64ToBytes } from "../edge/base64";
import { closeProblem, openEdgeSocket, type EdgeSocket } from "../edge/socket";
import { edgeErrorHint, parseEdgeTrust } from "../edge/trust";
import { Button, Card, ErrorPanel, PageHeader } from "../ui/components";

/** How many events the view keeps; older ones drop off the top. */
export const LIVE_EVENT_LIMIT = 1000;

const CLOSE_MEANING: Record<number, string> = {
  1000: "closed normally",
  1001: "going away",
  1002: "protocol error",
  1003: "data type not accepted",
  1005: "closed without a status code",
  1006: "connection lost without a closing handshake",
  1007: "invalid data",
  1008: "policy violation",
  1009: "message too big",
  1011: "server error",
};

function hexPreview(bytes: Uint8Array, max = 32): string {
  const hex = [...bytes.subarray(0, max)].map((b) => b.toString(16).padStart(2, "0")).join(" ");
  return bytes.length > max ? `${hex} …` : hex;
}

export function describeSocketEvent(event: EdgeSocketEvent): string {
  switch (event.type) {
    case "open":
      return event.protocol ? `Open, protocol ${event.protocol}` : "Open";
    case "text":
      return event.data;
    case "binary": {
      let bytes: Uint8Array;
      try {
        bytes = base64ToBytes(event.dataBase64);
      } catch {
        return `Binary message that arrived damaged (${event.dataBase64.length} base64 characters)`;
      }
      return `${bytes.length} bytes${bytes.length ? `: ${hexPreview(bytes)}` : ""}`;
    }
    case "error":
      return event.message;
    case "close": {
      const meaning = CLOSE_MEANING[event.code];
      return `Code ${event.code}${meaning ? ` (${meaning})` : ""}${event.reason ? `, reason "${event.reason}"` : ""}`;
    }
  }
}

interface Logged {
  seq: number;
  at: number;
  event: EdgeSocketEvent | { type: "sent"; data: string };
}

type Phase = "idle" | "opening" | "open" | "closing" | "closed";

export function EdgeLivePage() {
  const native = useNative();
  const [url, setUrl] = useState("");
  const [protocols, setProtocols] = useState("");
  const [phase, setPhase] = useState<Phase>("idle");
  const [log, setLog] = useState<Logged[]>([]);
  const [openError, setOpenError] = useState<string | undefined>();
  const [actionError, setActionError] = useState<string | undefined>();
  const [text, setText] = useState("");
  const [code, setCode] = useState("1000");
  const [reason, setReason] = useState("");
  const socket = useRef<EdgeSocket | undefined>(undefined);
  const seq = useRef(0);

  // Start from the address of the Edge in use.
  useEffect(() => {
    native
      .invoke("edge_servers_read")
      .then((doc) => {
        const active = doc?.servers.find((s) => s.id === doc.activeId);
        if (active?.origin.startsWith("https://")) setUrl((u) => u || `wss://${active.origin.slice("https://".length)}/`);
      })
      .catch(() => {});
  }, [native]);

  // A socket must not outlive the screen that shows it.
  useEffect(
    () => () => {
      const s = socket.current;
      if (s && !s.closed) void s.close(1001, "").catch(() => {});
    },
    [],
  );

  const append = (event: Logged["event"]) =>
    setLog((list) => {
      const next = [...list, { seq: ++seq.current, at: Date.now(), event }];
      return next.length > LIVE_EVENT_LIMIT ? next.slice(next.length - LIVE_EVENT_LIMIT) : next;
    });

  const open = async (e: Event) => {
    e.preventDefault();
    setOpenError(undefined);
    setActionError(undefined);
    setLog([]);
    setPhase("opening");
    const list = protocols
      .split(",")
      .map((p) => p.trim())
      .filter((p) => p !== "");
    let mine: EdgeSocket | undefined = undefined;
    mine = openEdgeSocket(native, url.trim(), list, (event) => {
      if (socket.current !== mine) return;
      append(event);
      if (event.type === "open") setPhase((p) => (p === "opening" ? "open" : p));
      if (event.type === "close") setPhase("closed");
    });
    socket.current = mine;
    try {
      await mine.opened;
    } catch (err) {
      if (socket.current !== mine) return;
      setOpenError(errorText(err));
      setPhase("idle");
      socket.current = undefined;
    }
  };

  const send = async (e: Event) => {
    e.preventDefault();
    const s = socket.current;
    if (!s) return;
    setActionError(undefined);
    try {
      await s.sendText(text);
      append({ type: "sent", data: text });
      setText("");
    } catch (err) {
      setActionError(errorText(err));
    }
  };

  const close = async (e: Event) => {
    e.preventDefault();
    const s = socket.current;
    if (!s) return;
    const n = Number(code.trim() === "" ? "1000" : code);
    const problem = closeProblem(n, reason);
    if (problem) {
      setActionError(problem);
      return;
    }
    setActionError(undefined);
    setPhase("closing");
    try {
      await s.close(n, reason);
    } catch (err) {
      setActionError(errorText(err));
    }
  };

  const live = phase === "opening" || phase === "open" || phase === "closing";
  const trust = openError ? parseEdgeTrust(openError) : undefined;
  const phaseText: Record<Phase, string> = {
    idle: "Not connected",
    opening: "Connecting…",
    open: "Open",
    closing: "Closing…",
    closed: "Closed",
  };

  return (
    <div class="page">
      <PageHeader
        title="Edge live view"
        subtitle="A WebSocket to an Edge whose certificate you trusted. Everything the Edge sends is shown in the order it arrives."
      />
      <Card title="Connection" aside={<span class={`card-meta live-phase phase-${phase}`} role="status" aria-label="Socket state">{phaseText[phase]}</span>}>
        <form class="form" onSubmit={open} aria-label="Open a WebSocket">
          <div class="form-grid">
            <label class="field">
              <span class="field-label">WebSocket address</span>
              <input class="input input-wide" value={url} onInput={(e) => setUrl(e.currentTarget.value)} placeholder="wss://192.168.1.20:8443/realtime" spellcheck={false} required disabled={live} />
            </label>
            <label class="field">
              <span class="field-label">Protocols, optional</span>
              <input class="input" value={protocols} onInput={(e) => setProtocols(e.currentTarget.value)} placeholder="comma separated" spellcheck={false} disabled={live} />
            </label>
          </div>
          <div class="form-actions">
            <Button type="submit" variant="primary" busy={phase === "opening"} disabled={live || url.trim() === ""}>
              {phase === "opening" ? "Connecting…" : "Open"}
            </Button>
          </div>
        </form>
        {openError && (
          <ErrorPanel
            title="The WebSocket could not be opened."
            message={openError}
            hint={
              trust
                ? "The Edge's certificate has changed. Check it on the Connect to an Edge page."
                : openError === "Edge URL is not allowed"
                  ? "Use a wss:// address of an Edge whose certificate you trusted."
                  : edgeErrorHint(openError)
            }
          />
        )}
      </Card>

      <Card title="Send">
        <form class="form-row" onSubmit={send} aria-label="Send text">
          <label class="field field-grow">
            <span class="field-label">Text message</span>
            <input class="input input-wide" value={text} onInput={(e) => setText(e.currentTarget.value)} disabled={!live} />
          </label>
          <Button type="submit" disabled={phase !== "open" && phase !== "opening"}>
            Send
          </Button>
        </form>
        <form class="form-row" onSubmit={close} aria-label="Close the WebSocket">
          <label class="field">
            <span class="field-label">Close code</span>
            <input class="input input-small" inputMode="numeric" value={code} onInput={(e) => setCode(e.currentTarget.value)} disabled={!live} />
          </label>
          <label class="field field-grow">
            <span class="field-label">Reason, optional</span>
            <input class="input input-wide" value={reason} onInput={(e) => setReason(e.currentTarget.value)} disabled={!live} />
          </label>
          <Button type="submit" busy={phase === "closing"} disabled={!live}>
            Close
          </Button>
        </form>
        {actionError && <ErrorPanel title="That did not work." message={actionError} />}
      </Card>

      <Card title="Events" aside={<span class="card-meta">{log.length}</span>}>
        {log.length === 0 ? (
          <p class="empty">No events yet.</p>
        ) : (
          <ol class="live-events" aria-label="Socket events">
            {log.map(({ seq: n, at, event }) => (
              <li key={n} class={`live-event live-${event.type}`}>
                <span class="event-time">{formatTime(at)}</span>
                <span class="live-type">{event.type}</span>
                <span class="live-detail">{event.type === "sent" ? event.data : describeSocketEvent(event)}</span>
              </li>
            ))}
          </ol>
        )}
      </Card>
    </div>
  );
}
