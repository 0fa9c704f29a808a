#!/usr/bin/python3
"""Self-test of the simulated Qel controller: drives it over D-Bus the way a BlueZ client does
(discovery, Connect, ReadValue, WriteValue, StartNotify) under tools/with-ble-sim, and checks the
link authorization, Device Info, claim attestation, status and command frames against the protocol
as written down, with Python's own hmac and struct.

One test fetches the proof from sim/cloud's authorizeQelBle, as the desktop does.
"""

import base64
import hashlib
import hmac
import json
import os
import struct
import sys
import time
import unittest

import dbus

import selftest_support
from selftest_support import Sim

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "sim", "cloud"))

from fake_cloud_client import FakeCloud, test_token  # noqa: E402

SECURITY_CONTROL = "52133f54-0877-43a0-a4a7-a214f0e20995"


def vendor(index):
    return f"4a48616c-766f-7261-{index:04x}-000000000000"


DEVICE_INFO, STATUS, COMMANDS, CLAIM = vendor(1), vendor(2), vendor(3), vendor(0x0a)
A_ADDR, A_SERIAL = "C0:51:00:00:0A:2B", 0xF1000A2B
B_ADDR, B_SERIAL = "C0:51:00:00:0B:01", 0xF1000B01
ADAPTER_ADDR = "00:1A:7D:DA:71:10"


def key_of(serial):
    return hashlib.sha256(b"halvora-sim-controller-key:" + f"{serial:08X}".encode()).digest()


def proof_for(key, nonce):
    return hmac.new(key, nonce, hashlib.sha256).digest()[:16]


SCENARIO = {"devices": [
    {"kind": "controller", "address": A_ADDR, "serial": hex(A_SERIAL), "bond_generation": 3},
    {"kind": "controller", "address": B_ADDR, "serial": hex(B_SERIAL), "bond_generation": None,
     "pairing_window": True},
]}

bus = None
sim = None


def setUpModule():
    global bus, sim
    sim = Sim(SCENARIO, "controller-selftest-")
    bus = sim.bus


def tearDownModule():
    if sim is not None:
        sim.stop()


def control():
    return sim.control()


def device_state(address):
    return json.loads(control().DeviceState(address))


def set_state(address, **changes):
    control().SetDeviceState(address, json.dumps(changes))


def wait_for(cond, what, timeout=10.0):
    return selftest_support.wait_for(cond, what, timeout)


def managed():
    return sim.managed()


def dev_path(address):
    return "/org/bluez/hci0/dev_" + address.replace(":", "_")


class Link:
    """One connection as a BlueZ client holds it."""

    def __init__(self, address):
        self.address = address
        self.path = dev_path(address)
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
        self.notes = []

    def char(self, uuid):
        return dbus.Interface(bus.get_object("org.bluez", self.chars[uuid]), "org.bluez.GattCharacteristic1")

    def read(self, uuid):
        return bytes(self.char(uuid).ReadValue(dbus.Dictionary({}, signature="sv")))

    def write(self, uuid, data):
        self.char(uuid).WriteValue(dbus.Array([dbus.Byte(b) for b in data], signature="y"),
                                   dbus.Dictionary({"type": "request"}, signature="sv"))

    def refusal(self, uuid, data):
        try:
            self.write(uuid, data)
        except dbus.exceptions.DBusException as e:
            return e.get_dbus_name(), e.get_dbus_message()
        return None

    def subscribe(self, uuid):
        def changed(iface, props, _inv):
            if "Value" in props:
                self.notes.append(bytes(props["Value"]))
        bus.add_signal_receiver(changed, "PropertiesChanged", "org.freedesktop.DBus.Properties", "org.bluez",
                                self.chars[uuid])
        self.char(uuid).StartNotify()

    def connected(self):
        return bool(managed()[self.path]["org.bluez.Device1"]["Connected"])

    def close(self):
        if self.connected():
            self.device.Disconnect()


def advert(address):
    data = managed()[dev_path(address)]["org.bluez.Device1"]["ManufacturerData"]
    return bytes(data[0xFFFF])


