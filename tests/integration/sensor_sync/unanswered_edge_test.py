#!/usr/bin/python3
"""The Edge readings go to is switched off while the program runs, through halvora-invoke as the web
interface drives it: the fake Edge (sim/edge, --require-session, its sessions kept in a file as an Edge
keeps them) is trusted, signed in to, saved as "Greenhouse A" and chosen for sensor data; then its process
is stopped, so its port refuses connections, and later a listener that takes connections and never says a
word stands on that port (an Edge that hangs). Every sensor and wired request to it fails with words that
name the Edge, say that it did not answer and what waits, never the network library's: the maintenance
checks (sensor and controller), Erase log, Reset sensor, Calibrate, the sensor firmware update, the wired
command and firmware update, and Sync data, which keeps the readings it downloaded. Started again on the
same port with the same certificate, the Edge takes the same Sync data, which saves every kept reading.

An Edge whose name is not found fails as the refused one does: the HTTP layer gives both the same kind
of error, and looking a name up here could reach a resolver outside this computer.

usage: unanswered_edge_test.py HALVORA_INVOKE
"""

import base64
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import sign_in_sync_test as flow  # noqa: E402
from session_destination_test import CONTROLLER, Session  # noqa: E402

SERIAL = flow.SERIAL
POINTS = 30
EDGE = "Edge Greenhouse A"
SYNC_WORDS = (f"{EDGE} did not answer, so the readings were not saved there. They are kept on this computer and the "
              f"sensor's log was not cleared; once {EDGE} answers again, Sync data saves them.")
SENSOR_WORDS = (f"{EDGE} did not answer, so the sensor's access could not be checked and nothing was changed on the "
                f"sensor. Try again once {EDGE} answers.")
ERASE_WORDS = (f"{EDGE} did not answer, so the sensor's access could not be checked and the sensor's log was not "
               f"erased. Try again once {EDGE} answers.")
CONTROLLER_WORDS = (f"{EDGE} did not answer, so the controller's access could not be checked and nothing was changed "
                    f"on the controller. Try again once {EDGE} answers.")
# What the person must never read: the network library's words, or a check that blames the sensor.
LIBRARY_WORDS = re.compile(r"HTTP request failed|error connecting|Connection refused|timed out|could not verify|"
                           r"Cannot reach|storage write failed|storage is reachable|TLS|SSL", re.IGNORECASE)
# A sensor image as far as the command reads it before it asks the Edge: the header tag, then bytes.
IMAGE = base64.b64encode(bytes([0xEB, 0x17, 0xA6, 0x03]) + bytes(60)).decode()


class Edge:
    """The fake Edge as one machine: stopped and started again on the same port with the same key,
    certificate and sessions."""

    def __init__(self, folder):
        self.folder = folder
        self.proc = None
        self.port = 0
        self.start()
        self.cert = os.path.join(folder, "edge.crt")

    def start(self):
        args = ["/usr/bin/python3", flow.FAKE_EDGE, "--cert-dir", self.folder, "--port", str(self.port),
                "--require-session", "--account", f"{flow.ADMIN}:{flow.PASSWORD}",
                "--sessions-file", os.path.join(self.folder, "sessions.json")]
        if self.port:
            args += ["--cert", os.path.join(self.folder, "edge.crt"), "--key", os.path.join(self.folder, "edge.key")]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        fields = dict(f.split("=", 1) for f in self.proc.stdout.readline().split()[2:])
        self.port, self.fingerprint = int(fields["port"]), fields["fingerprint"]
        self.origin = f"https://127.0.0.1:{self.port}"

    def get(self, path):
        return flow.FakeEdge.get(self, path)

    def stop(self):
        if self.proc is None:
            return
        self.proc.terminate()
        self.proc.wait()
        self.proc.stdout.close()
        self.proc = None


class Hang:
    """A listener on the Edge's port that takes every connection and never says a word."""

    def __init__(self, port):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(16)
        self.held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.held.append(conn)

    def close(self):
        # shutdown wakes the accepting thread; close alone would leave it blocked on a closed descriptor.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        for conn in self.held:
            conn.close()


