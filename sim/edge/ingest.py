"""The Edge's time-series ingest as far as the desktop's sensor sync uses it: POST /api/v1/data/bulk
takes a batch of readings, checks the request the way the desktop must send it (bearer token, the
"serialNumbers" query, the reading objects' keys in their fixed order, times and numbers in their
exact text forms) and stores each reading once per (serial_number, time): a batch is an upsert, so
a reading sent again replaces the stored one and still counts.

Control paths on the fake Edge's own port (see README.md):
  POST /_sim/ingest            queues one script or an array of them (answers for chosen batches)
  GET|DELETE /_sim/ingest      lists or drops the queued scripts
  POST /_sim/ingest/release    lets every held batch go on
  GET|DELETE /_sim/ingest/calls   the call log of the bulk endpoint, or empties it (and the batch count)
  GET|DELETE /ingest/rows      the stored rows (newest first; ?serialNumber=N), or empties the store
"""

import datetime
import json
import re
import threading
import time
import urllib.parse

import edge_auth
from peer_http import drop_connection

INGEST_PATH = "/api/v1/data/bulk"
READING_KEYS = ("serial_number", "time", "source", "air_temp", "humidity", "vpd", "cal_vwc", "cal_ec", "soil_vwc",
                "bulk_ec", "pore_ec", "soil_temp", "battery_level", "raw_vwc", "raw_ec", "rssi", "snr", "co2")
NUMBER_KEYS = READING_KEYS[3:]
SCRIPT_KEYS = {"batch", "times", "status", "body", "count", "count_delta", "count_float", "success", "delay_ms",
               "hold", "drop", "store"}
TIME_RE = re.compile(r"(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d{3}|\d{6}|\d{9}))?Z")
NUMBER_RE = re.compile(r"-?(\d+)(?:\.(\d+))?(?:[eE]([+-]?\d+))?")

_lock = threading.Lock()
_rows = {}            # (serial, time in ns) -> row
_totals = {"inserted": 0, "updated": 0}
_calls = []
_scripts = []
_release = threading.Event()


def add_arguments(parser):
    parser.add_argument("--ingest-token", help="the only bearer token the bulk ingest accepts (default: any)")


class Refusal(Exception):
    pass


class Int(int):
    """An integer as it stood in the body (no fraction, no exponent)."""


class Num(float):
    """A number with a fraction or an exponent, with its text."""

    def __new__(cls, text):
        obj = super().__new__(cls, float(text))
        obj.text = text
        return obj


def _significant(text):
    """Significant digits of a number's text (leading and trailing zeros do not count)."""
    m = NUMBER_RE.fullmatch(text)
    digits = (m.group(1) + (m.group(2) or "")).strip("0")
    return len(digits)


def _check_number(key, value, where):
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (Int, Num)):
        raise Refusal(f"{where}: {key} must be a number or null")
    if isinstance(value, Int):
        raise Refusal(f"{where}: {key} is written {int(value)}, a float needs a fraction ({int(value)}.0)")
    m = NUMBER_RE.fullmatch(value.text)
    if m is None or (m.group(2) and len(m.group(2)) > 1 and m.group(2).endswith("0")) or \
            _significant(value.text) > max(1, _significant(repr(float(value)))):
        raise Refusal(f"{where}: {key} {value.text} is not the shortest form of its value ({float(value)!r})")
    return float(value)


def _time_ns(text, where):
    m = TIME_RE.fullmatch(text) if isinstance(text, str) else None
    if m is None:
        raise Refusal(f"{where}: time {text!r} is not RFC 3339 UTC with 'Z' and 0, 3, 6 or 9 fraction digits")
    frac = m.group(7) or ""
    if frac and (frac.endswith("000") and len(frac) > 3 or frac == "000"):
        raise Refusal(f"{where}: time {text} has a longer fraction than its value needs")
    try:
        dt = datetime.datetime(*(int(m.group(i)) for i in range(1, 7)), tzinfo=datetime.timezone.utc)
    except ValueError as e:
        raise Refusal(f"{where}: time {text}: {e}")
    seconds = int(dt.timestamp())
    return seconds * 1_000_000_000 + int((frac + "000000000")[:9])


