// The pick list of a screen that works on one device: the devices of its kind heard in the last scan,
// one button each, the chosen one pressed.
import type { ComponentChildren } from "preact";
import { Link } from "../app/Link";
import { DEVICES_PATH } from "../app/routes";
import type { DeviceListEntry } from "../native";
import { Button } from "./components";

export function HeardPicker(props: {
  label: string;
  heard: DeviceListEntry[];
  serial: number | undefined;
  onPick: (hexSerial: string) => void;
  disabled: boolean;
  /** Whether the screen scans itself too (its own scan button follows the list, as children). */
  scansHere?: boolean;
  children?: ComponentChildren;
}) {
  return (
    <div class="field">
      <span class="field-label">{props.label}</span>
      <div class="pick-list">
        {props.heard.length === 0 ? (
          <span class="field-help">
            None yet. Scan {props.scansHere ? "here or " : ""}on the <Link href={DEVICES_PATH}>Bluetooth devices</Link> page, or
            type the serial.
          </span>
        ) : (
          props.heard.map((d) => (
            <Button
              key={d.serial_number}
              class="btn-small"
              variant={d.serial_number === props.serial ? "primary" : "secondary"}
              aria-pressed={d.serial_number === props.serial ? "true" : "false"}
              onClick={() => props.onPick(d.hex_serial_number)}
              disabled={props.disabled}
            >
              {d.hex_serial_number}
            </Button>
          ))
        )}
        {props.children}
      </div>
    </div>
  );
}
