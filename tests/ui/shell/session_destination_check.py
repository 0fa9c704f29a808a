#!/usr/bin/python3
"""Where readings go and with whose session, in the real program of the test build, driven through its
page-script seam (HALVORA_TEST_PAGE_SOCKET) as an installer who looks after two sites would, with two
fake Edges A and B over HTTPS that each take only the sessions they issued (sim/edge/fake_edge.py
--require-session), a simulated sensor and no Edge daemon on this computer:

1. nothing chosen: no screen names a destination that a sync does not use, and a sync asks nothing
   (no confirmation dialog opens) and says that a destination must be chosen;
2. signed in to A, A chosen on "Where sensor data goes", A and B saved, "Use this Edge" on B, signed
   out and signed in to B (the form offers B first): the sensors screen says that readings go to Edge A
   while the session is B's, and offers the sign-in for A; a sync carrying B's session (the page's own
   command, with the token B's sign-in gave) is refused before any dialog, and A never receives B's
   token; signed in to A from that offer, the sync saves every reading on A;
3. after the page is loaded again, and after its web process ended and the window loaded it afresh
   (as the Reload of the not-responding notice does), the saved servers and the sensors screen still
   name A as where readings go;
4. commission on "Sensor Edge link" and LoRaWAN provisioning, with no Edge daemon here, fail before
   any dialog opens, and the page names no environment variable.

Each part is judged on its own, and the run goes on after a part fails where it can, so that one run
tells every part that does not hold.

Runs inside Xvfb, a D-Bus session and tools/with-ble-sim (see session_destination_gui_test.sh).
    session_destination_check.py REAL_PROGRAM X11_POINTER TMP_DIR ARTIFACT_DIR
"""
import base64
import json
import os
import re
import signal
import ssl
import subprocess
import sys
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(HERE, ".."))
import gui_helpers  # noqa: E402
import page_script  # noqa: E402

real, pointer, tmp, artifacts = sys.argv[1:5]
FAKE_EDGE = os.path.join(ROOT, "sim", "edge", "fake_edge.py")
SOCKET = os.path.join(tmp, "page.sock")
LOG = os.path.join(tmp, "real.log")
SERIAL = 0xA1000001
SERIAL_TEXT = "A1000001"
CONTROLLER_SERIAL = 0xF1000A2B
CONTROLLER_TEXT = "F1000A2B"
POINTS = 40
EMAIL = "admin@halvora-edge.local"
PASSWORD = "edge-admin-password"
ANON_KEY = "fake-anon-key.abc_DEF-123~"
SYNC_DIALOG = "Sync Halvora sensor history"
CONNECT_DIALOG = "Connect Edge Server"
COMMISSION_DIALOGS = ("Commission sensor on Edge LoRaWAN?", "Link sensor to this Edge Server?")
NO_TARGET = "no storage target configured"


class Failure(Exception):
    pass


failures = []


def step(text):
    print(f"== {text}", flush=True)


def part(name, fn):
    """Runs one part; its failure is recorded and the run goes on."""
    step(name)
    try:
        fn()
        print(f"ok   {name}", flush=True)
    except (Failure, page_script.PageScriptError, subprocess.CalledProcessError, OSError, KeyError) as e:
        failures.append(f"{name}: {e}")
        screenshot(re.sub(r"[^a-z0-9]+", "-", name.lower())[:40])
        print(f"FAIL {name}: {e}", flush=True)
        close_dialogs()


def wait_for(what, seconds, fn):
    value = page_script.poll(seconds, fn, not_yet=(KeyError, Failure))
    if not value:
        raise Failure(f"timed out waiting for {what}")
    return value


def page(script, timeout=20):
    return page_script.run(SOCKET, script, timeout)


HELPERS = gui_helpers.PAGE_HELPERS + r"""
const mainText = () => (document.querySelector("main") || document.body).innerText;
"""


def act(script, timeout=20):
    return page(f"(() => {{ {HELPERS}\n{script} }})()", timeout)


