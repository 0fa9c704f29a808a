#!/usr/bin/python3
"""The floor of the controller benchmark: a bare python-dbus client pairing a Qel controller by cloud
proof and sending it one output command, with the D-Bus calls and HTTPS requests the program makes.

usage: bare_controller.py SERIAL_HEX PAIR_WINDOW_MS COMMAND_WINDOW_MS HOST PORT TOKEN CHALLENGE_HEX TIMEZONE
(on the bus of DBUS_SYSTEM_BUS_ADDRESS; HTTPS to 127.0.0.1:PORT under the TLS name HOST, checked
against SSL_CERT_FILE)

Each line on standard input is "pair" or "command"; each answers one compact JSON line.
pair: scan, Connect, claim challenge write, attestation read, Device Info read, claim POST, nonce
read, authorizeQelBle POST, 'P' + proof, Disconnect.
command: scan, Connect, 'S', Device Info read, StartNotify, output_on frame on channel 2, the result
notification, status read, Disconnect."""

import base64
import http.client
import json
import os
import secrets
import socket
import ssl
import sys

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

ADAPTER = "/org/bluez/hci0"
DEVICE = "org.bluez.Device1"
CHAR = "org.bluez.GattCharacteristic1"
PROPS = "org.freedesktop.DBus.Properties"
SECURITY_CONTROL = "52133f54-0877-43a0-a4a7-a214f0e20995"


def vendor(index):
    return "4a48616c-766f-7261-%04x-000000000000" % index


DEVICE_INFO, STATUS, COMMANDS, CLAIM = vendor(1), vendor(2), vendor(3), vendor(0x000A)


class Https(http.client.HTTPSConnection):
    """HTTPS to the loopback peer under the cloud's host name (the TLS name and the Host header)."""

    def __init__(self, host, port, context):
        super().__init__(host, 443, context=context, timeout=30)
        self.peer_port = port

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.peer_port), self.timeout)
        self.sock = self._context.wrap_socket(sock, server_hostname=self.host)


