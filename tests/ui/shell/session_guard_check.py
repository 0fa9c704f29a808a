#!/usr/bin/python3
"""The session's guard in the page and the words of the session and destination screens, in the real
program of the test build at 1024x700 with text at 1.5x, driven through its page-script seam
(HALVORA_TEST_PAGE_SOCKET), with two fake Edges over HTTPS that each take only the sessions they
issued: A saved as "Edge A main greenhouse", B as "Barn". Each step is judged on its own and prints
what it saw when it fails; the run goes on after a failed step where it can.

 1. policy: a page script's fetch with a bearer token to https://127.0.0.1:P, and WebSockets to
    wss:// and ws://127.0.0.1:P, and plain http to http://127.0.0.1:P, reach no listener of the test,
    and the page hears a policy violation for each;
 2. a pasted token that A issued is refused for the Halvora cloud and for Barn, in words that name
    both places; the session stays as it was, Sync data stays off, and nothing reaches B; a token that
    nothing has checked, pasted for the cloud, is not shown as a sign-in;
 3. one name for each place: never "Edge Edge", on the sensors screen, Where sensor data goes, its
    notices and the Connect question, the paste form's issuer list and the saved servers;
 4. signed in to B with readings going to A, no screen says the session goes along with them;
 5. a "to go on" notice on Qel controllers and Controller configuration sits only beside disabled
    buttons of the work it names;
 6. Overview offers no "this computer";
 7. after location.reload() and after the web process was killed, the page says that it was loaded
    again; a first load says nothing of it;
 8. the Bluetooth device table after a scan and the controller's schedule with a row scroll nothing
    sideways, and every header cell of their tables lies within its card.

Runs inside Xvfb, a D-Bus session and tools/with-ble-sim (see session_guard_gui_test.sh).
    session_guard_check.py REAL_PROGRAM X11_POINTER TMP_DIR ARTIFACT_DIR
"""
import base64
import json
import os
import re
import signal
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import gui_helpers  # noqa: E402
import page_script  # noqa: E402
from edge_session_gui import end_run, PASTE_FORM, FakeEdge, Failure, Seam, Steps  # noqa: E402

real, pointer, tmp, artifacts = sys.argv[1:5]
SOCKET = os.path.join(tmp, "page.sock")
LOG = os.path.join(tmp, "real.log")
SENSOR = "A1000001"
CONTROLLER = "F1000A2B"
# What the scan of the scenario hears (session_guard_gui_test.sh).
HEARD = [SENSOR, CONTROLLER, "C0:A1:00:00:00:04"]
NAME_A = "Edge A main greenhouse"
NAME_B = "Barn"
SHOWN_B = "Edge Barn"
CLOUD = "the Halvora cloud"
RELOAD_WORDS = "the page was loaded again"
CLAIMS = ("with your session", "and your Edge session", "session go", "session now go")

seam = Seam(SOCKET, pointer)
page, act, navigate, wait_for, main_text = seam.page, seam.act, seam.navigate, seam.wait_for, seam.main_text
steps = Steps(seam, artifacts, "session-guard", LOG)
step, screenshot, failures = steps, steps.screenshot, steps.failures


def around(text, word, width=90):
    i = text.find(word)
    return text[max(0, i - width):i + len(word) + width].replace("\n", " | ")


def badge_title():
    return act("return document.querySelector('.session-badge')?.title ?? '';")


def type_serial(serial):
    act(r"""typeInto(document.querySelector(".page input.input"), %s); return true;""" % json.dumps(serial))


def sync_button():
    return act(r"""
        const b = [...document.querySelectorAll(".page button")].find((b) => /^Sync/.test(b.textContent.trim()));
        return b ? { disabled: b.disabled, text: b.textContent.trim() } : { missing: true };""")


def settled_text(path, names=()):
    """The text of the screen PATH once it has read what it shows, and (as far as it comes within a
    while) names every one of NAMES; what it then says is judged by the caller."""
    navigate(path)
    wait_for(f"{path} to settle", 20, lambda: not re.search(r"\b(Reading|Loading)\b", main_text()))
    page_script.poll(20, lambda: all(n in main_text() for n in names))
    return main_text()


