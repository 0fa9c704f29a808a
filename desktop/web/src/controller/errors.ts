// What the controller commands' failures mean for the person in front of the controller, and what
// to do about each. Link failures that need the person's action come as
// "qel-link-error:<code>: <message>"; refusals of an output command name the controller's reason.
import { bleErrorHint } from "../pages/DevicesPage";

export const LINK_ERROR_PREFIX = "qel-link-error:";

export type LinkErrorCode =
  | "window-closed"
  | "stale-bond"
  | "key-not-provisioned"
  | "access-denied"
  | "offline"
  | "claim-window-required";

/** A coded link failure: the code, and the message meant for the person. */
export interface LinkError {
  code: string;
  message: string;
}

/** Splits "qel-link-error:<code>: <message>"; undefined for any other text. */
export function parseLinkError(text: string): LinkError | undefined {
  if (!text.startsWith(LINK_ERROR_PREFIX)) return undefined;
  const rest = text.slice(LINK_ERROR_PREFIX.length);
  const sep = rest.indexOf(": ");
  if (sep <= 0) return undefined;
  const code = rest.slice(0, sep);
  if (!/^[a-z0-9-]+$/.test(code)) return undefined;
  return { code, message: rest.slice(sep + 2) };
}

export interface Advice {
  /** What happened, in the person's words. */
  meaning: string;
  /** What to do about it. */
  todo: string;
}

export const LINK_ERROR_ADVICE: Readonly<Record<LinkErrorCode, Advice>> = {
  "window-closed": {
    meaning: "The controller's pairing window is not open, so it refused a computer it has no bond with.",
    todo: "Press the pairing button on the controller to open its pairing window, then pair again while the window is open.",
  },
  "stale-bond": {
    meaning: "The controller no longer accepts the bond this computer had with it: it was reset, or its bonds were renewed.",
    todo: "Open the controller's pairing window with its button and pair again, so that this computer gets a new bond.",
  },
  "key-not-provisioned": {
    meaning: "Halvora Cloud holds no key for this controller, so it cannot vouch for this computer.",
    todo: "Open the controller's pairing window with its button and pair with \"Pairing window only\", which needs no cloud key. If Halvora Cloud should know this controller, contact Halvora support.",
  },
  "access-denied": {
    meaning: "The signed-in account has no access to this controller.",
    todo: "Use the access token of an account that belongs to this controller's site, or ask the site's owner for access; then try again.",
  },
  offline: {
    meaning: "Halvora Cloud did not answer.",
    todo: "Check this computer's internet connection and try again. Without the cloud, open the controller's pairing window with its button and pair with \"Pairing window only\".",
  },
  "claim-window-required": {
    meaning: "The controller must first be claimed into the account, and claiming needs its pairing window.",
    todo: "Press the pairing button on the controller to open its pairing window, then pair again while the window is open.",
  },
};

export function linkErrorAdvice(code: string): Advice | undefined {
  return Object.prototype.hasOwnProperty.call(LINK_ERROR_ADVICE, code) ? LINK_ERROR_ADVICE[code as LinkErrorCode] : undefined;
}

const REFUSAL_PREFIX = "Controller refused the output command: ";

/** The controller's reason when it refused an output command ("LEAK_INTERLOCK"); undefined otherwise. */
export function outputRefusal(text: string): string | undefined {
  return text.startsWith(REFUSAL_PREFIX) ? text.slice(REFUSAL_PREFIX.length).trim() || undefined : undefined;
}

const REFUSAL_WORDS: Readonly<Record<string, string>> = {
  INVALID_CHANNEL: "The controller has no such channel.",
  LEAK_INTERLOCK:
    "A leak was detected and the controller's leak interlock keeps its outputs off. Find and fix the leak and clear the leak alarm on the controller, then try again.",
  HARNESS_MISMATCH:
    "The wiring harness the controller detects does not match what this channel is set up for. Check the harness and the controller's output configuration.",
  CHANNEL_FAULT: "The channel reports a fault. Check the wiring and the load on this output, then try again.",
  CHANNEL_UNCONFIGURED: "This channel is not set up on the controller. Configure the output before switching it.",
  BBM_IN_PROGRESS: "The controller is still changing over between outputs. Wait a moment and try again.",
  COMMS_LOSS_INTERLOCK:
    "The controller holds its outputs because it lost contact with the site's control system. Restore that connection, then try again.",
  CAPABILITY_NOT_SUPPORTED: "This controller cannot carry out that command on this channel.",
  MODE_MISMATCH: "The command does not fit the controller's current mode. Check the controller's mode and output type.",
  TIME_INSANE: "The controller's clock is not set, so it refuses timed work. Set its time, then try again.",
  UNAUTHORIZED: "The controller did not accept this computer's authority for the command. Pair again, then try again.",
  COMMAND_TOKEN_REQUIRED: "The controller wanted a command token it did not get. Try again.",
  COMMAND_BUSY: "The controller is busy with another command. Try again in a moment.",
  PERSISTENCE_FAILED: "The controller could not store the change. Try again; if it keeps failing, restart the controller.",
  REPLAY_REJECTED: "The controller took the command for a repeat of an earlier one. Try again.",
  OUTPUT_NOT_SAFE: "The controller judged it unsafe to switch this output now. Check the equipment on this channel before trying again.",
  DC_CONTINUOUS_ACK_REQUIRED:
    "This DC output needs an acknowledgement before it runs continuously, which this command does not carry. Use a timed pulse instead.",
  UNKNOWN: "The controller refused with a reason this version of Halvora does not know.",
};

