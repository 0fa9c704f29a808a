#!/usr/bin/python3
"""The floor of the configuration benchmark: a bare python-dbus client writing the frames the program
writes, with the same pauses, to a Qel controller whose pairing window is open.

usage: bare_config.py SERIAL_HEX WINDOW_MS SETTLE_MS FRAMES_JSON
(on the bus of DBUS_SYSTEM_BUS_ADDRESS; FRAMES_JSON holds {"transfer": [hex], "schedule": [hex],
"transfer_pause_ms", "schedule_pause_ms"})

Each line on standard input is "push" or "schedule"; each answers one compact JSON line.
push: scan, Connect, settle, 'S', StartNotify on the transfer characteristic, the transfer frames
with the pause between them, the ACK notification, Disconnect.
schedule: scan, Connect, settle, 'S', the schedule frames with the pause after each, Disconnect."""

import json
import sys
import time

from bare_controller import SECURITY_CONTROL, Client, vendor

COMMANDS, TRANSFER = vendor(3), vendor(7)


class ConfigClient(Client):
    def __init__(self, serial, window_ms, settle_ms, frames):
        super().__init__(serial, window_ms, window_ms, "", 0, "", "00", "")
        self.window_ms, self.settle_ms = window_ms, settle_ms
        self.transfer = [bytes.fromhex(h) for h in frames["transfer"]]
        self.schedule_frames = [bytes.fromhex(h) for h in frames["schedule"]]
        self.transfer_pause = frames["transfer_pause_ms"] / 1000
        self.schedule_pause = frames["schedule_pause_ms"] / 1000

    def open(self):
        device, chars = self.connect(self.window_ms)
        time.sleep(self.settle_ms / 1000)
        self.write(chars[SECURITY_CONTROL], b"S")
        return device, chars

    def push(self):
        device, chars = self.open()
        try:
            char = chars[TRANSFER]
            char.StartNotify()
            self.values.clear()
            for i, frame in enumerate(self.transfer):
                if i:
                    time.sleep(self.transfer_pause)
                self.write(char, frame)
            path = char.object_path
            self.until(lambda: any(p == path and len(v) == 8 and v[0] == 0x17 for p, v in self.values))
            ack = next(v for p, v in self.values if p == path and v[0] == 0x17)
            char.StopNotify()
        finally:
            device.Disconnect()
        if ack[2] != 0:
            raise RuntimeError("transfer refused: status %d" % ack[2])
        return {"kind": "transfer", "status": "applied", "appliedVersion": int.from_bytes(ack[4:8], "little")}

    def schedule(self):
        device, chars = self.open()
        try:
            for frame in self.schedule_frames:
                self.write(chars[COMMANDS], frame)
                time.sleep(self.schedule_pause)
        finally:
            device.Disconnect()
        return {"framesWritten": len(self.schedule_frames), "success": True}


def main():
    serial, window_ms, settle_ms, frames_path = sys.argv[1:5]
    with open(frames_path) as f:
        frames = json.load(f)
    client = ConfigClient(int(serial, 16), int(window_ms), int(settle_ms), frames)
    for line in sys.stdin:
        try:
            value = client.push() if line.strip() == "push" else client.schedule()
            print(json.dumps({"ok": True, "value": value}, separators=(",", ":")), flush=True)
        except Exception as e:  # the benchmark reports it and stops
            print(json.dumps({"ok": False, "value": str(e)}), flush=True)


if __name__ == "__main__":
    main()