class Controller(unittest.TestCase):
    def setUp(self):
        set_state(A_ADDR, pairing_window=False, bond_generation=3, bonds={}, nonce_length=16, nonce=None,
                  clear_log=True, link={"delay_ms": {}, "drop_after": [], "drop_at": []},
                  command_result={"code": 0, "silent": False, "delay_ms": 0, "channels": {}},
                  status={"channels": [{"state": 1, "level": 0}] * 4})
        self.link = Link(A_ADDR)

    def tearDown(self):
        self.link.close()

    def authorize_by_proof(self, link=None):
        link = link or self.link
        nonce = link.read(SECURITY_CONTROL)
        link.write(SECURITY_CONTROL, b"P" + proof_for(key_of(A_SERIAL), nonce))

    def test_advertisement_carries_serial_and_bond_generation(self):
        data = advert(A_ADDR)
        self.assertEqual(len(data), 24)
        self.assertEqual(struct.unpack_from("<I", data, 0)[0], A_SERIAL)
        self.assertEqual(data[23], 3)
        self.assertEqual(len(advert(B_ADDR)), 23, "no generation: no byte 23")

    def test_window_closed_refuses_s_with_bluetoothds_not_paired(self):
        self.assertEqual(self.link.refusal(SECURITY_CONTROL, b"S"), ("org.bluez.Error.NotPermitted", "Not paired"))
        self.assertIsNone(device_state(A_ADDR)["authorized"])

    def test_window_open_accepts_s_and_bonds_the_central(self):
        set_state(A_ADDR, pairing_window=True)
        self.link.write(SECURITY_CONTROL, b"S")
        st = device_state(A_ADDR)
        self.assertEqual(st["authorized"], "window")
        self.assertEqual(st["bonds"], {ADAPTER_ADDR: 3})
        # The bond holds on the next link with the window closed, until a new generation forgets it.
        set_state(A_ADDR, pairing_window=False)
        self.link.close()
        self.link = Link(A_ADDR)
        self.link.write(SECURITY_CONTROL, b"S")
        self.assertEqual(device_state(A_ADDR)["authorized"], "bond")
        set_state(A_ADDR, bond_generation=4)
        self.link.close()
        self.link = Link(A_ADDR)
        self.assertIsNotNone(self.link.refusal(SECURITY_CONTROL, b"S"))
        self.assertEqual(device_state(A_ADDR)["bonds"], {})

    def test_new_generation_shows_in_the_advertisement_when_heard_again(self):
        set_state(A_ADDR, bond_generation=7)
        adapter = dbus.Interface(bus.get_object("org.bluez", "/org/bluez/hci0"), "org.bluez.Adapter1")
        adapter.StartDiscovery()
        try:
            wait_for(lambda: advert(A_ADDR)[23] == 7, "the new generation")
        finally:
            adapter.StopDiscovery()

    def test_proof_accepted_bonds_and_wrong_proof_is_refused(self):
        nonce = self.link.read(SECURITY_CONTROL)
        self.assertEqual(len(nonce), 16)
        self.assertEqual(self.link.refusal(SECURITY_CONTROL, b"P" + bytes(16)),
                         ("org.bluez.Error.NotPermitted", "Not paired"))
        # one proof per nonce: the right proof for the used nonce is refused too
        self.assertIsNotNone(self.link.refusal(SECURITY_CONTROL, b"P" + proof_for(key_of(A_SERIAL), nonce)))
        self.authorize_by_proof()
        st = device_state(A_ADDR)
        self.assertEqual(st["authorized"], "proof")
        self.assertEqual(st["bonds"], {ADAPTER_ADDR: 3})
        self.assertEqual(st["security"]["proofs_refused"], 2)
        self.assertEqual(st["security"]["proofs_accepted"], 1)

    def test_nonce_length_is_scriptable(self):
        for n in (0, 15, 20):
            set_state(A_ADDR, nonce_length=n)
            self.assertEqual(len(self.link.read(SECURITY_CONTROL)), n)

    def test_malformed_security_writes_are_refused_and_recorded(self):
        self.assertEqual(self.link.refusal(SECURITY_CONTROL, b"P" + bytes(15)),
                         ("org.bluez.Error.InvalidArguments", "Invalid Length"))
        self.assertEqual(self.link.refusal(SECURITY_CONTROL, b"Q"),
                         ("org.bluez.Error.InvalidArguments", "Invalid Length"))
        self.assertEqual(len(device_state(A_ADDR)["security"]["protocol_errors"]), 2)

    def test_device_info_is_json_followed_by_nuls(self):
        value = self.link.read(DEVICE_INFO)
        doc = value.rstrip(b"\0")
        self.assertTrue(value.endswith(b"\0"))
        self.assertEqual(json.loads(doc), {"device_id": "HALVORA-QEL-0A2B", "serial": "F1000A2B", "hw_rev": "C3",
                                           "fw_version": "2.4.1", "mode": "ac", "provisioned": True,
                                           "dev_eui": "70B3D57ED0050A2B", "adv": 1})
        set_state(A_ADDR, device_info_raw="5b315d")
        self.assertEqual(self.link.read(DEVICE_INFO), b"[1]")
        set_state(A_ADDR, device_info_raw=None, device_info={"mode": "AC"})
        self.assertEqual(json.loads(self.link.read(DEVICE_INFO).rstrip(b"\0"))["mode"], "AC")
        set_state(A_ADDR, device_info={"mode": "ac"})

    def test_claim_attestation_answers_a_mac_of_the_challenge(self):
        challenge = bytes(range(16))
        self.link.write(CLAIM, challenge)
        att = self.link.read(CLAIM)
        self.assertEqual(len(att), 17)
        self.assertEqual(att[16], 1)
        mac = hmac.new(key_of(A_SERIAL), b"qel-claim" + challenge + b"\x01", hashlib.sha256).digest()[:16]
        self.assertEqual(att[:16], mac)
        self.assertEqual(self.link.refusal(CLAIM, bytes(15)), ("org.bluez.Error.InvalidArguments", "Invalid Length"))

    def test_commands_refused_until_authorized_then_applied_and_answered(self):
        frame_on = bytes([0x00, 0x02, 0, 0, 0]) + struct.pack("<I", 0x01020304)
        self.assertEqual(self.link.refusal(COMMANDS, frame_on),
                         ("org.bluez.Error.NotAuthorized", "Operation Not Authorized"))
        self.authorize_by_proof()
        self.link.subscribe(COMMANDS)
        self.link.write(COMMANDS, frame_on)
        wait_for(lambda: self.link.notes, "the result record")
        self.assertEqual(self.link.notes[0], bytes([1, 4, 3, 2, 1, 0, 2, 0, 0]))
        status = self.link.read(STATUS)
        self.assertEqual(len(status), 21)
        self.assertEqual((status[1 + 2], status[9 + 2]), (2, 100), "channel 2 on at 100 %")
        st = device_state(A_ADDR)
        self.assertEqual(st["refused_frames"], [frame_on.hex()])
        self.assertEqual(st["frames"], [{"hex": frame_on.hex(), "opcode": 0, "channel": 2, "token": 0x01020304,
                                         "code": 0}])
        # A scripted refusal leaves the output as it was.
        set_state(A_ADDR, command_result={"channels": {"1": 2}})
        self.link.write(COMMANDS, bytes([0x00, 0x01, 0, 0, 0]) + struct.pack("<I", 7))
        wait_for(lambda: len(self.link.notes) == 2, "the refusal record")
        self.assertEqual(self.link.notes[1], bytes([1, 7, 0, 0, 0, 0, 1, 2, 0]))
        self.assertEqual(self.link.read(STATUS)[2], 1)
        # Channel 4 and token 0 get the firmware's own codes; off switches channel 2 back.
        self.link.write(COMMANDS, bytes([0x01, 0x04, 0, 0, 0]) + struct.pack("<I", 9))
        self.link.write(COMMANDS, bytes([0x01, 0x02, 0, 0, 0, 0, 0, 0, 0]))
        self.link.write(COMMANDS, bytes([0x01, 0x02, 0, 0, 0]) + struct.pack("<I", 0xFFFFFFFD))
        wait_for(lambda: len(self.link.notes) == 5, "three more records")
        self.assertEqual([n[7] for n in self.link.notes[2:]], [1, 18, 0])
        self.assertEqual(self.link.read(STATUS)[3], 1)

    def test_silent_controller_sends_no_record(self):
        set_state(A_ADDR, command_result={"silent": True})
        self.authorize_by_proof()
        self.link.subscribe(COMMANDS)
        self.link.write(COMMANDS, bytes([0x00, 0x00, 0, 0, 0]) + struct.pack("<I", 5))
        self.link.read(STATUS)  # a round trip after the write: a record would have come first
        wait_for(lambda: True, "pending signals")  # hand out whatever arrived meanwhile
        self.assertEqual(self.link.notes, [])
        self.assertEqual(device_state(A_ADDR)["frames"][0]["channel"], 0)

    def test_authorization_does_not_outlive_the_link(self):
        self.authorize_by_proof()
        self.link.close()
        self.link = Link(A_ADDR)
        self.assertIsNotNone(self.link.refusal(COMMANDS, bytes([0, 0, 0, 0, 0, 1, 0, 0, 0])))
        self.link.write(SECURITY_CONTROL, b"S")  # bonded by the proof
        self.link.write(COMMANDS, bytes([0, 0, 0, 0, 0, 1, 0, 0, 0]))

    def test_link_drops_after_a_step_and_delays_answers(self):
        set_state(A_ADDR, link={"drop_after": ["nonce"]})
        nonce = self.link.read(SECURITY_CONTROL)
        self.assertEqual(len(nonce), 16)
        wait_for(lambda: not self.link.connected(), "the link to drop")
        set_state(A_ADDR, link={"drop_after": [], "drop_at": ["device_info"]})
        self.link = Link(A_ADDR)
        with self.assertRaises(dbus.exceptions.DBusException) as e:
            self.link.read(DEVICE_INFO)
        self.assertEqual(e.exception.get_dbus_name(), "org.bluez.Error.Failed")
        wait_for(lambda: not self.link.connected(), "the link to drop")
        set_state(A_ADDR, link={"drop_at": [], "delay_ms": {"status": 300, "bond": 200}})
        self.link = Link(A_ADDR)
        started = time.monotonic()
        self.link.read(STATUS)
        self.assertGreaterEqual(time.monotonic() - started, 0.3)
        started = time.monotonic()
        self.assertEqual(self.link.refusal(SECURITY_CONTROL, b"S"), ("org.bluez.Error.NotPermitted", "Not paired"))
        self.assertGreaterEqual(time.monotonic() - started, 0.2, "a refusal is delayed too")

    def test_proof_from_the_fake_cloud_is_accepted(self):
        cloud = FakeCloud({"controllers": {"F1000A2B": {"members": ["u1"]}}})
        try:
            nonce = self.link.read(SECURITY_CONTROL)
            status, raw = cloud.call("POST", "authorizeQelBle", {"data": {"nonce": base64.b64encode(nonce).decode(),
                                                                          "serial": "F1000A2B"}},
                                     bearer=test_token(user_id="u1"))
            self.assertEqual(status, 200, raw)
            self.link.write(SECURITY_CONTROL, b"P" + base64.b64decode(json.loads(raw)["result"]["proof"]))
            self.assertEqual(device_state(A_ADDR)["authorized"], "proof")
        finally:
            cloud.stop()


class OpenWindowWithoutGeneration(unittest.TestCase):
    def test_window_bond_without_generation(self):
        link = Link(B_ADDR)
        try:
            link.write(SECURITY_CONTROL, b"S")
            self.assertEqual(device_state(B_ADDR)["bonds"], {ADAPTER_ADDR: None})
        finally:
            link.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
