"""The ingest API's health endpoint (port 3001): status and delay from the script's "health" entry
(defaults 200 and 0 s)."""

import time

PORT = 3001


def health(script, request):
    h = script.get("health", {})
    delay = float(h.get("delay", 0))
    if delay > 0:
        time.sleep(delay)
    status = int(h.get("status", 200))
    return status, {"status": "ok" if 200 <= status < 300 else "unavailable"}


ROUTES = {("GET", "/health"): health}
