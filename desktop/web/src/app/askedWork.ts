// Work that native code starts only once the person has answered its question yes. The page does not
// see the question; it learns of the yes from the first event the work sends: the Bluetooth status
// "busy" (announced once the answer is yes) or the work's own progress. Until then a screen shows its
// button as it was, and a cancel leaves it so.
import type { BleStatus, CommandName, CommandResults, EventName, NativeClient } from "../native";
import type { ArgsParam } from "../native/client";

/** What a screen says while native code waits for the person's answer to its question. */
export const ASKING = "Waiting for your answer in the confirmation window…";

/** Whether an event tells that the asked work began. */
export type BeginsWith = (name: EventName, payload: unknown) => boolean;

/** Radio work: the status word announced after the yes. */
export const radioWorkBegins: BeginsWith = (name, payload) =>
  name === "ble-status-changed" && (payload as BleStatus | null)?.status !== undefined && (payload as BleStatus).status !== "idle";

/** Work with progress events of its own, for one device. */
export function progressBegins(event: EventName, serial: number): BeginsWith {
  return (name, payload) => name === event && (payload as { serialNumber?: unknown } | null)?.serialNumber === serial;
}

/**
 * Invokes CMD and calls BEGUN once an event tells that the work began (at most once, and only while
 * the command runs); answers the command's answer or throws its error.
 */
export async function invokeAsked<K extends CommandName>(
  native: NativeClient,
  begins: BeginsWith,
  begun: () => void,
  cmd: K,
  ...args: ArgsParam<K>
): Promise<CommandResults[K]> {
  let started = false;
  const stop = native.listenAll((name, payload) => {
    if (started || !begins(name, payload)) return;
    started = true;
    begun();
  });
  try {
    return await native.invoke(cmd, ...args);
  } finally {
    stop();
  }
}
