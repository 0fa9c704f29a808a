"""The cloud's side of an Edge's enrollment revocation: POST to the ingest function
(/HalvoraQelWiredLink07102026) with "Authorization: Bearer TOKEN" and the body {"op":
"revoke_credential"}. The bearer must be the token of a known installation credential that is not
revoked yet: 200 {"revoked": true, "credential_id": ID} (the credential is then revoked), else 401.
Another method is 405, another body 400. Statuses 403, 503 or a hang come from scripts.

Configuration: {"edge_credentials": {"TOKEN": {"credential_id": "c1"}}}; the state shows each one's
"revoked" flag."""

import json

FUNCTION = "HalvoraQelWiredLink07102026"


def configure(credentials, config):
    for token, c in (config.get("edge_credentials") or {}).items():
        credentials[token] = {"credential_id": c.get("credential_id", ""), "revoked": bool(c.get("revoked", False))}


def answer(credentials, lock, method, authorization, parsed):
    """(status, body bytes, content type)"""
    if method != "POST":
        return 405, b'{"error":"method not allowed"}', "application/json"
    if not isinstance(parsed, dict) or parsed.get("op") != "revoke_credential" or len(parsed) != 1:
        return 400, b'{"error":"unsupported operation"}', "application/json"
    token = authorization[7:] if authorization.startswith("Bearer ") else None
    with lock:
        entry = credentials.get(token) if token else None
        if entry is None or entry["revoked"]:
            return 401, b'{"error":"invalid credential"}', "application/json"
        entry["revoked"] = True
        return 200, json.dumps({"revoked": True, "credential_id": entry["credential_id"]}).encode(), "application/json"
