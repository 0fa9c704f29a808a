#!/usr/bin/python3
"""The Edge readings go to, once its certificate is forgotten, and the sign-in for it, in the real program
of the test build at 1024x700 with text at 1.5x, driven through its page-script seam
(HALVORA_TEST_PAGE_SOCKET), with two fake Edges over HTTPS that each take only the sessions they issued
(A saved as "Greenhouse A", B as "Barn") and a simulated sensor with 40 logged readings. Each step is
judged on its own and prints what it saw when it fails; the run goes on after a failed step.

Set-up: signed in to A, readings going to A (in use), and a sync whose upload A turned away (busy), so
that the sensor's 40 readings are kept on this computer.
 1. "Forget certificate" on A's card. The card says that readings wait until the certificate is confirmed
    again with Check connection, and no longer that they go there; Remove asks without "stays trusted" on
    A and with it on B, whose certificate is trusted;
 2. Where sensor data goes says that readings for A wait and where its certificate is confirmed, and
    offers A first;
 3. the session, issued under the forgotten certificate, ended at once: the badge says to sign in to A
    again; the sensors screen has Sync data and Erase log off with the certificate's notice before any
    press, and pressed they ask nothing;
 4. a sync sent all the same with the old session (the page's own command, as another window would) is
    refused before any question, in words that say to sign in to A again; A receives nothing carrying
    the old session, and the kept readings stay on this computer;
 5. Check connection on A's card and its fingerprint confirmed: the card says readings go there again;
    the session is still over: the badge and the sensors screen say so, and Sync data waits for the new
    sign-in;
 6. "Use this Edge" on B while readings go to A: the sign-in form holds A, and signing in as offered gives
    a session that syncs: every kept reading is saved on A.

Runs inside Xvfb, a D-Bus session and tools/with-ble-sim (see certificate_forget_gui_test.sh).
    certificate_forget_check.py REAL_PROGRAM X11_POINTER TMP_DIR ARTIFACT_DIR
"""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import page_script  # noqa: E402
from edge_session_gui import FakeEdge, Failure, Seam, Steps, end_run, error_text  # noqa: E402

real, pointer, tmp, artifacts = sys.argv[1:5]
SOCKET = os.path.join(tmp, "page.sock")
LOG = os.path.join(tmp, "real.log")
SERIAL = 0xA1000001
SENSOR = "A1000001"
POINTS = 40
NAME_A, NAME_B = "Greenhouse A", "Barn"
SYNC_DIALOG = "Sync Halvora sensor history"
MANIFESTS = os.path.join(os.environ.get("XDG_DATA_HOME", ""), "app.halvora.desktop", "pending-ble-sync")

KEPT = "Readings already downloaded stay on this computer until then."
WAIT_CARD = ("Sensor readings for this Edge wait until its certificate is confirmed again: it was forgotten on this "
             f"computer. Press Check connection and confirm it. {KEPT}")
WAIT_SYNC = (f"Sync data and Erase log wait until the certificate of Edge {NAME_A} is confirmed again: it was "
             f"forgotten on this computer. Confirm it with Check connection on its card in Saved Edge servers. {KEPT}")
ISSUED_UNDER = f"your session was issued under a certificate of Edge {NAME_A} that is no longer confirmed on this computer"
SYNC_REFUSED = f"Readings go to Edge {NAME_A}; {ISSUED_UNDER}. Sign in to Edge {NAME_A} again to sync."
BADGE = f"Session ended: sign in to Edge {NAME_A} again"
WAIT_SIGN_IN = (f"Sync data and Erase log wait for a new sign-in to Edge {NAME_A}: {ISSUED_UNDER}. Sign in under Session "
                "above. Readings already downloaded stay on this computer, and Sync data saves them after the new sign-in.")

seam = Seam(SOCKET, pointer)
page, act, navigate, wait_for, main_text = seam.page, seam.act, seam.navigate, seam.wait_for, seam.main_text
steps = Steps(seam, artifacts, "certificate-forget", LOG)
step, failures = steps, steps.failures

ROW = r"""const row = [...document.querySelectorAll("ul[aria-label='Saved Edge servers'] li")].find((li) => li.getAttribute("aria-label") === %s);"""


