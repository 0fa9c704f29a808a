#!/usr/bin/python3
"""Self-test of the simulated sensor's history service: drives it over D-Bus the way a BlueZ client
does (discovery, Connect, WriteValue of 'M' 8 / 'S' / 'G', ReadValue of the data characteristic) under
tools/with-ble-sim, and decodes what it sends with struct, from the frame formats as written down:
the sync description, multi-point and single-point frames, the end marker, the log kept across
connections and growing on its clock, the erase, and the scripted faults.
"""

import json
import struct
import time
import unittest

import dbus

import selftest_support
from selftest_support import Sim

CONTROL = "3fb731fc-58da-4793-b5bd-d9140ae59d27"
DATA = "cd5ce90d-c3ab-4445-8599-948f654da63c"
LIVE = "90adacf8-9a89-4629-acee-8db50da3544d"

NEW_ADDR, NEW_SERIAL = "C0:A1:00:00:00:01", 0xA1000001   # firmware 4.1.2
OLD_ADDR, OLD_SERIAL = "C0:A1:00:00:00:02", 0xA1000002   # firmware 3.0.1

SCENARIO = {"devices": [
    {"kind": "sensor", "address": NEW_ADDR, "name": "Halvora sensor",
     "advert": {"serial": hex(NEW_SERIAL), "firmware_major": 4, "firmware_minor": 1, "firmware_patch": 2},
     "history": {"points": 20, "interval_s": 900, "up_time": 4321}},
    {"kind": "sensor", "address": OLD_ADDR,
     "advert": {"serial": hex(OLD_SERIAL), "firmware_major": 3, "firmware_minor": 0, "firmware_patch": 1},
     "history": {"points": 3, "interval_s": 60}},
]}
TIME_SCALE = 0.5

bus = None
sim = None


def setUpModule():
    global bus, sim
    sim = Sim(SCENARIO, "sensor-history-selftest-", "--time-scale", str(TIME_SCALE))
    bus = sim.bus


def tearDownModule():
    if sim is not None:
        sim.stop()


def control():
    return sim.control()


def history_state(address):
    return json.loads(control().DeviceState(address))["history"]


def set_history(address, **changes):
    control().SetDeviceState(address, json.dumps({"history": changes}))


def wait_for(cond, what, timeout=20.0):
    return selftest_support.wait_for(cond, what, timeout)


def managed():
    return sim.managed()


class Link:
    """One connection as a BlueZ client holds it."""

    def __init__(self, address):
        self.path = "/org/bluez/hci0/dev_" + address.replace(":", "_")
        if self.path not in managed():
            adapter = dbus.Interface(bus.get_object("org.bluez", "/org/bluez/hci0"), "org.bluez.Adapter1")
            adapter.StartDiscovery()
            wait_for(lambda: self.path in managed(), f"{address} to be heard")
            adapter.StopDiscovery()
        self.device = dbus.Interface(bus.get_object("org.bluez", self.path), "org.bluez.Device1")
        self.device.Connect()
        wait_for(lambda: managed()[self.path]["org.bluez.Device1"]["ServicesResolved"], "services")
        self.chars = {}
        for path, ifaces in managed().items():
            c = ifaces.get("org.bluez.GattCharacteristic1")
            if c and path.startswith(self.path + "/"):
                self.chars[str(c["UUID"])] = path

    def char(self, uuid):
        return dbus.Interface(bus.get_object("org.bluez", self.chars[uuid]), "org.bluez.GattCharacteristic1")

    def read(self, uuid=DATA):
        return bytes(self.char(uuid).ReadValue(dbus.Dictionary({}, signature="sv")))

    def write(self, data, uuid=CONTROL, timeout=-1):
        self.char(uuid).WriteValue(dbus.Array([dbus.Byte(b) for b in data], signature="y"),
                                   dbus.Dictionary({"type": "request"}, signature="sv"), timeout=timeout)

    def connected(self):
        return bool(managed()[self.path]["org.bluez.Device1"]["Connected"])

    def close(self):
        if self.connected():
            self.device.Disconnect()


# --- the reader, written from the frame formats -------------------------------------------------------
def description(raw):
    total, interval, up_time = struct.unpack_from("<IHI", raw, 2)
    return {"total": total, "interval": interval, "up_time": up_time}


