#!/usr/bin/python3
"""Work that asks first, and the words of the status line, in the real program of the test build at
1024x700 with text at 1.5x, driven through its page-script seam (HALVORA_TEST_PAGE_SOCKET), with a fake
Edge over HTTPS ("Edge A"), a simulated sensor that advertises a 30-minute uplink interval and a
simulated controller whose pairing window is open (sim/bluez under tools/with-ble-sim), and no Edge
daemon on this computer. Each step is judged on its own and prints what it saw when it fails; the run
goes on after a failed step.

 1. a configuration push shows in the status line's task as the event log says it, in words
    ("Sensor links: ..."), never by the command's own name;
 2. Provision LoRa and the sensor Edge link's Commission are off before any press, with their reason in
    view: no Edge daemon settings file; pressed, Commission asks nothing;
 3. after a scan, the LoRaWAN form starts from the sensor's 30-minute interval, and Update LoRaWAN asks
    about 30 minutes; the button reads as it did while that question is open and after Cancel;
 4. Reset sensor reads "Reset sensor" while its question is open and after Cancel, and "Restarting…"
    only once the question is answered yes; the status line's Bluetooth word agrees with the latest
    Bluetooth status of the event log throughout.

Runs inside Xvfb, a D-Bus session and tools/with-ble-sim (see asked_work_gui_test.sh).
    asked_work_check.py REAL_PROGRAM X11_POINTER TMP_DIR ARTIFACT_DIR
"""
import json
import os
import ssl
import sys
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import page_script  # noqa: E402
from edge_session_gui import end_run, FakeEdge, Failure, Seam, Steps  # noqa: E402

real, pointer, tmp, artifacts = sys.argv[1:5]
SOCKET = os.path.join(tmp, "page.sock")
LOG = os.path.join(tmp, "real.log")
NAME_A = "Edge A"
SENSOR = "A1000001"
CONTROLLER = 0xF1000001
CANCELLED = "Cancelled in the confirmation dialog; nothing was changed."
NO_DAEMON = "No Edge daemon was found on this computer: its settings file "
SENSOR_LINKS = {"type": "sensor_links_set", "payload": {"links": {
    "version": 7, "updated_at": 1760000000, "links": [{"zone_id": "zone-1", "sensor_device_id": "A1000001", "ch": 0}]}}}

seam = Seam(SOCKET, pointer)
page, act, navigate, wait_for, main_text = seam.page, seam.act, seam.navigate, seam.wait_for, seam.main_text
steps = Steps(seam, artifacts, "asked-work", LOG)
step, failures = steps, steps.failures


def in_view(selector):
    """Whether the element shows whole within the window (the screen's own scrolling put aside)."""
    return act(r"""
        const el = document.querySelector(%s);
        if (!visible(el)) return false;
        el.scrollIntoView({ block: "nearest" });
        const r = el.getBoundingClientRect();
        return r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth;""" % json.dumps(selector))


def script_function(edge, doc):
    """Queues a scripted answer of one of EDGE's functions (sim/edge/edge_functions.py)."""
    ctx = ssl.create_default_context(cafile=edge.cert)
    request = urllib.request.Request(edge.origin + "/_sim/functions", data=json.dumps(doc).encode(), method="POST",
                                     headers={"content-type": "application/json"})
    with urllib.request.urlopen(request, context=ctx, timeout=30) as r:
        r.read()


def button(names):
    """The shown button of the main area whose text is one of NAMES: its text and whether it is busy."""
    return act(r"""
        const names = %s;
        const b = [...document.querySelectorAll("main button")].find((b) => visible(b) && names.includes(b.textContent.trim()));
        return b ? { text: b.textContent.trim(), busy: b.getAttribute("aria-busy") === "true", disabled: b.disabled } : null;"""
               % json.dumps(names))


def press(name):
    act("buttonNamed(document.querySelector('main'), %s).click(); return true;" % f"/^{name}$/")


def question(label):
    """The open native question with the button LABEL, or None."""
    return seam.dialog_with_button((label, "_" + label))


# The status line's Bluetooth word and the event log's latest Bluetooth status.

def open_event_log():
    # Opened again on each look until it shows: a key that answered a native dialog can reach the page
    # a moment later and close the log (Escape closes it) after it was seen open.
    wait_for("the event log", 20, lambda: act(r"""
        if (document.querySelector("#event-log")) return true;
        const toggle = buttonNamed(document, /^Event log/);
        if (toggle.getAttribute("aria-expanded") !== "true") toggle.click();
        return false;"""))