def card(name):
    """The words of NAME's card about what it is for, its badges and whether it is in use."""
    return act(ROW % json.dumps(name) + r"""
        if (!row) return null;
        const words = row.querySelector("[aria-label='What the Edge in use is for'], [aria-label='Sensor readings of this Edge']");
        return { words: words ? words.textContent : null, active: row.classList.contains("is-active"),
                 trusted: !row.querySelector(".server-cert.is-missing") };""")


def press_in_card(name, label):
    return act(ROW % json.dumps(name) + r"""
        const b = row && buttonNamed(row, %s);
        if (!b || b.disabled) return false;
        b.click();
        return true;""" % f"/^{label}$/")


def confirm_in_card(name, label):
    return act(ROW % json.dumps(name) + r"""
        const group = row && row.querySelector("[role='group'][aria-label='Confirm']");
        if (!group) return null;
        const text = group.querySelector("p").textContent;
        buttonNamed(group, %s).click();
        return text;""" % f"/^{label}$/")


def remove_words(name):
    """What Remove asks on NAME's card; the question is left with Keep it."""
    wait_for(f"Remove on {name}", 20, lambda: press_in_card(name, "Remove"))
    return wait_for(f"the question of Remove on {name}", 20, lambda: confirm_in_card(name, "Keep it"))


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


def step_forget(a, b):
    navigate("/edge/servers")
    seen = wait_for("A's card to say readings go there", 20,
                    lambda: (lambda c: c if c and "Sensor readings go to this Edge too." in (c["words"] or "") else None)(card(NAME_A)))
    if not seen["active"]:
        raise Failure(f"A is not the Edge in use: {seen}")
    wait_for("Forget certificate on A", 20, lambda: press_in_card(NAME_A, "Forget certificate"))
    wait_for("the forget confirmed", 20, lambda: confirm_in_card(NAME_A, "Forget certificate"))
    want = f"Offered first when you sign in and for live channels. {WAIT_CARD}"
    said = page_script.poll(20, lambda: (card(NAME_A) or {}).get("words") == want) or card(NAME_A)
    if said is not True:
        raise Failure(f'after the forget, A\'s card says "{said}", not "{want}"')
    problems = []
    asked_a, asked_b = remove_words(NAME_A), remove_words(NAME_B)
    if asked_a != (f"Remove {NAME_A} from the list? Sensor readings still go to it and wait until its certificate is "
                   "confirmed again, which you can do with Check connection on this card. No certificate of it is trusted on "
                   "this computer."):
        problems.append(f'Remove on A asks "{asked_a}"')
    if asked_b != f"Remove {NAME_B} from the list? Its certificate stays trusted until you forget it.":
        problems.append(f'Remove on B asks "{asked_b}"')
    if problems:
        raise Failure("; ".join(problems))


def step_storage(a):
    navigate("/edge/storage")
    notice = ("return document.querySelector(\"[aria-label='Where readings go']\")?.textContent ?? '';")
    want = (f"Sensor data for Edge {NAME_A} ({a.origin}) waits until its certificate is confirmed again: it was "
            "forgotten on this computer. Confirm it with Check connection on its card in Saved Edge servers, or with "
            f"Send data to this Edge below. {KEPT}")
    said = page_script.poll(20, lambda: act(notice) == want) or act(notice)
    if said is not True:
        raise Failure(f'Where sensor data goes says "{said}", not "{want}"')
    offered = wait_for("the saved Edges offered", 20, lambda: act(r"""
        const form = document.querySelector("form[aria-label='Send data to a saved Edge']");
        const select = form && fieldNamed(form, /Saved Edge/);
        return select && { value: select.value, help: document.querySelector("[aria-label='The chosen Edge']")?.textContent };"""))
    if offered["value"] != a.origin or "once its certificate is confirmed again" not in (offered["help"] or ""):
        raise Failure(f"Where sensor data goes offers {offered}, not A with the wait")


