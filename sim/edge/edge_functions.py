"""The Edge's maintenance checks, as far as the desktop calls them: the functions
POST /functions/v1/qel-native-authorize (may this user maintain this controller?) and
POST /functions/v1/timescale-authorize (may this user send readings of these sensors to the ingest
API?). Both answer 204 when allowed; timescale-authorize lists the allowed serials in the answer
header "x-halvora-authorized-serials".

Options (added to the fake Edge's command line):
  --qel-authorize-status CODE            status of every qel-native-authorize call (default: checked, 204)
  --qel-authorize-body TEXT              its body
  --timescale-authorize-status CODE      status of every timescale-authorize call (default: checked, 204)
  --timescale-authorized-serials TEXT    the header value it answers (default: the serials asked about)
  --timescale-authorize-body TEXT        its body
Scripts at run time, on the fake Edge's own port (see README.md):
  POST /_sim/functions        queues one script or an array of them
  GET|DELETE /_sim/functions  lists or drops the queued scripts
  GET|DELETE /_sim/functions/calls   the call log, or empties it
"""

import json
import threading
import time
import urllib.parse

import edge_auth
from peer_http import ScriptQueue, drop_connection

QEL = "qel-native-authorize"
TIMESCALE = "timescale-authorize"
PATHS = {"/functions/v1/" + QEL: QEL, "/functions/v1/" + TIMESCALE: TIMESCALE}
INGEST_PATH = "/api/v1/data/bulk"

_lock = threading.Lock()
_scripts = ScriptQueue({"status", "body", "headers", "delay_ms", "drop"}, functions={QEL, TIMESCALE})
_calls = []


def add_arguments(parser):
    parser.add_argument("--qel-authorize-status", type=int)
    parser.add_argument("--qel-authorize-body")
    parser.add_argument("--timescale-authorize-status", type=int)
    parser.add_argument("--timescale-authorized-serials")
    parser.add_argument("--timescale-authorize-body")


def _own_answer(handler, function, body):
    """(status, body bytes, headers) as the Edge's function answers by itself."""
    opts = handler.server.opts
    h = handler.headers
    auth = h.get("Authorization", "")
    if not auth.startswith("Bearer ") or not auth[7:].strip():
        return 401, b'{"error":"missing bearer token"}', []
    if h.get("apikey") != opts.anon_key:
        return 401, b'{"error":"invalid apikey"}', []
    problem = edge_auth.session_problem(opts, auth[7:])
    if problem is not None:
        return 401, json.dumps({"error": problem}).encode(), []
    if function == QEL:
        if opts.qel_authorize_status is not None:
            return opts.qel_authorize_status, (opts.qel_authorize_body or "").encode(), []
        try:
            doc = json.loads(body)
        except ValueError:
            doc = None
        if not isinstance(doc, dict) or not isinstance(doc.get("deviceId"), str) \
                or not isinstance(doc.get("serial"), str):
            return 400, b'{"error":"body must be {\\"deviceId\\", \\"serial\\"}"}', []
        return 204, b"", []
    # timescale-authorize
    uri = h.get("x-original-uri", "")
    path, _, query = uri.partition("?")
    if h.get("x-halvora-scope") != "timescale:ingest" or h.get("x-original-method") != "POST" or path != INGEST_PATH:
        return 400, b'{"error":"not an ingest authorization request"}', []
    if opts.timescale_authorize_status is not None:
        extra = []
        if opts.timescale_authorized_serials is not None:
            extra.append(("x-halvora-authorized-serials", opts.timescale_authorized_serials))
        return opts.timescale_authorize_status, (opts.timescale_authorize_body or "").encode(), extra
    serials = opts.timescale_authorized_serials
    if serials is None:
        serials = ",".join(urllib.parse.parse_qs(query).get("serialNumbers", []))
    return 204, b"", [("x-halvora-authorized-serials", serials)]


def _control(handler, path):
    body = handler.read_body()
    if path == "/_sim/functions/calls":
        if handler.command == "DELETE":
            with _lock:
                _calls.clear()
            handler.send_body(200, b"{}")
        else:
            with _lock:
                handler.send_body(200, json.dumps(_calls).encode())
        return True
    if path != "/_sim/functions":
        return False
    if handler.command == "POST":
        try:
            _scripts.add(json.loads(body))
        except ValueError as e:
            handler.send_body(400, json.dumps({"error": str(e)}).encode())
            return True
        handler.send_body(200, b"{}")
    elif handler.command == "DELETE":
        _scripts.clear()
        handler.send_body(200, b"{}")
    else:
        handler.send_body(200, json.dumps(_scripts.listed()).encode())
    return True


def handle(handler, path, query_text):
    """Serves the two functions and their control paths; False for every other path."""
    if path.startswith("/_sim/functions"):
        return _control(handler, path)
    function = PATHS.get(path)
    if function is None:
        return False
    body = handler.read_body()
    call = {"function": function, "method": handler.command, "path": handler.path,
            "headers": {k.lower(): v for k, v in handler.headers.items()}, "body": body.decode("utf-8", "replace")}
    if handler.command != "POST":
        status, answer, extra = 405, b'{"error":"method not allowed"}', []
    else:
        status, answer, extra = _own_answer(handler, function, body)
    script = _scripts.take(function)
    if script is not None:
        call["scripted"] = True
        if script.get("delay_ms"):
            time.sleep(script["delay_ms"] / 1000.0)
        if script.get("drop"):
            call["status"] = "dropped"
            with _lock:
                _calls.append(call)
            drop_connection(handler)
            return True
        if "status" in script:
            status = int(script["status"])
        if "body" in script:
            answer = script["body"].encode()
        if "headers" in script:
            extra = list(script["headers"].items())
    call["status"] = status
    with _lock:
        _calls.append(call)
    if status in (204, 304) or 100 <= status < 200:
        # No body may follow these statuses.
        handler.send_response(status)
        for name, value in extra:
            handler.send_header(name, value)
        handler.end_headers()
        return True
    handler.send_body(status, answer, "application/json", extra)
    return True
