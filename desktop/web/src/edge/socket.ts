// A WebSocket to an Edge, carried by the native side: `edge_ws_open` with a channel for the events,
// `edge_ws_send` and `edge_ws_close` for what the page sends.

import type { NativeClient } from "../native";
import type { EdgeSocketEvent } from "../native/types";
import { bytesToBase64, utf8Encode } from "./base64";

/** Close codes a page may send: 1000, 1001 to 1003, 1007 to 1014, and 3000 to 4999 (RFC 6455). */
export function isSendableCloseCode(code: number): boolean {
  if (!Number.isInteger(code)) return false;
  return code === 1000 || (code >= 1001 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

/** The longest close reason in bytes (a close frame carries at most 125 bytes, two of them the code). */
export const MAX_CLOSE_REASON_BYTES = 123;

/** Why a close code and reason cannot be sent, or undefined when they can. */
export function closeProblem(code: number, reason: string): string | undefined {
  if (!isSendableCloseCode(code))
    return `Close code ${code} cannot be sent. Use 1000 (normal), 1001 (going away), or a code from 3000 to 4999.`;
  const bytes = utf8Encode(reason).length;
  if (bytes > MAX_CLOSE_REASON_BYTES)
    return `The close reason is ${bytes} bytes long; at most ${MAX_CLOSE_REASON_BYTES} fit.`;
  return undefined;
}

/** A channel message in the shape of EdgeSocketEvent, or undefined. Texts are parsed too. */
export function asSocketEvent(msg: unknown): EdgeSocketEvent | undefined {
  let value = msg;
  if (typeof value === "string") {
    try {
      value = JSON.parse(value);
    } catch {
      return undefined;
    }
  }
  if (typeof value !== "object" || value === null) return undefined;
  const e = value as Record<string, unknown>;
  switch (e.type) {
    case "open":
      return typeof e.protocol === "string" ? { type: "open", protocol: e.protocol } : undefined;
    case "text":
      return typeof e.data === "string" ? { type: "text", data: e.data } : undefined;
    case "binary":
      return typeof e.dataBase64 === "string" ? { type: "binary", dataBase64: e.dataBase64 } : undefined;
    case "error":
      return typeof e.message === "string" ? { type: "error", message: e.message } : undefined;
    case "close":
      return typeof e.code === "number" && typeof e.reason === "string"
        ? { type: "close", code: e.code, reason: e.reason }
        : undefined;
    default:
      return undefined;
  }
}

export interface EdgeSocket {
  /** Resolves with the socket id once native code accepted the URL; rejects with its refusal. */
  readonly opened: Promise<number>;
  sendText(text: string): Promise<void>;
  sendBinary(bytes: Uint8Array): Promise<void>;
  /** Checks code and reason first; then asks native code to close. */
  close(code?: number, reason?: string): Promise<void>;
  /** True once the "close" event arrived. */
  readonly closed: boolean;
}

export function openEdgeSocket(
  native: NativeClient,
  url: string,
  protocols: string[],
  onEvent: (event: EdgeSocketEvent) => void,
): EdgeSocket {
  let closed = false;
  const channel = native.channel((msg: unknown) => {
    const event = asSocketEvent(msg);
    if (!event) return;
    if (event.type === "close") closed = true;
    onEvent(event);
  });
  const opened = native.invoke("edge_ws_open", { url, protocols, onEvent: channel });
  // The caller learns of a refusal through `opened`; this keeps an unobserved rejection quiet.
  opened.catch(() => {});

  const send = async (args: { text?: string; binaryBase64?: string }) => {
    const id = await opened;
    await native.invoke("edge_ws_send", { id, ...args });
  };

  return {
    opened,
    get closed() {
      return closed;
    },
    sendText: (text) => send({ text }),
    sendBinary: (bytes) => send({ binaryBase64: bytesToBase64(bytes) }),
    async close(code = 1000, reason = "") {
      const problem = closeProblem(code, reason);
      if (problem) throw new Error(problem);
      let id: number;
      try {
        id = await opened;
      } catch {
        return; // never opened: nothing to close
      }
      await native.invoke("edge_ws_close", { id, code, reason });
    },
  };
}
