#!/usr/bin/env python3
"""Drives the sign-in screen of the running program through the test build's page-script seam against
loopback Edges over plain http (reached through the program, as every Edge is): one whose sign-in
address redirects (307) to a third server, which must never get the password, one that answers a byte
at a time, whose sign-in the person cancels, and
one that signs in, which the page offers to save and, once saved, offers at the next sign-in.

    signin_check.py SOCKET ARTIFACT_DIR
"""
import http.server
import json
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import page_script  # noqa: E402

socket_path, artifacts = sys.argv[1:3]
PASSWORD = "pw-never-sent-on"


class Server:
    """A loopback HTTP server on a free port; `seen` holds (method, path, body) of every request."""

    def __init__(self, answer):
        self.seen = []
        self.closed = threading.Event()  # a dripping answer found its client gone
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def handle_any(self):
                length = int(self.headers.get("content-length") or 0)
                body = self.rfile.read(length).decode(errors="replace") if length else ""
                outer.seen.append((self.command, self.path, body))
                answer(self)

            do_GET = do_POST = do_OPTIONS = handle_any

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.base = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def send(handler, status, body=b"", headers=()):
    handler.send_response(status)
    handler.send_header("access-control-allow-origin", "*")
    handler.send_header("access-control-allow-headers", "*")
    for name, value in headers:
        handler.send_header(name, value)
    handler.send_header("content-length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)


def edge(sign_in):
    def answer(h):
        if h.path == "/edge-info.json":
            send(h, 200, json.dumps({"anonKey": "anon-key-1"}).encode(), [("content-type", "application/json")])
        elif h.command == "OPTIONS":
            send(h, 204)
        elif h.path.startswith("/auth/v1/token"):
            sign_in(h)
        else:
            send(h, 404)
    return Server(answer)


elsewhere = Server(lambda h: send(h, 200, b"{}", [("content-type", "application/json")]))


def redirect(h):
    send(h, 307, headers=[("location", elsewhere.base + "/collect")])


def drip_forever(server):
    def sign_in(h):
        h.send_response(200)
        h.send_header("access-control-allow-origin", "*")
        h.send_header("content-type", "application/json")
        h.send_header("content-length", "100000")
        h.end_headers()
        try:
            while True:
                h.wfile.write(b" ")
                h.wfile.flush()
                time.sleep(0.2)
        except OSError:
            server[0].closed.set()
    return sign_in


def accept(h):
    token = {"access_token": "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJzaWduaW4tdGVzdCJ9.header-claims-signature", "token_type": "bearer", "expires_in": 3600,
             "user": {"email": "admin@halvora-edge.local"}}
    send(h, 200, json.dumps(token).encode(), [("content-type", "application/json")])


redirecting = edge(redirect)
accepting = edge(accept)
dripping_box = []
dripping = edge(drip_forever(dripping_box))
dripping_box.append(dripping)


def page(script, timeout=30):
    return page_script.run(socket_path, script, timeout)


def fail(why):
    path = os.path.join(artifacts, "signin-failure.png")
    subprocess.run(["import", "-window", "root", path], check=False, stderr=subprocess.DEVNULL)
    text = ""
    try:
        text = page("document.querySelector('main')?.innerText ?? ''")
    except (OSError, ValueError, page_script.PageScriptError):
        pass
    raise SystemExit(f"FAIL: {why}\n--- the screen's text:\n{text}")


def wait_for(what, seconds, fn):
    value = page_script.poll(seconds, fn)
    if not value:
        fail(f"timed out waiting for {what}")
    return value


FORM = "document.querySelector('form[aria-label=\"Sign in to an Edge\"]')"


def sign_in(address):
    """Fills the sign-in form with the Edge's address, an e-mail and the password, and submits it."""
    script = f"""(() => {{
      const form = {FORM};
      if (!form) return false;
      const fill = (input, value) => {{ input.value = value; input.dispatchEvent(new Event("input", {{ bubbles: true }})); }};
      const address = [...form.querySelectorAll("label")].find((l) => l.textContent.startsWith("Edge address"))?.querySelector("input");
      if (!address) return false;
      fill(address, {json.dumps(address)});
      fill(form.querySelector("input[type=email]"), "admin@halvora-edge.local");
      fill(form.querySelector("input[type=password]"), {json.dumps(PASSWORD)});
      return true;
    }})()"""
    wait_for("the sign-in form with an address field", 60, lambda: page(script))
    # The inputs' new values reach the form's state before the button is pressed.
    page(f"({FORM}.querySelector('button[type=submit]').click(), true)")


def main_text():
    return page("document.querySelector('main')?.innerText ?? ''")


wait_for("the page", 90, lambda: page("!!document.querySelector('.session-badge')"))
page("(history.pushState(null, '', '/edge/sign-in'), dispatchEvent(new PopStateEvent('popstate')), true)")

# A redirect from the sign-in address is the Edge's answer: the password goes nowhere else.
sign_in(redirecting.base)
wait_for("the redirect to be reported", 60, lambda: "The Edge's sign-in service answered" in main_text())
said = main_text()
if "answered a redirect" not in said and "answered 307" not in said:
    fail("the sign-in did not report the redirect as the Edge's answer")
if not any(m == "POST" and p.startswith("/auth/v1/token") and PASSWORD in b for m, p, b in redirecting.seen):
    fail(f"the sign-in never reached the Edge: {redirecting.seen}")
if elsewhere.seen:
    fail(f"the redirect was followed: {elsewhere.seen}")
if page("document.querySelector('.session-badge')?.textContent") != "Not signed in":
    fail("a redirected sign-in signed in")

# An Edge that answers a byte at a time: the sign-in waits with a Cancel, which ends it for the page (the
# program's request drops its answer and ends at its own time-out).
sign_in(dripping.base)
cancel = "[...document.querySelectorAll('button')].find((b) => b.textContent === 'Cancel the sign-in')"
wait_for("the Cancel of a sign-in in progress", 60, lambda: page(f"!!{cancel}"))
# Cancelled once the Edge has the request and is answering it.
wait_for("the sign-in to reach the slow Edge", 60, lambda: any(p.startswith("/auth/v1/token") for _, p, _ in dripping.seen))
page(f"({cancel}.click(), true)")
wait_for("the cancelled sign-in", 30, lambda: "The sign-in was cancelled. You are not signed in." in main_text())
if not page(f"!{FORM}.querySelector('button[type=submit]').disabled && !{FORM}.querySelector('input[type=email]').disabled"):
    fail("the form stayed disabled after the cancel")
if elsewhere.seen:
    fail(f"a request went elsewhere: {elsewhere.seen}")

# A sign-in to an Edge that is not saved offers to save it; once saved, the next sign-in (here after a
# reload of the page, which ends the session) offers it from the list with the e-mail address.
sign_in(accepting.base)
wait_for("the session", 60, lambda: page("document.querySelector('.session-badge')?.textContent ?? ''").startswith("admin@halvora-edge.local"))
OFFER = "document.querySelector('form[aria-label=\"Save this Edge\"]')"
wait_for("the offer to save the Edge", 30, lambda: page(f"!!{OFFER}"))
# Within its card, and the screen does not scroll sideways (a pixel of rounding allowed: 1024 / 1.5).
fits = f"""(() => {{
  const offer = {OFFER}.getBoundingClientRect();
  const card = {OFFER}.closest(".card").getBoundingClientRect();
  const main = document.querySelector("main");
  return {{ offer: [offer.left, offer.right], card: [card.left, card.right], main: [main.scrollWidth, main.clientWidth] }};
}})()"""
box = page(fits)
if box["offer"][1] > box["card"][1] + 0.5 or box["main"][0] > box["main"][1] + 1:
    fail(f"the offer to save the Edge is wider than its card or the screen: {box}")
page(f"""(() => {{
  const name = {OFFER}.querySelector("input");
  name.value = "Greenhouse 9";
  name.dispatchEvent(new Event("input", {{ bubbles: true }}));
  return true;
}})()""")
page(f"({OFFER}.querySelector('button[type=submit]').click(), true)")
wait_for("the saved notice", 30, lambda: "Saved as Greenhouse 9" in main_text())
listed = os.path.join(os.environ["XDG_DATA_HOME"], "app.halvora.desktop", "edge-servers.json")
doc = json.load(open(listed))
if [(r["name"], r["origin"], r.get("username")) for r in doc["servers"]] != [("Greenhouse 9", accepting.base, "admin@halvora-edge.local")]:
    fail(f"the saved list holds {doc}")
# The old page answers until the reload has replaced it: a mark on it tells the two apart.
page("(window.beforeReload = true, location.reload(), true)")
wait_for("the reloaded page", 90, lambda: page("!window.beforeReload && !!document.querySelector('.session-badge')"))
page("(history.pushState(null, '', '/edge/sign-in'), dispatchEvent(new PopStateEvent('popstate')), true)")
picked = f"""(() => {{
  const form = {FORM};
  const select = form?.querySelector("select");
  if (!select) return null;
  return {{ value: select.value, text: select.selectedOptions[0]?.textContent, email: form.querySelector("input[type=email]").value }};
}})()"""
got = wait_for("the saved Edge in the sign-in form", 30, lambda: (lambda v: v if v and v["email"] else None)(page(picked)))
if got != {"value": accepting.base, "text": f"Edge Greenhouse 9 ({accepting.base})", "email": "admin@halvora-edge.local"}:
    fail(f"the sign-in form offers {got}")

print("sign-in checks passed")
for s in (redirecting, dripping, accepting, elsewhere):
    s.stop()
