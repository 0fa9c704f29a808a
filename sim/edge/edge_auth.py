"""The Edge's authentication service as far as the desktop's sign-in uses it: the password grant
POST /auth/v1/token?grant_type=password, reached with the Edge's public key in the "apikey" header and
a JSON body {"email", "password"}. It answers as the authentication service does: the session
{access_token, token_type, expires_in, expires_at, refresh_token, user: {id, email, ...}}, or 400
{"error": "invalid_grant", "error_description": "Invalid login credentials"}.

The access token is a JSON Web Token (HS256 under a key made at start) whose claims carry "sub",
"email", "role", "aud" and "exp". With --require-session, the bulk ingest and the maintenance functions
accept only tokens issued here that have not expired.

GET /auth/v1/user with the public key and "Authorization: Bearer T" answers the account of a token
issued here (how a pasted token is checked), or 401 {"msg": "invalid JWT: not issued by this Edge"}.

Options (added to the fake Edge's command line):
  --account EMAIL:PASSWORD   an account (may repeat; default: admin@halvora-edge.local with the
                             password edge-admin-password, the account the Edge installer creates)
  --token-lifetime SECONDS   how long an issued token lasts (default 3600)
  --require-session          the ingest and the functions take only tokens issued here
  --access-token TEXT        a hostile Edge: every sign-in answers this access token instead of a JWT
                             of its own (a check of it answers its account as for any token issued here)
  --sessions-file PATH       where the issued tokens are kept: an Edge started again with the same file
                             knows the sessions it issued before, as a restarted Edge does
Control path on the fake Edge's own port (see README.md):
  GET|DELETE /_sim/auth/calls   the calls of both paths [{path, grant_type, apikey, authorization, email,
                                status}], or empties them
  DELETE /_sim/auth/sessions    forgets every token issued so far, as an Edge whose signing key changed
"""

import base64
import hashlib
import hmac
import json
import os
import threading
import time
import urllib.parse
import uuid

TOKEN_PATH = "/auth/v1/token"
USER_PATH = "/auth/v1/user"
DEFAULT_ACCOUNT = "admin@halvora-edge.local:edge-admin-password"

_lock = threading.Lock()
_calls = []
_issued = {}  # access token -> (expiry in unix seconds, e-mail)
_secret = os.urandom(32)


def add_arguments(parser):
    parser.add_argument("--account", action="append", metavar="EMAIL:PASSWORD",
                        help="an account of the sign-in (may repeat; default %s)" % DEFAULT_ACCOUNT)
    parser.add_argument("--token-lifetime", type=int, default=3600, help="seconds an issued token lasts")
    parser.add_argument("--require-session", action="store_true",
                        help="the ingest and the functions accept only tokens issued by the sign-in")
    parser.add_argument("--access-token", help="the access token of every sign-in instead of a JWT (a hostile Edge)")
    parser.add_argument("--sessions-file", help="where issued tokens are kept across a restart")
    parser.add_argument("--sign-in-body-hex", help="the raw body of every successful sign-in answer, as hex digits "
                                                   "(a hostile Edge)")


def start(opts):
    """Takes up the sessions an earlier run with the same --sessions-file issued."""
    if not opts.sessions_file or not os.path.exists(opts.sessions_file):
        return
    with open(opts.sessions_file) as f:
        kept = json.load(f)
    with _lock:
        for token, (expires_at, email) in kept.items():
            _issued[token] = (expires_at, email)


def _keep(opts):
    if not opts.sessions_file:
        return
    with _lock:
        doc = {token: list(issued) for token, issued in _issued.items()}
    partial = opts.sessions_file + ".partial"
    with open(partial, "w") as f:
        json.dump(doc, f)
    os.replace(partial, opts.sessions_file)


def _accounts(opts):
    accounts = {}
    for item in opts.account or [DEFAULT_ACCOUNT]:
        email, sep, password = item.partition(":")
        if not sep or not email:
            raise SystemExit("--account takes EMAIL:PASSWORD, got %r" % item)
        accounts[email.lower()] = (email, password)
    return accounts


def _b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def _jwt(claims):
    header = _b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
    payload = _b64url(json.dumps(claims).encode())
    signature = hmac.new(_secret, ("%s.%s" % (header, payload)).encode(), hashlib.sha256).digest()
    return "%s.%s.%s" % (header, payload, _b64url(signature))


def user_id(email):
    return str(uuid.uuid5(uuid.NAMESPACE_URL, "fake-edge:" + email.lower()))


def session_problem(opts, token):
    """None when the ingest and the functions may take `token`, else why not."""
    if not opts.require_session:
        return None
    return _token_problem(token)


