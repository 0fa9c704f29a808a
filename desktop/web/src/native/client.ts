// The typed client of the native commands and events. Pages use this, never the bridge directly.

import type { ChannelRef, NativeBridge } from "./bridge";
import type { CommandArgs, CommandName, CommandResults } from "./commands";
import { EVENT_NAMES, type EventName, type EventPayloads } from "./events";

/** A command's error value turned into a sentence the page can show. */
export class NativeError extends Error {
  override readonly name = "NativeError";
  /** The command that failed. */
  readonly command: string;
  /** The error value exactly as native code sent it. */
  readonly value: unknown;
  /** The error's kind when native code sent a {kind, message} object (the outlet link does). */
  readonly kind: string | undefined;
  /** The HTTP status of a server's refusal under the failure (401: the session's token), when native code sent one. */
  readonly status: number | undefined;
  /** The cloud's status word under the failure ("UNAUTHENTICATED"), when native code sent one. */
  readonly statusWord: string | undefined;
  /**
   * Where the work was to go when native code refused to send the session there: an Edge's origin, or
   * "cloud". Undefined for every other failure.
   */
  readonly destination: string | undefined;
  /** With `destination`: the Edge that issued the session (its origin), or null when no Edge it saw did. */
  readonly sessionServer: string | null | undefined;

  constructor(command: string, value: unknown) {
    super(errorText(value));
    this.command = command;
    this.value = value;
    this.kind = isRecord(value) && typeof value.kind === "string" ? value.kind : undefined;
    this.status = isRecord(value) && typeof value.status === "number" ? value.status : undefined;
    this.statusWord = isRecord(value) && typeof value.statusWord === "string" ? value.statusWord : undefined;
    this.destination = isRecord(value) && typeof value.destination === "string" && value.destination !== "" ? value.destination : undefined;
    this.sessionServer =
      this.destination === undefined || !isRecord(value) ? undefined : typeof value.sessionServer === "string" && value.sessionServer !== "" ? value.sessionServer : null;
  }
}

export const BRIDGE_MISSING_TEXT =
  "This page cannot reach Halvora Desktop's native side. Open the interface from the Halvora Desktop window.";

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** The readable text of an error value, whatever form it came in. */
export function errorText(value: unknown): string {
  if (typeof value === "string") return value.trim() === "" ? "The command failed without saying why." : value;
  if (value instanceof Error) return value.message || "The command failed without saying why.";
  if (isRecord(value) && typeof value.message === "string" && value.message !== "") return value.message;
  if (value === undefined || value === null) return "The command failed without saying why.";
  try {
    return JSON.stringify(value);
  } catch {
    return String(value);
  }
}

/** The argument parameter of `invoke`: optional for commands whose arguments are all optional. */
export type ArgsParam<K extends CommandName> = {} extends CommandArgs[K]
  ? [args?: CommandArgs[K]]
  : [args: CommandArgs[K]];

/** A command as the client sees it pass: when it starts, and when it ends with its answer or its error text. */
export type CommandWatchEvent =
  | { phase: "start"; cmd: CommandName; args: Record<string, unknown> }
  | { phase: "end"; cmd: CommandName; args: Record<string, unknown>; ok: true }
  | { phase: "end"; cmd: CommandName; args: Record<string, unknown>; ok: false; error: string; failure: NativeError };

export interface NativeClient {
  /** False when the page runs without the desktop program's bridge. */
  readonly available: boolean;
  invoke<K extends CommandName>(cmd: K, ...args: ArgsParam<K>): Promise<CommandResults[K]>;
  listen<E extends EventName>(event: E, handler: (payload: EventPayloads[E]) => void): () => void;
  /** Subscribes to every known event; for the event log. */
  listenAll(handler: (event: EventName, payload: unknown) => void): () => void;
  channel<T = unknown>(onMessage: (msg: T) => void): ChannelRef;
  /** Sees every command start and end, whoever invoked it; for the frame's status line and tasks. */
  watch(observer: (event: CommandWatchEvent) => void): () => void;
}

// Keys whose value is undefined are left out, so the native side sees them as absent.
function compact(args: Record<string, unknown> | undefined): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  if (!args) return out;
  for (const [key, value] of Object.entries(args)) {
    if (value !== undefined) out[key] = value;
  }
  return out;
}

// One failing handler must not keep the bridge from delivering to the others.
function guarded<T>(what: string, fn: (value: T) => void): (value: T) => void {
  return (value: T) => {
    try {
      fn(value);
    } catch (err) {
      console.error(`handler of ${what} failed:`, err);
    }
  };
}

export function createNativeClient(bridge: NativeBridge | undefined): NativeClient {
  const watchers = new Set<(event: CommandWatchEvent) => void>();
  const tell = (event: CommandWatchEvent) => {
    for (const watcher of [...watchers]) watcher(event);
  };
  return {
    available: bridge !== undefined,

    async invoke<K extends CommandName>(cmd: K, ...rest: ArgsParam<K>): Promise<CommandResults[K]> {
      if (!bridge) throw new NativeError(cmd, BRIDGE_MISSING_TEXT);
      const args = compact(rest[0] as Record<string, unknown> | undefined);
      tell({ phase: "start", cmd, args });
      try {
        const answer = (await bridge.invoke(cmd, args)) as CommandResults[K];
        tell({ phase: "end", cmd, args, ok: true });
        return answer;
      } catch (err) {
        const error = err instanceof NativeError ? err : new NativeError(cmd, err);
        tell({ phase: "end", cmd, args, ok: false, error: error.message, failure: error });
        throw error;
      }
    },

    watch(observer: (event: CommandWatchEvent) => void): () => void {
      const guardedObserver = guarded("a command watcher", observer);
      watchers.add(guardedObserver);
      return () => watchers.delete(guardedObserver);
    },

    listen<E extends EventName>(event: E, handler: (payload: EventPayloads[E]) => void): () => void {
      if (!bridge) return () => {};
      const unlisten = bridge.listen(event, guarded(event, handler as (payload: unknown) => void));
      let done = false;
      return () => {
        if (done) return;
        done = true;
        unlisten();
      };
    },

    listenAll(handler: (event: EventName, payload: unknown) => void): () => void {
      const stops = EVENT_NAMES.map((event) => this.listen(event, (payload) => handler(event, payload)));
      return () => stops.forEach((stop) => stop());
    },

    channel<T = unknown>(onMessage: (msg: T) => void): ChannelRef {
      if (!bridge) throw new NativeError("channel", BRIDGE_MISSING_TEXT);
      return bridge.channel(guarded("a channel", onMessage as (msg: unknown) => void));
    },
  };
}
