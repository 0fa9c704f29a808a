"""The simulated sensor's history log and its GATT service: a log of 15-byte points kept across
connections and growing on the sensor's own clock, the byte commands written to the control
characteristic ('M' n, 'S', 'G') and the reads of the data characteristic (the sync description, then
multi-point or single-point frames, then the end marker). Written from the protocol description alone
(Python's struct), apart from the program's C++ code.

Points carry a sequence number `seq` (1 for the first point the sensor ever logged, never reused, also
not after an erase); the values of a generated point follow from it (`point_fields`), so a test can
tell every logged reading apart and predict what the sensor sends.
"""

import struct

from gi.repository import GLib

from device_model import ScenarioError, parse_hex, parse_int

HISTORY_SERVICE = "7422726d-8489-445a-a118-6e3a319592cf"
HISTORY_CONTROL = "3fb731fc-58da-4793-b5bd-d9140ae59d27"
HISTORY_DATA = "cd5ce90d-c3ab-4445-8599-948f654da63c"

POINT_LENGTH = 15
ENTRY_LENGTH = 20          # a point and five unused bytes, in both frame formats
DESCRIPTION_LENGTH = 12
MULTI_FRAME = 1            # byte 0 of a multi-point frame
DATA_TYPE = 2              # byte 0 of a single-point frame that carries a point
END_TYPE = 4               # byte 0 of the end-of-log frame
MAX_FRAME_POINTS = 12      # (255 - 4) // 20: what fits under a one-byte payload length
MAX_LOG = 1_000_000
HANG_MS = 24 * 3600 * 1000  # an answer that never comes within any test

POINT_FIELDS = ("battery", "air_temp", "humidity", "vpd_milli", "cal_vwc", "cal_ec", "soil_temp")
HISTORY_KEYS = {"points", "interval_s", "up_time", "log_every_ms", "log_on_connection", "frame_points",
                "point_type", "not_ready_reads", "not_ready_length", "stall_after", "drop_after", "overshoot",
                "description_length", "declared_total", "no_end_marker", "erase"}
LINK_KEYS = {"read_ms", "write_ms"}
ERASE_MODES = ("ok", "ignored", "hang")

# Durations of the sensor's clocks (log growth, link delays) are multiplied by this factor
# (bluez_sim.py --time-scale).
time_scale = 1.0


def scaled_ms(ms):
    return max(0, int(round(ms * time_scale)))


