"""The maker's Edge download site, as far as the update check reads it: GET /edge/latest.json.

Options (added to the fake Edge's command line):
  --latest-version TEXT   the "version" served (default 1.5.0)
  --latest-status CODE    the HTTP status (default 200)
  --latest-body TEXT      a raw body instead of {"version": ...}
  --latest-size N         pads the JSON body with blanks to N bytes (for the size cap)
Run the fake Edge with --plain so that HALVORA_EDGE_BASE_URL=http://127.0.0.1:PORT/edge reaches it
without a certificate authority.
"""

import json


def add_arguments(parser):
    parser.add_argument("--latest-version", default="1.5.0")
    parser.add_argument("--latest-status", type=int, default=200)
    parser.add_argument("--latest-body")
    parser.add_argument("--latest-size", type=int, default=0)


def handle(handler, path, query_text):
    """Serves /edge/latest.json; False for every other path."""
    if path != "/edge/latest.json":
        return False
    opts = handler.server.opts
    if opts.latest_body is not None:
        body = opts.latest_body.encode()
    else:
        body = json.dumps({"version": opts.latest_version, "notes": "fake update site"}).encode()
    if opts.latest_size > len(body):
        body = body + b" " * (opts.latest_size - len(body))
    handler.send_body(opts.latest_status, body)
    return True
