#!/usr/bin/python3
"""The wired firmware update as the page drives it: halvora-invoke against a simulated Qel controller
on a pseudo-terminal (sim/serial with its firmware handlers), maintenance allowed by the fake Edge
(sim/edge --plain), the confirmation answered by the harness, events recorded to a file.

usage: wired_ota_test.py HALVORA_INVOKE [unittest arguments]"""

import json
import os
import re
import subprocess
import sys
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "sim"))
import temp_folder  # noqa: E402
WITH_SIM = os.path.join(ROOT, "tools", "with-serial-sim")
DRIVER = os.path.join(HERE, "session_driver.py")
FAKE_EDGE = os.path.join(ROOT, "sim", "edge", "fake_edge.py")
sys.path.insert(0, os.path.join(ROOT, "sim", "serial"))
import ota_image  # noqa: E402

INVOKE = None
SERIAL = 0xF1001234  # 4043313716
KEY = "00112233445566778899aabbccddeeff"
BANK = 1572864
WRAP_TAIL = (". Confirm RS-485 role is usb_app, the adapter is the USB-RS485 port (not the debug UART), and a "
             "durable link key exists for this controller on this computer")


def controller(**extra):
    spec = {"serial": "%08X" % SERIAL, "link_key": KEY,
            "device_info": {"provisioned": True, "hw_rev": 3, "dev_eui": "0a1b2c3d40001234", "fw_version": "2.1.0",
                            "mode": "ac", "rs485_role": "usb_app", "rs485_baud": 115200},
            "status": "00" * 21}
    spec.update(extra)
    return spec


# The session of the fake Edge on this computer (recorded as its sign-in, with @signed-in).
TOKEN = "wired-ota-session-of-the-local-edge-0001"


def ota(gbl, **extra):
    args = {"portName": "$PTY", "baudRate": 115200, "deviceId": "HALVORA-QEL-1234", "serialNumber": SERIAL,
            "gblPath": gbl, "accessToken": TOKEN}
    args.update(extra)
    return {"cmd": "qel_usb_rs485_ota", "args": args}


def status(serial=SERIAL):
    return {"cmd": "qel_usb_rs485_read_status",
            "args": {"portName": "$PTY", "baudRate": 115200, "deviceId": "HALVORA-QEL-%04X" % (serial & 0xFFFF),
                     "serialNumber": serial}}


def sim(op, **kw):
    return {"sim": dict(op=op, **kw)}


def faults(**kw):
    return sim("set", faults=kw)


STATE = sim("state")