def point_fields(seq):
    """The values of generated point number `seq`: every point differs from every other in
    (cal_vwc, cal_ec), and cal_vwc is never 0."""
    return {
        "battery": 100 - (seq // 97) % 60,
        "air_temp": 12 + seq % 23,
        "humidity": 35 + seq % 60,
        "vpd_milli": 400 + (seq * 7) % 1800,
        "cal_vwc": 1 + seq % 60000,
        "cal_ec": 100 + (seq // 60000) % 60000,
        "soil_temp": 8 + seq % 21,
    }


def encode_point(fields, seq, type_byte):
    """The 15-byte history point: [type, 0, battery, air, humidity, vpd u16, cal_vwc u16, cal_ec u16,
    soil_temp, seq byte, seq u16] (little-endian; the last three bytes are unused by the reader and
    carry the sequence number as a debugging aid)."""
    if "hex" in fields:
        raw = parse_hex(fields["hex"])
        if len(raw) != POINT_LENGTH:
            raise ScenarioError(f"a point's hex is {POINT_LENGTH} bytes, not {len(raw)}")
        return bytes([type_byte]) + raw[1:]
    return struct.pack("<BBBBBHHHBBH", type_byte, 0, fields["battery"], fields["air_temp"], fields["humidity"],
                       fields["vpd_milli"], fields["cal_vwc"], fields["cal_ec"], fields["soil_temp"],
                       (seq >> 16) & 0xFF, seq & 0xFFFF)


def encode_description(total, interval, up_time):
    """The sync description: [2 unused][u32 total][u16 interval][u32 up-time], little-endian."""
    return struct.pack("<HIHI", 0, total & 0xFFFFFFFF, interval & 0xFFFF, up_time & 0xFFFFFFFF)


class Point:
    __slots__ = ("seq", "fields")

    def __init__(self, seq, fields):
        self.seq = seq
        self.fields = fields

    def as_json(self):
        return dict(self.fields, seq=self.seq)


def _check_fields(doc, what):
    unknown = set(doc) - set(POINT_FIELDS) - {"hex", "vpd"}
    if unknown:
        raise ScenarioError(f"{what}: unknown point fields {sorted(unknown)}")


class History:
    """The log (newest first to the outside; kept oldest first here), the settings and faults of the
    history service, and the state of the transfer on the current connection."""

    def __init__(self, spec, link, drop_link):
        self.drop_link = drop_link
        self.log = []            # oldest first; the sensor sends newest first
        self.next_seq = 1
        self.interval_s = 900
        self.up_time = 0
        self.log_every_ms = None
        self.log_on_connection = {}
        self.every_connection = 0
        self.frame_points = None
        self.point_type = DATA_TYPE
        self.not_ready_reads = 0
        self.not_ready_length = 0
        self.stall_after = None
        self.drop_after = None
        self.overshoot = 0
        self.description_length = DESCRIPTION_LENGTH
        self.declared_total = None
        self.no_end_marker = False
        self.erase_mode = "ok"
        self.read_ms = 0
        self.write_ms = 0
        self.timer = None
        self.connections = 0
        self.logged = 0
        self.commands = []       # control writes of every connection, hex
        self.protocol_errors = []
        self.erases = []         # {"connection", "erased", "mode"}
        self.transfers = []      # one per 'S'
        self.reads = 0
        self.firmware_major = 1
        self._reset_link()
        self.configure(spec or {})
        self.set_link(link or {})

    # --- configuration ----------------------------------------------------------------------------
    def configure(self, spec):
        if not isinstance(spec, dict):
            raise ScenarioError("history is a JSON object")
        unknown = set(spec) - HISTORY_KEYS
        if unknown:
            raise ScenarioError(f"unknown history keys: {sorted(unknown)}")

        def opt_int(name, low=0, high=None):
            v = spec.get(name)
            if v is None:
                return None
            v = parse_int(v, f"history.{name}")
            if v < low or (high is not None and v > high):
                raise ScenarioError(f"history.{name} out of range: {v}")
            return v

        if "interval_s" in spec:
            self.interval_s = opt_int("interval_s", 0, 0xFFFF)
        if "up_time" in spec:
            self.up_time = opt_int("up_time", 0, 0xFFFFFFFF)
        for name in ("stall_after", "drop_after", "declared_total"):
            if name in spec:
                setattr(self, name, opt_int(name, 0, 0xFFFFFFFF))
        for name in ("not_ready_reads", "overshoot"):
            if name in spec:
                setattr(self, name, opt_int(name, 0, MAX_LOG) or 0)
        if "not_ready_length" in spec:
            self.not_ready_length = opt_int("not_ready_length", 0, ENTRY_LENGTH - 1) or 0
        if "description_length" in spec:
            v = opt_int("description_length", 0, 64)
            self.description_length = DESCRIPTION_LENGTH if v is None else v
        if "frame_points" in spec:
            self.frame_points = opt_int("frame_points", 0, MAX_FRAME_POINTS)
        if "point_type" in spec:
            v = opt_int("point_type", 0, 255)
            self.point_type = DATA_TYPE if v is None else v
        if "no_end_marker" in spec:
            self.no_end_marker = bool(spec["no_end_marker"])
        if "erase" in spec:
            mode = spec["erase"] or "ok"
            if mode not in ERASE_MODES:
                raise ScenarioError(f"history.erase is one of {list(ERASE_MODES)}, not {mode!r}")
            self.erase_mode = mode
        if "log_on_connection" in spec:
            v = spec["log_on_connection"]
            self.every_connection, self.log_on_connection = 0, {}
            if isinstance(v, dict):
                # Connections are counted from this setting on: {"2": 3} is the second one from now.
                for k, n in v.items():
                    self.log_on_connection[self.connections + parse_int(k, "log_on_connection key")] = \
                        parse_int(n, "log_on_connection value")
            elif v is not None:
                self.every_connection = parse_int(v, "history.log_on_connection")
        if "points" in spec:
            self._replace_log(spec["points"])
        if "log_every_ms" in spec:
            self.log_every_ms = opt_int("log_every_ms", 1)
            self._restart_clock()

    def set_link(self, link):
        if not isinstance(link, dict):
            raise ScenarioError("link is a JSON object")
        unknown = set(link) - LINK_KEYS
        if unknown:
            raise ScenarioError(f"unknown link keys: {sorted(unknown)}")
        if "read_ms" in link:
            self.read_ms = parse_int(link["read_ms"] or 0, "link.read_ms")
        if "write_ms" in link:
            self.write_ms = parse_int(link["write_ms"] or 0, "link.write_ms")

    def _replace_log(self, points):
        self.log = []
        if points is None:
            return
        if isinstance(points, list):
            # Given newest first, as the sensor sends them; stored oldest first.
            made = []
            for i, p in enumerate(points):
                if not isinstance(p, dict):
                    raise ScenarioError("history.points is a count or a list of point objects")
                _check_fields(p, f"history.points[{i}]")
                made.append(p)
            for p in reversed(made):
                self._append(p)
            return
        n = parse_int(points, "history.points")
        if not 0 <= n <= MAX_LOG:
            raise ScenarioError(f"history.points out of range: {n}")
        for _ in range(n):
            self._append(None)

    def _append(self, given):
        seq = self.next_seq
        self.next_seq += 1
        fields = point_fields(seq)
        if given:
            for k, v in given.items():
                if k == "hex":
                    fields["hex"] = v
                elif k == "vpd":
                    fields["vpd_milli"] = round(float(v) * 1000)
                else:
                    fields[k] = parse_int(v, k)
        self.log.append(Point(seq, fields))
        self.logged += 1
        if len(self.log) > MAX_LOG:
            del self.log[0]

    def _restart_clock(self):
        if self.timer is not None:
            GLib.source_remove(self.timer)
            self.timer = None
        if self.log_every_ms:
            self.timer = GLib.timeout_add(max(1, scaled_ms(self.log_every_ms)), self._tick)

    def _tick(self):
        self._append(None)
        return True

    def log_points(self, count):
        """Logs `count` new points now (the control interface's LogPoints); returns the log size."""
        if not 0 <= count <= MAX_LOG:
            raise ScenarioError(f"LogPoints count out of range: {count}")
        for _ in range(count):
            self._append(None)
        return len(self.log)

    def newest_first(self):
        return list(reversed(self.log))

    # --- link ---------------------------------------------------------------------------------------
    def _reset_link(self):
        self.multi = None         # points per frame once 'M' was written on this link
        self.transfer = None      # the current transfer (after 'S')

    def on_connect(self):
        self.connections += 1
        self._reset_link()
        n = self.log_on_connection.get(self.connections, self.every_connection)
        for _ in range(n):
            self._append(None)

    def on_disconnect(self):
        self._reset_link()

    def answer_delay_ms(self, uuid, op):
        if uuid == HISTORY_DATA and op == "read":
            return scaled_ms(self.read_ms)
        if uuid == HISTORY_CONTROL and op == "write":
            if self._hanging_write:
                self._hanging_write = False
                return HANG_MS
            return scaled_ms(self.write_ms)
        return 0

    _hanging_write = False

    def after_answer(self, uuid, op):
        t = self.transfer
        if uuid == HISTORY_DATA and op == "read" and t is not None and t.get("drop_now"):
            t["drop_now"] = False
            self.transfers[-1]["ended"] = "dropped"
            GLib.idle_add(lambda: (self.drop_link(), False)[1], priority=GLib.PRIORITY_HIGH)

    def on_write(self, value):
        self.commands.append(value.hex())
        if value[:1] == b"M" and len(value) == 2:
            if self.firmware_major < 4:
                self.protocol_errors.append(f"'M' {value[1]} written to a sensor with firmware {self.firmware_major}.x")
                return
            self.multi = value[1]
            return
        if value == b"S":
            self._start_transfer()
            return
        if value == b"G":
            entry = {"connection": self.connections, "mode": self.erase_mode, "log_size": len(self.log),
                     "erased": 0}
            self.erases.append(entry)
            if self.erase_mode == "hang":
                self._hanging_write = True
                return
            if self.erase_mode == "ok":
                entry["erased"] = len(self.log)
                self.log = []
                self.transfer = None
            return
        self.protocol_errors.append(f"unknown control write {value.hex()}")

    def _start_transfer(self):
        snapshot = self.newest_first()
        per_frame = None
        if self.multi is not None:
            per_frame = self.frame_points if self.frame_points is not None else min(self.multi, MAX_FRAME_POINTS)
        declared = len(snapshot) if self.declared_total is None else self.declared_total
        extra = []
        if self.overshoot and per_frame and snapshot:
            # Points the sensor sends beyond its log, in the last frame. They take fresh sequence
            # numbers, so their values differ from every logged point's.
            for _ in range(self.overshoot):
                extra.append(Point(self.next_seq, point_fields(self.next_seq)))
                self.next_seq += 1
        self.transfer = {"snapshot": snapshot, "extra": extra, "declared": declared, "per_frame": per_frame,
                         "position": 0, "description_sent": False, "not_ready_left": self.not_ready_reads,
                         "drop_now": False, "ended": None}
        self.transfers.append({"connection": self.connections, "snapshot": len(snapshot), "declared": declared,
                               "multi": per_frame, "newest_seq": snapshot[0].seq if snapshot else None,
                               "oldest_seq": snapshot[-1].seq if snapshot else None, "sent": 0,
                               "frames": 0, "not_ready": 0, "overshoot": len(extra), "ended": None})

    def on_read(self):
        self.reads += 1
        t = self.transfer
        if t is None:
            return b""  # nothing asked for yet
        record = self.transfers[-1]
        if not t["description_sent"]:
            t["description_sent"] = True
            desc = encode_description(t["declared"], self.interval_s, self.up_time)
            return (desc + bytes(64))[:self.description_length]
        not_ready = bytes(self.not_ready_length)
        if t["not_ready_left"] > 0:
            t["not_ready_left"] -= 1
            record["not_ready"] += 1
            return not_ready
        snapshot, pos = t["snapshot"], t["position"]
        if self.stall_after is not None and pos >= self.stall_after and pos < len(snapshot):
            record["not_ready"] += 1
            record["ended"] = "stalled"
            return not_ready
        if pos >= len(snapshot):
            record["ended"] = record["ended"] or ("no_end_marker" if self.no_end_marker else "end_marker")
            if self.no_end_marker:
                return not_ready
            return encode_point({"hex": "00" * POINT_LENGTH}, 0, END_TYPE) + bytes(ENTRY_LENGTH - POINT_LENGTH)
        limit = len(snapshot)
        if self.stall_after is not None:
            limit = min(limit, self.stall_after)
        if self.drop_after is not None:
            limit = min(limit, max(self.drop_after, pos + 1))
        if t["per_frame"]:
            take = snapshot[pos:min(limit, pos + t["per_frame"])]
            if pos + len(take) >= len(snapshot) and t["extra"]:
                take = take + t["extra"][:MAX_FRAME_POINTS - len(take)]
                t["extra"] = []
            body = b"".join(encode_point(p.fields, p.seq, self.point_type) + bytes(ENTRY_LENGTH - POINT_LENGTH)
                            for p in take)
            frame = bytes([MULTI_FRAME, 4 + len(body), 0, len(take), 0, 0]) + body
            sent = len(take)
        else:
            p = snapshot[pos]
            frame = encode_point(p.fields, p.seq, self.point_type) + bytes(ENTRY_LENGTH - POINT_LENGTH)
            sent = 1
        t["position"] = min(len(snapshot), pos + sent)
        record["sent"] += sent
        record["frames"] += 1
        if self.drop_after is not None and t["position"] >= self.drop_after and t["position"] < len(snapshot):
            t["drop_now"] = True
        return frame

    # --- control interface ----------------------------------------------------------------------------
    def state(self):
        log = self.log
        return {
            "log_size": len(log),
            "newest_seq": log[-1].seq if log else None,
            "oldest_seq": log[0].seq if log else None,
            "logged": self.logged,
            "next_seq": self.next_seq,
            "interval_s": self.interval_s,
            "up_time": self.up_time,
            "log_every_ms": self.log_every_ms,
            "connections": self.connections,
            "commands": list(self.commands),
            "protocol_errors": list(self.protocol_errors),
            "erases": [dict(e) for e in self.erases],
            "transfers": [dict(t) for t in self.transfers],
            "data_reads": self.reads,
            "multi": self.multi,
            "erase": self.erase_mode,
            "faults": {"not_ready_reads": self.not_ready_reads, "not_ready_length": self.not_ready_length,
                       "stall_after": self.stall_after, "drop_after": self.drop_after, "overshoot": self.overshoot,
                       "description_length": self.description_length, "declared_total": self.declared_total,
                       "no_end_marker": self.no_end_marker, "frame_points": self.frame_points,
                       "point_type": self.point_type},
            "link": {"read_ms": self.read_ms, "write_ms": self.write_ms},
        }

    def log_json(self):
        """Every point of the log, newest first, with its values and sequence number."""
        return [p.as_json() for p in self.newest_first()]

    def clear_records(self):
        self.commands, self.protocol_errors, self.erases, self.transfers = [], [], [], []
        self.reads = 0