# 1. The page's own policy.

class Listener:
    """A loopback TCP listener that counts the connections it accepts; with HTTP, it answers each with
    a short 200 that any page may read."""

    def __init__(self, http=False):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.http = http
        self.accepted = 0
        self.lock = threading.Lock()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.accepted += 1
            threading.Thread(target=self.answer, args=(conn,), daemon=True).start()

    def answer(self, conn):
        with conn:
            conn.settimeout(10)
            try:
                conn.recv(65536)
                if self.http:
                    conn.sendall(b"HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: 2\r\n"
                                 b"Connection: close\r\n\r\nok")
            except OSError:
                pass

    def count(self):
        with self.lock:
            return self.accepted

    def close(self):
        self.sock.close()


def step_policy():
    token = "policy-test-token"
    # Plain http to this computer too: a local Edge is reached through the program like any other.
    targets = {"https": Listener(), "http": Listener(http=True), "wss": Listener(), "ws": Listener()}
    try:
        urls = {kind: f"{kind}://127.0.0.1:{lst.port}/" for kind, lst in targets.items()}
        page(r"""(() => {
            const t = window.__policy = { violations: [], done: {} };
            document.addEventListener("securitypolicyviolation",
              (e) => t.violations.push({ uri: e.blockedURI, directive: e.effectiveDirective || e.violatedDirective }));
            for (const [kind, url] of [["https", %s], ["http", %s]])
              fetch(url + "x", { headers: { Authorization: "Bearer " + %s } })
                .then((r) => { t.done[kind] = "answered " + r.status; }, (e) => { t.done[kind] = "failed: " + e; });
            for (const [kind, url] of [["wss", %s], ["ws", %s]]) {
              try {
                const s = new WebSocket(url);
                s.onerror = () => { t.done[kind] = t.done[kind] || "error event"; };
                s.onclose = () => { t.done[kind] = t.done[kind] || "closed"; };
                s.onopen = () => { t.done[kind] = "opened"; s.close(); };
              } catch (e) {
                t.done[kind] = "threw: " + e;
              }
            }
            return true;
        })()""" % (json.dumps(urls["https"]), json.dumps(urls["http"]), json.dumps(token), json.dumps(urls["wss"]),
                   json.dumps(urls["ws"])))
        done = wait_for("both fetches and both WebSockets to end", 60, lambda: page(
            "window.__policy && ['https', 'http', 'wss', 'ws'].every((k) => window.__policy.done[k]) && window.__policy"))
        # The violation event is queued as a task: it may come just after the failure.
        ports = [f":{lst.port}" for lst in targets.values()]
        page_script.poll(10, lambda: all(any(p in v["uri"] for v in page("window.__policy.violations")) for p in ports))
        seen = page("window.__policy.violations")
        problems = []
        for kind, lst in targets.items():
            if lst.count():
                problems.append(f"{kind}: the listener at {urls[kind]} got {lst.count()} connection(s) (page saw: {done['done'][kind]})")
        for kind, lst in targets.items():
            if not any(f":{lst.port}" in v["uri"] for v in seen):
                problems.append(f"{kind}: no securitypolicyviolation event for {urls[kind]}")
        if problems:
            raise Failure("; ".join(problems) + f" (violation events: {seen})")
    finally:
        for lst in targets.values():
            lst.close()


# 2. A pasted token of another issuer.

def refusal(issuer, target):
    return f"This token was issued by {issuer}, so it is not used for {target}. Paste it for {issuer}, or paste a token of {target}."


