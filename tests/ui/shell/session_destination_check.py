#!/usr/bin/python3
"""Where readings go and with whose session, in the real program of the test build, driven through its
page-script seam (HALVORA_TEST_PAGE_SOCKET) as an installer who looks after two sites would, with two
fake Edges A and B over HTTPS that each take only the sessions they issued (sim/edge/fake_edge.py
--require-session), a simulated sensor and no Edge daemon on this computer:

1. nothing chosen: no screen names a destination that a sync does not use, and a sync asks nothing
   (no confirmation dialog opens) and says that a destination must be chosen;
2. signed in to A, A chosen on "Where sensor data goes", A and B saved, "Use this Edge" on B, signed
   out and signed in to B (the form offers A first, where readings go; B is chosen): the sensors screen says that readings go to Edge A
   while the session is B's, and offers the sign-in for A; a sync carrying B's session (the page's own
   command, with the token B's sign-in gave) is refused before any dialog, and A never receives B's
   token; signed in to A from that offer, the sync saves every reading on A;
3. after the page is loaded again, and after its web process ended and the window loaded it afresh
   (as the Reload of the not-responding notice does), the saved servers and the sensors screen still
   name A as where readings go;
4. with no Edge daemon here, Commission on "Sensor Edge link" and LoRaWAN provisioning are off with their
   reason before a press, and a press asks nothing; the page names no environment variable.

Each part is judged on its own, and the run goes on after a part fails where it can, so that one run
tells every part that does not hold.

Runs inside Xvfb, a D-Bus session and tools/with-ble-sim (see session_destination_gui_test.sh).
    session_destination_check.py REAL_PROGRAM X11_POINTER TMP_DIR ARTIFACT_DIR
"""
import json
import os
import re
import signal
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import gui_helpers  # noqa: E402
import page_script  # noqa: E402
from edge_session_gui import FakeEdge, Failure, Seam, error_text  # noqa: E402

real, pointer, tmp, artifacts = sys.argv[1:5]
SOCKET = os.path.join(tmp, "page.sock")
LOG = os.path.join(tmp, "real.log")
SERIAL = 0xA1000001
SERIAL_TEXT = "A1000001"
CONTROLLER_SERIAL = 0xF1000A2B
CONTROLLER_TEXT = "F1000A2B"
POINTS = 40
SYNC_DIALOG = "Sync Halvora sensor history"
CONNECT_DIALOG = "Connect Edge Server"
COMMISSION_DIALOGS = ("Commission sensor on Edge LoRaWAN?", "Link sensor to this Edge Server?")
NO_TARGET = "no storage target configured"


failures = []
seam = Seam(SOCKET, pointer)
wait_for, page, act, windows, click = seam.wait_for, seam.page, seam.act, seam.windows, seam.click
close_dialogs, start_invoke, answer, invoke = seam.close_dialogs, seam.start_invoke, seam.answer, seam.invoke
navigate, main_text, page_answers, reload_page = seam.navigate, seam.main_text, seam.page_answers, seam.reload_page
sign_in_token, trust, sign_in_with_form, sign_out = seam.sign_in_token, seam.trust, seam.sign_in_with_form, seam.sign_out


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


def dialog_shown(titles):
    return next((w for w in windows() if w["title"] in titles), None)


def answer_dialog(title, label):
    def find():
        for w in windows():
            if w["title"] == title:
                return next((b for b in w["buttons"] if b["label"] == label), None)
        return None
    click(wait_for(f'the dialog "{title}"', 60, find))
    wait_for(f'the dialog "{title}" to close', 30, lambda: all(w["title"] != title for w in windows()))


def screenshot(name):
    subprocess.run(["import", "-window", "root", os.path.join(artifacts, f"session-destination-{name}.png")],
                   check=False, stderr=subprocess.DEVNULL)


def log_text():
    with open(LOG, errors="replace") as f:
        return f.read()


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
    # The sign-in offers the Edge readings go to (A), whatever Edge is in use; B is chosen in its place.
    sign_in_with_form(b.origin, expect_offered=a.origin)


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
    if a.rows(SERIAL) != POINTS:
        raise Failure(f"Edge A holds {a.rows(SERIAL)} readings of the sensor, not {POINTS}")
    if tokens["B"] in a.tokens_seen():
        raise Failure("Edge A received Edge B's session token")


def part_reload(a, b, tokens, program, reload):
    if reload == "page":
        reload_page()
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
    # Without an Edge daemon here, Commission is off before a press and says why; a press asks nothing.
    why = wait_for("Commission to be off with its reason", 20, lambda: act(r"""
        const button = buttonNamed(document, /^Commission$/);
        const why = document.querySelector("#commission-unavailable");
        return !!button && button.disabled && !!why && visible(why)
          && (button.getAttribute("aria-describedby") || "").split(" ").includes("commission-unavailable") ? why.textContent : null;"""))
    act(r"""buttonNamed(document, /^Commission$/).click(); return true;""")
    if page_script.poll(3, lambda: dialog_shown(COMMISSION_DIALOGS)):
        close_dialogs()
        raise Failure("commission asked for confirmation with no Edge daemon on this computer")
    if "HALVORA_" in why or "HALVORA_" in main_text():
        raise Failure("the Sensor Edge link screen names an environment variable")

    navigate("/lorawan")
    act(r"""
        const card = [...document.querySelectorAll(".card")].find((c) => /Qel controller/.test(c.textContent));
        typeInto(card.querySelector("input.input"), %s);
        return true;""" % json.dumps(CONTROLLER_TEXT))
    # Without an Edge daemon here, Provision LoRa is off before a press and says why; a press asks nothing.
    off = wait_for("Provision LoRa to be off with its reason", 20, lambda: act(r"""
        const card = [...document.querySelectorAll(".card")].find((c) => /Qel controller/.test(c.textContent));
        const button = buttonNamed(card, /^Provision LoRa$/);
        const why = card.querySelector("#provision-unavailable");
        return !!button && button.disabled && !!why && visible(why)
          && button.getAttribute("aria-describedby") === "provision-unavailable" ? why.textContent : null;"""))
    act(r"""
        const card = [...document.querySelectorAll(".card")].find((c) => /Qel controller/.test(c.textContent));
        buttonNamed(card, /^Provision LoRa$/).click();
        return true;""")
    if windows() and any(w["buttons"] for w in windows() if w["title"] not in ("", "Halvora")):
        close_dialogs()
        raise Failure("LoRaWAN provisioning asked for confirmation with no Edge daemon on this computer")
    if "HALVORA_" in off:
        raise Failure("Provision LoRa's reason names an environment variable: " + off)
    if "HALVORA_" in main_text():
        raise Failure("the LoRaWAN screen names an environment variable")


def main():
    os.makedirs(artifacts, exist_ok=True)
    a, b = FakeEdge(tmp, "A"), FakeEdge(tmp, "B")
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