class UnansweredEdge(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="unanswered-edge-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.edge = Edge(os.path.join(self.dir, "edge"))
        self.addCleanup(self.edge.stop)
        sensor = {"kind": "sensor", "address": flow.ADDRESS, "name": "Halvora sensor",
                  "advert": {"serial": hex(SERIAL), "firmware_major": 4, "firmware_minor": 1, "firmware_patch": 2},
                  "history": {"points": POINTS, "interval_s": 900}}
        self.session = Session(self.dir, [sensor])
        self.addCleanup(self.session.close)
        self.gbl = os.path.join(self.dir, "controller.gbl")
        with open(self.gbl, "wb") as f:
            f.write(bytes(256))
        with open(self.gbl + ".sig", "wb") as f:
            f.write(bytes(64))

    def manifests(self):
        folder = os.path.join(self.dir, "data", "app.halvora.desktop", "pending-ble-sync")
        found = []
        for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
            with open(os.path.join(folder, name)) as f:
                found.append(json.load(f))
        return found

    def sign_in_and_choose(self):
        s, edge = self.session, self.edge
        ok, answer = s.run("trust_edge_certificate", {"endpoint": edge.origin, "fingerprint": edge.fingerprint})
        self.assertTrue(ok, answer)
        ok, connection = s.run("connect_to_edge", {"endpoint": edge.origin})
        self.assertTrue(ok, connection)
        status, signed_in = flow.sign_in(s, connection, flow.ADMIN, flow.PASSWORD)
        self.assertEqual(status, 200, signed_in)
        ok, answer = s.run("edge_servers_write", {"doc": {"version": 1, "activeId": "a", "servers": [
            {"id": "a", "name": "Greenhouse A", "origin": edge.origin}]}})
        self.assertTrue(ok, answer)
        ok, answer = s.run("set_storage_target", {"timescaleApiUrl": connection["timescaleApiUrl"],
                                                  "supabaseUrl": connection["supabaseUrl"],
                                                  "supabaseAnonKey": connection["anonKey"]})
        self.assertTrue(ok, answer)
        return signed_in["access_token"]

    def test_an_edge_that_does_not_answer_is_named_and_the_same_sync_saves_the_readings_once_it_answers(self):
        s = self.session
        token = self.sign_in_and_choose()

        def command(name, args):
            return lambda: s.run(name, dict(args, accessToken=token))

        def directive(kind, args):
            return lambda: (False, s.directive(f"@authorize {kind} " + json.dumps(dict(args, accessToken=token))))

        wired = {"portName": os.path.join(self.dir, "no-adapter"), "baudRate": 115200, **CONTROLLER}
        # [request, how it is made, its answer, whether it is cheap enough to wait for a time-out too]
        cases = [
            ("the sensor maintenance check", directive("sensor", {"serialNumber": SERIAL}), SENSOR_WORDS, True),
            ("the controller maintenance check", directive("controller", CONTROLLER), CONTROLLER_WORDS, False),
            ("Reset sensor", command("ble_reset_device", {"serialNumber": SERIAL}), SENSOR_WORDS, True),
            ("Calibrate", command("ble_calibrate_device", {"serialNumber": SERIAL, "calibrationKind": "dry_air"}),
             SENSOR_WORDS, False),
            ("Erase log", command("ble_erase_logs", {"serialNumber": SERIAL}), ERASE_WORDS, False),
            ("the sensor firmware update",
             command("ble_sensor_firmware_update", {"serialNumber": SERIAL, "imageBase64": IMAGE,
                                                    "expectedVersion": "4.2.0"}), SENSOR_WORDS, False),
            ("a wired command",
             command("qel_usb_rs485_execute_command", dict(wired, command={"type": "status_get", "payload": {}})),
             {"message": CONTROLLER_WORDS, "step": "authorize"}, True),
            ("the wired firmware update", command("qel_usb_rs485_ota", dict(wired, gblPath=self.gbl)),
             CONTROLLER_WORDS, False),
            ("Sync data", command("ble_sync_device", {"serialNumber": SERIAL}), SYNC_WORDS, True),
        ]

        def run_all(state, only_cheap):
            for name, run, want, cheap in cases:
                if only_cheap and not cheap:
                    continue
                with self.subTest(f"{name}, {state}"):
                    ok, answer = run()
                    self.assertEqual((ok, answer), (False, want), s.log())
                    self.assertIsNone(LIBRARY_WORDS.search(json.dumps(answer)), answer)
            # The readings the sync downloaded are kept on this computer, once.
            self.assertEqual([(m["persistence"], len(m["readings"])) for m in self.manifests()], [("pending", POINTS)])

        # Switched off: its port refuses.
        self.edge.stop()
        run_all("switched off", only_cheap=False)
        # Hanging: its port takes the connection and says nothing until the time-out (3 s each).
        hang = Hang(self.edge.port)
        try:
            run_all("hanging", only_cheap=True)
        finally:
            hang.close()

        # The Edge answers again: the same sync saves every kept reading, once, and clears the sensor's log.
        self.edge.start()
        ok, answer = s.run("ble_sync_device", {"serialNumber": SERIAL, "accessToken": token})
        self.assertTrue(ok, f"{answer}\n{s.log()}")
        self.assertEqual((answer["pointsPersisted"], answer["logsCleared"]), (POINTS, True))
        self.assertEqual(self.edge.get(f"/ingest/rows?serialNumber={SERIAL}")["count"], POINTS)
        self.assertEqual(self.manifests(), [])
        self.assertNotIn(token, s.log())


if __name__ == "__main__":
    flow.INVOKE = sys.argv.pop(1)
    unittest.main()
