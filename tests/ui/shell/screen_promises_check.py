#!/usr/bin/python3
"""What the screens promise before anything is pressed, in the real program of the test build at
1024x700 with text at 1.5x, driven through its page-script seam (HALVORA_TEST_PAGE_SOCKET), with one
fake Edge over HTTPS (A, saved as "Edge A main greenhouse") and two simulated Qel controllers on a
USB-RS485 pseudo-terminal (sim/serial): F1001234 linked to this computer, F1000A2B not. Each step is
judged on its own and prints what it saw when it fails; the run goes on after a failed step.

 1. Overview's sign-in area says what the session serves where readings go: nowhere chosen yet, the
    Halvora cloud (an access token of the cloud; never "the screens that change devices or save
    readings use this session"), and Edge A (its session, by its saved name);
 2. Gateway SD card: this build has no download address, so "Download Halvora Gateway OS" is off
    before any press, with the reason beside it in view, and "Use an image file…" stays on;
 3. Wired controller: with the adapter and F1001234 chosen and no session open, Disconnect is off with
    the reason; a status read opens the session and Disconnect comes on; pressed, it closes the
    session and is off again;
 4. Wired controller: a probe of F1000A2B, which is not linked, names the controller HALVORA-QEL-0A2B
    throughout the error, never by the credential store's QEL-F1000A2B;
 5. the event log names every event in words, never by its internal name (the gateway image check's
    event among them).

Runs inside Xvfb, a D-Bus session and tools/with-serial-sim (see screen_promises_gui_test.sh).
    screen_promises_check.py REAL_PROGRAM X11_POINTER TMP_DIR ARTIFACT_DIR
"""
import json
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import page_script  # noqa: E402
from edge_session_gui import end_run, FakeEdge, Failure, Seam, Steps  # noqa: E402

real, pointer, tmp, artifacts = sys.argv[1:5]
SOCKET = os.path.join(tmp, "page.sock")
LOG = os.path.join(tmp, "real.log")
NAME_A = "Edge A main greenhouse"
PTY = os.environ["QEL_SIM_PTY"]
LINKED, NOT_LINKED = "F1001234", "F1000A2B"

SIGN_IN_AREA = {
    "none": "No place for sensor data is chosen yet: syncing, maintenance and firmware updates use a session of the "
            "Edge or the Halvora cloud you choose under Where sensor data goes.",
    "cloud": "Readings go to the Halvora cloud: syncing, maintenance, firmware updates and controller commands use an "
             "access token of the Halvora cloud. An Edge's sign-in serves only that Edge's own screens.",
    "edge": f"Readings go to {NAME_A}: syncing, maintenance and firmware updates use your session of it. Sign in to "
            "it once with your Edge account.",
}
EDGE_SESSION_WORDS = "the screens that change devices or save readings use this session"
NO_ADDRESS = "This build has no download address for the gateway image. Use an image file of your own."
NOTHING_TO_CLOSE = (f"No session is open with HALVORA-QEL-1234 on {PTY}, so Disconnect has nothing to close. Probe, "
                    "Device info or Status opens one.")
# An event by the name it travels under ("ble-status-changed", "sync-failed").
INTERNAL_NAME = re.compile(r"^[a-z0-9]+(-[a-z0-9]+)+$")

seam = Seam(SOCKET, pointer)
page, act, navigate, wait_for = seam.page, seam.act, seam.navigate, seam.wait_for
steps = Steps(seam, artifacts, "screen-promises", LOG)
step, failures = steps, steps.failures


def in_view(selector):
    """Whether the element shows whole within the window (the screen's own scrolling put aside)."""
    return act(r"""
        const el = document.querySelector(%s);
        if (!visible(el)) return false;
        el.scrollIntoView({ block: "nearest" });
        const r = el.getBoundingClientRect();
        return r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth;""" % json.dumps(selector))


# Loads the page again, so that it reads what the bridge changed behind its back.
reload_page = seam.reload_page


# 1. Overview's sign-in area.

def sign_in_area():
    return act(r"""
        const d = document.querySelector("main a.area-link[href='/edge/sign-in'] .area-desc");
        return d ? d.innerText.trim() : null;""")