class Client:
    def __init__(self, serial, pair_ms, command_ms, host, port, token, challenge, timezone):
        self.serial, self.pair_ms, self.command_ms = serial, pair_ms, command_ms
        self.host, self.port, self.token = host, port, token
        self.challenge, self.timezone = bytes.fromhex(challenge), timezone
        self.tls = ssl.create_default_context(cafile=os.environ["SSL_CERT_FILE"])
        dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
        self.bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
        self.adapter = dbus.Interface(self.bus.get_object("org.bluez", ADAPTER), "org.bluez.Adapter1")
        self.manager = dbus.Interface(self.bus.get_object("org.bluez", "/"), "org.freedesktop.DBus.ObjectManager")
        self.context = GLib.MainContext.default()
        self.resolved = set()
        self.values = []
        self.bus.add_signal_receiver(self.changed, "PropertiesChanged", PROPS, path_keyword="path")

    def changed(self, interface, props, invalidated, path=None):
        if interface == DEVICE and props.get("ServicesResolved"):
            self.resolved.add(path)
        elif interface == CHAR and "Value" in props:
            self.values.append((path, bytes(props["Value"])))

    def until(self, done):
        while not done():
            self.context.iteration(True)

    def scan(self, window_ms):
        """One scan window; the object path of the controller with our serial."""
        self.adapter.SetDiscoveryFilter({"Transport": "le"})
        self.adapter.StartDiscovery()
        loop = GLib.MainLoop()
        GLib.timeout_add(window_ms, loop.quit)
        loop.run()
        self.adapter.StopDiscovery()
        for path, interfaces in self.manager.GetManagedObjects().items():
            props = interfaces.get(DEVICE)
            if props is None or props.get("Adapter") != ADAPTER:
                continue
            payload = props.get("ManufacturerData", {}).get(0xFFFF)
            if payload is not None and len(payload) >= 4 and int.from_bytes(bytes(payload[0:4]), "little") == self.serial:
                return path
        raise RuntimeError("controller not heard")

    def connect(self, window_ms):
        path = self.scan(window_ms)
        device = self.bus.get_object("org.bluez", path)
        self.resolved.discard(path)
        dbus.Interface(device, DEVICE).Connect()
        if not device.Get(DEVICE, "ServicesResolved", dbus_interface=PROPS):
            self.until(lambda: path in self.resolved)
        chars = {}
        for p, interfaces in self.manager.GetManagedObjects().items():
            c = interfaces.get(CHAR)
            if c is not None and p.startswith(path + "/"):
                chars[str(c["UUID"])] = dbus.Interface(self.bus.get_object("org.bluez", p), CHAR)
        return dbus.Interface(device, DEVICE), chars

    @staticmethod
    def read(char):
        return bytes(char.ReadValue({}))

    @staticmethod
    def write(char, value):
        char.WriteValue(dbus.Array(value, signature="y"), {"type": "request"})

    def post(self, function, data):
        conn = Https(self.host, self.port, self.tls)
        try:
            conn.request("POST", "/" + function, json.dumps({"data": data}),
                         {"Authorization": "Bearer " + self.token, "Content-Type": "application/json"})
            answer = conn.getresponse()
            doc = json.loads(answer.read())
        finally:
            conn.close()
        if answer.status != 200 or "result" not in doc:
            raise RuntimeError("%s answered %d: %s" % (function, answer.status, doc))
        return doc["result"]

    @staticmethod
    def device_info(value):
        return json.loads(value.split(b"\0", 1)[0])

    def pair(self):
        device, chars = self.connect(self.pair_ms)
        try:
            self.write(chars[CLAIM], self.challenge)
            attestation = self.read(chars[CLAIM])
            claim_token = attestation.hex()
            info = self.device_info(self.read(chars[DEVICE_INFO]))
            self.post("Lm9TxQ4c05032031", {"deviceId": info["device_id"], "serial": info["serial"],
                                           "claimToken": claim_token, "devEui": info["dev_eui"],
                                           "timezone": self.timezone})
            nonce = self.read(chars[SECURITY_CONTROL])
            proof = self.post("authorizeQelBle", {"nonce": base64.b64encode(nonce).decode(),
                                                  "serial": "%08X" % self.serial})["proof"]
            self.write(chars[SECURITY_CONTROL], b"P" + base64.b64decode(proof))
        finally:
            device.Disconnect()
        return {"success": True, "identity": info, "claimToken": claim_token, "claimed": True}

    def command(self):
        device, chars = self.connect(self.command_ms)
        try:
            self.write(chars[SECURITY_CONTROL], b"S")
            self.device_info(self.read(chars[DEVICE_INFO]))
            frames = chars[COMMANDS]
            frames.StartNotify()
            token = 0
            while token in (0, 0xFFFFFFFE, 0xFFFFFFFF):
                token = secrets.randbits(32)
            self.values.clear()
            self.write(frames, bytes([0x00, 2, 0, 0, 0]) + token.to_bytes(4, "little"))
            path = frames.object_path
            self.until(lambda: any(p == path and len(v) >= 8 and v[0] == 1 and int.from_bytes(v[1:5], "little") == token
                                   for p, v in self.values))
            code = next(v[7] for p, v in self.values if p == path and int.from_bytes(v[1:5], "little") == token)
            if code != 0:
                raise RuntimeError("command refused: %d" % code)
            status = self.read(chars[STATUS])
            frames.StopNotify()
        finally:
            device.Disconnect()
        channels = [{"state": status[1 + i], "fault": status[5 + i], "levelPct": status[9 + i],
                     "currentMa": int.from_bytes(status[13 + 2 * i:15 + 2 * i], "little")} for i in range(4)]
        return {"serialNumber": self.serial, "deviceFault": status[0], "channels": channels}


def main():
    serial, pair_ms, command_ms, host, port, token, challenge, timezone = sys.argv[1:9]
    client = Client(int(serial, 16), int(pair_ms), int(command_ms), host, int(port), token, challenge, timezone)
    for line in sys.stdin:
        try:
            value = client.pair() if line.strip() == "pair" else client.command()
            print(json.dumps({"ok": True, "value": value}, separators=(",", ":")), flush=True)
        except Exception as e:  # the benchmark reports it and stops
            print(json.dumps({"ok": False, "value": str(e)}), flush=True)


if __name__ == "__main__":
    main()