BLE_WORDS = r"""
    const bar = document.querySelector("[aria-label='Bluetooth status']").innerText.trim();
    const rows = [...document.querySelectorAll("#event-log .event-row")]
      .filter((r) => r.querySelector(".event-name").innerText.trim() === "Bluetooth status changed");
    return { bar, log: rows.length ? rows[0].querySelector(".event-payload").innerText.trim() : null };"""


def words_agree(when, settles_on=None):
    """The status line's word agrees with the latest Bluetooth status the event log shows (the log lists
    the newest first). With SETTLES_ON, the word the program reads at that moment: the check waits until
    the status line says it, then looks once; otherwise a word that changes in between is read again."""
    open_event_log()
    if settles_on is not None:
        wait_for(f'{when}: the status line to say "{settles_on}"', 30, lambda: act(BLE_WORDS)["bar"] == settles_on)
        seen = act(BLE_WORDS)
        print(f"     {when}: the status line says \"{seen['bar']}\", the event log \"{seen['log']}\"", flush=True)
        if seen["log"] is not None and seen["bar"] != seen["log"]:
            raise Failure(f'{when}: the status line says "{seen["bar"]}" while the event log\'s latest Bluetooth status '
                          f'is "{seen["log"]}"')
        return
    last = [None]

    def agreed():
        seen = act(BLE_WORDS)
        last[0] = seen
        return seen["log"] is None or seen["bar"] == seen["log"]
    if not page_script.poll(15, agreed):
        raise Failure(f'{when}: the status line says "{last[0]["bar"]}" while the event log\'s latest Bluetooth status '
                      f'is "{last[0]["log"]}"')


# 1. The task of a configuration push.

TASK = r"""
    const li = [...document.querySelectorAll("ul[aria-label='Work in progress'] li")]
      .find((l) => l.querySelector(".activity-title")?.textContent.trim() === %s);
    return li ? li.querySelector(".activity-detail").textContent.trim() : null;""" % json.dumps("Controller F1000001 configuration")


def step_task_line():
    key = seam.start_invoke("ble_qel_config_push", {"serialNumber": CONTROLLER, "deviceId": "HALVORA-QEL-0001",
                                                    "accessToken": "t", "command": SENSOR_LINKS})
    seen = []

    def ended():
        detail = act(TASK)
        if detail and detail not in seen:
            seen.append(detail)
        return seam.answer(key)
    got = wait_for("the configuration push's answer", 180, ended)
    if not got.get("ok"):
        raise Failure(f"the configuration push failed: {json.dumps(got)[:300]}")
    # The finished task stays a moment with its last progress.
    last = wait_for("the finished task in the status line", 10, lambda: act(TASK))
    if last not in seen:
        seen.append(last)
    problems = [d for d in seen if "sensor_links_set" in d or not d.startswith("Sensor links: ")]
    if problems or not any(d.endswith(" bytes") or " of " in d for d in seen):
        raise Failure(f"the task line read {seen}")
    open_event_log()
    rows = act(r"""return [...document.querySelectorAll("#event-log .event-row")]
        .filter((r) => r.querySelector(".event-name").innerText.trim() === "Controller configuration sent")
        .map((r) => r.querySelector(".event-payload").innerText.trim());""")
    if not rows or any("Sensor links: " not in r for r in rows):
        raise Failure(f"the event log's lines of the push read {rows[:3]}")
    print(f"     the task line read {seen}", flush=True)


# 2. Provision LoRa without an Edge daemon.

def step_provision_off():
    navigate("/lorawan")
    act(r"""typeInto(fieldNamed(document.querySelector("main"), /^Serial number/), "F1000001"); return true;""")
    why = wait_for("the reason Provision LoRa is off", 30, lambda: act(r"""
        const why = document.querySelector("[aria-label='Why Provision LoRa is off']");
        const b = buttonNamed(document.querySelector("main"), /^Provision LoRa$/);
        return why && b ? { why: why.innerText.trim(), id: why.id, describedBy: b.getAttribute("aria-describedby"), disabled: b.disabled } : null;"""))
    problems = []
    if not why["why"].startswith(NO_DAEMON):
        problems.append(f'the reason reads "{why["why"]}"')
    if not why["disabled"]:
        problems.append("Provision LoRa can be pressed")
    if not why["id"] or why["describedBy"] != why["id"]:
        problems.append("the button is not described by the reason")
    if not in_view("[aria-label='Why Provision LoRa is off']"):
        problems.append("the reason does not show whole in the window")
    if problems:
        raise Failure("; ".join(problems))