def _parse_batch(body):
    try:
        doc = json.loads(body, object_pairs_hook=lambda pairs: pairs, parse_int=Int, parse_float=Num)
    except ValueError as e:
        raise Refusal(f"body is not JSON: {e}")
    if not isinstance(doc, list) or [k for k, _ in doc] != ["readings"] or not isinstance(doc[0][1], list):
        raise Refusal('body must be {"readings": [...]} and nothing else')
    readings = []
    for i, pairs in enumerate(doc[0][1]):
        where = f"reading {i}"
        if not isinstance(pairs, list):
            raise Refusal(f"{where} is not an object")
        keys = tuple(k for k, _ in pairs)
        if keys != READING_KEYS:
            raise Refusal(f"{where}: keys {list(keys)} are not the 18 keys in their order {list(READING_KEYS)}")
        r = dict(pairs)
        serial = r["serial_number"]
        if not isinstance(serial, Int) or not -(1 << 63) <= serial < (1 << 63):
            raise Refusal(f"{where}: serial_number must be an integer")
        if not isinstance(r["source"], str):
            raise Refusal(f"{where}: source must be text")
        row = {"serial_number": int(serial), "time": r["time"], "source": r["source"]}
        ns = _time_ns(r["time"], where)
        for key in NUMBER_KEYS:
            row[key] = _check_number(key, r[key], where)
        readings.append((int(serial), ns, row))
    return readings


def _check_auth(handler):
    opts = handler.server.opts
    auth = handler.headers.get("Authorization", "")
    if not auth.startswith("Bearer ") or not auth[7:].strip():
        return 401, "missing bearer token"
    if opts.ingest_token is not None and auth[7:] != opts.ingest_token:
        return 401, "invalid bearer token"
    problem = edge_auth.session_problem(opts, auth[7:])
    if problem is not None:
        return 401, problem
    if not handler.headers.get("Content-Type", "").lower().startswith("application/json"):
        return 400, "content type must be application/json"
    return None


def _check_query(query_text, readings):
    expected = ",".join(sorted({str(s) for s, _, _ in readings}))
    pairs = [p.partition("=") for p in query_text.split("&")] if query_text else []
    if len(pairs) != 1 or pairs[0][0] != "serialNumbers":
        return 400, f"query must be serialNumbers={urllib.parse.quote(expected, safe='')}, got {query_text!r}"
    raw = pairs[0][2]
    if "," in raw:
        return 400, f"query value {raw!r} must encode ',' as %2C"
    if urllib.parse.unquote_plus(raw) != expected:
        return 400, f"serialNumbers {urllib.parse.unquote_plus(raw)!r} is not the batch's serials sorted as text {expected!r}"
    return None


def _take_script(batch):
    with _lock:
        for i, s in enumerate(_scripts):
            if s.get("batch") is None or s["batch"] == batch:
                s["times"] -= 1
                if s["times"] <= 0:
                    del _scripts[i]
                return {k: v for k, v in s.items() if k != "times"}
    return None


def _store(readings):
    with _lock:
        for serial, ns, row in readings:
            key = (serial, ns)
            _totals["updated" if key in _rows else "inserted"] += 1
            _rows[key] = row


