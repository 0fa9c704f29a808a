#!/usr/bin/python3
"""The controller screens' buttons and words in the real program of the test build at 1024x700 with
text at 1.5x, driven through its page-script seam (HALVORA_TEST_PAGE_SOCKET), with a fake Edge over
HTTPS ("Edge A") and a simulated controller and sensor (sim/bluez under tools/with-ble-sim). Each step
is judged on its own and prints what it saw when it fails; the run goes on after a failed step.

 1. readings go to the Halvora cloud, signed in to Edge A: Pair waits until "Pairing window only" is
    ticked, then pairs through the controller's open window, and the controller saw a window bond;
 2. readings go to the cloud, signed out: Read status and the channel buttons are disabled, with the
    cloud's notice and the words beside them, before any press, and the controller is not reached;
 3. an old failure leaves: with the window closed and no bond a pairing fails; once the window is
    open, a status read succeeds and the pairing's failure is gone;
 4. the Bluetooth devices table names a paired sensor "Paired", without a pairing state number;
 5. Controller configuration, Wired commands and Firmware show no field or command by its internal
    name, and no card repeats its own title as a field.

Runs inside Xvfb, a D-Bus session and tools/with-ble-sim (see controller_words_gui_test.sh).
    controller_words_check.py REAL_PROGRAM X11_POINTER TMP_DIR ARTIFACT_DIR
"""
import json
import os
import re
import sys

import dbus

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import page_script  # noqa: E402
from edge_session_gui import end_run, FakeEdge, Failure, Seam, Steps  # noqa: E402

real, pointer, tmp, artifacts = sys.argv[1:5]
SOCKET = os.path.join(tmp, "page.sock")
LOG = os.path.join(tmp, "real.log")
CONTROLLER = "F1000A2B"
CONTROLLER_ADDRESS = "C0:A1:00:00:00:03"
SENSOR = "A1000001"
CLOUD_WAIT = re.compile(r"waits? for a token of the Halvora cloud")
NOT_SIGNED_IN = "Device changes are checked by the Halvora cloud; you are not signed in."
# A payload key or a command by its own name, which has "_" ("updated_at", "sensor_links_set").
INTERNAL = re.compile(r"\b[a-z0-9]+_[a-z0-9_]+\b")

seam = Seam(SOCKET, pointer)
page, act, navigate, wait_for, main_text = seam.page, seam.act, seam.navigate, seam.wait_for, seam.main_text
steps = Steps(seam, artifacts, "controller-words", errors=(dbus.DBusException,))
step, failures = steps, steps.failures


def sim():
    bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
    return bus.get_object("app.halvora.BleSim", "/app/halvora/BleSim")


def controller_state():
    return json.loads(sim().DeviceState(CONTROLLER_ADDRESS, dbus_interface="app.halvora.BleSim1"))


def set_controller(**changes):
    sim().SetDeviceState(CONTROLLER_ADDRESS, json.dumps(changes), dbus_interface="app.halvora.BleSim1")


def set_destination(cmd, args):
    """Changes where readings go through the bridge, then loads the page again so that it reads the
    change (the page hears only the commands it sends itself); the session goes with the reload."""
    ok, value = seam.invoke(cmd, args)
    if not ok:
        raise Failure(f"{cmd} failed: {value}")
    seam.reload_page()


def open_controllers():
    navigate("/controllers")
    act(r"""typeInto(document.querySelector(".page input.input"), %s); return true;""" % json.dumps(CONTROLLER))
    wait_for("the controller's channel table", 20, lambda: act("return !!document.querySelector(\"table[aria-label^='Channels of']\");"))


BUTTONS = r"""
    const name = (b) => (b.getAttribute("aria-label") || b.textContent).trim();
    const out = {};
    for (const b of document.querySelectorAll(".page button"))
      if (visible(b) && /^(Pair|Pairing…|Read status|Switch channel \d (on|off)|Pulse channel \d)$/.test(name(b))) out[name(b)] = !b.disabled;
    return out;"""


