#!/usr/bin/env python3
"""What the GUI tests of sessions and Edges share: the real program of the test build driven through
its page-script seam (the page's own bridge, screens, forms and the native dialogs), and fake Edges
over HTTPS on loopback (sim/edge/fake_edge.py) that take only the sessions they issued.

    seam = Seam(socket_path, x11_pointer)
    a = FakeEdge(tmp, "A"); seam.trust(a); seam.save_edge(a, "Edge A")
    seam.navigate("/edge/sign-in"); seam.sign_in_with_form(a.origin)
"""
import base64
import json
import os
import re
import ssl
import subprocess
import sys
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
import gui_helpers  # noqa: E402
import page_script  # noqa: E402

FAKE_EDGE = os.path.join(ROOT, "sim", "edge", "fake_edge.py")
# The account of the fake Edge (its default) and its public key.
EMAIL = "admin@halvora-edge.local"
PASSWORD = "edge-admin-password"
ANON_KEY = "fake-anon-key.abc_DEF-123~"

HELPERS = gui_helpers.PAGE_HELPERS + r"""
const mainText = () => (document.querySelector("main") || document.body).innerText;
"""
SIGN_IN_FORM = "form[aria-label='Sign in to an Edge']"
PASTE_FORM = "form[aria-label='Use an access token']"
SAVED_LIST = "ul[aria-label='Saved Edge servers']"


def end_run(program, peers, failures, log_path, passed):
    """Stops the program (killed when it does not end within 30 s) and the PEERS (fake Edges), then says how
    the run went: the failures with the program log's last lines on standard error, and 1; else PASSED, and
    0."""
    program.terminate()
    try:
        program.wait(30)
    except subprocess.TimeoutExpired:
        program.kill()
        program.wait()
    for peer in peers:
        peer.stop()
    if failures:
        print("FAIL:", file=sys.stderr)
        for f in failures:
            print(f"  {f}", file=sys.stderr)
        with open(log_path, errors="replace") as f:
            print("--- program log", file=sys.stderr)
            print("\n".join(f.read().splitlines()[-30:]), file=sys.stderr)
        return 1
    print(passed)
    return 0


class Steps:
    """Runs a check's named steps: a step's failure is recorded (`failures`) with a screenshot of the screen,
    and the run goes on. ERRORS are the exceptions that fail a step, beside the seam's own. With LOG_PATH, a
    step whose page went away under it (its web process ended, and the window loaded the page again) is run
    once more: what it saw is lost with the page."""

    def __init__(self, seam, artifacts, prefix, log_path=None, errors=()):
        self.seam, self.artifacts, self.prefix, self.log_path = seam, artifacts, prefix, log_path
        self.errors = (Failure, page_script.PageScriptError, subprocess.CalledProcessError, OSError, KeyError) + tuple(errors)
        self.failures = []

    def screenshot(self, name):
        subprocess.run(["import", "-window", "root", os.path.join(self.artifacts, f"{self.prefix}-{name}.png")],
                       check=False, stderr=subprocess.DEVNULL)

    def pages_ended(self):
        if self.log_path is None:
            return 0
        with open(self.log_path, errors="replace") as f:
            return f.read().count("the page's web process ended")

    def __call__(self, name, fn, again=True):
        print(f"== {name}", flush=True)
        ended = self.pages_ended()
        try:
            fn()
            print(f"ok   {name}", flush=True)
        except self.errors as e:
            if again and self.pages_ended() > ended:
                print(f"note {name}: the page's web process ended during the step ({e}); once more", flush=True)
                self.seam.close_dialogs()
                self.seam.wait_for("the page to answer again", 90, self.seam.page_answers)
                self(name, fn, again=False)
                return
            self.failures.append(f"{name}: {e}")
            self.screenshot(re.sub(r"[^a-z0-9]+", "-", name.lower())[:40])
            print(f"FAIL {name}: {e}", flush=True)
            self.seam.close_dialogs()


class Failure(Exception):
    pass