def windows():
    return page_script.widgets(SOCKET)


def dialog_shown(titles):
    return next((w for w in windows() if w["title"] in titles), None)


def click(b):
    subprocess.run([pointer, "click", str(b["x"]), str(b["y"])], check=True)


def answer_dialog(title, label):
    def find():
        for w in windows():
            if w["title"] == title:
                return next((b for b in w["buttons"] if b["label"] == label), None)
        return None
    click(wait_for(f'the dialog "{title}"', 60, find))
    wait_for(f'the dialog "{title}" to close', 30, lambda: all(w["title"] != title for w in windows()))


def close_dialogs():
    """Cancels what a failed part left open, so that the next part starts clean."""
    try:
        for w in windows():
            cancel = next((b for b in w["buttons"] if b["label"] in ("Cancel", "_Cancel")), None)
            if cancel:
                click(cancel)
    except (page_script.PageScriptError, OSError, subprocess.CalledProcessError):
        pass


def screenshot(name):
    subprocess.run(["import", "-window", "root", os.path.join(artifacts, f"session-destination-{name}.png")],
                   check=False, stderr=subprocess.DEVNULL)


def log_text():
    with open(LOG, errors="replace") as f:
        return f.read()


calls = 0


def start_invoke(cmd, args):
    """Starts a command through the page's own bridge; answer(key) reads its outcome once it came."""
    global calls
    calls += 1
    key = f"c{calls}"
    page(f"(window.__t = window.__t || {{}}, window.__t.{key} = null, "
         f"window.__halvoraNative.invoke({json.dumps(cmd)}, {json.dumps(args)}).then("
         f"(v) => {{ window.__t.{key} = {{ ok: true, value: v === undefined ? null : v }}; }}, "
         f"(e) => {{ window.__t.{key} = {{ ok: false, error: e }}; }}), true)")
    return key


def answer(key):
    return page(f"window.__t && window.__t.{key}")


def invoke(cmd, args, seconds=60):
    key = start_invoke(cmd, args)
    got = wait_for(f"the answer to {cmd}", seconds, lambda: answer(key))
    return got["ok"], got.get("value", got.get("error"))


def invoke_without_dialog(cmd, args, titles, seconds=60):
    """Runs a command and fails when one of the dialogs TITLES opens before it answers (the dialog is
    then cancelled); its (ok, value or error) otherwise."""
    key = start_invoke(cmd, args)

    def outcome():
        shown = dialog_shown(titles)
        if shown:
            return {"dialog": shown}
        return answer(key)
    got = wait_for(f"the answer to {cmd}", seconds, outcome)
    if "dialog" in got:
        cancel = next((b for b in got["dialog"]["buttons"] if b["label"] in ("Cancel", "_Cancel")), None)
        if cancel:
            click(cancel)
        raise Failure(f'{cmd} opened the dialog "{got["dialog"]["title"]}" for work that cannot start')
    return got["ok"], got.get("value", got.get("error"))


def error_text(value):
    return value.get("message", json.dumps(value)) if isinstance(value, dict) else str(value)


def navigate(path):
    page(f"(history.pushState(null, '', {json.dumps(path)}), dispatchEvent(new PopStateEvent('popstate')), true)")
    wait_for(f"the screen {path}", 30, lambda: page(f"location.pathname === {json.dumps(path)} && !!document.querySelector('main h1')"))


def main_text():
    return act("return mainText();")


def page_answers():
    ready = page("typeof window.__halvoraNative === 'object' && document.querySelector('main h1') !== null")
    if not ready:
        return False
    ok, status = invoke("get_ble_status", {}, 15)
    return ok and isinstance(status, dict)