def settled(read, what):
    """READ's answer once two readings in a row agree."""
    last = [None]

    def same():
        now = act(read)
        agreed = now == last[0]
        last[0] = now
        return now if agreed and now else None
    return wait_for(what, 30, same)


def card_text(title):
    return act(r"""
        const h = [...document.querySelectorAll("main section h2")].find((h) => h.textContent.trim() === %s);
        return h ? h.closest("section").innerText : null;""" % json.dumps(title))


def card_alert(title):
    return act(r"""
        const h = [...document.querySelectorAll("main section h2")].find((h) => h.textContent.trim() === %s);
        const a = h && h.closest("section").querySelector("[role='alert']");
        return a ? a.innerText : "";""" % json.dumps(title))


def tick_window_only(on):
    act(r"""
        const box = [...document.querySelectorAll(".page input[type=checkbox]")].find((c) => /Pairing window only/.test(c.closest("label").textContent));
        if (box.checked !== %s) box.click();
        return true;""" % ("true" if on else "false"))


def press(name):
    act(r"""
        const b = [...document.querySelectorAll(".page button")].find((b) => visible(b) && (b.getAttribute("aria-label") || b.textContent).trim() === %s);
        b.click();
        return true;""" % json.dumps(name))


# 1. "Pairing window only" with an Edge's session and the cloud as the destination.

def step_window_only():
    open_controllers()
    before = settled(BUTTONS, "the buttons to settle")
    if before.get("Pair") is not False:
        raise Failure(f"signed in to Edge A with readings going to the cloud, Pair is enabled before the box is ticked: {before}")
    tick_window_only(True)
    after = settled(BUTTONS, "the buttons to settle with the box ticked")
    if after.get("Pair") is not True:
        raise Failure(f'with "Pairing window only" ticked, Pair stays disabled: {after}')
    bonds = controller_state()["security"]["window_bonds"]
    press("Pair")
    answer = wait_for("the pairing's answer", 120, lambda: card_alert("Pairing") or (
        "is paired with this computer" in (card_text("Pairing") or "") and card_text("Pairing")))
    if "is paired with this computer" not in answer:
        raise Failure(f"the pairing through the window failed: {answer}")
    if controller_state()["security"]["window_bonds"] <= bonds:
        raise Failure("the controller saw no window bond")
    tick_window_only(False)


# 2. Signed out with the cloud as the destination.

def step_signed_out():
    seam.sign_out()
    reads = controller_state()["reads"]["status"]
    open_controllers()
    buttons = settled(BUTTONS, "the buttons to settle signed out")
    enabled = [n for n, on in buttons.items() if on and n != "Pair"]
    problems = []
    if enabled or buttons.get("Pair"):
        problems.append(f"signed out with readings going to the cloud, these can be pressed: {enabled + (['Pair'] if buttons.get('Pair') else [])}")
    text = main_text()
    if NOT_SIGNED_IN not in text:
        problems.append(f'no notice "{NOT_SIGNED_IN}"')
    outputs = card_text("Outputs") or ""
    if not CLOUD_WAIT.search(outputs):
        problems.append(f'the Outputs card does not say that its buttons wait: "{outputs[:300]}"')
    if controller_state()["reads"]["status"] != reads:
        problems.append("the controller's status was read")
    if problems:
        raise Failure("; ".join(problems))


# 3. An old failure leaves once a later attempt succeeds.

