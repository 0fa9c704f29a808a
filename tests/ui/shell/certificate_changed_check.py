#!/usr/bin/python3
"""The Edge readings go to is reinstalled while the program runs (a new key and certificate on the same
port), in the real program of the test build at 1024x700 with text at 1.5x, driven through its page-script
seam (HALVORA_TEST_PAGE_SOCKET), with a fake Edge over HTTPS that takes only the sessions it issued (saved
as "Greenhouse A") and a simulated sensor with 40 logged readings. Each step is judged on its own and
prints what it saw when it fails; the run goes on after a failed step.

 1. Sync data meets the new certificate: the outcome names the Edge, says its certificate changed and
    where to confirm it, never the TLS library's words, and advises that the readings are kept and that
    Sync data saves them once the certificate is confirmed, not to press again once the storage is
    reachable; the Edge receives nothing and the readings stay on this computer;
 2. Sync data and Erase log are off with the notice that they wait for the certificate;
 3. Where sensor data goes says that readings for the Edge wait until its certificate is confirmed;
 4. the Edge's card says so too;
 5. Check connection on the card shows the changed certificate; the new one is confirmed there; Halvora
    sensors then no longer shows the failure as its last word, but that the readings are kept and the
    next Sync data saves them;
 6. the same Sync data saves every kept reading on the Edge.

Runs inside Xvfb, a D-Bus session and tools/with-ble-sim (see certificate_changed_gui_test.sh).
    certificate_changed_check.py REAL_PROGRAM X11_POINTER TMP_DIR ARTIFACT_DIR
"""
import json
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import page_script  # noqa: E402
from edge_session_gui import FakeEdge, Failure, Seam, Steps, end_run  # noqa: E402

real, pointer, tmp, artifacts = sys.argv[1:5]
SOCKET = os.path.join(tmp, "page.sock")
LOG = os.path.join(tmp, "real.log")
SERIAL = 0xA1000001
SENSOR = "A1000001"
POINTS = 40
NAME = "Greenhouse A"
MANIFESTS = os.path.join(os.environ.get("XDG_DATA_HOME", ""), "app.halvora.desktop", "pending-ble-sync")

WORDS = (f"The certificate of Edge {NAME} changed since it was confirmed on this computer, so nothing was sent to "
         "it. If the Edge was reinstalled or replaced, confirm its new certificate with Check connection on its card "
         "in Saved Edge servers.")
ADVICE = (f"The readings are kept on this computer and the sensor's log was not cleared. Once the new certificate of "
          f"Edge {NAME} is confirmed with Check connection on its card in Saved Edge servers, Sync data saves them.")
KEPT_NOTE = (f"The certificate of Edge {NAME} is confirmed. The readings of sensor {SENSOR} are kept on this computer, "
             "and the next Sync data saves them.")
PRESS_AGAIN = "Press Sync data again once the storage is reachable"
TLS_WORDS = re.compile(r"TLS|SSL|handshake|does not match the pin|verify failed|peer certificate", re.IGNORECASE)
# What a screen says of readings that wait for the certificate, in whichever words it chooses.
WAITS = re.compile(r"\bwaits? until\b.*\bcertificate\b.*\bconfirmed\b")

seam = Seam(SOCKET, pointer)
page, act, navigate, wait_for, main_text = seam.page, seam.act, seam.navigate, seam.wait_for, seam.main_text
steps = Steps(seam, artifacts, "certificate-changed", LOG)
step, failures = steps, steps.failures

ROW = r"""const row = [...document.querySelectorAll("ul[aria-label='Saved Edge servers'] li")].find((li) => li.getAttribute("aria-label") === %s);"""


def card_words():
    return act(ROW % json.dumps(NAME) + r"""
        const words = row && row.querySelector("[aria-label='What the Edge in use is for'], [aria-label='Sensor readings of this Edge']");
        return words ? words.textContent : null;""")