class FakeEdge:
    """A fake Edge over HTTPS on loopback that takes only the sessions it issued: on PORT (0: a free one),
    with the ACCOUNT (e-mail, password) it knows, the default one when none is given."""

    def __init__(self, tmp, name, port=0, account=None):
        folder = os.path.join(tmp, f"edge-{name}")
        os.makedirs(folder)
        self.name = name
        self.email, self.password = account or (EMAIL, PASSWORD)
        self.sessions = os.path.join(folder, "sessions.json")
        args = ["/usr/bin/python3", FAKE_EDGE, "--cert-dir", folder, "--require-session", "--port", str(port),
                "--sessions-file", self.sessions]
        if account:
            args += ["--account", f"{self.email}:{self.password}"]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("fake-edge ready"):
            self.stop()
            raise Failure(f"the fake Edge {name} did not start on port {port}: {line!r}")
        fields = dict(f.split("=", 1) for f in line.split()[2:])
        self.port, self.fingerprint, self.cert = int(fields["port"]), fields["fingerprint"], fields["cert"]
        self.origin = f"https://127.0.0.1:{self.port}"

    def replaced_by(self, tmp, name, account):
        """The Edge is replaced by another server at its address: this one is stopped, and another fake Edge
        (its own key and certificate, the one ACCOUNT, no knowledge of the sessions this one issued) is
        started on the same port. Answers the new one."""
        self.stop()
        return FakeEdge(tmp, name, port=self.port, account=account)

    def get(self, path):
        ctx = ssl.create_default_context(cafile=self.cert)
        with urllib.request.urlopen(self.origin + path, context=ctx, timeout=30) as r:
            return json.loads(r.read())

    def post(self, path, doc):
        """POSTs DOC as JSON to one of the Edge's scripting paths (sim/edge/README.md) and answers its answer."""
        ctx = ssl.create_default_context(cafile=self.cert)
        request = urllib.request.Request(self.origin + path, data=json.dumps(doc).encode(), method="POST",
                                         headers={"content-type": "application/json"})
        with urllib.request.urlopen(request, context=ctx, timeout=30) as r:
            body = r.read()
            return json.loads(body) if body else None

    def swap_certificate(self):
        """The Edge is reinstalled: a new key and certificate on the same port (sim/edge/README.md).
        Answers the new fingerprint, which this object holds from then on."""
        ctx = ssl.create_default_context(cafile=self.cert)
        request = urllib.request.Request(self.origin + "/_sim/certificate", method="POST")
        with urllib.request.urlopen(request, context=ctx, timeout=30) as r:
            self.fingerprint = json.loads(r.read())["fingerprint"]
        return self.fingerprint

    def requests(self):
        """How many requests the Edge has answered, this one included."""
        return self.get("/stats")["requests"]

    def rows(self, serial):
        """How many readings of the sensor SERIAL the Edge holds."""
        return self.get(f"/ingest/rows?serialNumber={serial}")["count"]

    def tokens_seen(self):
        """Every bearer token the Edge's sign-in, ingest and functions were sent."""
        seen = set()
        for call in self.get("/_sim/auth/calls"):
            if call.get("authorization"):
                seen.add(call["authorization"].split(" ", 1)[-1])
        for path in ("/_sim/ingest/calls", "/_sim/functions/calls"):
            for call in self.get(path):
                headers = call.get("headers") or []
                pairs = headers.items() if isinstance(headers, dict) else headers
                for name, value in pairs:
                    if name.lower() == "authorization":
                        seen.add(value.split(" ", 1)[-1])
        return seen

    def issued_tokens(self):
        """Every access token this Edge's sign-in issued, oldest first (its sessions file)."""
        if not os.path.exists(self.sessions):
            return []
        with open(self.sessions) as f:
            return list(json.load(f))

    def clear_calls(self):
        """Empties the logs tokens_seen reads: from now on it says what the Edge was sent since."""
        ctx = ssl.create_default_context(cafile=self.cert)
        for path in ("/_sim/auth/calls", "/_sim/ingest/calls", "/_sim/functions/calls"):
            with urllib.request.urlopen(urllib.request.Request(self.origin + path, method="DELETE"), context=ctx, timeout=30):
                pass

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait()
        self.proc.stdout.close()