class FakeEdge:
    """A fake Edge over HTTPS on loopback that takes only the sessions it issued."""

    def __init__(self, name):
        folder = os.path.join(tmp, f"edge-{name}")
        os.makedirs(folder)
        self.name = name
        self.proc = subprocess.Popen(["/usr/bin/python3", FAKE_EDGE, "--cert-dir", folder, "--require-session"],
                                     stdout=subprocess.PIPE, text=True)
        fields = dict(f.split("=", 1) for f in self.proc.stdout.readline().split()[2:])
        self.port, self.fingerprint, self.cert = int(fields["port"]), fields["fingerprint"], fields["cert"]
        self.origin = f"https://127.0.0.1:{self.port}"

    def get(self, path):
        ctx = ssl.create_default_context(cafile=self.cert)
        with urllib.request.urlopen(self.origin + path, context=ctx, timeout=30) as r:
            return json.loads(r.read())

    def tokens_seen(self):
        """Every bearer token the Edge's ingest and functions were sent."""
        seen = set()
        for path in ("/_sim/ingest/calls", "/_sim/functions/calls"):
            for call in self.get(path):
                headers = call.get("headers") or []
                pairs = headers.items() if isinstance(headers, dict) else headers
                for name, value in pairs:
                    if name.lower() == "authorization":
                        seen.add(value.split(" ", 1)[-1])
        return seen

    def rows(self):
        return self.get(f"/ingest/rows?serialNumber={SERIAL}")["count"]

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.proc.stdout.close()


def sign_in_token(edge):
    """Signs in to EDGE through the page's bridge as the sign-in form does (edge_fetch of the Edge's
    sign-in with its public key) and answers the access token it gave."""
    body = base64.b64encode(json.dumps({"email": EMAIL, "password": PASSWORD}).encode()).decode()
    ok, value = invoke("edge_fetch", {"request": {
        "url": f"{edge.origin}/auth/v1/token?grant_type=password", "method": "POST",
        "headers": [["apikey", ANON_KEY], ["content-type", "application/json"]], "bodyBase64": body}})
    if not ok or value["status"] != 200:
        raise Failure(f"the sign-in to Edge {edge.name} through edge_fetch failed: {value}")
    return json.loads(base64.b64decode(value["bodyBase64"]))["access_token"]


def trust(edge):
    ok, value = invoke("connect_to_edge", {"endpoint": edge.origin})
    if ok:
        return
    expected = f"edge-trust:needs-trust:{edge.fingerprint}"
    if error_text(value) != expected:
        raise Failure(f"connect_to_edge answered {value}, not {expected}")
    ok, value = invoke("trust_edge_certificate", {"endpoint": edge.origin, "fingerprint": edge.fingerprint})
    if not ok:
        raise Failure(f"trusting Edge {edge.name} failed: {value}")


def sign_in_with_form(origin, expect_offered=None):
    """Signs in with the sign-in form shown in the screen: the Edge ORIGIN chosen (EXPECT_OFFERED: the
    Edge the form must offer first), the account's e-mail and password; waits until signed in."""
    form_shown = "!!document.querySelector(\"form[aria-label='Sign in to an Edge']\")"
    if not page_script.poll(20, lambda: page(form_shown)):
        raise Failure("the screen shows no sign-in form")
    # The saved Edges are read when the form opens: it offers one once they are there.
    if expect_offered is not None:
        page_script.poll(20, lambda: act(r"""
            const form = document.querySelector("form[aria-label='Sign in to an Edge']");
            return !!form && !!fieldNamed(form, /^Edge$/);"""))
    offered = act(r"""
        const form = document.querySelector("form[aria-label='Sign in to an Edge']");
        if (!form) return null;
        const select = fieldNamed(form, /^Edge$/);
        return select ? select.value : "";""")
    if offered is None:
        raise Failure("the screen shows no sign-in form")
    if expect_offered is not None and offered != expect_offered:
        raise Failure(f"the sign-in form offers {offered or 'a typed address'} first, not {expect_offered}")
    act(r"""
        const form = document.querySelector("form[aria-label='Sign in to an Edge']");
        const select = fieldNamed(form, /^Edge$/);
        const origin = %s;
        if (select && [...select.options].some((o) => o.value === origin)) typeInto(select, origin);
        else {
          if (select) typeInto(select, "");
        }
        return true;""" % json.dumps(origin))
    act(r"""
        const form = document.querySelector("form[aria-label='Sign in to an Edge']");
        const address = fieldNamed(form, /^Edge address$/);
        if (address) typeInto(address, %s);
        typeInto(fieldNamed(form, /^E-mail$/), %s);
        typeInto(fieldNamed(form, /^Password$/), %s);
        return true;""" % (json.dumps(origin), json.dumps(EMAIL), json.dumps(PASSWORD)))
    # A separate call: the form takes what was typed once it has rendered it.
    act(r"""
        const form = document.querySelector("form[aria-label='Sign in to an Edge']");
        buttonNamed(form, /^Sign in$/).click();
        return true;""")
    wait_for(f"the sign-in to {origin}", 60,
             lambda: act("return /Signed in as/.test(document.querySelector('.session-badge')?.title || '') || "
                         "!!document.querySelector('.session-badge.is-signed-in');"))