class Edge:
    """sim/edge/fake_edge.py over plain HTTP: allows every controller unless scripted otherwise."""

    def __init__(self):
        self.proc = subprocess.Popen(["/usr/bin/python3", FAKE_EDGE, "--plain"], stdout=subprocess.PIPE, text=True)
        fields = dict(f.split("=", 1) for f in self.proc.stdout.readline().split()[2:])
        self.base = f"http://127.0.0.1:{fields['port']}"

    def script(self, doc):
        req = urllib.request.Request(self.base + "/_sim/functions", data=json.dumps(doc).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
        urllib.request.urlopen(req, timeout=30).read()

    def target(self):
        return {"cmd": "set_storage_target", "args": {"timescaleApiUrl": self.base, "supabaseUrl": self.base,
                                                      "supabaseAnonKey": "fake-anon-key.abc_DEF-123~"}}

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.proc.stdout.close()


class Run:
    """One halvora-invoke session (or several, after kills) beside one simulator."""

    def __init__(self, edge, plan, controllers=None, scale="0.1", answers=None):
        self.dir = temp_folder.make("wired-ota-")
        scenario = os.path.join(self.dir, "scenario.json")
        with open(scenario, "w") as f:
            # The simulated controller runs twice as fast as the program's time-outs shrink: room for a
            # loaded machine's scheduling delays.
            json.dump({"controllers": controllers or [controller()], "time_scale": float(scale) / 2}, f)
        plan_path, out = os.path.join(self.dir, "plan.json"), os.path.join(self.dir, "out.json")
        with open(plan_path, "w") as f:
            json.dump([edge.target(), {"signed_in": [TOKEN, edge.base]}] + plan, f)
        events = os.path.join(self.dir, "events.jsonl")
        options = ["--confirm=yes", f"--events={events}"]
        if answers is not None:
            path = os.path.join(self.dir, "answers.jsonl")
            with open(path, "w") as f:
                f.write("".join(json.dumps(a) + "\n" for a in answers))
            options.append(f"--answers={path}")
        env = dict(os.environ, WIRED_TEST_TIME_SCALE=scale, WIRED_INVOKE_OPTIONS=" ".join(options), HALVORA_LOG="info",
                   WIRED_INVOKE_SETUP="1")
        r = subprocess.run(["/usr/bin/python3", WITH_SIM, scenario, "--", "/usr/bin/python3", DRIVER, INVOKE,
                            plan_path, out], env=env, timeout=600, stderr=subprocess.PIPE, text=True)
        self.stderr = r.stderr
        if r.returncode != 0:
            raise AssertionError(f"the session ended with status {r.returncode}: {r.stderr[-3000:]}")
        with open(out) as f:
            results = json.load(f)
        assert results[0]["ok"], results[0]
        self.results = results[2:]
        self.events = []
        if os.path.exists(events):
            with open(events) as f:
                self.events = [json.loads(line) for line in f if line.strip()]

    def ok(self, i):
        assert self.results[i]["ok"], (self.results[i], self.stderr[-3000:])
        return self.results[i]["value"]

    def err(self, i):
        assert not self.results[i]["ok"], self.results[i]
        return self.results[i]["value"]

    def named(self, name):
        return [e["payload"] for e in self.events if e["event"] == name]

    def file(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path


def image_files(folder, size, seed=1, signature=None, sig_name=None):
    """A test image and its signature beside it; the signature may be given instead."""
    gbl = os.path.join(folder, "fw-%d-%d.gbl" % (size, seed))
    image = ota_image.make_image(size, seed)
    with open(gbl, "wb") as f:
        f.write(image)
    with open(sig_name or gbl + ".sig", "wb") as f:
        f.write(ota_image.sign(image) if signature is None else signature)
    return gbl, image


def ota_state(state):
    return state["controllers"][0]["ota"]


def hashed(data):
    import hashlib
    return hashlib.sha256(data).hexdigest()


class WiredOta(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.edge = Edge()
        cls.files = temp_folder.make("wired-ota-files-")

    @classmethod
    def tearDownClass(cls):
        cls.edge.stop()

    def test_update_stages_the_image_with_progress(self):
        gbl, image = image_files(self.files, 100000)
        # Another controller on the same adapter was read just before: its cached session gives way.
        other = controller(serial="F1005678", link_key="ffeeddccbbaa99887766554433221100",
                           device_info={"provisioned": True, "hw_rev": 3, "dev_eui": "0a1b2c3d40005678"})
        r = Run(self.edge, [status(serial=0xF1005678), ota(gbl), STATE, status(), STATE],
                controllers=[controller(), other])
        r.ok(0)
        r.results = r.results[1:]
        self.assertEqual(r.ok(0), {"serialNumber": SERIAL, "imageBytes": 100000, "imageId": 1, "success": True,
                                   "transport": "usb_rs485", "outcome": "staged"})
        self.assertEqual(list(r.ok(0)), ["serialNumber", "imageBytes", "imageId", "success", "transport", "outcome"])
        percents = [p["percent"] for p in r.named("qel-ota-progress")]
        self.assertEqual(percents[0], 5)
        self.assertEqual(percents[-1], 100)
        self.assertTrue(all(b - a >= 5 for a, b in zip(percents, percents[1:])), percents)
        last = r.named("qel-ota-progress")[-1]
        self.assertEqual(last, {"serialNumber": SERIAL, "sent": 100000, "total": 100000, "percent": 100,
                                "transport": "usb_rs485"})
        self.assertEqual(r.named("qel-ota-complete"), [{"serialNumber": SERIAL, "imageBytes": 100000, "success": True,
                                                        "transport": "usb_rs485", "outcome": "staged"}])
        self.assertEqual(r.named("qel-ota-failed"), [])
        st = ota_state(r.results[1])
        self.assertEqual((st["begins"], st["staged"], st["staged_image_id"], st["bank_len"]), (1, True, 1, 100000))
        self.assertEqual(st["bank_sha256"], hashed(image))
        # 512-byte chunks: 196 DATA requests and nothing resent.
        self.assertEqual(st["data_requests"], 196)
        # The flow's session is never cached: the next command opens its own.
        r.ok(2)
        self.assertEqual(r.results[3]["controllers"][0]["hellos"], 2)
        self.assertIn('confirmation "Update controller firmware over USB?" [Update firmware]: confirmed "Desktop will '
                      'stream a 97 KiB firmware image to controller F1001234 over the USB-RS485 adapter. Irrigation '
                      'and other controller work stop for the transfer; the unit reboots when the update finishes or '
                      'fails. Continue?"', r.stderr)
        self.assertIn("qel_usb_rs485_ota: image staged; device will reboot", r.stderr)

    def test_refusals_before_the_flow_touch_nothing(self):
        gbl, _ = image_files(self.files, 10000, seed=2)
        lonely = os.path.join(self.files, "lonely.gbl")
        with open(lonely, "wb") as f:
            f.write(ota_image.make_image(1000))
        self.edge.script({"function": "qel-native-authorize", "status": 403})
        r = Run(self.edge, [
            ota("/nonexistent/fw.gbl", baudRate=9600),
            ota("/nonexistent/fw.gbl"),
            ota(lonely),
            ota(lonely, sigPath="/nonexistent/other.sig"),
            ota(gbl, deviceId="HALVORA QEL"),
            ota(gbl, serialNumber=0x1F1001234),
            ota(gbl),  # the Edge refuses
            ota(gbl, imageId=7),  # the person declines
            {"cmd": "qel_usb_rs485_pick_ota_image", "args": {}},
            {"cmd": "qel_usb_rs485_pick_ota_image", "args": {}},
            STATE,
        ], answers=[{"confirm": True}, {"confirm": False}, {"file": gbl}, {"file": None}])
        self.assertEqual(r.err(0), "configuration error: USB-RS485 baud rate 9600 is not supported")
        self.assertEqual(r.err(1), "GBL file not found: /nonexistent/fw.gbl")
        self.assertEqual(r.err(2), f"Detached signature not found: {lonely}.sig (expected next to the GBL)")
        self.assertEqual(r.err(3), "Detached signature not found: /nonexistent/other.sig (expected next to the GBL)")
        self.assertEqual(r.err(4), "configuration error: Controller identity is invalid")
        self.assertEqual(r.err(5), "configuration error: Controller serial is invalid")
        self.assertEqual(r.err(6), "Edge Server denied controller maintenance (403 Forbidden)")
        self.assertEqual(r.err(7), "operation cancelled in the native confirmation dialog")
        self.assertEqual(r.ok(8), gbl)
        self.assertIsNone(r.ok(9))
        self.assertEqual(r.results[10]["controllers"][0]["hellos"], 0)
        self.assertEqual([e for e in r.events if e["event"].startswith("qel-ota-")], [])
        # The one confirmation shown names 10,000 bytes as 9 KiB.
        self.assertIn("Desktop will stream a 9 KiB firmware image to controller F1001234", r.stderr)

        # The image checks come after the session: a computer without the link key hears of that first.
        r = Run(self.edge, [ota(gbl, chunkSize=2000), STATE], controllers=[controller(stored_key=None)])
        self.assertTrue(r.err(0).startswith("Controller USB-RS485 OTA failed: configuration error: this computer is "
                                            "not linked to QEL-F1001234 for wired control: "), r.results[0])
        self.assertEqual(r.results[1]["controllers"][0]["hellos"], 0)

    def test_failures_inside_the_flow(self):
        gbl, image = image_files(self.files, 3000, seed=3)
        bad_sig, _ = image_files(self.files, 3000, seed=4, signature=ota_image.sign(b"other bytes"))
        long_sig, _ = image_files(self.files, 3000, seed=5, signature=bytes(100))
        no_magic = os.path.join(self.files, "tiny.gbl")
        with open(no_magic, "wb") as f:
            f.write(b"\xeb\x17\xa6")
        with open(no_magic + ".sig", "wb") as f:
            f.write(bytes(64))
        # 2,000,000 bytes: the tag, then a hole.
        huge = os.path.join(self.files, "huge.gbl")
        with open(huge, "wb") as f:
            f.write(ota_image.GBL_TAG)
            f.truncate(2000000)
        with open(huge + ".sig", "wb") as f:
            f.write(bytes(64))
        plan = [
            ota(gbl, chunkSize=2000),
            ota(gbl, chunkSize=0),
            ota(no_magic, chunkSize=2000),
            ota(long_sig),
            {"io": True}, ota(huge), {"io": True},
            ota(bad_sig),
            faults(ota_corrupt_bank=True), ota(gbl),
            faults(ota_wrong_data_ack="count"), ota(gbl),
            faults(ota_wrong_data_ack="result"), ota(gbl, chunkSize=1020),
            faults(ota_lose_data=8), ota(gbl),
            STATE,
        ]
        r = Run(self.edge, plan)
        flow = {}
        expected = [
            (0, "configuration error: USB-RS485 OTA chunk size must be 1..=1020 (got 2000)"),
            (1, "configuration error: USB-RS485 OTA chunk size must be 1..=1020 (got 0)"),
            (2, "configuration error: image is not a GBL (bad magic)"),
            (3, "configuration error: detached signature must be 64 bytes (got 100)"),
            (5, "configuration error: image 2000000 bytes exceeds the 1572864 byte OTA bank"),
            (7, "invalid packet: OTA END rejected: Control { operation: 2, result: ErrSignature }"),
            (9, "invalid packet: OTA END rejected: Control { operation: 2, result: ErrCrc }"),
            (11, "invalid packet: OTA flow out of sync: device has 513, sender has 512"),
            (13, "invalid packet: OTA data chunk @0 rejected: Data { result: ErrFlash, bytes_received: 1020 }"),
        ]
        for i, text in expected:
            with self.subTest(step=i):
                self.assertEqual(r.err(i), "Controller USB-RS485 OTA failed: " + text + WRAP_TAIL)
                flow[i] = text
        lost = r.err(15)
        self.assertTrue(lost.startswith(
            "Controller USB-RS485 OTA failed: invalid packet: OTA data chunk @0 failed after 4 attempts. The device "
            "stopped answering mid-transfer; if it is on a shared RS-485 bus check for a competing master. (invalid "
            "packet: USB-RS485 session invalid: reply ended before its frame delimiter: "), lost)
        self.assertFalse(lost.endswith("."))
        failed = r.named("qel-ota-failed")
        self.assertEqual([f["error"] for f in failed[:len(expected)]], [flow[i] for i, _ in expected])
        self.assertEqual(len(failed), len(expected) + 1)
        self.assertEqual(failed[0], {"serialNumber": SERIAL, "error": flow[0], "transport": "usb_rs485"})
        self.assertEqual(r.named("qel-ota-complete"), [])
        # The oversized image was read only up to one byte past the bank.
        read = r.results[6]["rchar"] - r.results[4]["rchar"]
        self.assertGreaterEqual(read, BANK + 1)
        self.assertLess(read, 2000000 - 200000, read)
        # Three retries were announced before the chunk was given up.
        attempts = re.findall(r"OTA data chunk had no reply \S+ retrying offset=0 attempt=(\d)", r.stderr)
        self.assertEqual(attempts, ["1", "2", "3"])
        st = ota_state(r.results[16])
        self.assertFalse(st["staged"])

    def test_lost_chunks_and_acks_are_resent(self):
        gbl, image = image_files(self.files, 5000, seed=6)
        r = Run(self.edge, [
            faults(ota_lose_data=6), ota(gbl, chunkSize=1000), STATE,
            faults(ota_lose_data_ack=3), ota(gbl, chunkSize=1000, imageId=9), STATE,
        ])
        self.assertEqual(r.ok(1)["outcome"], "staged")
        self.assertEqual(ota_state(r.results[2])["bank_sha256"], hashed(image))
        self.assertEqual(r.ok(4)["imageId"], 9)
        st = ota_state(r.results[5])
        self.assertEqual((st["staged"], st["staged_image_id"], st["bank_sha256"]), (True, 9, hashed(image)))
        # A lost acknowledgement costs one resend of the same frame, which the controller acknowledges again.
        self.assertEqual(st["data_requests"], 5 + 3)
        self.assertEqual([p["percent"] for p in r.named("qel-ota-progress")], [20, 40, 60, 80, 100] * 2)

    def test_end_acknowledgement_lost_then_silence(self):
        gbl, image = image_files(self.files, 2000, seed=7)
        r = Run(self.edge, [faults(ota_end="lost_then_silence"), ota(gbl), STATE])
        self.assertEqual(r.ok(1), {"serialNumber": SERIAL, "imageBytes": 2000, "imageId": 1, "success": False,
                                   "transport": "usb_rs485", "outcome": "unverified"})
        self.assertEqual(list(r.ok(1))[-1], "outcome")
        self.assertEqual(r.named("qel-ota-complete"), [{"serialNumber": SERIAL, "imageBytes": 2000, "success": False,
                                                         "transport": "usb_rs485", "outcome": "unverified"}])
        self.assertEqual(r.named("qel-ota-failed"), [])
        self.assertIn("USB-RS485 OTA END ack lost and the device went silent; outcome unverified", r.stderr)
        self.assertNotIn("qel_usb_rs485_ota: image staged", r.stderr)
        self.assertTrue(ota_state(r.results[2])["staged"])

    def test_end_acknowledgement_lost_with_steady_answers(self):
        # The END answer is a stale frame, so the probing starts at once, and each probe waits 750 ms
        # at a larger scale than elsewhere: a loaded machine's scheduling delays must not read as a
        # controller that stopped answering.
        # Six probes in, one reply comes twice, as a late answer to a retried request does: the copy
        # must not be read as the answer to every later probe.
        gbl, image = image_files(self.files, 2000, seed=7)
        r = Run(self.edge, [faults(ota_end="stale_steady"), dict(ota(gbl), background=True), {"wait_requests": 14},
                            sim("set", link_faults={"duplicate": 1}),
                            {"cmd": "qel_usb_rs485_list_ports", "args": {}},  # reads the update's answer
                            STATE], scale="0.3")
        self.assertEqual(r.results[4]["command"], "qel_usb_rs485_ota")
        r.results = r.results[:1] + r.results[4:]
        steady = r.err(1)
        self.assertEqual(steady, (
            "Controller USB-RS485 OTA failed: invalid packet: OTA END failed and the device never restarted, so nothing "
            "was staged. If this is the first exchange of the session the link key is the usual cause \u2014 bind it "
            "with `usbkey <32-hex>` on the Qel CLI. (invalid packet: USB-RS485 session invalid: reply does not "
            "correlate to its request)" + WRAP_TAIL))
        self.assertFalse(ota_state(r.results[2])["staged"])
        self.assertEqual(len(r.named("qel-ota-failed")), 1)
        self.assertEqual(r.named("qel-ota-complete"), [])

    def test_killed_mid_transfer_the_next_update_begins_again(self):
        gbl, image = image_files(self.files, 100000, seed=8)
        r = Run(self.edge, [
            dict(ota(gbl), background=True), {"wait_requests": 40}, {"kill": True},
            sim("clear_log"), self.edge.target(), ota(gbl), STATE,
        ])
        self.assertEqual(r.ok(5)["outcome"], "staged")
        st = r.results[6]["controllers"][0]
        self.assertEqual(st["ota"]["begins"], 2)
        self.assertEqual(st["ota"]["bank_sha256"], hashed(image))
        # The new process opened a new session and its first firmware request was BEGIN.
        first = next(q for q in st["requests"] if q["opcode"] in (0x20, 0x21))
        self.assertEqual((first["opcode"], first["counter"]), (0x20, 3))


if __name__ == "__main__":
    INVOKE = sys.argv.pop(1)
    unittest.main()
