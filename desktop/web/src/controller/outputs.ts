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