def point(raw, offset):
    typ, _, battery, air, humidity, vpd, cal_vwc, cal_ec, soil = struct.unpack_from("<BBBBBHHHB", raw, offset)
    return {"type": typ, "battery": battery, "air_temp": air, "humidity": humidity, "vpd_milli": vpd,
            "cal_vwc": cal_vwc, "cal_ec": cal_ec, "soil_temp": soil}


def frame_points(raw):
    """The points of a multi-point frame (byte 0 = 1), checked against its own length fields."""
    assert raw[0] == 1, raw[:6].hex()
    length, count = raw[1], raw[3]
    assert len(raw) == length + 2 and length == 4 + 20 * count, (len(raw), length, count)
    return [point(raw, 6 + 20 * i) for i in range(count)]


def values(p):
    return {k: v for k, v in p.items() if k not in ("type", "seq")}


def download(link, multi, expected_frames=None):
    """'M' 8 (when multi), 'S', the description, then frames until the end marker; returns
    (description, points, frames)."""
    if multi:
        link.write(b"M\x08")
    link.write(b"S")
    desc = description(link.read())
    points, frames = [], []
    while True:
        raw = link.read()
        if raw and raw[0] == 1:
            got = frame_points(raw)
            frames.append(len(got))
            points.extend(got)
            continue
        if len(raw) < 20:
            continue
        p = point(raw, 0)
        if p["type"] == 4:
            return desc, points, frames
        frames.append(1)
        points.append(p)


RESET = dict(log_every_ms=None, log_on_connection=None, not_ready_reads=0, not_ready_length=0, stall_after=None,
             drop_after=None, overshoot=0, description_length=12, declared_total=None, no_end_marker=False,
             erase="ok", frame_points=None)


