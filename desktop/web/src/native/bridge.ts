// The one object through which the page reaches native code. The desktop shell defines it on the window
// of its own origin before any page script runs; nothing else in the page talks to native code.

/** A channel created by the page and passed to a command as an argument; native messages arrive in order. */
export interface ChannelRef {
  readonly __channel: number;
}

export interface NativeBridge {
  /** Runs a native command; rejects with the command's error value (usually a string). */
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Subscribes to a native event; returns the function that ends the subscription. */
  listen(event: string, handler: (payload: unknown) => void): () => void;
  /** Creates a channel whose messages go to onMessage, in the order native code sent them. */
  channel(onMessage: (msg: unknown) => void): ChannelRef;
}

declare global {
  interface Window {
    __halvoraNative?: NativeBridge;
  }
}

/** The bridge the shell injected, or undefined when the page runs outside the desktop program. */
export function injectedBridge(win: Window = window): NativeBridge | undefined {
  const candidate = win.__halvoraNative;
  if (
    candidate &&
    typeof candidate.invoke === "function" &&
    typeof candidate.listen === "function" &&
    typeof candidate.channel === "function"
  ) {
    return candidate;
  }
  return undefined;
}
