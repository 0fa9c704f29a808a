// The Qel controller the Bluetooth screens share: chosen on Qel controllers (or opened from the device
// list), it is already filled in on Controller configuration, and back again. Kept in memory for as
// long as the page lives.
import { useState } from "preact/hooks";
import { Store, useStore } from "./store";

/** The serial as typed (eight hexadecimal digits when complete); "" when none is chosen. */
export const controllerTarget = new Store<string>("");

/**
 * The shared controller serial and its setter. `opened` is a serial the screen was opened with (the
 * "serial" of its address); it becomes the shared choice.
 */
export function useControllerTarget(opened?: string | null): [string, (serialText: string) => void] {
  useState(() => {
    if (opened) controllerTarget.set(opened);
  });
  return [useStore(controllerTarget), (serialText) => controllerTarget.set(serialText)];
}

/** The serial in the current address's "serial" parameter, if any. */
export function openedSerial(): string | null {
  return new URLSearchParams(window.location.search).get("serial");
}