def check_sync_off(who):
    sensors_screen()
    seen = page_script.poll(20, lambda: (lambda h: h if h and h["why"] == WAIT_SYNC else None)(history_buttons())) or history_buttons()
    if not seen or seen["why"] != WAIT_SYNC or not seen["sync"] or not seen["erase"]:
        raise Failure(f"{who}, the sensors screen shows {seen}, not Sync data and Erase log off with \"{WAIT_SYNC}\"")
    act(r"""[...document.querySelectorAll(".page button")].find((b) => /^Sync data$/.test(b.textContent.trim())).click(); return true;""")
    if page_script.poll(3, lambda: seam.dialog_with_button(("Sync data", "_Sync data"))):
        seam.close_dialogs()
        raise Failure(f"{who}, Sync data asked to sync while A's certificate is not trusted")


def badge():
    return act(r"""const b = document.querySelector(".session-badge"); return b ? b.textContent.trim() : null;""")


def kept():
    """The readings kept on this computer: (persistence, how many), or what the folder holds."""
    names = sorted(os.listdir(MANIFESTS)) if os.path.isdir(MANIFESTS) else []
    if len(names) != 1:
        return f"{MANIFESTS} holds {names}"
    with open(os.path.join(MANIFESTS, names[0])) as f:
        manifest = json.load(f)
    return (manifest["persistence"], len(manifest["readings"]))


def sync_turned_away(a):
    """A sync whose upload A answers "busy": the readings stay on this computer."""
    a.post("/_sim/ingest", {"status": 503, "body": "busy"})
    sensors_screen()
    wait_for("Sync data on", 30, lambda: (history_buttons() or {}).get("sync") is False)
    act(r"""[...document.querySelectorAll(".page button")].find((b) => /^Sync data$/.test(b.textContent.trim())).click(); return true;""")
    seam.answer_dialog("Sync data", "the sync's question")
    wait_for("the sync's outcome", 180, lambda: "not all saved" in main_text())
    if kept() != ("pending", POINTS) or a.rows(SERIAL) != 0:
        raise Failure(f"the turned-away sync left {kept()} on this computer and {a.rows(SERIAL)} readings on A")


def step_session_ended():
    said = page_script.poll(20, lambda: badge() == BADGE) or badge()
    if said is not True:
        raise Failure(f'the badge says "{said}", not "{BADGE}"')
    check_sync_off("with the session ended")


def step_old_session_refused(a, token):
    key = seam.start_invoke("ble_sync_device", {"serialNumber": SERIAL, "accessToken": token})
    labels = ("Sync data", "_Sync data")
    got = page_script.poll(60, lambda: seam.answer(key) or (seam.dialog_with_button(labels) and "asked"))
    problems = []
    if got == "asked":
        problems.append("the sync with the old session asked its native question")
        seam.answer_dialog("Sync data", "the sync's question")
        got = wait_for("the sync's answer", 180, lambda: seam.answer(key))
    said = (error_text(got.get("error")) if not got["ok"] else got) if got else None
    if said != SYNC_REFUSED:
        problems.append(f'the sync answered "{said}", not "{SYNC_REFUSED}"')
    if token in a.tokens_seen():
        problems.append("A received the old session")
    if a.rows(SERIAL) != 0:
        problems.append(f"A holds {a.rows(SERIAL)} readings of the sensor")
    if kept() != ("pending", POINTS):
        problems.append(f"the kept readings are not kept on this computer: {kept()}")
    if problems:
        raise Failure("; ".join(problems))


def step_confirm_again(a):
    navigate("/edge/servers")
    wait_for("Check connection on A", 20, lambda: press_in_card(NAME_A, "Check connection"))
    wait_for("the certificate question on A's card", 60, lambda: act(ROW % json.dumps(NAME_A) + r"""
        const prompt = row && row.querySelector("[aria-label='Confirm the Edge certificate']");
        const b = prompt && buttonNamed(prompt, /^The fingerprints match/);
        if (!b) return false;
        b.click();
        return true;"""))
    want = "Offered first when you sign in and for live channels. Sensor readings go to this Edge too."
    said = page_script.poll(30, lambda: (card(NAME_A) or {}).get("words") == want) or card(NAME_A)
    if said is not True:
        raise Failure(f'confirmed again, A\'s card says {said}, not "{want}"')
    # The session issued under the certificate that was forgotten stays over.
    problems = []
    if badge() != BADGE:
        problems.append(f'the badge says "{badge()}", not "{BADGE}"')
    sensors_screen()
    seen = page_script.poll(20, lambda: (lambda h: h if h and h["why"] == WAIT_SIGN_IN else None)(history_buttons())) or history_buttons()
    if not seen or seen["why"] != WAIT_SIGN_IN or not seen["sync"] or not seen["erase"]:
        problems.append(f'the sensors screen shows {seen}, not Sync data and Erase log off with "{WAIT_SIGN_IN}"')
    if problems:
        raise Failure("confirmed again: " + "; ".join(problems))


