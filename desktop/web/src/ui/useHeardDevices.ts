// The devices of one kind heard in the last scan, for a screen's pick list: the window's last scan
// (or the list native code keeps, before any scan of this window). `keep` takes a list a screen
// scanned itself; it becomes the window's last scan.
import { useEffect } from "preact/hooks";
import { useApp, useNative } from "../app/context";
import { keepDeviceList, readStoredList } from "../app/lastScan";
import { useStore } from "../app/store";
import type { DeviceListEntry } from "../native";

export function useHeardDevices(
  wanted: (d: DeviceListEntry) => boolean,
): [DeviceListEntry[], (list: DeviceListEntry[]) => void] {
  const native = useNative();
  const { session } = useApp();
  const scan = useStore(session.lastScan);

  useEffect(() => readStoredList(session.lastScan, native), []);

  // By serial: a scan hears devices in no particular order, and the pick list keeps its order.
  const heard = (scan.devices ?? []).filter(wanted).sort((a, b) => a.serial_number - b.serial_number);
  return [heard, (list) => keepDeviceList(session.lastScan, list, Date.now())];
}