def paste(token, issuer_value):
    """Pastes TOKEN in the sign-in screen's paste form with the issuer ISSUER_VALUE chosen (the option's
    value: "cloud" or an Edge's origin); answers what the form and the session then show."""
    # A fresh form: nothing it said before is taken for this paste's outcome.
    navigate("/")
    navigate("/edge/sign-in")
    wait_for("the paste form", 20, lambda: page(f"!!document.querySelector({json.dumps(PASTE_FORM)})"))
    # The saved Edges join the issuer list once they are read.
    listed = r"""
        const select = fieldNamed(document.querySelector(%s), /^Issued by$/);
        return [...select.options].some((o) => o.value === %s);""" % (json.dumps(PASTE_FORM), json.dumps(issuer_value))
    page_script.poll(20, lambda: act(listed))
    chosen = act(r"""
        const form = document.querySelector(%s);
        form.closest("details") && (form.closest("details").open = true);
        const select = fieldNamed(form, /^Issued by$/);
        if (![...select.options].some((o) => o.value === %s)) return [...select.options].map((o) => o.value);
        typeInto(select, %s);
        return true;""" % (json.dumps(PASTE_FORM), json.dumps(issuer_value), json.dumps(issuer_value)))
    if chosen is not True:
        raise Failure(f"the paste form's issuer list has no {issuer_value}: {chosen}")
    act(r"""typeInto(fieldNamed(document.querySelector(%s), /^Access token$/), %s); return true;"""
        % (json.dumps(PASTE_FORM), json.dumps(token)))
    act(r"""buttonNamed(document.querySelector(%s), /^Use this token$/).click(); return true;""" % json.dumps(PASTE_FORM))

    def outcome():
        seen = act(r"""
            const form = document.querySelector(%s);
            const summary = document.querySelector("[aria-label='Your session']");
            return { form: form ? form.innerText : "", session: summary ? summary.innerText : "",
                     badge: document.querySelector(".session-badge")?.title ?? "",
                     signedIn: !!document.querySelector(".session-badge.is-signed-in"),
                     busy: !!form && [...form.querySelectorAll("button")].some((b) => /Checking/.test(b.textContent)),
                     error: !!form && [...form.querySelectorAll(".error-panel, .field-problem, [role='alert']")].some(visible) };"""
                   % json.dumps(PASTE_FORM))
        settled = (seen["signedIn"] or seen["error"] or "This token was issued by" in seen["form"]
                   or re.search(r"Signed in|pasted", seen["session"]))
        return seen if settled and not seen["busy"] else None
    return wait_for("the paste's outcome", 60, outcome)


def step_paste(a, b, token):
    # The session the paste would replace: nobody is signed in.
    seam.sign_out()
    problems = []
    # For the Halvora cloud, where readings go now: A's token must not become a cloud session.
    seen = paste(token, "cloud")
    expected = refusal(NAME_A, CLOUD)
    if expected not in seen["form"]:
        problems.append(f'for the cloud the form says "{seen["form"].strip()}", not "{expected}"')
    if seen["signedIn"] or "for the Halvora cloud" in seen["session"] or "Signed in" in seen["badge"]:
        problems.append(f'pasted for the cloud, the session reads "{seen["session"].strip()}" (badge "{seen["badge"]}")')
    navigate("/sensors")
    type_serial(SENSOR)
    button = wait_for("the Sync data button", 20, sync_button)
    if button.get("disabled") is False:
        problems.append("Sync data is on after A's token was pasted for the cloud")
    seam.sign_out()
    # For B: refused in the same words, and B hears nothing of it.
    before = b.requests()
    seen = paste(token, b.origin)
    after = b.requests()
    expected = refusal(NAME_A, SHOWN_B)
    if expected not in seen["form"]:
        problems.append(f'for {NAME_B} the form says "{seen["form"].strip()}", not "{expected}"')
    if seen["signedIn"]:
        problems.append(f'pasted for {NAME_B}, the session reads "{seen["session"].strip()}"')
    if after != before + 1:
        problems.append(f"Edge B answered {after - before - 1} request(s) of the program during the paste")
    if token in b.tokens_seen():
        problems.append("Edge B received A's token")
    seam.sign_out()
    if problems:
        raise Failure("; ".join(problems))


def step_unchecked_token():
    # A token that no Edge issued through this program, for the cloud: taken, but not as a sign-in.
    claims = {"email": "grower@example.test", "exp": int(time.time()) + 3600, "role": "authenticated"}
    def part(d):
        return base64.urlsafe_b64encode(json.dumps(d).encode()).decode().rstrip("=")
    token = f'{part({"alg": "HS256", "typ": "JWT"})}.{part(claims)}.c2lnbmF0dXJl'
    seam.sign_out()
    seen = paste(token, "cloud")
    seam.sign_out()
    if "Signed in as" in seen["session"] or "not checked" not in seen["session"]:
        raise Failure(f'a token nothing has checked, pasted for the cloud, reads "{seen["session"].strip()}" '
                      f'(badge "{seen["badge"]}")')