class History(unittest.TestCase):
    def setUp(self):
        for address, n in ((NEW_ADDR, 20), (OLD_ADDR, 3)):
            set_history(address, points=n, **RESET)
            control().SetDeviceState(address, json.dumps({"link": {"read_ms": 0, "write_ms": 0}, "clear_log": True}))
        self.links = []

    def tearDown(self):
        for link in self.links:
            link.close()

    def link(self, address=NEW_ADDR):
        link = Link(address)
        self.links.append(link)
        return link

    def test_multi_point_frames_newest_first_and_kept_across_connections(self):
        log = json.loads(control().HistoryLog(NEW_ADDR))
        self.assertEqual(len(log), 20)
        self.assertEqual([p["seq"] for p in log], sorted((p["seq"] for p in log), reverse=True), "newest first")
        link = self.link()
        desc, points, frames = download(link, multi=True)
        self.assertEqual(desc, {"total": 20, "interval": 900, "up_time": 4321})
        self.assertEqual(frames, [8, 8, 4])
        self.assertEqual([values(p) for p in points], [values(p) for p in log])
        self.assertEqual(len({(p["cal_vwc"], p["cal_ec"]) for p in points}), 20, "every point differs")
        self.assertTrue(all(p["cal_vwc"] for p in points))
        # A new connection sends the same log again, as single points without 'M'.
        link.close()
        link = self.link()
        desc, again, frames = download(link, multi=False)
        self.assertEqual(desc["total"], 20)
        self.assertEqual(frames, [1] * 20)
        self.assertTrue(all(p["type"] == 2 for p in again))
        self.assertEqual([values(p) for p in again], [values(p) for p in log])
        st = history_state(NEW_ADDR)
        self.assertEqual(st["commands"], ["4d08", "53", "53"])
        self.assertEqual([t["multi"] for t in st["transfers"]], [8, None])

    def test_old_firmware_ignores_m_and_sends_single_points(self):
        link = self.link(OLD_ADDR)
        desc, points, frames = download(link, multi=True)
        self.assertEqual((desc["total"], desc["interval"], frames), (3, 60, [1, 1, 1]))
        self.assertEqual(len(history_state(OLD_ADDR)["protocol_errors"]), 1)

    def test_snapshot_then_growth_and_erase_of_everything(self):
        link = self.link()
        link.write(b"M\x08")
        link.write(b"S")
        self.assertEqual(description(link.read())["total"], 20)
        self.assertEqual(control().LogPoints(NEW_ADDR, 3), 23)
        first = frame_points(link.read())
        self.assertEqual(values(first[0]), values(json.loads(control().HistoryLog(NEW_ADDR))[3]),
                         "the points logged after 'S' are not part of this transfer")
        link.write(b"S")
        self.assertEqual(description(link.read())["total"], 23, "a new 'S' takes a new snapshot")
        link.write(b"G")
        st = history_state(NEW_ADDR)
        self.assertEqual((st["log_size"], st["erases"][-1]["erased"]), (0, 23))
        link.write(b"S")
        self.assertEqual(description(link.read())["total"], 0)
        self.assertEqual(point(link.read(), 0)["type"], 4, "an empty log ends at once")

    def test_log_grows_on_its_clock_and_on_connections(self):
        set_history(NEW_ADDR, log_every_ms=20)
        size = history_state(NEW_ADDR)["log_size"]
        wait_for(lambda: history_state(NEW_ADDR)["log_size"] >= size + 3, "the log to grow")
        set_history(NEW_ADDR, log_every_ms=None, points=5, log_on_connection={"2": 3})
        self.link().close()
        self.assertEqual(history_state(NEW_ADDR)["log_size"], 5)
        link = self.link()
        link.write(b"S")
        self.assertEqual(description(link.read())["total"], 8, "three points logged on the second connection")

    def test_faults(self):
        cases = [
            ("not ready reads", {"not_ready_reads": 2, "not_ready_length": 19}),
            ("declared total", {"declared_total": 7}),
            ("no end marker", {"no_end_marker": True}),
            ("stall after 3", {"stall_after": 3}),
            ("short description", {"description_length": 11}),
            ("overshoot", {"points": 10, "overshoot": 4}),
        ]
        for name, fault in cases:
            with self.subTest(name):
                set_history(NEW_ADDR, **dict({"points": 20}, **fault))
                link = self.link()
                link.write(b"M\x08")
                link.write(b"S")
                desc = link.read()
                reads = [link.read() for _ in range(5)]
                link.close()
                set_history(NEW_ADDR, **RESET)
                if name == "not ready reads":
                    self.assertEqual([len(r) for r in reads[:3]], [19, 19, 166])
                    self.assertNotEqual(reads[0][0], 1)
                elif name == "declared total":
                    self.assertEqual(description(desc)["total"], 7)
                    self.assertEqual(len(frame_points(reads[0])), 8, "the sensor still sends its whole log")
                elif name == "no end marker":
                    self.assertEqual([len(frame_points(r)) for r in reads[:3]], [8, 8, 4])
                    self.assertEqual(reads[3:], [b"", b""])
                elif name == "stall after 3":
                    self.assertEqual(len(frame_points(reads[0])), 3)
                    self.assertEqual(reads[1:], [b""] * 4)
                elif name == "short description":
                    self.assertEqual(len(desc), 11)
                elif name == "overshoot":
                    self.assertEqual(description(desc)["total"], 10)
                    self.assertEqual([len(frame_points(r)) for r in reads[:2]], [8, 6])
                    self.assertEqual(point(reads[2], 0)["type"], 4)

    def test_drop_after_k_points(self):
        set_history(NEW_ADDR, drop_after=5)
        link = self.link()
        link.write(b"M\x08")
        link.write(b"S")
        link.read()
        self.assertEqual(len(frame_points(link.read())), 5)
        wait_for(lambda: not link.connected(), "the sensor to drop the link")
        self.assertEqual(history_state(NEW_ADDR)["transfers"][-1]["ended"], "dropped")

    def test_erase_ignored_or_hanging_keeps_the_log(self):
        set_history(NEW_ADDR, erase="ignored")
        link = self.link()
        link.write(b"G")
        self.assertEqual(history_state(NEW_ADDR)["log_size"], 20)
        set_history(NEW_ADDR, erase="hang")
        with self.assertRaises(dbus.exceptions.DBusException) as e:
            link.write(b"G", timeout=1.0)
        self.assertEqual(e.exception.get_dbus_name(), "org.freedesktop.DBus.Error.NoReply")
        self.assertEqual(history_state(NEW_ADDR)["log_size"], 20)
        self.assertEqual([x["mode"] for x in history_state(NEW_ADDR)["erases"]], ["ignored", "hang"])

    def test_read_delay_is_scaled(self):
        control().SetDeviceState(NEW_ADDR, json.dumps({"link": {"read_ms": 400}}))
        link = self.link()
        link.write(b"S")
        started = time.monotonic()
        link.read()
        self.assertGreaterEqual(time.monotonic() - started, 0.4 * TIME_SCALE)
        self.assertEqual(len(link.read(LIVE)), 18, "the live reading is not delayed")


if __name__ == "__main__":
    unittest.main(verbosity=2)
