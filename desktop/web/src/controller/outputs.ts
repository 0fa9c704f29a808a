// How both controller screens name output channels and their states: channels as the output
// commands number them (0 to 3), states by the names the controller's status codes stand for.

/** State names by the controller's state code; the wired link answers these names itself. */
export const OUTPUT_STATE_NAMES: readonly string[] = ["unknown", "off", "on", "open", "closed"];

/** The name of a channel's state code; a code without a name is shown as its number. */
export function outputStateName(code: number): string {
  return OUTPUT_STATE_NAMES[code] ?? `code ${code}`;
}

/** The channels of a Qel controller, numbered as the output commands' "ch" field numbers them. */
export const OUTPUT_CHANNELS = [0, 1, 2, 3] as const;

/** Fault names by the controller's fault code (the controller's own fault and each channel's alike). */
export const FAULT_NAMES: readonly string[] = [
  "none",
  "overcurrent",
  "stuck_valve",
  "ac_loss",
  "dc_rail_fault",
  "harness_mismatch",
  "thermal_limit",
  "rtc_fault",
  "flash_fault",
  "comms_loss",
  "brownout",
  "leak_detected",
  "mode_mismatch",
  "output_bus_fault",
  "no_coil_current",
  "no_load_current",
];

// The same faults in words, by code.
const FAULT_WORDS: readonly string[] = [
  "None",
  "Overcurrent",
  "Stuck valve",
  "AC power lost",
  "DC rail fault",
  "Harness mismatch",
  "Thermal limit",
  "Clock (RTC) fault",
  "Flash memory fault",
  "Communication lost",
  "Brownout",
  "Leak detected",
  "Mode mismatch",
  "Output bus fault",
  "No coil current",
  "No load current",
];

/**
 * A fault in words, whether the link answered its code (Bluetooth) or its name (the wired link), so
 * both controller screens read alike: "None", or the fault with its code ("Stuck valve (code 2)").
 */
export function faultText(fault: number | string): string {
  const code = typeof fault === "number" ? fault : FAULT_NAMES.indexOf(fault);
  if (code === 0) return FAULT_WORDS[0]!;
  const words = FAULT_WORDS[code];
  if (words !== undefined) return `${words} (code ${code})`;
  return typeof fault === "number" ? `Code ${fault}` : fault;
}