# 3 and 4. The words of the screens, signed in to B with readings going to A.

def sensors_text():
    navigate("/sensors")
    type_serial(SENSOR)
    # The saved names are read after the screen opens.
    page_script.poll(20, lambda: all(n in main_text() for n in ("Readings go", NAME_A, SHOWN_B)))
    return main_text()


def step_names(a, b, storage_notice, connect_dialog):
    problems = []
    texts = {
        "Halvora sensors": sensors_text(),
        "Where sensor data goes": settled_text("/edge/storage", (NAME_A,)),
        "the notice after choosing A": storage_notice,
        "Saved Edge servers": settled_text("/edge/servers", (NAME_A, NAME_B)),
    }
    navigate("/edge/sign-in")
    options = wait_for("the paste form's issuer list", 20, lambda: act(r"""
        const form = document.querySelector(%s);
        const select = form && fieldNamed(form, /^Issued by$/);
        return select && select.options.length >= 3 ? [...select.options].map((o) => o.textContent.trim()) : null;"""
                                                                     % json.dumps(PASTE_FORM)))
    texts["the paste form's issuer list"] = "\n".join(options)
    for where, text in texts.items():
        if "Edge Edge" in text:
            problems.append(f'{where} reads "...{around(text, "Edge Edge")}..."')
    if "Readings go to " + NAME_A not in texts["Halvora sensors"]:
        problems.append(f'Halvora sensors does not say "Readings go to {NAME_A}": "{around(texts["Halvora sensors"], "Readings go")}"')
    if SHOWN_B not in texts["Halvora sensors"]:
        problems.append(f'Halvora sensors does not name the session\'s Edge "{SHOWN_B}": "{around(texts["Halvora sensors"], "signed in")}"')
    if "Sensor data goes to " + NAME_A not in texts["Where sensor data goes"]:
        problems.append(f'Where sensor data goes does not say "Sensor data goes to {NAME_A}": '
                        f'"{around(texts["Where sensor data goes"], "Sensor data")}"')
    if f"Sensor data now goes to {NAME_A}." not in storage_notice:
        problems.append(f'the notice after choosing A does not say "Sensor data now goes to {NAME_A}.": "{around(storage_notice, "now go")}"')
    # Options name the Edge, then its address whole (without the https scheme).
    for want in (f"{NAME_A} ({a.origin.removeprefix('https://')})", f"{SHOWN_B} ({b.origin.removeprefix('https://')})"):
        if want not in options:
            problems.append(f'the paste form\'s issuer list has no "{want}": {options}')
    # The native question before readings go to A names it as the screens do.
    asked = " ".join(connect_dialog.get("texts", []))
    if "Edge Edge" in asked or NAME_A not in asked:
        problems.append(f'the Connect question names A so: "{asked}"')
    if problems:
        raise Failure("; ".join(problems))


def step_no_claim():
    problems = []
    for where, text in (("Halvora sensors", sensors_text()), ("Where sensor data goes", settled_text("/edge/storage", (NAME_A,)))):
        for claim in CLAIMS:
            if claim in text:
                problems.append(f'{where} says "...{around(text, claim)}..."')
    if problems:
        raise Failure("; ".join(problems))


# 5. A notice against the buttons of its work.