def sign_out():
    navigate("/edge/sign-in")
    wait_for("the sign-out button", 20, lambda: act(r"""
        const b = buttonNamed(document, /^Sign out$/);
        if (b) b.click();
        return !!b;"""))
    wait_for("the sign-out", 30, lambda: act("return !document.querySelector('.session-badge.is-signed-in');"))


def sensors_screen():
    navigate("/sensors")
    act(r"""
        const field = document.querySelector(".page input.input");
        typeInto(field, %s);
        return true;""" % json.dumps(SERIAL_TEXT))


def sync_button():
    return act(r"""
        const b = [...document.querySelectorAll(".page button")].find((b) => /^Sync/.test(b.textContent.trim()));
        return b ? { disabled: b.disabled, text: b.textContent.trim() } : null;""")


def check_no_false_destination(texts):
    for path, text in texts.items():
        for untrue in ("localhost:3001", "ingest endpoint on this computer"):
            if untrue in text:
                raise Failure(f"{path} names a destination the sync does not use: ...{text[max(0, text.index(untrue) - 80):text.index(untrue) + 40]}...")


def part_nothing_chosen(a, b, tokens):
    texts = {}
    for path in ("/edge/storage", "/edge/servers", "/sensors"):
        navigate(path)
        wait_for(f"{path} to settle", 20, lambda: "Reading" not in main_text() and "Loading" not in main_text())
        texts[path] = main_text()
    check_no_false_destination(texts)
    sensors_screen()
    # The page asks nothing: Sync data is off, or pressed it opens no dialog.
    button = wait_for("the Sync data button", 20, sync_button)
    if not button["disabled"]:
        act(r"""[...document.querySelectorAll(".page button")].find((b) => /^Sync/.test(b.textContent.trim())).click(); return true;""")
        shown = page_script.poll(5, lambda: dialog_shown((SYNC_DIALOG,)))
        if shown:
            close_dialogs()
            raise Failure("Sync data opened its confirmation with no destination chosen")
    words = main_text()
    if not re.search(r"(choose|chosen)", words, re.I):
        raise Failure("the sensors screen does not say that a destination must be chosen")
    # The command itself, as any page may send it, refuses before its dialog.
    ok, value = invoke_without_dialog("ble_sync_device", {"serialNumber": SERIAL, "accessToken": tokens["A"]},
                                      (SYNC_DIALOG,))
    if ok or NO_TARGET not in error_text(value):
        raise Failure(f"the sync with nothing chosen answered {value}")