def step_sign_in_offers_a(a, b):
    navigate("/edge/servers")
    wait_for("Use this Edge on B", 20, lambda: press_in_card(NAME_B, "Use this Edge"))
    wait_for("B in use", 20, lambda: (card(NAME_B) or {}).get("active"))
    navigate("/edge/sign-in")
    # The form is judged once the saved Edges are in it, then signed in to as it stands.
    seam.sign_in_with_form(a.origin, expect_offered=a.origin)
    sensors_screen()
    seen = page_script.poll(20, lambda: (lambda h: h if h and not h["sync"] else None)(history_buttons())) or history_buttons()
    if not seen or seen["sync"] or seen["why"] is not None:
        raise Failure(f"signed in as offered, the sensors screen shows {seen}")
    act(r"""[...document.querySelectorAll(".page button")].find((b) => /^Sync data$/.test(b.textContent.trim())).click(); return true;""")
    seam.answer_dialog("Sync data", "the sync's question")
    wait_for("the sync's outcome", 180, lambda: f"{POINTS} readings were saved" in main_text() or "not all saved" in main_text())
    if f"{POINTS} readings were saved" not in main_text() or a.rows(SERIAL) != POINTS:
        raise Failure(f"the sync did not save every kept reading on A ({a.rows(SERIAL)} there): {main_text()[-400:]}")


def main():
    os.makedirs(artifacts, exist_ok=True)
    a, b = FakeEdge(tmp, "A"), FakeEdge(tmp, "B")
    program = seam.start_program(real, LOG)
    try:
        print("== set-up: A and B trusted and saved, signed in to A, readings going to A", flush=True)
        seam.wait_for_page(program)
        wait_for("the Bluetooth service", 90, lambda: seam.invoke("get_ble_status", {})[1]["status"] == "idle")
        seam.trust(a)
        seam.trust(b)
        seam.save_edge(a, NAME_A)
        seam.save_edge(b, NAME_B)
        navigate("/edge/sign-in")
        seam.sign_in_with_form(a.origin)
        # The page's session: the one token A issued (the page keeps it to itself).
        token = a.issued_tokens()[-1]
        seam.choose_saved_destination(a, "the Connect question for A")
        wait_for("readings going to A", 30, lambda: f"Sensor data now goes to Edge {NAME_A}." in main_text())
        sync_turned_away(a)
        # What A is sent from here on, beside the readings it turned away with the session.
        a.clear_calls()
        step("1. A's card after Forget certificate, and Remove's words", lambda: step_forget(a, b))
        step("2. Where sensor data goes says readings for A wait, and where to confirm", lambda: step_storage(a))
        step("3. the session ended at once; Sync data and Erase log off with the certificate's notice", step_session_ended)
        step("4. a sync with the old session is refused in words, reaches A nowhere, and the readings stay kept",
             lambda: step_old_session_refused(a, token))
        step("5. confirmed again on A's card, readings go there again; the session stays over",
             lambda: step_confirm_again(a))
        step("6. B in use, readings to A: the sign-in holds A and its session syncs", lambda: step_sign_in_offers_a(a, b))
    except (Failure, page_script.PageScriptError, OSError, KeyError) as e:
        failures.append(f"set-up: {e}")
        steps.screenshot("failed")
        print(f"FAIL set-up: {e}", flush=True)
    return end_run(program, [a, b], failures, LOG,
                   "PASS: a forgotten certificate holds readings back in words, and the sign-in offers where they go")


if __name__ == "__main__":
    sys.exit(main())