def step_notice_buttons():
    problems = []
    for path, work in (("/controllers", r"^(Pair|Switch channel \d+ (on|off))$"), ("/controllers/config", r"^(Sync|Push)$")):
        navigate(path)
        type_serial(CONTROLLER)
        read = r"""
            const work = new RegExp(%s);
            const name = (b) => (b.getAttribute("aria-label") || b.textContent).trim();
            return {
              notices: [...document.querySelectorAll(".page .notice, .page [role='status']")].filter(visible)
                .map((n) => n.innerText.trim()).filter((t) => /to go on/.test(t)),
              work: [...document.querySelectorAll(".page button")].filter((b) => visible(b) && work.test(name(b))).map(name),
              enabled: [...document.querySelectorAll(".page button")].filter((b) => visible(b) && work.test(name(b)) && !b.disabled).map(name),
            };""" % json.dumps(work)
        # Judged once two readings in a row agree and the serial has reached the work's buttons.
        last = [None]

        def settled():
            now = act(read)
            same = now == last[0]
            last[0] = now
            return now if same and now["work"] else None
        seen = wait_for(f"the buttons of {path} to settle", 30, settled)
        if seen["notices"] and seen["enabled"]:
            problems.append(f'{path} says "{seen["notices"][0]}" while {", ".join(seen["enabled"])} can be pressed')
    if problems:
        raise Failure("; ".join(problems))


# 6. Overview.

def step_overview():
    # "this computer" may name where the Edge stack runs; it is no place that readings are sent to.
    text = settled_text("/")
    offers = [line for line in re.split(r"[.\n]", text)
              if "this computer" in line.lower() and re.search(r"send|sensor readings|sensor data|readings go", line, re.I)]
    if offers:
        raise Failure(f'Overview reads "{offers[0].strip()}"')


# 7. Reload.

def reload_words():
    navigate("/")
    return badge_title() + "\n" + main_text()


def step_first_load(words):
    if RELOAD_WORDS in words:
        raise Failure(f'on its first load the page says "...{around(words, RELOAD_WORDS)}..."')


def step_reload(program, b):
    problems = []
    for how in ("location.reload()", "SIGKILL of the web process"):
        navigate("/edge/sign-in")
        if not seam.signed_in():
            seam.sign_in_with_form(b.origin)
        if how == "location.reload()":
            seam.reload_page()
        else:
            ended = set(wait_for("a web process of the program", 30, lambda: gui_helpers.web_processes(program.pid)))
            for pid in ended:
                os.kill(pid, signal.SIGKILL)
            wait_for("the page of a new web process to answer", 90,
                     lambda: not set(gui_helpers.web_processes(program.pid)) & ended and seam.page_answers())
        said = page_script.poll(20, lambda: RELOAD_WORDS in reload_words()) and reload_words()
        if not said:
            words = reload_words()
            problems.append(f'after {how} neither the badge ("{badge_title()}") nor Overview says "{RELOAD_WORDS}": '
                            f'"{words[:300].strip()}"')
    if problems:
        raise Failure("; ".join(problems))


# 8. Tables at 1024x700 with text at 1.5x.

MEASURE = r"""
    const problems = [];
    for (const el of document.querySelectorAll("main *")) {
      const x = getComputedStyle(el).overflowX;
      if ((x === "auto" || x === "scroll") && el.scrollWidth > el.clientWidth + 1)
        problems.push(`${el.tagName.toLowerCase()}.${[...el.classList].join(".")} scrolls sideways: ${el.scrollWidth} px in ${el.clientWidth} px`);
    }
    for (const table of document.querySelectorAll("main table")) {
      const card = table.closest(".card") || document.querySelector("main");
      const box = card.getBoundingClientRect();
      const label = table.getAttribute("aria-label") || "a table";
      const t = table.getBoundingClientRect();
      if (visible(table) && (t.left < box.left - 1 || t.right > box.right + 1))
        problems.push(`${label}: ${Math.round(t.width)} px wide in a card of ${Math.round(box.width)} px`);
      for (const th of table.querySelectorAll("th")) {
        const r = th.getBoundingClientRect();
        // Cells hidden, or kept for screen readers only, are not read on screen.
        if (!visible(th) || r.width <= 1 || r.height <= 1) continue;
        if (r.left < box.left - 1 || r.right > box.right + 1)
          problems.push(`${label}: the header "${th.textContent.trim()}" lies at ${Math.round(r.left - box.left)}..${Math.round(r.right - box.left)} px of a card ${Math.round(box.width)} px wide`);
      }
    }
    return problems;"""