def step_commission_off():
    navigate("/sensors/edge-link")
    act(r"""typeInto(fieldNamed(document.querySelector("main"), /^Serial number/), "%s"); return true;""" % SENSOR)
    why = wait_for("the reason Commission is off", 30, lambda: act(r"""
        const why = document.querySelector("[aria-label='Why Commission is off']");
        const b = buttonNamed(document.querySelector("main"), /^Commission$/);
        return why && b ? { why: why.innerText.trim(), id: why.id, describedBy: b.getAttribute("aria-describedby"), disabled: b.disabled } : null;"""))
    problems = []
    if not why["why"].startswith(NO_DAEMON) or "ommission" not in why["why"]:
        problems.append(f'the reason reads "{why["why"]}"')
    if not why["disabled"]:
        problems.append("Commission can be pressed")
    if not why["id"] or why["id"] not in (why["describedBy"] or "").split():
        problems.append("the button is not described by the reason")
    if not in_view("[aria-label='Why Commission is off']"):
        problems.append("the reason does not show whole in the window")
    # Pressed all the same, it asks nothing.
    act(r"""buttonNamed(document.querySelector("main"), /^Commission$/).click(); return true;""")
    if page_script.poll(3, lambda: seam.dialog_with_button(("Commission sensor", "_Commission sensor", "Link sensor", "_Link sensor"))):
        seam.close_dialogs()
        problems.append("Commission asked its native question without an Edge daemon")
    if problems:
        raise Failure("; ".join(problems))


# 3. The LoRaWAN form's interval.

def scan():
    navigate("/devices")
    wait_for("the device list's Scan button", 60, lambda: act(r"""
        const scan = [...document.querySelectorAll("main header button")].find((b) => /^Scan/.test(b.textContent.trim()));
        if (!scan || scan.disabled) return false;
        scan.click();
        return true;"""))
    wait_for(f"{SENSOR} in the device list", 120, lambda: SENSOR in main_text() and not act(
        "return [...document.querySelectorAll('main button')].some((b) => /^Scanning/.test(b.textContent.trim()));"))
    if "every 30 min" not in main_text():
        raise Failure("the scan does not show the sensor's 30-minute interval")


INTERVAL = r"""const f = fieldNamed(document.querySelector("main"), /^Uplink interval/); return f ? f.value : null;"""


def step_interval():
    navigate("/lorawan")
    act(r"""
        const fields = [...document.querySelectorAll("main label")].filter((l) => /^Serial number/.test(l.textContent.trim()));
        typeInto(fields[1].querySelector("input"), %s);
        return true;""" % json.dumps(SENSOR))
    shown = page_script.poll(20, lambda: act(INTERVAL) == "30") and "30" or act(INTERVAL)
    if shown != "30":
        raise Failure(f'the form\'s uplink interval is "{shown}", not the 30 minutes of the last scan')
    wait_for("Update LoRaWAN to be enabled", 30, lambda: (button(["Update LoRaWAN"]) or {}).get("disabled") is False)
    press("Update LoRaWAN")
    asked = wait_for("the LoRaWAN question", 60, lambda: question("Update LoRaWAN"))
    problems = []
    if not any("with a 30-minute uplink interval" in t for t in asked["texts"]):
        problems.append(f"the question reads {asked['texts']}")
    during = button(["Update LoRaWAN", "Updating…"])
    if during != {"text": "Update LoRaWAN", "busy": False, "disabled": True}:
        problems.append(f"while the question is open the button reads {during}")
    seam.answer_dialog("Cancel", "the LoRaWAN question")
    wait_for("the cancel's words", 30, lambda: CANCELLED in main_text())
    after = button(["Update LoRaWAN", "Updating…"])
    if after is None or after["text"] != "Update LoRaWAN" or after["busy"]:
        problems.append(f"after Cancel the button reads {after}")
    if act(INTERVAL) != "30":
        problems.append(f'after Cancel the interval reads "{act(INTERVAL)}"')
    if problems:
        raise Failure("; ".join(problems))