class Seam:
    """The program's page and its native windows, through the page-script seam at SOCKET; native
    dialogs are answered with the mouse (POINTER, tests/ui/shell/x11_pointer.cpp)."""

    def __init__(self, socket_path, pointer):
        self.socket = socket_path
        self.pointer = pointer
        self.calls = 0

    def wait_for(self, what, seconds, fn):
        value = page_script.poll(seconds, fn, not_yet=(KeyError, Failure))
        if not value:
            raise Failure(f"timed out waiting for {what}")
        return value

    def start_program(self, real, log_path, web_proxy=None, daemon=False):
        """Starts REAL, the program of the test build, with its page-script seam on this seam's socket and its
        log (info) in LOG_PATH; the Edge's default address answers nothing and no daemon is named, unless
        DAEMON: then the daemon's settings can be read and name a loopback address that answers nothing.
        With WEB_PROXY (an http proxy's address on loopback), every web request of its page goes to that proxy."""
        env = dict(os.environ, HALVORA_TEST_PAGE_SOCKET=self.socket, HALVORA_LOG="info",
                   HALVORA_EDGE_BASE_URL="http://127.0.0.1:9")
        if web_proxy:
            env["HALVORA_TEST_WEB_PROXY"] = web_proxy
        env.pop("HALVORA_DAEMON_API_URL", None)
        env.pop("HALVORA_DAEMON_API_TOKEN", None)
        if daemon:
            env.update(HALVORA_DAEMON_API_URL="http://127.0.0.1:9", HALVORA_DAEMON_API_TOKEN="gui-test-daemon-token")
        with open(log_path, "w") as log:
            return subprocess.Popen([real], stdout=log, stderr=subprocess.STDOUT, env=env)

    def wait_for_page(self, program):
        """Waits until PROGRAM's page answers through the seam; a Failure when the program ended first."""
        self.wait_for("the page's seam socket", 90, lambda: os.path.exists(self.socket) or program.poll() is not None)
        if program.poll() is not None:
            raise Failure("the program ended at start")
        self.wait_for("the page and its bridge", 90, self.page_answers)

    def page(self, script, timeout=20):
        return page_script.run(self.socket, script, timeout)

    def act(self, script, timeout=20):
        """Runs SCRIPT (a function body) with the page helpers in scope."""
        return self.page(f"(() => {{ {HELPERS}\n{script} }})()", timeout)

    def main_text(self):
        return self.act("return mainText();")

    def navigate(self, path):
        self.page(f"(history.pushState(null, '', {json.dumps(path)}), dispatchEvent(new PopStateEvent('popstate')), true)")
        self.wait_for(f"the screen {path}", 30,
                      lambda: self.page(f"location.pathname === {json.dumps(path)} && !!document.querySelector('main h1')"))

    # Native windows.

    def windows(self):
        return page_script.widgets(self.socket)

    def click(self, b):
        subprocess.run([self.pointer, "click", str(b["x"]), str(b["y"])], check=True)

    def dialog_with_button(self, labels):
        """The shown window that has a button labelled one of LABELS, or None."""
        return next((w for w in self.windows() if any(b["label"] in labels for b in w["buttons"])), None)

    def answer_dialog(self, label, what):
        """Waits for the dialog of WHAT with the button LABEL, clicks it and answers the dialog as shown."""
        labels = (label, "_" + label)
        dialog = self.wait_for(f"the dialog of {what}", 60, lambda: self.dialog_with_button(labels))
        self.click(next(b for b in dialog["buttons"] if b["label"] in labels))
        self.wait_for(f'the dialog "{dialog["title"]}" to close', 30,
                      lambda: all(w["title"] != dialog["title"] for w in self.windows()))
        return dialog

    def close_dialogs(self):
        """Cancels what a failed step left open, so that the next step starts clean."""
        try:
            for w in self.windows():
                cancel = next((b for b in w["buttons"] if b["label"] in ("Cancel", "_Cancel")), None)
                if cancel:
                    self.click(cancel)
        except (page_script.PageScriptError, OSError, subprocess.CalledProcessError):
            pass

    # The page's own bridge to native commands.

    def start_invoke(self, cmd, args):
        """Starts a command through the page's bridge; answer(key) reads its outcome once it came."""
        self.calls += 1
        key = f"c{self.calls}"
        self.page(f"(window.__t = window.__t || {{}}, window.__t.{key} = null, "
                  f"window.__halvoraNative.invoke({json.dumps(cmd)}, {json.dumps(args)}).then("
                  f"(v) => {{ window.__t.{key} = {{ ok: true, value: v === undefined ? null : v }}; }}, "
                  f"(e) => {{ window.__t.{key} = {{ ok: false, error: e }}; }}), true)")
        return key

    def answer(self, key):
        return self.page(f"window.__t && window.__t.{key}")

    def invoke(self, cmd, args, seconds=60):
        key = self.start_invoke(cmd, args)
        got = self.wait_for(f"the answer to {cmd}", seconds, lambda: self.answer(key))
        return got["ok"], got.get("value", got.get("error"))

    def reload_page(self):
        """Loads the page again and waits for the new document to answer. The old one is marked first: it
        answers for a moment after the reload was asked for, and a step run on it would be lost."""
        self.page("(window.__halvoraOldPage = true, location.reload(), true)")
        self.wait_for("the reloaded page to answer", 60,
                      lambda: self.page("window.__halvoraOldPage === undefined") and self.page_answers())

    def page_answers(self):
        ready = self.page("typeof window.__halvoraNative === 'object' && document.querySelector('main h1') !== null")
        if not ready:
            return False
        ok, status = self.invoke("get_ble_status", {}, 15)
        return ok and isinstance(status, dict)

    # Edges and sessions.

    def trust(self, edge):
        ok, value = self.invoke("connect_to_edge", {"endpoint": edge.origin})
        if ok:
            return
        expected = f"edge-trust:needs-trust:{edge.fingerprint}"
        if error_text(value) != expected:
            raise Failure(f"connect_to_edge answered {value}, not {expected}")
        ok, value = self.invoke("trust_edge_certificate", {"endpoint": edge.origin, "fingerprint": edge.fingerprint})
        if not ok:
            raise Failure(f"trusting Edge {edge.name} failed: {value}")

    def sign_in_token(self, edge):
        """Signs in to EDGE through the page's bridge as the sign-in form does (edge_fetch of the Edge's
        sign-in with its public key) and answers the access token it gave."""
        body = base64.b64encode(json.dumps({"email": EMAIL, "password": PASSWORD}).encode()).decode()
        ok, value = self.invoke("edge_fetch", {"request": {
            "url": f"{edge.origin}/auth/v1/token?grant_type=password", "method": "POST",
            "headers": [["apikey", ANON_KEY], ["content-type", "application/json"]], "bodyBase64": body}})
        if not ok or value["status"] != 200:
            raise Failure(f"the sign-in to Edge {edge.name} through edge_fetch failed: {value}")
        return json.loads(base64.b64decode(value["bodyBase64"]))["access_token"]

    def signed_in(self):
        return self.act("return /Signed in as/.test(document.querySelector('.session-badge')?.title || '') || "
                        "!!document.querySelector('.session-badge.is-signed-in');")

    def sign_in_with_form(self, origin, expect_offered=None, account=None):
        """Signs in with the sign-in form shown in the screen: the Edge ORIGIN chosen (EXPECT_OFFERED: the
        Edge the form must offer first), the ACCOUNT's e-mail and password (the fake Edge's default one when
        none is given); waits until signed in."""
        email, password = account or (EMAIL, PASSWORD)
        form_shown = f"!!document.querySelector({json.dumps(SIGN_IN_FORM)})"
        if not page_script.poll(20, lambda: self.page(form_shown)):
            raise Failure("the screen shows no sign-in form")
        # Where readings go to the cloud, the Edge's sign-in is folded under the cloud's token: unfold it.
        self.act(r"""
            const folded = document.querySelector(%s).closest("details");
            if (folded && !folded.open) folded.querySelector("summary").click();
            return true;""" % json.dumps(SIGN_IN_FORM))
        # The saved Edges are read when the form opens: it offers one once they are there.
        if expect_offered is not None:
            page_script.poll(20, lambda: self.act(r"""
                const form = document.querySelector(%s);
                return !!form && !!fieldNamed(form, /^Edge$/);""" % json.dumps(SIGN_IN_FORM)))
        offered = self.act(r"""
            const form = document.querySelector(%s);
            if (!form) return null;
            const select = fieldNamed(form, /^Edge$/);
            return select ? select.value : "";""" % json.dumps(SIGN_IN_FORM))
        if offered is None:
            raise Failure("the screen shows no sign-in form")
        if expect_offered is not None and offered != expect_offered:
            raise Failure(f"the sign-in form offers {offered or 'a typed address'} first, not {expect_offered}")
        # The saved Edges can come into the form while it is filled in: the Edge is chosen again until
        # the form shows it, and looked at once more as Sign in is pressed.
        choose = r"""
            const form = document.querySelector(%s);
            const select = fieldNamed(form, /^Edge$/);
            const origin = %s;
            if (select && select.value !== origin) typeInto(select, [...select.options].some((o) => o.value === origin) ? origin : "");
            const address = fieldNamed(form, /^Edge address$/);
            if (address && address.value !== origin) typeInto(address, origin);
            return true;""" % (json.dumps(SIGN_IN_FORM), json.dumps(origin))
        shown = r"""
            const form = document.querySelector(%s);
            const select = fieldNamed(form, /^Edge$/);
            const address = fieldNamed(form, /^Edge address$/);
            return (select ? select.value === %s || (select.value === "" && !!address && address.value === %s)
                           : !!address && address.value === %s);""" % ((json.dumps(SIGN_IN_FORM),) + (json.dumps(origin),) * 3)
        fill = r"""
            const form = document.querySelector(%s);
            typeInto(fieldNamed(form, /^E-mail$/), %s);
            typeInto(fieldNamed(form, /^Password$/), %s);
            return true;""" % (json.dumps(SIGN_IN_FORM), json.dumps(email), json.dumps(password))
        # A separate call: the form takes what was typed once it has rendered it.
        press = r"""
            if (!(() => { %s })()) return false;
            buttonNamed(document.querySelector(%s), /^Sign in$/).click();
            return true;""" % (shown.strip(), json.dumps(SIGN_IN_FORM))

        def pressed():
            self.wait_for(f"the sign-in form to show {origin}", 20, lambda: self.act(choose) and self.act(shown))
            self.act(fill)
            return self.act(press)
        self.wait_for(f"the sign-in form to keep {origin} until Sign in is pressed", 60, pressed)
        self.wait_for(f"the sign-in to {origin}", 60, self.signed_in)
        # The session names its Edge where the screen shows it.
        named = r"""
            const lines = [...document.querySelectorAll("[aria-label='Your session']")].map((e) => e.textContent);
            return lines.length === 0 || lines.some((t) => t.includes(%s)) || lines;""" % json.dumps(origin)
        said = page_script.poll(10, lambda: self.act(named) is True) or self.act(named)
        if said is not True:
            raise Failure(f"signed in, the session is not {origin}'s: {said}")

    def sign_out(self):
        """Signs out on the sign-in screen, whatever the session is (also a token nothing has checked)."""
        self.navigate("/edge/sign-in")
        if not self.act("return !!buttonNamed(document, /^Sign out$/);"):
            return
        self.act("buttonNamed(document, /^Sign out$/).click(); return true;")
        self.wait_for("the sign-out", 30, lambda: self.act(
            "return !document.querySelector('.session-badge.is-signed-in') && !buttonNamed(document, /^Sign out$/);"))

    def save_edge(self, edge, name):
        """Adds EDGE to the saved Edge servers under NAME, with the form of that screen."""
        self.navigate("/edge/servers")
        self.wait_for("the form to add an Edge", 20,
                      lambda: self.page("!!document.querySelector(\"form[aria-label='Add an Edge server']\")"))
        self.act(r"""
            const form = document.querySelector("form[aria-label='Add an Edge server']");
            typeInto(fieldNamed(form, /^Name$/), %s);
            typeInto(fieldNamed(form, /^Address$/), %s);
            return true;""" % (json.dumps(name), json.dumps(edge.origin)))
        self.act(r"""
            buttonNamed(document.querySelector("form[aria-label='Add an Edge server']"), /^Add Edge server$/).click();
            return true;""")
        self.wait_for(f"Edge {name} in the saved list", 20, lambda: self.act(
            "return [...document.querySelectorAll(%s)].some((li) => li.getAttribute('aria-label') === %s);"
            % (json.dumps(SAVED_LIST + " li"), json.dumps(name))))

    def choose_saved_destination(self, edge, what):
        """Chooses the saved EDGE on "Where sensor data goes" and confirms the native question; answers
        the dialog as it was shown."""
        self.navigate("/edge/storage")
        self.wait_for("the choice of saved Edges", 20,
                      lambda: self.page("!!document.querySelector(\"form[aria-label='Send data to a saved Edge']\")"))
        self.act(r"""
            const form = document.querySelector("form[aria-label='Send data to a saved Edge']");
            typeInto(fieldNamed(form, /Saved Edge/), %s);
            return true;""" % json.dumps(edge.origin))
        self.act(r"""
            buttonNamed(document.querySelector("form[aria-label='Send data to a saved Edge']"), /^Send data to this Edge$/).click();
            return true;""")
        return self.answer_dialog("Connect", what)


def error_text(value):
    return value.get("message", json.dumps(value)) if isinstance(value, dict) else str(value)