def step_tables():
    problems = []
    size = page("[innerWidth, innerHeight, devicePixelRatio]")
    navigate("/devices")
    wait_for("the device list's Scan button", 60, lambda: act(r"""
        const scan = [...document.querySelectorAll("main header button")].find((b) => /^Scan/.test(b.textContent.trim()));
        if (!scan || scan.disabled) return false;
        scan.click();
        return true;"""))
    wait_for(f"every device of the scenario ({', '.join(HEARD)}) in the device list", 120,
             lambda: all(h in act("return document.querySelector('main').textContent;") for h in HEARD)
             and not act("return [...document.querySelectorAll('main button')].some((b) => /^Scanning/.test(b.textContent.trim()));"))
    problems += [f"/devices: {p}" for p in act(MEASURE)]
    navigate("/controllers/config")
    type_serial(CONTROLLER)
    wait_for("a schedule row", 20, lambda: act(r"""
        const table = document.querySelector("table[aria-label='Schedule entries']");
        if (table && table.querySelector("tbody tr")) return true;
        const add = buttonNamed(document, /^Add entry$/);
        if (add && !add.disabled) add.click();
        return false;"""))
    problems += [f"Controller configuration: {p}" for p in act(MEASURE)]
    if problems:
        raise Failure(f"(page {size[0]}x{size[1]} CSS px at {size[2]}x) " + "; ".join(problems))


def main():
    os.makedirs(artifacts, exist_ok=True)
    a, b = FakeEdge(tmp, "A"), FakeEdge(tmp, "B")
    program = seam.start_program(real, LOG)
    try:
        print("== set-up: the page answers, with the Bluetooth service running", flush=True)
        seam.wait_for_page(program)
        wait_for("the Bluetooth service", 90, lambda: seam.invoke("get_ble_status", {})[1]["status"] == "idle")
        first_load = reload_words()
        step("7a. a first load says nothing of a reload", lambda: step_first_load(first_load))
        step("1. policy: the page reaches no http, https, wss or ws host itself", step_policy)
        step("6. Overview offers no \"this computer\"", step_overview)
        step("8. tables: the device list and the schedule fit their cards at 1024x700, text at 1.5x", step_tables)

        print("== set-up: A and B trusted and saved, readings go to the Halvora cloud", flush=True)
        seam.trust(a)
        seam.trust(b)
        seam.save_edge(a, NAME_A)
        seam.save_edge(b, NAME_B)
        ok, value = seam.invoke("set_cloud_storage_target", {"projectId": "halvora-prod"})
        if not ok:
            raise Failure(f"the cloud could not be made the destination: {value}")
        navigate("/edge/sign-in")
        seam.sign_in_with_form(a.origin)
        token = seam.sign_in_token(a)
        step("2. pasted Edge token: A's token is refused for the Halvora cloud and for Barn", lambda: step_paste(a, b, token))
        step("2b. pasted token: one nothing has checked, pasted for the cloud, is not shown as a sign-in", step_unchecked_token)

        print("== set-up: readings go to A, signed in to B", flush=True)
        navigate("/edge/sign-in")
        seam.sign_in_with_form(a.origin)
        dialog = seam.choose_saved_destination(a, "sending readings to A")
        wait_for("the notice of the change", 30, lambda: re.search(r"now go", main_text()))
        storage_notice = main_text()
        seam.sign_out()
        navigate("/edge/sign-in")
        seam.sign_in_with_form(b.origin)
        step("3. one name: no \"Edge Edge\", and each place named as on every screen",
             lambda: step_names(a, b, storage_notice, dialog))
        step("4. no session claim: no screen says the session goes where readings go", step_no_claim)
        step("5. notice against buttons: no \"to go on\" beside buttons that work", step_notice_buttons)
        step("7. reload: the page says it was loaded again, after a reload and after its web process ended",
             lambda: step_reload(program, b), again=False)
    except (Failure, page_script.PageScriptError, OSError, KeyError) as e:
        failures.append(f"set-up: {e}")
        screenshot("failed")
        print(f"FAIL set-up: {e}", flush=True)
    finally:
        status = end_run(program, [a, b], failures, LOG,
                         "PASS: the page keeps its token home, refuses another issuer's token, and says what the program does")
    return status


if __name__ == "__main__":
    sys.exit(main())