def press(scope_script, label):
    """Presses the enabled button named LABEL (a regular expression) inside what SCOPE_SCRIPT finds as `scope`."""
    return act(scope_script + r"""
        const b = scope && buttonNamed(scope, %s);
        if (!b || b.disabled) return false;
        b.click();
        return true;""" % label)


IN_ROW = ROW % json.dumps(NAME) + "const scope = row;"


def sensors_screen():
    navigate("/sensors")
    act("""typeInto(document.querySelector(".page input.input"), %s); return true;""" % json.dumps(SENSOR))


def history_buttons():
    return act(r"""
        const why = document.querySelector("[aria-label='Why Sync data waits']");
        const named = (re) => [...document.querySelectorAll(".page button")].find((b) => re.test(b.textContent.trim()));
        const sync = named(/^Sync data$/), erase = named(/^Erase log$/);
        if (!sync || !erase) return null;
        return { sync: sync.disabled, erase: erase.disabled, why: why ? why.textContent : null };""")


def press_sync():
    sensors_screen()
    wait_for("Sync data on", 30, lambda: (history_buttons() or {}).get("sync") is False)
    act(r"""[...document.querySelectorAll(".page button")].find((b) => /^Sync data$/.test(b.textContent.trim())).click(); return true;""")
    seam.answer_dialog("Sync data", "the sync's question")


def outcome():
    return act(r"""const a = document.querySelector(".page .error-panel[role='alert']"); return a ? a.textContent : null;""")


def kept_manifest():
    kept = sorted(os.listdir(MANIFESTS)) if os.path.isdir(MANIFESTS) else []
    if len(kept) != 1:
        return f"{MANIFESTS} holds {kept}"
    with open(os.path.join(MANIFESTS, kept[0])) as f:
        manifest = json.load(f)
    return (manifest["persistence"], len(manifest["readings"]))


def step_sync_meets_it(edge):
    press_sync()
    said = wait_for("the sync's outcome", 180, outcome)
    problems = []
    if WORDS not in said:
        problems.append(f'the outcome does not say "{WORDS}"')
    if ADVICE not in said:
        problems.append(f'the outcome does not advise "{ADVICE}"')
    if PRESS_AGAIN in said:
        problems.append(f'the outcome still says "{PRESS_AGAIN}"')
    if TLS_WORDS.search(said):
        problems.append("the outcome carries the TLS library's words")
    if edge.rows(SERIAL) != 0:
        problems.append(f"the Edge holds {edge.rows(SERIAL)} readings of the sensor")
    if kept_manifest() != ("pending", POINTS):
        problems.append(f"the readings are not kept on this computer: {kept_manifest()}")
    if problems:
        raise Failure("; ".join(problems) + f' (the outcome: "{said}")')


def step_sync_off():
    sensors_screen()
    ok = lambda h: h and h["sync"] and h["erase"] and h["why"] and f"certificate of Edge {NAME}" in h["why"]  # noqa: E731
    seen = page_script.poll(20, lambda: ok(history_buttons())) or history_buttons()
    if seen is not True:
        raise Failure(f"the sensors screen shows {seen}, not Sync data and Erase log off with the certificate's notice")


def step_storage(edge):
    navigate("/edge/storage")
    notice = "return document.querySelector(\"[aria-label='Where readings go']\")?.textContent ?? '';"
    said = page_script.poll(20, lambda: bool(WAITS.search(act(notice))) and edge.origin in act(notice)) or act(notice)
    if said is not True:
        raise Failure(f'Where sensor data goes says "{said}", not that readings for the Edge wait for its certificate')


def step_card():
    navigate("/edge/servers")
    said = page_script.poll(20, lambda: bool(WAITS.search(card_words() or ""))) or card_words()
    if said is not True:
        raise Failure(f'the Edge\'s card says "{said}", not that its readings wait for the certificate')