def part_door(a, b, tokens):
    # Signed in to A (sign-in screen), A chosen as the destination, A and B saved, B in use.
    navigate("/edge/sign-in")
    sign_in_with_form(a.origin)
    navigate("/edge/servers")
    for edge in (a, b):
        wait_for("the form to add an Edge", 20, lambda: page("!!document.querySelector(\"form[aria-label='Add an Edge server']\")"))
        act(r"""
            const form = document.querySelector("form[aria-label='Add an Edge server']");
            typeInto(fieldNamed(form, /^Name$/), %s);
            typeInto(fieldNamed(form, /^Address$/), %s);
            return true;""" % (json.dumps(edge.name), json.dumps(edge.origin)))
        act(r"""
            const form = document.querySelector("form[aria-label='Add an Edge server']");
            buttonNamed(form, /^Add Edge server$/).click();
            return true;""")
        wait_for(f"Edge {edge.name} in the saved list", 20,
                 lambda: act("return [...document.querySelectorAll(\"ul[aria-label='Saved Edge servers'] li\")]"
                             ".some((li) => li.getAttribute('aria-label') === %s);" % json.dumps(edge.name)))
    navigate("/edge/storage")
    wait_for("the choice of saved Edges", 20, lambda: page("!!document.querySelector(\"form[aria-label='Send data to a saved Edge']\")"))
    act(r"""
        const form = document.querySelector("form[aria-label='Send data to a saved Edge']");
        const select = fieldNamed(form, /Saved Edge/);
        const option = [...select.options].find((o) => o.value === %s);
        typeInto(select, option.value);
        return true;""" % json.dumps(a.origin))
    act(r"""
        const form = document.querySelector("form[aria-label='Send data to a saved Edge']");
        buttonNamed(form, /^Send data to this Edge$/).click();
        return true;""")
    answer_dialog(CONNECT_DIALOG, "Connect")
    wait_for("the destination set to A", 30, lambda: a.origin in main_text() or "Edge A" in main_text())
    navigate("/edge/servers")
    wait_for("Use this Edge on B", 20, lambda: act(r"""
        const li = [...document.querySelectorAll("ul[aria-label='Saved Edge servers'] li")].find((li) => li.getAttribute("aria-label") === "B");
        const use = li && buttonNamed(li, /^Use this Edge$/);
        if (use) use.click();
        return !!use;"""))
    wait_for("B in use", 20, lambda: act(r"""
        const li = [...document.querySelectorAll("ul[aria-label='Saved Edge servers'] li")].find((li) => li.getAttribute("aria-label") === "B");
        return !!li && li.classList.contains("is-active");"""))
    sign_out()
    navigate("/edge/sign-in")
    sign_in_with_form(b.origin, expect_offered=b.origin)


EXPECTED_DOOR = "Readings go to Edge A; you are signed in to Edge B. Sign in to Edge A to sync."


def part_door_page(a, b, tokens):
    # The sensors screen tells the truth before anything is pressed, and asks for A's sign-in.
    sensors_screen()
    expected = EXPECTED_DOOR
    wait_for(f'the sensors screen to say "{expected}"', 20, lambda: expected in main_text())
    offered = act(r"""
        const form = document.querySelector("main form[aria-label='Sign in to an Edge']");
        const select = form && fieldNamed(form, /^Edge$/);
        return select ? select.value : null;""")
    if offered != a.origin:
        raise Failure(f"the sensors screen offers the sign-in for {offered}, not for Edge A ({a.origin})")
    button = sync_button()
    if button and not button["disabled"]:
        act(r"""[...document.querySelectorAll(".page button")].find((b) => /^Sync/.test(b.textContent.trim())).click(); return true;""")
        if page_script.poll(5, lambda: dialog_shown((SYNC_DIALOG,))):
            close_dialogs()
            raise Failure("Sync data asked to sync with B's session while readings go to A")


