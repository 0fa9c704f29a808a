// The devices of one kind heard in the last scan, for a screen's pick list: the stored list first,
// then every refresh. `keep` takes a list a screen read itself (after its own scan).
import { useEffect, useState } from "preact/hooks";
import { useNative } from "../app/context";
import type { DeviceListEntry } from "../native";

export function useHeardDevices(
  wanted: (d: DeviceListEntry) => boolean,
): [DeviceListEntry[], (list: DeviceListEntry[]) => void] {
  const native = useNative();
  const [heard, setHeard] = useState<DeviceListEntry[]>([]);
  // By serial: a scan hears devices in no particular order, and the pick list keeps its order.
  const keep = (list: DeviceListEntry[]) => setHeard(list.filter(wanted).sort((a, b) => a.serial_number - b.serial_number));

  useEffect(() => {
    let live = true;
    native.invoke("get_discovered_devices").then(
      (list) => live && keep(list),
      () => {
        // Without the stored list the serial can still be typed in.
      },
    );
    const stop = native.listen("ble-devices-refreshed", keep);
    return () => {
      live = false;
      stop();
    };
  }, []);
  return [heard, keep];
}
