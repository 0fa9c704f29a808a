// A stand-in for the shell's bridge in unit tests: scripted command answers, recorded calls, events and
// channel messages pushed by the test. The application never imports it.

import type { ChannelRef, NativeBridge } from "./bridge";
import type { CommandArgs, CommandName, CommandResults } from "./commands";
import type { EventName, EventPayloads } from "./events";
import type { StorageDestination } from "./types";

export interface RecordedCall {
  cmd: string;
  args: Record<string, unknown> | undefined;
}

type Handler<K extends CommandName> = (args: CommandArgs[K]) => CommandResults[K] | Promise<CommandResults[K]>;

/** Rejects a call with this value (the native side sends error texts, sometimes objects). */
export class Reject {
  constructor(readonly value: unknown) {}
}

export class FakeNative implements NativeBridge {
  readonly calls: RecordedCall[] = [];
  private readonly handlers = new Map<string, (args: unknown) => unknown>();
  private readonly listeners = new Map<string, Set<(payload: unknown) => void>>();
  private readonly channels = new Map<number, (msg: unknown) => void>();
  private nextChannel = 1;
  private destination: StorageDestination | undefined;
  private readonly issuers = new Map<string, string>();

  constructor() {
    // Like native code: a token is an Edge's once a sign-in or a check with that Edge was seen, and a
    // pasted text that holds such a token is answered with its Edge.
    this.handlers.set("get_session_issuer", (args) => {
      const text = String((args as { accessToken?: unknown }).accessToken);
      const whole = this.issuers.get(text);
      if (whole !== undefined) return { origin: whole, certificateReplaced: false, refused: null };
      for (const [token, origin] of this.issuers) if (text.includes(token)) return { origin, certificateReplaced: false, refused: null };
      return { origin: null, certificateReplaced: false, refused: null };
    });
  }

  /** Native code saw `origin` issue `token` (a sign-in to it, or its answer to a pasted token). */
  issuedBy(token: string, origin: string): this {
    this.issuers.set(token, origin);
    return this;
  }

  /** Answers `cmd` with a value, a function of the arguments, or a rejection. */
  on<K extends CommandName>(cmd: K, answer: CommandResults[K] | Reject | Handler<K>): this {
    this.handlers.set(cmd, (args) => {
      if (answer instanceof Reject) throw answer.value;
      if (typeof answer === "function") return (answer as Handler<K>)(args as CommandArgs[K]);
      return answer;
    });
    return this;
  }

  /** Whether the test scripted an answer for `cmd`. */
  scripted(cmd: CommandName): boolean {
    return this.handlers.has(cmd);
  }

  /**
   * Keeps where readings go as native code does: `get_storage_target` answers it, and the storage-target
   * commands change it when their scripted answer is a success.
   */
  keepDestination(initial: StorageDestination): this {
    this.destination = initial;
    this.handlers.set("get_storage_target", () => this.destination);
    return this;
  }

  async invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    const handler = this.handlers.get(cmd);
    // Like the native side: a command nobody scripted is not found.
    if (!handler) throw `Command ${cmd} not found`;
    const answer = await handler(args ?? {});
    if (this.destination !== undefined) this.follow(cmd, args ?? {});
    return answer;
  }

  private follow(cmd: string, args: Record<string, unknown>): void {
    const none: StorageDestination = { kind: "none", origin: null, projectId: null, region: null };
    if (cmd === "clear_storage_target") this.destination = none;
    if (cmd === "set_cloud_storage_target") {
      const region = typeof args.region === "string" && args.region.trim() !== "" ? args.region.trim() : null;
      this.destination = { ...none, kind: "cloud", projectId: String(args.projectId).trim(), region };
    }
    // The pin of the Edge readings go to, as native code reports it with the destination.
    const at = (address: unknown) => {
      try {
        return this.destination?.kind === "edge" && new URL(String(address)).origin === this.destination.origin;
      } catch {
        return false;
      }
    };
    // Forgotten or confirmed, a certificate met changed is no longer: the answer says which it is now.
    if (cmd === "edge_forget_certificate" && at(args.origin))
      this.destination = { ...this.destination!, certificateTrusted: false, certificateChanged: false };
    if (cmd === "trust_edge_certificate" && at(args.endpoint))
      this.destination = { ...this.destination!, certificateTrusted: true, certificateChanged: false };
    if (cmd === "set_storage_target") {
      try {
        this.destination = { ...none, kind: "edge", origin: new URL(String(args.supabaseUrl)).origin };
      } catch {
        // Native code refuses such an address before it changes anything.
      }
    }
  }

  listen(event: string, handler: (payload: unknown) => void): () => void {
    let set = this.listeners.get(event);
    if (!set) {
      set = new Set();
      this.listeners.set(event, set);
    }
    set.add(handler);
    return () => set.delete(handler);
  }

  channel(onMessage: (msg: unknown) => void): ChannelRef {
    const id = this.nextChannel++;
    this.channels.set(id, onMessage);
    return { __channel: id };
  }

  /** Pushes an event to every listener, as native code would. */
  emit<E extends EventName>(event: E, payload: EventPayloads[E]): void {
    for (const handler of [...(this.listeners.get(event) ?? [])]) handler(payload);
  }

  /** Sends a message on a channel the page created. */
  send(ref: ChannelRef, msg: unknown): void {
    const target = this.channels.get(ref.__channel);
    if (!target) throw new Error(`no channel ${ref.__channel}`);
    target(msg);
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  callsOf(cmd: CommandName): RecordedCall[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }
}
