// How a person names a Qel controller: its serial as printed on the label, and the device id that
// the controller commands check against it.
import { hexSerial } from "../app/format";

/** The top byte of every Qel controller's serial. */
export const CONTROLLER_SERIAL_TOP = 0xf1;

export function isControllerSerial(serial: number): boolean {
  return Number.isInteger(serial) && serial >= 0 && serial <= 0xffffffff && serial >>> 24 === CONTROLLER_SERIAL_TOP;
}

/** "HALVORA-QEL-" and the serial's low 16 bits as four upper-case hexadecimal digits. */
export function controllerDeviceId(serial: number): string {
  return `HALVORA-QEL-${(serial & 0xffff).toString(16).toUpperCase().padStart(4, "0")}`;
}

export type SerialInput = { serial: number } | { problem: string } | { empty: true };

/**
 * Reads a controller serial as a person types it: the eight hexadecimal digits of the label
 * ("F1000A2B", any letter case, "0x" allowed), or the decimal number that other tools print
 * (a controller's serial has ten decimal digits, so nine or more digits count as decimal).
 */
export function readControllerSerial(text: string): SerialInput {
  const t = text.trim().replace(/[\s-]/g, "");
  if (t === "") return { empty: true };
  let serial: number;
  if (/^\d{9,10}$/.test(t)) serial = Number(t);
  else if (/^(0x)?[0-9a-f]{1,8}$/i.test(t)) serial = parseInt(t.replace(/^0x/i, ""), 16);
  else return { problem: "Enter the serial as printed on the controller: eight hexadecimal digits, such as F1000A2B." };
  if (serial > 0xffffffff)
    return { problem: "That number is too large for a serial. Enter the eight hexadecimal digits printed on the controller." };
  if (!isControllerSerial(serial))
    return { problem: `${hexSerial(serial)} is not a Qel controller: controller serials start with F1.` };
  return { serial };
}

/** A claim challenge is 32 hexadecimal digits; blanks around it are ignored. */
export function isClaimChallenge(text: string): boolean {
  return /^[0-9a-f]{32}$/i.test(text.trim());
}
