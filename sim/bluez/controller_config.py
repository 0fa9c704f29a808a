"""Configuration handling of the simulated Qel controller: token-less command frames on 0x0003 with
their scripted refusal records, the schedule synchronisation (begin, entries, commit with its
CRC-16/XMODEM), the acknowledged configuration transfer on 0x0007 (BEGIN/DATA/COMMIT, CRC-32, the
partial body per transfer id that is dropped after 30 s of silence) and the channel snapshot read.
Written from the frame formats alone (Python's struct and zlib).

controller.py creates one ConfigHandler per controller and routes these frames and the 0x0007
characteristic to it. See README.md ("Controller configuration") for the scenario keys and state.
"""

import struct
import zlib

from gi.repository import GLib

import sensor_history
from device_model import DeviceError, ScenarioError, parse_hex, parse_int, vendor_uuid

CONFIG = vendor_uuid(0x0007)
COMMANDS = vendor_uuid(0x0003)

BEGIN, DATA, COMMIT, ACK = 0x14, 0x15, 0x16, 0x17
SCHEDULE_BEGIN, SCHEDULE_ENTRY, SCHEDULE_COMMIT = 0x10, 0x11, 0x12
MAX_BODY = 1024
PARTIAL_LIFETIME_MS = 30000

STATUSES = {"ok": 0, "busy": 1, "stale_version": 2, "crc": 3, "incomplete": 4, "length": 5, "opcode": 6,
            "transfer_id": 8, "apply": 9}
STATUS_NAMES = {v: k for k, v in STATUSES.items()}

CONFIG_KEYS = {"transfer", "refusal", "snapshot", "schedule", "refuse_frames"}


def crc16_xmodem(data):
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else (crc << 1)
            crc &= 0xFFFF
    return crc


def scaled_ms(ms):
    return max(0, int(round(ms * sensor_history.time_scale)))


def now_ms():
    return GLib.get_monotonic_time() // 1000


def _status(value, what):
    if isinstance(value, str):
        if value not in STATUSES:
            raise ScenarioError(f"{what}: unknown status {value!r}; known: {sorted(STATUSES)}")
        return STATUSES[value]
    return parse_int(value, what)


def _ack_script(item, what):
    """{"status", "detail", "value"} or {"lost": true} or {"old_id": true} (status ok for id - 1)."""
    if not isinstance(item, dict):
        item = {"status": item}
    unknown = set(item) - {"status", "detail", "value", "lost", "old_id"}
    if unknown:
        raise ScenarioError(f"{what}: unknown keys {sorted(unknown)}")
    return {"status": _status(item.get("status", "ok"), what), "detail": parse_int(item.get("detail", 0), what),
            "value": None if item.get("value") is None else parse_int(item["value"], what),
            "lost": bool(item.get("lost", False)), "old_id": bool(item.get("old_id", False))}


def _numbers(value, what):
    if value is None:
        return set()
    if not isinstance(value, list):
        value = [value]
    return {parse_int(v, what) for v in value}