def expect_sign_in_area(where):
    navigate("/")
    want = SIGN_IN_AREA[where]
    seen = page_script.poll(30, lambda: sign_in_area() == want) and want or sign_in_area()
    if seen != want:
        raise Failure(f'with readings going to {where}, the sign-in area says "{seen}", not "{want}"')
    if EDGE_SESSION_WORDS in seen:
        raise Failure(f'the sign-in area says "{seen}"')
    if not in_view("main a.area-link[href='/edge/sign-in'] .area-desc"):
        raise Failure("the sign-in area's words do not show whole in the window")


def step_overview(a):
    expect_sign_in_area("none")
    ok, value = seam.invoke("set_cloud_storage_target", {"projectId": "halvora-prod"})
    if not ok:
        raise Failure(f"the cloud could not be made the destination: {value}")
    reload_page()
    expect_sign_in_area("cloud")
    seam.choose_saved_destination(a, "sending readings to Edge A")
    expect_sign_in_area("edge")


# 2. Gateway SD card.

def step_gateway():
    navigate("/gateway/sd-card")
    download = r"""
        const b = buttonNamed(document, /^Download Halvora Gateway OS$/);
        const why = document.querySelector("[aria-label='Why the download is off']");
        const own = buttonNamed(document, /^Use an image file/);
        return b && { disabled: b.disabled, describedBy: b.getAttribute("aria-describedby"), why: why ? why.innerText.trim() : null,
                      whyId: why ? why.id : null, own: own && !own.disabled };"""
    seen = wait_for("the download button to say why it is off", 30, lambda: (lambda s: s if s and s["disabled"] else None)(act(download)))
    problems = []
    if seen["why"] != NO_ADDRESS:
        problems.append(f'the reason beside the button is "{seen["why"]}", not "{NO_ADDRESS}"')
    if not seen["whyId"] or seen["describedBy"] != seen["whyId"]:
        problems.append("the button is not described by the reason")
    if not seen["own"]:
        problems.append('"Use an image file…" is off')
    if not in_view("[aria-label='Why the download is off']"):
        problems.append("the reason does not show whole in the window")
    if problems:
        raise Failure("; ".join(problems))


# 3 and 4. Wired controller.

def choose_wired(serial):
    navigate("/controllers/wired")
    wait_for(f"the adapter {PTY} in the list", 30, lambda: act(
        "return !!document.querySelector(%s);" % json.dumps(f"button[aria-label='Use {PTY}']")))
    act(r"""
        const use = document.querySelector(%s);
        if (use.getAttribute("aria-pressed") !== "true") use.click();
        typeInto(fieldNamed(document, /^Serial number$/), %s);
        return true;""" % (json.dumps(f"button[aria-label='Use {PTY}']"), json.dumps(serial)))


WIRED = r"""
    const b = buttonNamed(document, /^Disconnect$/);
    const why = document.querySelector("[aria-label='Why Disconnect is off']");
    const facts = [...document.querySelectorAll(".fact")].find((f) => f.querySelector("dt")?.textContent === "Session");
    const busy = [...document.querySelectorAll("main button")].some((x) => x.getAttribute("aria-busy") === "true");
    return { disabled: b.disabled, why: why ? why.innerText.replace(/\s+/g, " ").trim() : null,
             session: facts ? facts.querySelector("dd").textContent : null, busy };"""


def wired_settled(what, check):
    last = [None]

    def settled():
        now = act(WIRED)
        last[0] = now
        return now if not now["busy"] and check(now) else None
    got = page_script.poll(60, settled)
    if not got:
        raise Failure(f"{what}: the screen shows {last[0]}")
    return got


def press(name):
    act("buttonNamed(document, %s).click(); return true;" % f"/^{name}$/")


