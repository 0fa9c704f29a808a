"""The stack's API gateway (port 8000) with the account services behind it, as the installers call
them with the service-role key: the authentication service's admin users (/auth/v1/admin/users) and
the REST service's `users` and `organizations` tables (/rest/v1/...). State lives in this process.

Every request needs the headers `apikey` and `Authorization: Bearer KEY` carrying the stack's
SERVICE_ROLE_KEY, checked as the gateway does: the key of the rendered .env, an HS256 token signed
with its JWT_SECRET, role "service_role" (else 401). While the fake project is down the connection
is closed without an answer.

Script entry "gateway":
  {"faults": [{"method": "POST", "path": "/auth/v1/admin/users", "status": 500, "body": "text",
               "times": 1, "delay": 0, "drop": false}],   first matching fault answers instead
   "filler_users": N,        N other accounts listed before the real ones (paging)
   "endless_users": true}    every page of the user list is full (a list that never ends)
Sim-only: POST /_sim/reset forgets every account and row; GET /_sim/state answers {"users": [...with password...], "profiles": [...], "organizations": [...]};
PUT /auth/v1/admin/users/{id} edits an account as the authentication service does (user_metadata is
merged), so a test can clear must_change_password."""

import base64
import datetime
import hashlib
import hmac
import itertools
import json
import threading
import time
import urllib.parse
import uuid

import stack_state

PORT = 8000
ROUTES = {}

_lock = threading.Lock()
_users = []          # authentication accounts, oldest first
_profiles = {}       # `users` rows by id
_organizations = []  # `organizations` rows, oldest first
_clock = itertools.count(1)
_counters = stack_state.Counters()


def _now():
    # Strictly increasing creation times, so that ordering by created_at is well defined.
    base = datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone.utc)
    return (base + datetime.timedelta(seconds=next(_clock))).isoformat()


def _b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def _service_role_ok(env, key):
    if not env or not key or key != env.get("SERVICE_ROLE_KEY"):
        return False
    parts = key.split(".")
    if len(parts) != 3 or not env.get("JWT_SECRET"):
        return False
    want = hmac.new(env["JWT_SECRET"].encode(), (parts[0] + "." + parts[1]).encode(), hashlib.sha256).digest()
    try:
        if not hmac.compare_digest(want, _b64url_decode(parts[2])):
            return False
        header = json.loads(_b64url_decode(parts[0]))
        claims = json.loads(_b64url_decode(parts[1]))
    except (ValueError, TypeError):
        return False
    return header.get("alg") == "HS256" and claims.get("role") == "service_role"


def _public_user(u):
    return {k: v for k, v in u.items() if k != "password"}


def _filler(i):
    return {"id": f"00000000-0000-4000-8000-{i:012d}", "email": f"user{i}@example.test", "aud": "authenticated",
            "role": "authenticated", "user_metadata": {}, "app_metadata": {}, "created_at": "2025-01-01T00:00:00Z"}


def _list_users(script, query):
    g = script.get("gateway", {})
    page = max(1, int(query.get("page", ["1"])[0] or 1))
    per_page = max(1, int(query.get("per_page", ["50"])[0] or 50))
    if g.get("endless_users"):
        start = (page - 1) * per_page
        return 200, {"users": [_filler(start + i) for i in range(per_page)], "aud": "authenticated"}
    with _lock:
        everyone = [_filler(i) for i in range(int(g.get("filler_users", 0)))] + [_public_user(u) for u in _users]
    chunk = everyone[(page - 1) * per_page: page * per_page]
    return 200, {"users": chunk, "aud": "authenticated"}


def _create_user(doc):
    email = doc.get("email")
    if not isinstance(email, str) or not email:
        return 400, {"code": 400, "msg": "email is required"}
    with _lock:
        if any(u["email"].lower() == email.lower() for u in _users):
            return 422, {"code": 422, "error_code": "email_exists",
                         "msg": "A user with this email address has already been registered"}
        user = {"id": str(uuid.uuid4()), "aud": "authenticated", "role": "authenticated", "email": email.lower(),
                "email_confirmed_at": _now() if doc.get("email_confirm") else None,
                "user_metadata": doc.get("user_metadata") or {}, "app_metadata": {"provider": "email"},
                "created_at": _now(), "password": doc.get("password", "")}
        _users.append(user)
        return 200, _public_user(user)


def _update_user(user_id, doc):
    with _lock:
        for u in _users:
            if u["id"] == user_id:
                if isinstance(doc.get("user_metadata"), dict):
                    u["user_metadata"] = {**u["user_metadata"], **doc["user_metadata"]}
                if isinstance(doc.get("password"), str):
                    u["password"] = doc["password"]
                if isinstance(doc.get("email"), str):
                    u["email"] = doc["email"].lower()
                return 200, _public_user(u)
    return 404, {"code": 404, "msg": "User not found"}


def _eq_filters(query):
    """PostgREST filters "col=eq.value" (other operators are not needed here)."""
    out = {}
    for k, vs in query.items():
        if k in ("select", "order", "limit", "on_conflict"):
            continue
        v = vs[0]
        if not v.startswith("eq."):
            raise ValueError(f"unsupported filter {k}={v}")
        out[k] = v[3:]
    return out


def _prefer(headers):
    return [p.strip() for p in (headers.get("Prefer") or "").split(",") if p.strip()]