def _token_problem(token):
    with _lock:
        issued = _issued.get(token)
    if issued is None:
        return "invalid JWT: not issued by this Edge"
    if issued[0] <= time.time():
        return "invalid JWT: token is expired"
    return None


def _answer(handler, status, doc, call):
    call["status"] = status
    with _lock:
        _calls.append(call)
    handler.send_body(status, json.dumps(doc).encode())


def _gateway_refused(handler, method, call):
    """Answers and returns True when the request goes no further than the gateway in front of the
    service: another method, or no or another public key."""
    if handler.command != method:
        _answer(handler, 405, {"message": "method not allowed"}, call)
        return True
    apikey = call["apikey"]
    if not apikey:
        _answer(handler, 401, {"message": "No API key found in request"}, call)
        return True
    if apikey != handler.server.opts.anon_key:
        _answer(handler, 401, {"message": "Invalid authentication credentials"}, call)
        return True
    return False


def _token(handler, query_text):
    opts = handler.server.opts
    body = handler.read_body()
    grant = urllib.parse.parse_qs(query_text).get("grant_type", [None])[0]
    call = {"path": TOKEN_PATH, "grant_type": grant, "apikey": handler.headers.get("apikey"),
            "authorization": handler.headers.get("Authorization"), "email": None, "status": None}
    if _gateway_refused(handler, "POST", call):
        return None
    if grant != "password":
        return _answer(handler, 400, {"error": "unsupported_grant_type",
                                      "error_description": "grant_type must be password"}, call)
    try:
        doc = json.loads(body)
    except ValueError:
        doc = None
    if not isinstance(doc, dict) or not isinstance(doc.get("email"), str) or not isinstance(doc.get("password"), str):
        return _answer(handler, 400, {"error": "invalid_request",
                                      "error_description": "email and password are required"}, call)
    call["email"] = doc["email"]
    account = _accounts(opts).get(doc["email"].strip().lower())
    if account is None or not hmac.compare_digest(account[1].encode(), doc["password"].encode()):
        return _answer(handler, 400, {"error": "invalid_grant", "error_description": "Invalid login credentials"}, call)
    email = account[0]
    now = int(time.time())
    expires_at = now + opts.token_lifetime
    uid = user_id(email)
    # Each sign-in is a session of its own, as the authentication service's "session_id" makes it: two
    # sign-ins within one second still give two tokens.
    token = opts.access_token or _jwt({"aud": "authenticated", "exp": expires_at, "iat": now, "sub": uid,
                                       "email": email, "role": "authenticated", "session_id": str(uuid.uuid4())})
    with _lock:
        _issued[token] = (expires_at, email)
    _keep(opts)
    if opts.sign_in_body_hex:
        call["status"] = 200
        with _lock:
            _calls.append(call)
        return handler.send_body(200, bytes.fromhex(opts.sign_in_body_hex))
    return _answer(handler, 200, {
        "access_token": token,
        "token_type": "bearer",
        "expires_in": opts.token_lifetime,
        "expires_at": expires_at,
        "refresh_token": _b64url(os.urandom(16)),
        "user": {"id": uid, "aud": "authenticated", "role": "authenticated", "email": email},
    }, call)


def _user(handler):
    """The account of the bearer token, as the authentication service's GET /user answers it."""
    handler.read_body()
    authorization = handler.headers.get("Authorization")
    call = {"path": USER_PATH, "grant_type": None, "apikey": handler.headers.get("apikey"),
            "authorization": authorization, "email": None, "status": None}
    if _gateway_refused(handler, "GET", call):
        return None
    scheme, _, token = (authorization or "").partition(" ")
    token = token.strip()
    problem = _token_problem(token) if scheme.lower() == "bearer" and token else "invalid JWT: not issued by this Edge"
    if problem:
        return _answer(handler, 401, {"msg": problem}, call)
    with _lock:
        email = _issued[token][1]
    call["email"] = email
    return _answer(handler, 200, {"id": user_id(email), "aud": "authenticated", "role": "authenticated",
                                  "email": email}, call)


def handle(handler, path, query_text):
    """Serves the sign-in and its control path; False for every other path."""
    if path == TOKEN_PATH:
        _token(handler, query_text)
        return True
    if path == USER_PATH:
        _user(handler)
        return True
    if path == "/_sim/auth/sessions" and handler.command == "DELETE":
        handler.read_body()
        with _lock:
            _issued.clear()
        handler.send_body(200, b"{}")
        return True
    if path == "/_sim/auth/calls":
        handler.read_body()
        with _lock:
            if handler.command == "DELETE":
                _calls.clear()
                doc = {}
            else:
                doc = list(_calls)
        handler.send_body(200, json.dumps(doc).encode())
        return True
    return False