def step_disconnect():
    choose_wired(LINKED)
    wired_settled("no session open: Disconnect off with the reason",
                  lambda s: s["disabled"] and s["why"] == NOTHING_TO_CLOSE and s["session"] == "Not open")
    if not in_view("[aria-label='Why Disconnect is off']"):
        raise Failure("the reason Disconnect is off does not show whole in the window")
    press("Status")
    wait_for("the channel table", 60, lambda: act(
        "return !!document.querySelector(\"table[aria-label='Channels of HALVORA-QEL-1234']\") "
        "|| !!document.querySelector('[role=alert]');"))
    alert = act("const a = document.querySelector('[role=alert]'); return a ? a.innerText : '';")
    if alert:
        raise Failure(f"the status read failed: {alert}")
    wired_settled("a session open: Disconnect on", lambda s: not s["disabled"] and s["why"] is None and s["session"] == "Open")
    press("Disconnect")
    wired_settled("after Disconnect: off again with the reason",
                  lambda s: s["disabled"] and s["why"] == NOTHING_TO_CLOSE and s["session"] == "Not open")
    said = act("return document.querySelector('main').innerText;")
    if f"The session with HALVORA-QEL-1234 is closed and {PTY} is free for other programs." not in said:
        raise Failure("Disconnect did not say that the session is closed")


def step_not_linked():
    choose_wired(NOT_LINKED)
    wired_settled("the buttons", lambda s: True)
    press("Probe")
    alert = wait_for("the probe's error", 60, lambda: act(
        "const a = document.querySelector('[role=alert]'); return a ? a.innerText : '';"))
    problems = []
    for words in ("Could not probe HALVORA-QEL-0A2B.", "This computer is not linked to HALVORA-QEL-0A2B for wired control."):
        if words not in alert:
            problems.append(f'no "{words}"')
    if re.search(r"QEL-F1000A2B|\bF1000A2B\b", alert):
        problems.append("the controller is also named by its serial")
    if problems:
        raise Failure("; ".join(problems) + f': the error reads "{alert}"')


# 5. The event log.

def step_event_log():
    # An event of the program's own: the image check announces itself before this build's download stops.
    ok, value = seam.invoke("ensure_gateway_image", {})
    if ok or value != NO_ADDRESS:
        raise Failure(f"ensure_gateway_image answered {value}")
    opened = act(r"""
        const toggle = buttonNamed(document, /^Event log/);
        if (toggle.getAttribute("aria-expanded") !== "true") toggle.click();
        return true;""")
    rows = wait_for("the event log's rows", 30, lambda: act(
        "return [...document.querySelectorAll('#event-log .event-row')].map((r) => "
        "[r.querySelector('.event-name').innerText.trim(), r.querySelector('.event-payload').innerText.trim()]);"))
    act("buttonNamed(document.querySelector('#event-log'), /^Close$/).click(); return true;")
    internal = [r for r in rows if INTERNAL_NAME.match(r[0]) or INTERNAL_NAME.match(r[1])]
    if not opened or internal:
        raise Failure(f"the event log names events by their internal names: {internal[:5]}")
    if ["Gateway OS image", "Gateway OS image: checking"] not in rows:
        raise Failure(f"the image check's event is not named in words: {rows[:5]}")
    print(f"     the event log named {len(rows)} events: {sorted({r[0] for r in rows})}", flush=True)


def main():
    os.makedirs(artifacts, exist_ok=True)
    a = FakeEdge(tmp, "A")
    program = seam.start_program(real, LOG)
    try:
        print("== set-up: A trusted and saved, readings go nowhere yet", flush=True)
        seam.wait_for_page(program)
        seam.trust(a)
        seam.save_edge(a, NAME_A)
        step("1. Overview's sign-in area follows where readings go", lambda: step_overview(a))
        step("2. the gateway image download is off with its reason", step_gateway)
        step("3. Disconnect is offered only with a session open", step_disconnect)
        step("4. a controller that is not linked has one name in the error", step_not_linked)
        step("5. the event log names events in words", step_event_log)
    except (Failure, page_script.PageScriptError, OSError, KeyError) as e:
        failures.append(f"set-up: {e}")
        print(f"FAIL set-up: {e}", flush=True)
    finally:
        status = end_run(program, [a], failures, LOG, "PASS: the screens promise only what the program does")
    return status


if __name__ == "__main__":
    sys.exit(main())