def _rest(method, table, query, headers, doc):
    prefer = _prefer(headers)
    try:
        filters = _eq_filters(query)
    except ValueError as e:
        return 400, {"code": "PGRST100", "message": str(e)}
    if table == "users":
        if method == "POST":
            rows = doc if isinstance(doc, list) else [doc]
            with _lock:
                for row in rows:
                    if not isinstance(row, dict) or "id" not in row:
                        return 400, {"code": "23502", "message": "null value in column \"id\""}
                    if not any(u["id"] == row["id"] for u in _users):
                        return 409, {"code": "23503", "message": "insert or update on table \"users\" violates "
                                                                 "foreign key constraint \"users_id_fkey\""}
                    existing = _profiles.get(row["id"])
                    if existing is not None:
                        if query.get("on_conflict") != ["id"]:
                            return 409, {"code": "23505", "message": "duplicate key value violates unique constraint"}
                        if "resolution=merge-duplicates" in prefer:
                            existing.update(row)
                        elif "resolution=ignore-duplicates" not in prefer:
                            return 409, {"code": "23505", "message": "duplicate key value violates unique constraint"}
                    else:
                        _profiles[row["id"]] = {"organization_id": None, **row}
            return 201, None if "return=minimal" in prefer or "return=representation" not in prefer else rows
        if method == "PATCH":
            if not isinstance(doc, dict):
                return 400, {"code": "PGRST102", "message": "body must be an object"}
            with _lock:
                if "organization_id" in doc and doc["organization_id"] is not None and \
                        not any(o["id"] == doc["organization_id"] for o in _organizations):
                    return 409, {"code": "23503", "message": "violates foreign key constraint \"users_organization_id_fkey\""}
                hit = [p for p in _profiles.values() if all(str(p.get(k)) == v for k, v in filters.items())]
                for p in hit:
                    p.update(doc)
            return (204, None) if "return=representation" not in prefer else (200, hit)
        if method == "GET":
            with _lock:
                return 200, [p for p in _profiles.values() if all(str(p.get(k)) == v for k, v in filters.items())]
    if table == "organizations":
        if method == "GET":
            with _lock:
                rows = [o for o in _organizations if all(str(o.get(k)) == v for k, v in filters.items())]
            order = query.get("order", [""])[0]
            if order.startswith("created_at"):
                rows = sorted(rows, key=lambda o: o["created_at"], reverse=order.endswith(".desc"))
            if "limit" in query:
                rows = rows[: int(query["limit"][0])]
            select = query.get("select", ["*"])[0]
            if select != "*":
                cols = select.split(",")
                rows = [{c: o.get(c) for c in cols} for o in rows]
            return 200, rows
        if method == "POST":
            if not isinstance(doc, dict) or not isinstance(doc.get("name"), str):
                return 400, {"code": "23502", "message": "null value in column \"name\""}
            row = {"id": str(uuid.uuid4()), "name": doc["name"], "created_by": doc.get("created_by"),
                   "created_at": _now()}
            with _lock:
                _organizations.append(row)
            return 201, [row] if "return=representation" in prefer else None
    return 404, {"code": "PGRST205", "message": f"no route for {method} {table}"}


def _answer(script, request):
    method, path = request["method"], request["path"]
    query = urllib.parse.parse_qs(request["query"], keep_blank_values=True)
    if path == "/_sim/reset" and method == "POST":
        with _lock:
            _users.clear()
            _profiles.clear()
            _organizations.clear()
        return 200, {}
    if path == "/_sim/state":
        with _lock:
            return 200, {"users": list(_users), "profiles": list(_profiles.values()),
                         "organizations": list(_organizations)}
    headers = request["headers"]
    env = stack_state.read_env(script)
    apikey = headers.get("apikey")
    if not apikey:
        return 401, {"message": "No API key found in request"}
    auth = headers.get("Authorization") or ""
    if not _service_role_ok(env, apikey) or auth != "Bearer " + apikey:
        return 401, {"message": "Invalid authentication credentials"}
    try:
        doc = json.loads(request["body"]) if request["body"] else None
    except ValueError:
        return 400, {"message": "body is not JSON"}
    if path == "/auth/v1/admin/users":
        if method == "GET":
            return _list_users(script, query)
        if method == "POST":
            return _create_user(doc if isinstance(doc, dict) else {})
    if path.startswith("/auth/v1/admin/users/") and method == "PUT":
        return _update_user(path.rsplit("/", 1)[1], doc if isinstance(doc, dict) else {})
    if path.startswith("/rest/v1/"):
        return _rest(method, path[len("/rest/v1/"):], query, headers, doc)
    return 404, {"message": "no Route matched with those values"}


def HANDLE(script, request):
    if request["path"].startswith("/_sim/"):
        return _answer(script, request)  # the test's own look, not logged
    entry = {"service": "gateway", "method": request["method"], "path": request["path"], "query": request["query"],
             "headers": {k.lower(): v for k, v in request["headers"].items()},
             "body": request["body"].decode("utf-8", "replace")}
    if not stack_state.project_up(script):
        entry["status"] = "dropped"
        stack_state.log_request(entry)
        return None, None
    for i, fault in enumerate(script.get("gateway", {}).get("faults", [])):
        if fault.get("method", request["method"]) != request["method"]:
            continue
        if not request["path"].startswith(fault.get("path", "/")):
            continue
        if not _counters.take(script, f"fault{i}", fault.get("times", -1)):
            continue
        if fault.get("delay"):
            time.sleep(float(fault["delay"]))
        if fault.get("drop"):
            entry["status"] = "dropped"
            stack_state.log_request(entry)
            return None, None
        entry["status"] = int(fault.get("status", 500))
        entry["scripted"] = True
        stack_state.log_request(entry)
        return entry["status"], fault.get("json", fault.get("body", ""))
    status, body = _answer(script, request)
    entry["status"] = status
    stack_state.log_request(entry)
    return status, body