def step_old_failure():
    # No cloud project: the controller's window or bond is the way in, whatever the session.
    set_destination("clear_storage_target", {})
    set_controller(pairing_window=False, bonds={})
    open_controllers()
    tick_window_only(True)
    wait_for("Pair to be enabled", 30, lambda: settled(BUTTONS, "the buttons").get("Pair") is True)
    press("Pair")
    failed = wait_for("the pairing to fail", 120, lambda: card_alert("Pairing"))
    if "pairing window is not open" not in failed:
        raise Failure(f"the pairing with the window closed did not fail as a closed window: {failed}")
    set_controller(pairing_window=True)
    wait_for("Read status to be enabled", 30, lambda: settled(BUTTONS, "the buttons").get("Read status") is True)
    press("Read status")
    wait_for("the status read to end", 120, lambda: card_alert("Outputs") or "answered with the status" in (card_text("Outputs") or ""))
    if card_alert("Outputs"):
        raise Failure(f"the status read failed: {card_alert('Outputs')}")
    left = card_alert("Pairing")
    if left:
        raise Failure(f'after the status was read, the Pairing card still says "{left[:200]}"')


# 4. The Bluetooth devices table.

def step_devices():
    navigate("/devices")
    wait_for("the device list's Scan button", 60, lambda: act(r"""
        const scan = [...document.querySelectorAll("main header button")].find((b) => /^Scan/.test(b.textContent.trim()));
        if (!scan || scan.disabled) return false;
        scan.click();
        return true;"""))
    wait_for(f"{SENSOR} in the device list", 120, lambda: SENSOR in main_text() and not act(
        "return [...document.querySelectorAll('main button')].some((b) => /^Scanning/.test(b.textContent.trim()));"))
    row = act(r"""
        const tr = [...document.querySelectorAll("main table tbody tr")].find((r) => r.textContent.includes(%s));
        return tr ? tr.innerText : "";""" % json.dumps(SENSOR))
    if "pairing state" in main_text() or not re.search(r"\bPaired\b", row):
        raise Failure(f'the paired sensor\'s row reads "{row}"')


# 5. Internal names on the configuration screens and Firmware.

REPEATS = r"""
    const out = [];
    for (const card of document.querySelectorAll("main section")) {
      const title = card.querySelector("h2")?.textContent.trim();
      for (const l of card.querySelectorAll(".field-label, dt")) if (title && l.textContent.trim() === title) out.push(title);
    }
    return out;"""


def step_names():
    problems = []
    for path in ("/controllers/config", "/controllers/wired/commands", "/firmware"):
        navigate(path)
        page_script.poll(5, lambda: "Loading" not in main_text())
        text = main_text()
        names = sorted(set(m.group(0) for m in INTERNAL.finditer(text)))
        if names:
            problems.append(f"{path} reads {', '.join(names)}")
        repeated = act(REPEATS)
        if repeated:
            problems.append(f"{path}: the card {repeated[0]} repeats its title as a field")
    if problems:
        raise Failure("; ".join(problems))


def main():
    os.makedirs(artifacts, exist_ok=True)
    a = FakeEdge(tmp, "A")
    program = seam.start_program(real, LOG)
    try:
        print("== set-up: the page answers, Edge A trusted, saved and signed in, readings go to the cloud", flush=True)
        seam.wait_for_page(program)
        wait_for("the Bluetooth service", 90, lambda: seam.invoke("get_ble_status", {})[1]["status"] == "idle")
        seam.trust(a)
        seam.save_edge(a, "Edge A")
        set_destination("set_cloud_storage_target", {"projectId": "halvora-prod"})
        navigate("/edge/sign-in")
        seam.sign_in_with_form(a.origin)
        step("1. \"Pairing window only\" pairs, signed in to an Edge with readings going to the cloud", step_window_only)
        step("2. signed out with readings going to the cloud, the controller's buttons wait before a press", step_signed_out)
        step("3. an old failure leaves once a later attempt succeeds", step_old_failure)
        step("4. the Bluetooth devices table says no pairing state", step_devices)
        step("5. no internal names on Controller configuration, Wired commands and Firmware", step_names)
    except (Failure, page_script.PageScriptError, OSError, KeyError, dbus.DBusException) as e:
        failures.append(f"set-up: {e}")
        print(f"FAIL set-up: {e}", flush=True)
    finally:
        status = end_run(program, [a], failures, LOG,
                         "PASS: the controller screens' buttons and words say what the program does")
    return status


if __name__ == "__main__":
    sys.exit(main())