# 4. Reset sensor.

def agree_into(problems, when, settles_on=None):
    try:
        words_agree(when, settles_on)
    except Failure as e:
        problems.append(str(e))


RESET = ["Reset sensor", "Restarting…"]


def step_reset(a):
    navigate("/sensors/maintenance")
    act(r"""typeInto(fieldNamed(document.querySelector("main"), /^Serial number/), %s); return true;""" % json.dumps(SENSOR))
    wait_for("Reset sensor to be enabled", 30, lambda: (button(RESET) or {}).get("disabled") is False)
    problems = []
    agree_into(problems, "before any press")

    # Asked, then cancelled.
    press("Reset sensor")
    wait_for("the reset's question", 60, lambda: question("Reset sensor"))
    during = button(RESET)
    if during is None or during["text"] != "Reset sensor" or during["busy"]:
        problems.append(f"while the question is open the button reads {during}")
    # Nothing holds the radio while the question is open: the program reads "idle".
    agree_into(problems, "while the question is open", settles_on="Bluetooth: Idle")
    during = button(RESET)
    if during is None or during["text"] != "Reset sensor" or during["busy"]:
        problems.append(f"while the question stays open the button reads {during}")
    seam.answer_dialog("Cancel", "the reset's question")
    wait_for("the cancel's words", 30, lambda: CANCELLED in main_text())
    after = button(RESET)
    if after != {"text": "Reset sensor", "busy": False, "disabled": False}:
        problems.append(f"after Cancel the button reads {after}")
    agree_into(problems, "after Cancel")

    # Asked, then answered yes: the Edge takes a moment to allow it, so the work shows meanwhile.
    script_function(a, {"function": "timescale-authorize", "delay_ms": 6000})
    press("Reset sensor")
    wait_for("the reset's question", 60, lambda: question("Reset sensor"))
    during = button(RESET)
    if during is None or during["text"] != "Reset sensor" or during["busy"]:
        problems.append(f"while the second question is open the button reads {during}")
    seam.answer_dialog("Reset sensor", "the reset's question")
    busy = page_script.poll(30, lambda: (lambda b: b if b and b["text"] == "Restarting…" else None)(button(RESET)))
    if not busy or not busy["busy"]:
        problems.append(f"after the yes the button never read \"Restarting…\" as busy work: {button(RESET)}")
    agree_into(problems, "while the reset runs")
    outcome = wait_for("the reset's outcome", 180, lambda: act(r"""
        const a = document.querySelector("main [role='alert']");
        if (a) return "failed: " + a.innerText;
        return /Sensor A1000001 restarted\./.test(mainText()) ? "restarted" : null;"""))
    if outcome != "restarted":
        problems.append(f"the reset {outcome}")
    agree_into(problems, "after the reset")
    if problems:
        raise Failure("; ".join(problems))


def main():
    os.makedirs(artifacts, exist_ok=True)
    a = FakeEdge(tmp, "A")
    program = seam.start_program(real, LOG)
    try:
        print("== set-up: the page answers, Edge A trusted and saved, readings go nowhere yet", flush=True)
        seam.wait_for_page(program)
        wait_for("the Bluetooth service", 90, lambda: seam.invoke("get_ble_status", {})[1]["status"] == "idle")
        seam.trust(a)
        seam.save_edge(a, NAME_A)
        step("1. a configuration push's task names the command in words", step_task_line)
        step("2. Provision LoRa is off with its reason without an Edge daemon settings file", step_provision_off)
        step("2b. Commission is off with its reason without an Edge daemon settings file", step_commission_off)
        print("== set-up: a scan; readings go to Edge A, signed in to it", flush=True)
        scan()
        seam.choose_saved_destination(a, "sending readings to Edge A")
        navigate("/edge/sign-in")
        seam.sign_in_with_form(a.origin)
        step("3. the LoRaWAN form starts from the interval of the last scan", step_interval)
        step("4. Reset sensor shows its work only after the yes, and the Bluetooth word agrees with the log",
             lambda: step_reset(a))
    except (Failure, page_script.PageScriptError, OSError, KeyError) as e:
        failures.append(f"set-up: {e}")
        print(f"FAIL set-up: {e}", flush=True)
    finally:
        status = end_run(program, [a], failures, LOG, "PASS: work starts when it is confirmed, and the words say it")
    return status


if __name__ == "__main__":
    sys.exit(main())
