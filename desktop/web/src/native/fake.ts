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
  private readonly issuers = new Map<string, { origin: string; fingerprint: string | undefined }>();
  private readonly retired = new Set<string>();
  private readonly refusals = new Map<string, string>();

  constructor() {
    // Like native code: a token is an Edge's once a sign-in or a check with that Edge was seen, and a
    // pasted text that holds such a token is answered with its Edge; a session whose Edge's certificate
    // was set anew or forgotten since is over; a text offered for a server that is no session for it is
    // refused in words.
    this.handlers.set("get_session_issuer", (args) => this.sessionIssuer(args as CommandArgs["get_session_issuer"]));
  }

  /** What native code answers to `get_session_issuer`, for a test that answers it later or otherwise. */
  sessionIssuer(args: CommandArgs["get_session_issuer"]): CommandResults["get_session_issuer"] {
    const { accessToken, forCloud, forEdge } = args;
    const text = String(accessToken);
    let token: string | undefined = this.issuers.has(text) ? text : undefined;
    for (const known of this.issuers.keys()) if (token === undefined && text.includes(known)) token = known;
    const origin = token === undefined ? null : this.issuers.get(token)!.origin;
    const certificateReplaced = token !== undefined && this.retired.has(token);
    const offered = forCloud === true || typeof forEdge === "string";
    let refused: string | null = null;
    if (offered && this.refusals.has(text)) refused = this.refusals.get(text)!;
    else if (offered && certificateReplaced)
      refused = `This token is not used: it was issued under a certificate of Edge ${origin} that is no longer confirmed on this computer. Sign in to Edge ${origin} again.`;
    else if (offered && origin !== null && origin !== forEdge) {
      const target = typeof forEdge === "string" ? `Edge ${forEdge}` : "the Halvora cloud";
      refused = `This token was issued by Edge ${origin}, so it is not used for ${target}. Paste it for Edge ${origin}, or paste a token of ${target}.`;
    }
    return { origin, certificateReplaced, refused };
  }

  /**
   * Native code saw `origin` issue `token` (a sign-in to it, or its answer to a pasted token), over a
   * connection that presented the certificate `fingerprint` (unknown when not given).
   */
  issuedBy(token: string, origin: string, fingerprint?: string): this {
    this.issuers.set(token, { origin, fingerprint });
    return this;
  }

  /** Native code refuses `text` offered as a session for any server, with these words (an Edge's public key, say). */
  refusing(text: string, words: string): this {
    this.refusals.set(text, words);
    return this;
  }

  /** The sessions `origin` issued under another certificate than `fingerprint` (all of them without one) are over. */
  retireSessionsOf(origin: string, fingerprint?: string): void {
    for (const [token, issued] of this.issuers)
      if (issued.origin === origin && (fingerprint === undefined || issued.fingerprint !== fingerprint)) this.retired.add(token);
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
    this.pinChanged(cmd, args ?? {});
    if (this.destination !== undefined) this.follow(cmd, args ?? {});
    return answer;
  }

  // A pin set anew or forgotten retires the sessions its Edge issued under another certificate.
  private pinChanged(cmd: string, args: Record<string, unknown>): void {
    const originOf = (address: unknown) => {
      try {
        return new URL(String(address)).origin;
      } catch {
        return undefined;
      }
    };
    if (cmd === "edge_forget_certificate") {
      const origin = originOf(args.origin);
      if (origin !== undefined) this.retireSessionsOf(origin);
    }
    if (cmd === "trust_edge_certificate") {
      const origin = originOf(args.endpoint);
      const fingerprint = String(args.fingerprint).replace(/[\s:]/g, "").toLowerCase();
      if (origin !== undefined) this.retireSessionsOf(origin, fingerprint);
    }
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