def part_door_native(a, b, tokens):
    expected = EXPECTED_DOOR
    # Whatever the page asks, native code does not send B's session to A.
    ok, value = invoke_without_dialog("ble_sync_device", {"serialNumber": SERIAL, "accessToken": tokens["B"]},
                                      (SYNC_DIALOG,))
    if ok:
        raise Failure(f"the sync with B's session while readings go to A answered {value}")
    if not isinstance(value, dict) or value.get("destination") != a.origin or value.get("sessionServer") != b.origin:
        raise Failure(f"the refusal does not name A as the destination and B as the session's server: {value}")
    if value.get("message") != expected:
        raise Failure(f'the refusal says "{value.get("message")}", not "{expected}"')
    leaked = a.tokens_seen() & {tokens["B"]}
    if leaked:
        raise Failure("Edge A received Edge B's session token")
    ok, value = invoke("edge_fetch", {"request": {"url": f"{a.origin}/echo", "method": "GET",
                                                  "headers": [["authorization", f"Bearer {tokens['B']}"]]}})
    if ok:
        raise Failure(f"edge_fetch carried B's session to A: {value}")


def part_door_sign_in(a, b, tokens):
    # The offered sign-in for A, then a sync that saves every reading on A.
    sensors_screen()
    sign_in_with_form(a.origin, expect_offered=a.origin)
    wait_for("Sync data to come on", 20, lambda: (sync_button() or {}).get("disabled") is False)
    act(r"""[...document.querySelectorAll(".page button")].find((b) => /^Sync/.test(b.textContent.trim())).click(); return true;""")
    answer_dialog(SYNC_DIALOG, "Sync data")
    wait_for("the sync's outcome", 120, lambda: f"{POINTS} readings were saved" in main_text())
    if a.rows() != POINTS:
        raise Failure(f"Edge A holds {a.rows()} readings of the sensor, not {POINTS}")
    if tokens["B"] in a.tokens_seen():
        raise Failure("Edge A received Edge B's session token")


def part_reload(a, b, tokens, program, reload):
    if reload == "page":
        page("(location.reload(), true)")
        wait_for("the reloaded page to answer", 60, page_answers)
    else:
        # As the Reload of the not-responding notice does: the web process ends, and the window
        # loads the page afresh in a new one.
        ended = set(wait_for("a web process of the program", 30, lambda: gui_helpers.web_processes(program.pid)))
        for pid in ended:
            os.kill(pid, signal.SIGKILL)
        wait_for("the page of a new web process to answer", 60,
                 lambda: not set(gui_helpers.web_processes(program.pid)) & ended and page_answers())
    navigate("/edge/servers")
    wait_for("the saved servers to name A as where readings go", 20, lambda: act(r"""
        const items = [...document.querySelectorAll("ul[aria-label='Saved Edge servers'] li")];
        const a = items.find((li) => li.getAttribute("aria-label") === "A");
        const b = items.find((li) => li.getAttribute("aria-label") === "B");
        return !!a && !!b && /Receives sensor readings/.test(a.textContent) && /Edge A/.test(b.textContent)
          && !/No destination/i.test(b.textContent);"""))
    navigate("/sensors")
    wait_for("the sensors screen to name A as where readings go", 20, lambda: "Edge A" in main_text())
    check_no_false_destination({"/sensors": main_text()})