class ConfigHandler:
    """State and behaviour of one controller's configuration side."""

    def __init__(self, device):
        self.device = device
        # scripts
        self.final = []            # scripted answers to the next COMMITs, consumed in order
        self.mid = {}              # transfer write number -> scripted ACK notified after it
        self.stall = set()         # transfer write numbers answered after stall_ms
        self.stall_ms = 3000
        self.drop_after = set()    # transfer write numbers after whose answer the link drops
        self.refuse_writes = set()  # transfer write numbers refused with an ATT error (link stays up)
        self.partial_lifetime_ms = PARTIAL_LIFETIME_MS
        self.refusal = {"code": None, "noise": False}  # None: silence after a token-less frame
        self.refuse_frames = set()  # token-less command frame numbers (from 1) refused with an ATT error
        self.snapshot = {"channels": [{} for _ in range(4)], "device_flags": 0, "device_word": 0, "records": 0,
                         "hex": None, "length": None, "att": None}
        self.schedule = {"version": None, "entries": []}
        self._clear_log()

    def _clear_log(self):
        self.partials = {}           # transfer id -> partial body
        self.applied = []            # bodies applied: {transfer_id, opcode, tag, hex}
        self.acks = []               # ACKs notified: {hex, subscribed}
        self.transfer_frames = []    # every 0x0007 write: {n, hex, connection}
        self.transfer_writes = 0
        self.dropped_partials = []   # {transfer_id, idle_ms, received}
        self.rejected = []           # {transfer_id, status, reason}
        self.untokened = []          # token-less command frames (hex)
        self.schedule_log = []       # schedule frames and verdicts
        self.pending_schedule = None
        self.snapshot_reads = 0
        self._pending_acks = []

    # --- state -----------------------------------------------------------------------------------
    def state(self):
        self._expire()
        return {
            "applied": [dict(a) for a in self.applied],
            "partials": {str(k): {"opcode": p["opcode"], "tag": p["tag"], "total_len": p["total_len"],
                                  "received": sum(p["covered"])} for k, p in self.partials.items()},
            "acks": list(self.acks),
            "transfer_frames": [dict(f) for f in self.transfer_frames],
            "dropped_partials": list(self.dropped_partials),
            "rejected": list(self.rejected),
            "untokened": list(self.untokened),
            "schedule": {"version": self.schedule["version"], "entries": list(self.schedule["entries"])},
            "schedule_log": list(self.schedule_log),
            "snapshot_reads": self.snapshot_reads,
        }

    def set_config(self, changes, clear_log=False):
        if clear_log:
            self._clear_log()
        if not changes:
            return
        unknown = set(changes) - CONFIG_KEYS
        if unknown:
            raise ScenarioError(f"unknown config keys: {sorted(unknown)}")
        t = changes.get("transfer")
        if t is not None:
            unknown = set(t) - {"final", "mid", "stall", "stall_ms", "drop_after", "refuse_writes",
                                "partial_lifetime_ms"}
            if unknown:
                raise ScenarioError(f"unknown config.transfer keys: {sorted(unknown)}")
            if "final" in t:
                self.final = [_ack_script(i, "config.transfer.final") for i in (t["final"] or [])]
            if "mid" in t:
                self.mid = {parse_int(k, "config.transfer.mid"): _ack_script(v, "config.transfer.mid")
                            for k, v in (t["mid"] or {}).items()}
            if "stall" in t:
                self.stall = _numbers(t["stall"], "config.transfer.stall")
            if "stall_ms" in t:
                self.stall_ms = parse_int(t["stall_ms"], "config.transfer.stall_ms")
            if "drop_after" in t:
                self.drop_after = _numbers(t["drop_after"], "config.transfer.drop_after")
            if "refuse_writes" in t:
                self.refuse_writes = _numbers(t["refuse_writes"], "config.transfer.refuse_writes")
            if "partial_lifetime_ms" in t:
                self.partial_lifetime_ms = parse_int(t["partial_lifetime_ms"], "config.transfer.partial_lifetime_ms")
        if "refuse_frames" in changes:
            self.refuse_frames = _numbers(changes["refuse_frames"], "config.refuse_frames")
        if "refusal" in changes:
            r = changes["refusal"] or {}
            unknown = set(r) - {"code", "noise"}
            if unknown:
                raise ScenarioError(f"unknown config.refusal keys: {sorted(unknown)}")
            if "code" in r:
                self.refusal["code"] = None if r["code"] is None else parse_int(r["code"], "config.refusal.code")
            if "noise" in r:
                self.refusal["noise"] = bool(r["noise"])
        if "snapshot" in changes:
            s = changes["snapshot"] or {}
            unknown = set(s) - set(self.snapshot)
            if unknown:
                raise ScenarioError(f"unknown config.snapshot keys: {sorted(unknown)}")
            for k, v in s.items():
                self.snapshot[k] = parse_hex(v) if k == "hex" and v is not None else v
        if "schedule" in changes:
            s = changes["schedule"] or {}
            self.schedule = {"version": s.get("version"), "entries": list(s.get("entries", []))}

    # --- token-less command frames (0x0003) ------------------------------------------------------
    def command_frame(self, frame, record):
        """A command frame that is not a 9-byte token record; the link is authorized."""
        self.untokened.append(frame.hex())
        if len(self.untokened) in self.refuse_frames:
            record["refused"] = True
            raise DeviceError("org.bluez.Error.Failed", "Operation failed with ATT error: 0x0e")
        if not frame:
            return
        record["opcode"] = frame[0]
        if frame[0] in (SCHEDULE_BEGIN, SCHEDULE_ENTRY, SCHEDULE_COMMIT):
            self._schedule_frame(frame)
            return
        code = self.refusal["code"]
        if code is None:
            return
        op = frame[0]
        ch = frame[1] if len(frame) > 1 else 0
        records = []
        if self.refusal["noise"]:
            records += [struct.pack("<BIBBbB", 1, 0x12345678, op, ch, 0, 0),            # a real token
                        struct.pack("<BIBBbB", 1, 0xFFFFFFFF, (op + 1) & 0xFF, ch, 0, 0),  # another opcode
                        bytes(8), bytes(10)]
        records.append(struct.pack("<BIBBbB", 1, 0xFFFFFFFF, op, ch, code, 0))

        def send():
            for r in records:
                self.device.notify(COMMANDS, r)
            return False
        GLib.idle_add(send)  # after the write's acknowledgement

    def _schedule_frame(self, frame):
        op = frame[0]
        entry = {"hex": frame.hex()}
        self.schedule_log.append(entry)
        if op == SCHEDULE_BEGIN and len(frame) == 4:
            version, count = struct.unpack("<HB", frame[1:])
            self.pending_schedule = {"version": version, "count": count, "entries": {}}
            entry["frame"] = "begin"
        elif op == SCHEDULE_ENTRY and len(frame) in (10, 14) and self.pending_schedule is not None:
            self.pending_schedule["entries"][frame[1]] = bytes(frame[2:])
            entry["frame"] = "entry"
        elif op == SCHEDULE_COMMIT and len(frame) == 5 and self.pending_schedule is not None:
            version, crc = struct.unpack("<HH", frame[1:])
            p, self.pending_schedule = self.pending_schedule, None
            entry["frame"] = "commit"
            indices = list(range(p["count"]))
            if version != p["version"]:
                entry["verdict"] = "version mismatch"
            elif any(i not in p["entries"] for i in indices):
                entry["verdict"] = "entries missing"
            elif crc16_xmodem(b"".join(p["entries"][i] for i in indices)) != crc:
                entry["verdict"] = "crc mismatch"
            else:
                entry["verdict"] = "kept"
                self.schedule = {"version": version, "entries": [p["entries"][i].hex() for i in indices]}
        else:
            entry["frame"] = "malformed"

    # --- configuration transfer (0x0007) ----------------------------------------------------------
    def _expire(self):
        now = now_ms()
        for tid, p in list(self.partials.items()):
            idle = now - p["last_ms"]
            if idle >= scaled_ms(self.partial_lifetime_ms):
                del self.partials[tid]
                self.dropped_partials.append({"transfer_id": tid, "idle_ms": idle, "received": sum(p["covered"])})

    def _ack(self, tid, status, detail=0, value=0):
        ack = struct.pack("<BBBBI", ACK, tid & 0xFF, status, detail, value & 0xFFFFFFFF)
        self._pending_acks.append(ack)

    def on_write(self, value):
        self.transfer_writes += 1
        n = self.transfer_writes
        self.transfer_frames.append({"n": n, "hex": value.hex(), "connection": self.device.stats["connect"]})
        if n in self.refuse_writes:
            raise DeviceError("org.bluez.Error.Failed", "Operation failed with ATT error: 0x0e")
        self._expire()
        self._transfer_frame(bytes(value))
        scripted = self.mid.get(n)
        if scripted is not None and not scripted["lost"]:
            tid = value[1] if len(value) > 1 else 0
            if scripted["old_id"]:
                tid = (tid - 1) & 0xFF
            self._ack(tid, scripted["status"], scripted["detail"], scripted["value"] or 0)

    def _reject(self, tid, status, reason):
        self.rejected.append({"transfer_id": tid, "status": STATUS_NAMES.get(status, status), "reason": reason})
        self._ack(tid, status)

    def _transfer_frame(self, f):
        if len(f) < 2:
            self._reject(0, STATUSES["length"], "frame too short")
            return
        kind, tid = f[0], f[1]
        if kind == BEGIN:
            if len(f) != 9:
                self._reject(tid, STATUSES["length"], "BEGIN of the wrong length")
                return
            opcode, tag, total = struct.unpack("<BIH", f[2:])
            if not 1 <= total <= MAX_BODY:
                self._reject(tid, STATUSES["length"], "total_len out of bounds")
                return
            self.partials[tid] = {"opcode": opcode, "tag": tag, "total_len": total, "body": bytearray(total),
                                  "covered": [0] * total, "last_ms": now_ms()}
        elif kind == DATA:
            p = self.partials.get(tid)
            if p is None:
                self._reject(tid, STATUSES["transfer_id"], "DATA for a transfer id not held")
                return
            if len(f) < 4:
                self._reject(tid, STATUSES["length"], "DATA too short")
                return
            (offset,) = struct.unpack("<H", f[2:4])
            piece = f[4:]
            if offset + len(piece) > p["total_len"]:
                self._reject(tid, STATUSES["length"], "DATA past total_len")
                return
            p["body"][offset:offset + len(piece)] = piece
            for i in range(offset, offset + len(piece)):
                p["covered"][i] = 1
            p["last_ms"] = now_ms()
        elif kind == COMMIT:
            self._commit(f, tid)
        else:
            self._reject(tid, STATUSES["length"], f"unknown frame type 0x{kind:02x}")

    def _commit(self, f, tid):
        p = self.partials.get(tid)
        scripted = self.final.pop(0) if self.final else None
        if scripted is not None and scripted["lost"]:
            if p is not None:
                p["last_ms"] = now_ms()
            return  # the ACK never arrives; the partial body stays
        if scripted is not None and scripted["old_id"]:
            self._ack((tid - 1) & 0xFF, STATUSES["ok"], 0, p["tag"] if p else 0)
            return
        if scripted is not None and scripted["status"] != STATUSES["ok"]:
            status = scripted["status"]
            if status == STATUSES["transfer_id"]:
                self.partials.pop(tid, None)
            self.rejected.append({"transfer_id": tid, "status": STATUS_NAMES.get(status, status), "reason": "scripted"})
            self._ack(tid, status, scripted["detail"], scripted["value"] or 0)
            return
        if p is None:
            self._reject(tid, STATUSES["transfer_id"], "COMMIT for a transfer id not held")
            return
        if len(f) != 8:
            self._reject(tid, STATUSES["length"], "COMMIT of the wrong length")
            return
        total, crc = struct.unpack("<HI", f[2:])
        if total != p["total_len"]:
            self._reject(tid, STATUSES["length"], "COMMIT total_len differs from BEGIN")
            return
        if not all(p["covered"]):
            self._reject(tid, STATUSES["incomplete"], "body bytes missing")
            return
        if zlib.crc32(bytes(p["body"])) & 0xFFFFFFFF != crc:
            del self.partials[tid]
            self._reject(tid, STATUSES["crc"], "CRC-32 mismatch")
            return
        del self.partials[tid]
        self.applied.append({"transfer_id": tid, "opcode": p["opcode"], "tag": p["tag"], "hex": bytes(p["body"]).hex()})
        lora = getattr(self.device, "lora", None)
        if lora is not None:
            lora.on_applied(p["opcode"], bytes(p["body"]))
        value = p["tag"] if scripted is None or scripted["value"] is None else scripted["value"]
        self._ack(tid, STATUSES["ok"], scripted["detail"] if scripted else 0, value)

    def answer_delay_ms(self, op):
        if op == "write" and self.transfer_writes in self.stall:
            return scaled_ms(self.stall_ms)
        return 0

    def after_answer(self, op):
        if op == "write":
            acks, self._pending_acks = self._pending_acks, []
            char = self.device.find_characteristic(CONFIG)
            for ack in acks:
                self.acks.append({"hex": ack.hex(), "subscribed": bool(char and char.notifying)})
                self.device.notify(CONFIG, ack)
            if self.transfer_writes in self.drop_after:
                GLib.idle_add(lambda: (self.device.drop_link(), False)[1], priority=GLib.PRIORITY_HIGH)

    def on_disconnect(self):
        self._pending_acks = []

    # --- snapshot read (0x0007) --------------------------------------------------------------------
    def on_read(self):
        self.snapshot_reads += 1
        s = self.snapshot
        if s["att"] is not None:
            from controller import bluez_error_for_att
            raise DeviceError(*bluez_error_for_att(parse_int(s["att"], "config.snapshot.att")))
        if s["hex"] is not None:
            return bytes(s["hex"])
        out = bytes([0x18, 2, 4])
        for c in (list(s["channels"]) + [{}] * 4)[:4]:
            out += bytes([c.get("device_type", 0), c.get("valve_type", 0), c.get("accessory_type", 0),
                          c.get("rs485_address", 0), c.get("rs485_profile", 0), c.get("flags", 0),
                          c.get("load_kind", 0), c.get("stroke_ds", 0)])
            out += struct.pack("<I", c.get("word", 0))
        records = s["records"]
        count = records if isinstance(records, int) else len(records)
        out += struct.pack("<BIB", s["device_flags"], s["device_word"], count)
        for i in range(count):
            out += struct.pack("<IBBHI", i + 1, i, i & 1, i * 3, i * 7)
        if s["length"] is not None:
            out = (out + bytes(max(0, s["length"] - len(out))))[:s["length"]]
        return out
