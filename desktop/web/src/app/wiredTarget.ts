// The adapter and the controller serial that the wired screens share: chosen on the Wired controller
// screen, they are already filled in on Wired commands and Wired firmware, and back again. Kept in
// memory for as long as the page lives.
import { useState } from "preact/hooks";
import { Store } from "./store";

export interface WiredTarget {
  /** Adapter name from the serial adapter list; "" when none is chosen. */
  port: string;
  /** The serial as typed (eight hexadecimal digits when complete). */
  serialText: string;
}

export const wiredTarget = new Store<WiredTarget>({ port: "", serialText: "" });

/**
 * The adapter and serial of a wired screen: they start from the shared choice and every change is
 * shared again. Returns [port, setPort, serialText, setSerialText].
 */
export function useWiredTarget(): [string, (port: string) => void, string, (serialText: string) => void] {
  const [target, setTarget] = useState(() => wiredTarget.get());
  const change = (patch: Partial<WiredTarget>) => {
    const next = { ...wiredTarget.get(), ...patch };
    wiredTarget.set(next);
    setTarget(next);
  };
  return [target.port, (port) => change({ port }), target.serialText, (serialText) => change({ serialText })];
}