def part_daemon(a, b, tokens):
    navigate("/sensors/edge-link")
    act(r"""
        typeInto(document.querySelector(".page input.input"), %s);
        return true;""" % json.dumps(SERIAL_TEXT))
    act(r"""buttonNamed(document, /^Commission$/).click(); return true;""")

    def commission_ended():
        if dialog_shown(COMMISSION_DIALOGS):
            return {"dialog": True}
        return act(r"""return [...document.querySelectorAll(".error-panel, [role='alert']")].some((e) => visible(e)) &&
                        !buttonNamed(document, /^Commissioning/);""")
    got = wait_for("the commission to end", 60, commission_ended)
    if isinstance(got, dict):
        close_dialogs()
        raise Failure("commission asked for confirmation with no Edge daemon on this computer")
    if "HALVORA_" in main_text():
        raise Failure("the Sensor Edge link screen names an environment variable")

    navigate("/lorawan")
    act(r"""
        const card = [...document.querySelectorAll(".card")].find((c) => /Qel controller/.test(c.textContent));
        typeInto(card.querySelector("input.input"), %s);
        return true;""" % json.dumps(CONTROLLER_TEXT))
    act(r"""
        const card = [...document.querySelectorAll(".card")].find((c) => /Qel controller/.test(c.textContent));
        buttonNamed(card, /^Provision LoRa$/).click();
        return true;""")

    def provision_ended():
        if windows() and any(w["buttons"] for w in windows() if w["title"] not in ("", "Halvora")):
            return {"dialog": True}
        return act(r"""return [...document.querySelectorAll(".error-panel, [role='alert']")].some((e) => visible(e)) &&
                        !buttonNamed(document, /^Provisioning/);""")
    got = wait_for("the provisioning to end", 60, provision_ended)
    if isinstance(got, dict):
        close_dialogs()
        raise Failure("LoRaWAN provisioning asked for confirmation with no Edge daemon on this computer")
    if "HALVORA_" in main_text():
        raise Failure("the LoRaWAN screen names an environment variable")


def main():
    os.makedirs(artifacts, exist_ok=True)
    a, b = FakeEdge("A"), FakeEdge("B")
    env = dict(os.environ, HALVORA_TEST_PAGE_SOCKET=SOCKET, HALVORA_LOG="info",
               HALVORA_EDGE_BASE_URL="http://127.0.0.1:9")
    # No Edge daemon on this computer: neither its settings nor its address.
    env.pop("HALVORA_DAEMON_API_URL", None)
    env.pop("HALVORA_DAEMON_API_TOKEN", None)
    with open(LOG, "w") as log:
        program = subprocess.Popen([real], stdout=log, stderr=subprocess.STDOUT, env=env)
    try:
        step("the page of the test build answers, with the Bluetooth service running")
        wait_for("the page's seam socket", 90, lambda: os.path.exists(SOCKET) or program.poll() is not None)
        if program.poll() is not None:
            raise Failure("the program ended at start")
        wait_for("the page and its bridge", 90, page_answers)
        wait_for("the Bluetooth service", 90, lambda: invoke("get_ble_status", {})[1]["status"] == "idle")
        trust(a)
        trust(b)
        tokens = {"A": sign_in_token(a), "B": sign_in_token(b)}
        part("1. nothing chosen: no false destination, no confirmation", lambda: part_nothing_chosen(a, b, tokens))
        part("2. A chosen, A and B saved, B in use, signed in to B", lambda: part_door(a, b, tokens))
        part("2a. the sensors screen says readings go to A and offers A's sign-in", lambda: part_door_page(a, b, tokens))
        part("2b. native code never sends B's session to A, whatever the page asks", lambda: part_door_native(a, b, tokens))
        part("2c. signed in to A from the offer, the sync saves on A", lambda: part_door_sign_in(a, b, tokens))
        part("3. after a reload the servers and sensors screens name A",
             lambda: part_reload(a, b, tokens, program, "page"))
        part("3b. after the web process ended and the page came back, they still name A",
             lambda: part_reload(a, b, tokens, program, "process"))
        part("4. commission and LoRaWAN provisioning without a daemon ask nothing", lambda: part_daemon(a, b, tokens))
    except (Failure, page_script.PageScriptError, OSError) as e:
        failures.append(f"set-up: {e}")
        screenshot("failed")
    finally:
        program.terminate()
        try:
            program.wait(30)
        except subprocess.TimeoutExpired:
            program.kill()
            program.wait()
        a.stop()
        b.stop()
    if failures:
        print("FAIL:", file=sys.stderr)
        for f in failures:
            print(f"  {f}", file=sys.stderr)
        print("--- program log", file=sys.stderr)
        print("\n".join(log_text().splitlines()[-30:]), file=sys.stderr)
        return 1
    print("PASS: one session per server, one true destination on every screen, and no question for work that cannot start")
    return 0


if __name__ == "__main__":
    sys.exit(main())