def _bulk(handler, query_text):
    body = handler.read_body()
    with _lock:
        batch = sum(1 for c in _calls if c["path"] == INGEST_PATH) + 1
        call = {"batch": batch, "path": INGEST_PATH, "query": query_text, "method": handler.command,
                "headers": {k.lower(): v for k, v in handler.headers.items()}, "bytes": len(body),
                "readings": None, "serials": None, "status": "pending", "scripted": False, "problem": None}
        _calls.append(call)
    if handler.command != "POST":
        status, answer, readings = 405, {"error": "method not allowed"}, []
    else:
        try:
            problem = _check_auth(handler)
            readings = []
            if problem is None:
                readings = _parse_batch(body)
                call["readings"] = len(readings)
                call["serials"] = sorted({s for s, _, _ in readings})
                problem = _check_query(query_text, readings)
        except Refusal as e:
            readings, problem = [], (400, str(e))
        if problem is not None:
            status, answer = problem[0], {"error": problem[1]}
            call["problem"] = problem[1]
            readings = []
        else:
            status, answer = 200, {"success": True, "count": len(readings)}
    script = _take_script(batch)
    store = status == 200
    raw = None
    if script is not None:
        call["scripted"] = True
        if script.get("hold"):
            call["status"] = "held"
            _release.wait()
        if script.get("delay_ms"):
            time.sleep(script["delay_ms"] / 1000.0)
        if "status" in script:
            status = int(script["status"])
        if "success" in script:
            answer["success"] = script["success"]
        if "count" in script:
            answer["count"] = script["count"]
        if "count_delta" in script:
            answer["count"] = len(readings) + int(script["count_delta"])
        if "body" in script:
            raw = script["body"].encode()
        store = bool(script.get("store", store and 200 <= status < 300 and not script.get("drop")))
    if store:
        _store(readings)
    call["stored"] = len(readings) if store else 0
    if script is not None and script.get("drop"):
        call["status"] = "dropped"
        drop_connection(handler)
        return
    if raw is None:
        raw = json.dumps(answer).encode()
        if script is not None and script.get("count_float") and isinstance(answer.get("count"), int):
            raw = raw.replace(b'"count": %d' % answer["count"], b'"count": %d.0' % answer["count"])
    call["status"] = status
    call["answer"] = raw[:4096].decode("utf-8", "replace")
    handler.send_body(status, raw, "application/json" if raw[:1] in (b"{", b"[") else "text/plain")


def _control(handler, path, query_text):
    body = handler.read_body()
    cmd = handler.command
    if path == "/ingest/rows":
        if cmd == "DELETE":
            with _lock:
                _rows.clear()
                _totals.update(inserted=0, updated=0)
            return handler.send_body(200, b"{}")
        wanted = urllib.parse.parse_qs(query_text).get("serialNumber")
        with _lock:
            keys = sorted(_rows, key=lambda k: (k[1], k[0]), reverse=True)
            rows = [_rows[k] for k in keys if not wanted or str(k[0]) in wanted]
            doc = {"count": len(rows), "inserted": _totals["inserted"], "updated": _totals["updated"], "rows": rows}
        return handler.send_body(200, json.dumps(doc).encode())
    if path == "/_sim/ingest/calls":
        with _lock:
            if cmd == "DELETE":
                _calls.clear()
                return handler.send_body(200, b"{}")
            return handler.send_body(200, json.dumps(_calls).encode())
    if path == "/_sim/ingest/release":
        _release.set()
        return handler.send_body(200, b"{}")
    if cmd == "POST":
        try:
            doc = json.loads(body)
            scripts = doc if isinstance(doc, list) else [doc]
            for s in scripts:
                if not isinstance(s, dict) or set(s) - SCRIPT_KEYS:
                    raise ValueError(f"a script is an object with the keys {sorted(SCRIPT_KEYS)}")
        except ValueError as e:
            return handler.send_body(400, json.dumps({"error": str(e)}).encode())
        with _lock:
            for s in scripts:
                s = dict(s)
                s["times"] = int(s.get("times", 1))
                if s["times"] < 0:
                    s["times"] = 1 << 62
                _scripts.append(s)
            if any(s.get("hold") for s in scripts):
                _release.clear()
        return handler.send_body(200, b"{}")
    with _lock:
        if cmd == "DELETE":
            _scripts.clear()
            return handler.send_body(200, b"{}")
        return handler.send_body(200, json.dumps(_scripts).encode())


def handle(handler, path, query_text):
    """Serves the bulk endpoint and its control paths; False for every other path."""
    if path == INGEST_PATH:
        _bulk(handler, query_text)
        return True
    if path in ("/ingest/rows", "/_sim/ingest", "/_sim/ingest/calls", "/_sim/ingest/release"):
        _control(handler, path, query_text)
        return True
    return False