/** The controller's refusal reason in words. */
export function refusalWords(name: string): string {
  return REFUSAL_WORDS[name] ?? `The controller refused the command (${name}).`;
}

const STARTS: readonly [string, string][] = [
  ["Controller not found", "The controller was not heard over Bluetooth. Check that it is powered and close to this computer, then try again."],
  ["Bluetooth scan failed:", "The adapter could not scan. Try again; if it keeps failing, reset the Bluetooth adapter."],
  ["Selected Bluetooth device is not a Controller", "Qel controller serials start with F1. Check the serial on the controller's label."],
  ["Controller serial number is invalid", "Check the serial on the controller's label and enter its eight hexadecimal digits."],
  ["Controller identity is invalid", "The device id does not belong to this serial. Enter the serial again."],
  ["a valid signed-in session is required", "The access token is not usable: it must have no blanks at either end and be at most 16,384 characters. Paste it again, or leave the field empty."],
  ["peripheral resolve error:", "The controller went out of range after it was heard. Move closer and try again."],
  ["connection failed", "The controller did not accept a Bluetooth connection. Move closer to it, check that it is powered, and try again."],
  ["Controller Device Info returned", "The controller described itself in a form this version of Halvora does not read; its firmware may not match this version."],
  ["Controller Device Info read failed:", "The controller's description could not be read. Try again; if it keeps failing, restart the controller."],
  ["Controller device info read failed:", "The controller's description could not be read. Try again; if it keeps failing, restart the controller."],
  ["Controller command write failed:", "The command may not have reached the controller. Read the status to see the channel before trying again."],
  ["Controller status read failed:", "The controller's status could not be read. Press Read status to try again."],
  ["Controller status read returned", "The controller's status was shorter than this version of Halvora reads; its firmware may not match this version."],
  ["Controller link failed:", "The link to the controller could not be authorized. Open its pairing window with its button and try again."],
  ["Controller refused the window bond:", "Press the pairing button on the controller to open its pairing window, then try again while it is open."],
  ["Controller authorization failed:", "The controller did not accept this computer's authorization. Pair again; if it keeps failing, open the controller's pairing window and pair with \"Pairing window only\"."],
  ["Controller claim failed:", "Halvora Cloud did not claim the controller into the account. Check the message, then pair again."],
];

/** What native code says where it did not send the session (another server issued it). */
const SESSION_NOT_SENT = "your session was not sent:";
const SESSION_NOT_SENT_HINT =
  "Nothing was sent: the session you use was issued by another server than the one that checks this work. Sign in to that server, or paste an access token it issued, then try again.";

/** What a person can do about a failure of a controller command; undefined when nothing useful is known. */
export function controllerErrorHint(text: string): string | undefined {
  const link = parseLinkError(text);
  if (link) {
    const advice = linkErrorAdvice(link.code);
    return advice && `${advice.meaning} ${advice.todo}`;
  }
  const reason = outputRefusal(text);
  if (reason) return refusalWords(reason);
  // Native code kept the session from the server this work goes to: nothing was sent, nothing failed.
  if (text.includes(SESSION_NOT_SENT)) return SESSION_NOT_SENT_HINT;
  for (const [start, hint] of STARTS) if (text.startsWith(start)) return hint;
  return bleErrorHint(text);
}

/** The part of a failure text that is meant to be read: a coded link failure without its code. */
export function readableMessage(text: string): string {
  const link = parseLinkError(text);
  return link && linkErrorAdvice(link.code) ? link.message : text;
}