def step_confirm(edge):
    navigate("/edge/servers")
    wait_for("Check connection on the card", 20, lambda: press(IN_ROW, "/^Check connection$/"))
    # The card shows the changed certificate; the old one is forgotten and the new one confirmed.
    wait_for("the changed certificate on the card", 60,
             lambda: press("const scope = document.querySelector('.page .cert-warning');", "/^I replaced the Edge/"))
    wait_for("the new certificate's question", 60, lambda: press(
        ROW % json.dumps(NAME) + "const scope = row && row.querySelector(\"[aria-label='Confirm the Edge certificate']\");",
        "/^The fingerprints match/"))
    want = "Sensor readings go to this Edge too."
    said = page_script.poll(30, lambda: want in (card_words() or "")) or card_words()
    if said is not True:
        raise Failure(f'confirmed, the card says "{said}", not "{want}"')
    pinned = seam.invoke("edge_pinned_origins", {})[1]
    if edge.origin not in (pinned or []):
        raise Failure(f"the Edge's new certificate is not pinned: {pinned}")


def step_failure_gives_way():
    sensors_screen()
    note = r"""const n = document.querySelector(".page [role='status'][aria-label='Readings kept']"); return n ? n.textContent : null;"""
    seen = page_script.poll(20, lambda: act(note) == KEPT_NOTE and outcome() is None)
    if not seen:
        raise Failure(f'confirmed, Halvora sensors shows the failure "{outcome()}" and the note "{act(note)}", not "{KEPT_NOTE}"')


def step_same_sync_saves(edge):
    press_sync()
    wait_for("the sync's outcome", 180, lambda: f"{POINTS} readings were saved" in main_text() or outcome())
    if f"{POINTS} readings were saved" not in main_text() or edge.rows(SERIAL) != POINTS:
        raise Failure(f"the sync did not save every kept reading ({edge.rows(SERIAL)} on the Edge): {main_text()[-400:]}")
    if os.path.isdir(MANIFESTS) and os.listdir(MANIFESTS):
        raise Failure(f"readings are still waiting in {MANIFESTS}")


def main():
    os.makedirs(artifacts, exist_ok=True)
    edge = FakeEdge(tmp, "A")
    program = seam.start_program(real, LOG)
    try:
        print("== set-up: the Edge trusted, saved and signed in to, readings going there", flush=True)
        seam.wait_for_page(program)
        wait_for("the Bluetooth service", 90, lambda: seam.invoke("get_ble_status", {})[1]["status"] == "idle")
        seam.trust(edge)
        seam.save_edge(edge, NAME)
        navigate("/edge/sign-in")
        seam.sign_in_with_form(edge.origin)
        seam.choose_saved_destination(edge, "the Connect question")
        wait_for("readings going to the Edge", 30, lambda: f"Sensor data now goes to Edge {NAME}." in main_text())
        old = edge.fingerprint
        if edge.swap_certificate() == old:
            raise Failure("the fake Edge kept its certificate")
        step("1. Sync data meets the new certificate: its words and advice, the readings kept",
             lambda: step_sync_meets_it(edge))
        step("2. Sync data and Erase log off with the certificate's notice", step_sync_off)
        step("3. Where sensor data goes says readings wait for the certificate", lambda: step_storage(edge))
        step("4. the Edge's card says readings wait for the certificate", step_card)
        step("5. Check connection on the card confirms the new certificate", lambda: step_confirm(edge))
        step("5b. confirmed, the failure is no longer the last word on Halvora sensors", step_failure_gives_way)
        step("6. the same Sync data saves the kept readings", lambda: step_same_sync_saves(edge))
    except (Failure, page_script.PageScriptError, OSError, KeyError) as e:
        failures.append(f"set-up: {e}")
        steps.screenshot("failed")
        print(f"FAIL set-up: {e}", flush=True)
    return end_run(program, [edge], failures, LOG,
                   "PASS: a changed certificate holds readings back in words, and once confirmed the same sync saves them")


if __name__ == "__main__":
    sys.exit(main())
