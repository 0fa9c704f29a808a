#!/usr/bin/python3
"""Work checked by the Edge readings go to, while that Edge's certificate is trusted, forgotten or met
changed, and a replaced Edge on its card, in the real program of the test build at 1024x700 with text at
1.5x, driven through its page-script seam (HALVORA_TEST_PAGE_SOCKET), with one fake Edge over HTTPS (A,
saved as "Greenhouse A") whose certificate is swapped during the run. Each step is judged on its own and
prints what it saw when it fails; the run goes on after a failed step.

 1. trusted (signed in to A, readings going to A): Sensor maintenance, the sensor's LoRaWAN, the sensor
    Edge link's Commission are on with a serial, no screen says that work waits, and Qel controllers and
    Controller configuration are on; Overview's sign-in area does not ask to sign in again; on A's card
    Remove says readings go to A, and Forget names A by its name;
 2. forgotten ("Forget certificate" on A's card): those buttons, Firmware's sensor update, Wired
    commands and Wired firmware are off with the notice that names the forgotten certificate, before
    any press, and pressed they ask nothing; Qel controllers and Controller configuration (Bluetooth on
    an Edge's site, nothing sent to the Edge) stay on; Overview names the wait and says that the session,
    issued under the forgotten certificate, ended; A's card shows neither a fingerprint nor "Forget
    certificate", and Check connection asks about a forgotten certificate, not one "Halvora has not met";
    confirmed, the work waits for a new sign-in to A, with that reason beside each button, and asks
    nothing; A has received nothing carrying the old session; signed in again, everything is back;
 3. changed (A is reinstalled: a new certificate on the same port): Reset sensor, confirmed in its
    native question, meets it and says so; at once the screens say that readings and the work wait for
    A's new certificate;
 4. Check connection on A's card shows the changed-certificate panel; "I replaced the Edge: forget the old
    certificate" leaves neither the old fingerprint nor "Forget certificate" on the card, and the card and
    the question both say that A's certificate changed; confirmed, A's card holds the new fingerprint,
    the work waits for a new sign-in as in 2, and signed in again it is on.
Wherever work is off, its reason stands beside each button it holds back and shows in the window with
that button; Overview's sign-in entry and the sign-in screen say the same of the session and the wait.

Runs inside Xvfb and a D-Bus session (see certificate_wait_gui_test.sh).
    certificate_wait_check.py REAL_PROGRAM X11_POINTER TMP_DIR ARTIFACT_DIR
"""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import page_script  # noqa: E402
from edge_session_gui import FakeEdge, Failure, Seam, Steps, end_run  # noqa: E402

real, pointer, tmp, artifacts = sys.argv[1:5]
SOCKET = os.path.join(tmp, "page.sock")
LOG = os.path.join(tmp, "real.log")
SENSOR, CONTROLLER = "A1000001", "F1001234"
NAME_A = "Greenhouse A"
KEPT = "Readings already downloaded stay on this computer until then."

# The screens whose work Edge A checks: path, serial typed (into the last serial field), what waits, why
# the Edge matters to it, and the buttons held back (those a serial alone makes ready, then those that
# need more and are only described by the notice).
CHECKED = [
    ("/sensors/maintenance", SENSOR, "Calibrating or restarting a sensor", "that Edge checks device changes",
     ["Calibrate", "Reset sensor"], []),
    ("/lorawan", SENSOR, "Changing a sensor's LoRaWAN settings", "that Edge checks device changes", ["Update LoRaWAN"], []),
    ("/sensors/edge-link", SENSOR, "Commissioning a sensor", "the sensor is registered with that Edge", ["Commission"], []),
    ("/firmware", None, "Updating a sensor", "that Edge checks device changes", [], ["Update sensor"]),
    ("/controllers/wired/commands", CONTROLLER, "Sending a command to a controller", "that Edge checks device changes", [], ["Send"]),
    ("/controllers/wired/firmware", CONTROLLER, "Updating a controller's firmware", "that Edge checks device changes", [],
     ["Update firmware"]),
]
# Controller work over Bluetooth: on an Edge's site it sends nothing to the Edge and never waits for it.
BLUETOOTH = [("/controllers", CONTROLLER, "Read status"), ("/controllers/config", CONTROLLER, "Read")]
STATES = {
    "forgotten": ("until the certificate of Edge Greenhouse A is confirmed again", "its certificate was forgotten on this computer"),
    "changed": ("until the new certificate of Edge Greenhouse A is confirmed", "its certificate changed"),
}
# Where every notice says a certificate is confirmed, and what became of it, beside the buttons it holds back.
PLACE = "Confirm it with Check connection on its card in Saved Edge servers."
REASONS = {"forgotten": "it was forgotten on this computer", "changed": "its certificate changed"}
# A session issued under a certificate that is set anew or forgotten has ended: the work waits for a new
# sign-in, in the words beside each button it holds back and in its notice (Commission's says why it
# wants a session).
ISSUED_UNDER = f"your session was issued under a certificate of Edge {NAME_A} that is no longer confirmed on this computer"
ENDED_BESIDE = f"Waits for a new sign-in to Edge {NAME_A}: {ISSUED_UNDER}."
ENDED_NOTICE = {"/sensors/edge-link": (f"Commissioning a sensor waits for a new sign-in to Edge {NAME_A}: with a session the sensor "
                                       f"is linked to your account there, and {ISSUED_UNDER}.")}
SIGN_IN_HERE = "Sign in here; the session lasts until Halvora Desktop closes or its page is loaded again."
PANEL_HELP = ("Forgetting the old certificate also holds back sensor readings for this Edge until you confirm its new "
              "certificate. You then compare the new fingerprint with the one the Edge shows before trusting it.")

seam = Seam(SOCKET, pointer)
act, navigate, wait_for = seam.act, seam.navigate, seam.wait_for
steps = Steps(seam, artifacts, "certificate-wait", LOG)
step, failures = steps, steps.failures

ROW = r"""const row = [...document.querySelectorAll("ul[aria-label='Saved Edge servers'] li")].find((li) => li.getAttribute("aria-label") === %s);"""


def card(name):
    """What NAME's card says it is for, its certificate line, the fingerprint it shows and its buttons."""
    return act(ROW % json.dumps(name) + r"""
        if (!row) return null;
        const words = row.querySelector("[aria-label='What the Edge in use is for'], [aria-label='Sensor readings of this Edge']");
        const cert = row.querySelector(".server-cert");
        const fp = row.querySelector(".server-cert [data-fingerprint]");
        return { words: words ? words.textContent : null, cert: cert ? cert.textContent : null,
                 fingerprint: fp ? fp.getAttribute("data-fingerprint") : null,
                 buttons: [...row.querySelectorAll(".server-actions button")].map((b) => b.textContent.trim()) };""")


def card_says(name, test, what, seconds=30):
    last = [None]

    def seen():
        last[0] = card(name)
        return last[0] if last[0] and test(last[0]) else None
    got = page_script.poll(seconds, seen)
    if not got:
        raise Failure(f"{what}: {name}'s card shows {last[0]}")
    return got


def press_in_card(name, label):
    return act(ROW % json.dumps(name) + r"""
        const b = row && buttonNamed(row, %s);
        if (!b || b.disabled) return false;
        b.click();
        return true;""" % f"/^{label}$/")


def question_in_card(name, button):
    """What NAME's card asks after BUTTON; the question is left with Keep it."""
    wait_for(f"{button} on {name}", 20, lambda: press_in_card(name, button))
    return wait_for(f"the question of {button} on {name}", 20, lambda: act(ROW % json.dumps(name) + r"""
        const group = row && row.querySelector("[role='group'][aria-label='Confirm']");
        if (!group) return null;
        const text = group.querySelector("p").textContent;
        buttonNamed(group, /^Keep it$/).click();
        return text;"""))


def open_with_serial(path, serial):
    navigate(path)
    if serial is None:
        return
    wait_for(f"the serial field on {path}", 20, lambda: act(r"""
        const fields = [...document.querySelectorAll("main label")].filter((l) => /^Serial number/.test((l.querySelector(".field-label") || l).textContent.trim()));
        const input = fields.length && fields[fields.length - 1].querySelector("input");
        if (!input) return false;
        typeInto(input, %s);
        return true;""" % json.dumps(serial)))


def work_screen(names):
    """The notice that says why the work waits (its words and id) and, by name, each button's state: the
    reason it is described by, whether that reason stands beside it, and whether it shows in the window
    with the button brought to the middle of it."""
    return act(r"""
        const n = document.querySelector("main [role='status'][aria-label='Why the work waits']");
        const buttons = {};
        for (const name of %s) {
          const b = [...document.querySelectorAll("main button")].find((x) => x.textContent.trim() === name);
          if (!b) { buttons[name] = null; continue; }
          const ids = (b.getAttribute("aria-describedby") || "").split(" ").filter(Boolean);
          const why = ids.length ? document.getElementById(ids[0]) : null;
          let inView = null;
          if (why) {
            b.scrollIntoView({ block: "center" });
            const r = why.getBoundingClientRect();
            inView = r.top >= 0 && r.bottom <= innerHeight;
          }
          buttons[name] = { disabled: b.disabled, describedBy: b.getAttribute("aria-describedby"),
                            why: why ? why.textContent : null, inView,
                            beside: !!why && (why === n || !!(why.previousElementSibling && why.previousElementSibling.contains(b))) };
        }
        return { notice: n ? n.textContent : null, id: n ? n.id : null, buttons };""" % json.dumps(names))


def settled(what, fn, test, seconds=20):
    last = [None]

    def seen():
        last[0] = fn()
        return last[0] if last[0] and test(last[0]) else None
    got = page_script.poll(seconds, seen)
    if not got:
        raise Failure(f"{what}: the screen shows {last[0]}")
    return got


def sign_in_area():
    return act(r"""const d = document.querySelector("main a.area-link[href='/edge/sign-in'] .area-desc"); return d ? d.textContent : null;""")


def check_work(state):
    """Every screen whose work A checks, in STATE ("trusted", "forgotten", "changed", or "ended": the
    certificate confirmed, the session issued under the one before over)."""
    problems = []
    for path, serial, what, why, ready, described in CHECKED:
        open_with_serial(path, serial)
        names = ready + described
        if state == "trusted":
            try:
                settled(f"{path}, trusted", lambda: work_screen(names),
                        lambda s: s["notice"] is None and all(s["buttons"][n] and not s["buttons"][n]["disabled"] for n in ready)
                        and all(s["buttons"][n] and s["buttons"][n]["describedBy"] is None for n in names))
            except Failure as e:
                problems.append(str(e))
            continue
        if state == "ended":
            want = ENDED_NOTICE.get(path, f"{what} waits for a new sign-in to Edge {NAME_A}: {ISSUED_UNDER}. {SIGN_IN_HERE}")
            beside = ENDED_BESIDE
        else:
            until, its = STATES[state]
            want = f"{what} waits {until}: {why}, and {its}. {PLACE}"
            # Beside each button, its reason (Commission's notice stands beside it already).
            beside = f"Waits {until}: {REASONS[state]}. {PLACE}"

        def off(s, n):
            b = s["buttons"][n]
            return b and b["disabled"] and b["beside"] and b["inView"] and (b["why"] == beside or b["describedBy"] == s["id"])
        try:
            settled(f"{path}, {state}", lambda: work_screen(names), lambda s: s["notice"] == want and all(off(s, n) for n in names))
        except Failure as e:
            problems.append(f'{e} (wanted "{want}" with {names} off, each with "{beside}" beside it in view)')
    for path, serial, name in BLUETOOTH:
        open_with_serial(path, serial)
        try:
            settled(f"{path}, {state}: controller work over Bluetooth", lambda: work_screen([name]),
                    lambda s: s["notice"] is None and s["buttons"][name] and not s["buttons"][name]["disabled"])
        except Failure as e:
            problems.append(str(e))
    if problems:
        raise Failure("; ".join(problems))


ENDED = ("Your session of it ended: it was issued under a certificate that is no longer confirmed on this computer. "
         "Sign in to it again.")


def check_overview(state):
    if state == "trusted":
        want = (f"Readings go to Edge {NAME_A}: syncing, maintenance and firmware updates use your session of it. "
                "You are signed in to it.")
    elif state == "forgotten":
        # Forgotten in this program: the session issued under that certificate ended with it.
        want = (f"Readings go to Edge {NAME_A} once its certificate is confirmed again: it was forgotten on this computer. "
                f"Until then syncing, maintenance and sensor firmware updates wait; then they use a new session of it. {ENDED}")
    elif state == "ended":
        want = f"Readings go to Edge {NAME_A}: syncing, maintenance and firmware updates use a new session of it. {ENDED}"
    else:
        want = (f"Readings go to Edge {NAME_A} once its new certificate is confirmed: its certificate changed. Until then "
                "syncing, maintenance and sensor firmware updates wait; then they use your session of it. You are signed in to it.")
    navigate("/")
    seen = page_script.poll(20, lambda: sign_in_area() == want) and want or sign_in_area()
    if seen != want:
        raise Failure(f'Overview\'s sign-in area says "{seen}", not "{want}"')
    # The sign-in screen says the same: no one signed in is asked to sign in once, and the wait is named.
    navigate("/edge/sign-in")
    lead = r"""const h = document.querySelector("main header"); return h ? h.textContent : "";"""
    seen = page_script.poll(20, lambda: want in act(lead)) and want or act(lead)
    if seen != want:
        raise Failure(f'the sign-in screen says "{seen}", not "{want}"')


def reset_asks_nothing(why="the certificate waits"):
    open_with_serial("/sensors/maintenance", SENSOR)
    act(r"""[...document.querySelectorAll("main button")].find((b) => b.textContent.trim() === "Reset sensor").click(); return true;""")
    if page_script.poll(3, lambda: seam.dialog_with_button(("Reset sensor", "_Reset sensor"))):
        seam.close_dialogs()
        raise Failure(f"Reset sensor asked its native question while {why}")


def step_ended_then_signed_in(a, old_token):
    """The certificate confirmed: the session issued under the one before is over. The work waits for a new
    sign-in, asks nothing, and A received nothing carrying the old session; signed in again, the work is on."""
    problems = []
    for check in (lambda: check_work("ended"), lambda: reset_asks_nothing("the session ended"), lambda: check_overview("ended")):
        try:
            check()
        except Failure as e:
            problems.append(str(e))
    if old_token in a.tokens_seen():
        problems.append("A received the session issued under its certificate before")
    navigate("/edge/sign-in")
    seam.sign_in_with_form(a.origin)
    try:
        check_work("trusted")
    except Failure as e:
        problems.append(f"signed in again: {e}")
    if problems:
        raise Failure("; ".join(problems))


# The steps.

def step_trusted(a):
    check_work("trusted")
    check_overview("trusted")
    navigate("/edge/servers")
    card_says(NAME_A, lambda c: "Sensor readings go to this Edge too." in (c["words"] or ""), "trusted")
    problems = []
    asked = question_in_card(NAME_A, "Remove")
    want = (f"Remove {NAME_A} from the list? Sensor readings still go to it until you choose another place on Where "
            "sensor data goes. Its certificate stays trusted until you forget it.")
    if asked != want:
        problems.append(f'Remove asks "{asked}", not "{want}"')
    asked = question_in_card(NAME_A, "Forget certificate")
    want = (f"Forget the certificate of Edge {NAME_A} ({a.origin})? Halvora stops talking to this Edge and no longer "
            "sends sensor data to it until you confirm its certificate again.")
    if asked != want:
        problems.append(f'Forget asks "{asked}", not "{want}"')
    if problems:
        raise Failure("; ".join(problems))


def step_forget():
    navigate("/edge/servers")
    wait_for("Forget certificate on A", 20, lambda: press_in_card(NAME_A, "Forget certificate"))
    wait_for("the forget confirmed", 20, lambda: act(ROW % json.dumps(NAME_A) + r"""
        const group = row && row.querySelector("[role='group'][aria-label='Confirm']");
        if (!group) return false;
        buttonNamed(group, /^Forget certificate$/).click();
        return true;"""))
    card_says(NAME_A, lambda c: c["fingerprint"] is None and "Forget certificate" not in c["buttons"]
              and c["cert"] == "Certificate forgotten on this computer: check the connection to confirm it again."
              and "it was forgotten on this computer" in (c["words"] or ""), "after Forget certificate")


def step_waits(state):
    check_work(state)
    reset_asks_nothing()
    check_overview(state)


def trust_question():
    """The certificate question on A's card: its words and the fingerprint it shows."""
    return act(ROW % json.dumps(NAME_A) + r"""
        const prompt = row && row.querySelector("[aria-label='Confirm the Edge certificate']");
        if (!prompt) return null;
        return { words: prompt.querySelectorAll("p")[1].textContent,
                 fingerprint: prompt.querySelector("[data-fingerprint]").getAttribute("data-fingerprint") };""")


def confirm_question():
    act(ROW % json.dumps(NAME_A) + r"""
        buttonNamed(row.querySelector("[aria-label='Confirm the Edge certificate']"), /^The fingerprints match/).click();
        return true;""")
    card_says(NAME_A, lambda c: (c["words"] or "").endswith("Sensor readings go to this Edge too.") and c["fingerprint"],
              "confirmed again", 60)


def step_confirm_forgotten(a):
    navigate("/edge/servers")
    wait_for("Check connection on A", 20, lambda: press_in_card(NAME_A, "Check connection"))
    wait_for("the certificate question on A's card", 60, trust_question)
    want = (f"The certificate of Edge {NAME_A} ({a.origin}) was forgotten on this computer. It identifies itself with "
            "this certificate fingerprint:")
    asked = page_script.poll(20, lambda: (lambda q: q if q and q["words"] == want else None)(trust_question())) or trust_question()
    if asked["words"] != want:
        raise Failure(f'the question says "{asked["words"]}", not "{want}"')
    confirm_question()


def step_changed_met(a):
    open_with_serial("/sensors/maintenance", SENSOR)
    act(r"""[...document.querySelectorAll("main button")].find((b) => b.textContent.trim() === "Reset sensor").click(); return true;""")
    seam.answer_dialog("Reset sensor", "Reset sensor's question")
    said = wait_for("Reset sensor's failure", 60, lambda: act(
        "const a = document.querySelector('main [role=alert]'); return a ? a.innerText : '';"))
    problems = []
    if "changed" not in said or NAME_A not in said or "TLS" in said or "SSL" in said:
        problems.append(f'Reset sensor failed with "{said}"')
    try:
        settled("at once after the failure", lambda: work_screen(["Calibrate", "Reset sensor"]),
                lambda s: s["notice"] is not None and STATES["changed"][0] in s["notice"])
    except Failure as e:
        problems.append(str(e))
    if problems:
        raise Failure("; ".join(problems))


def step_changed_screens():
    step_waits("changed")
    navigate("/edge/servers")
    card_says(NAME_A, lambda c: (c["words"] or "").startswith(
        "Offered first when you sign in and for live channels. Sensor readings for this Edge wait until its new "
        "certificate is confirmed: its certificate changed."), "changed")


def step_replaced(a, old):
    navigate("/edge/servers")
    wait_for("Check connection on A", 20, lambda: press_in_card(NAME_A, "Check connection"))
    panel = wait_for("the changed-certificate panel on A's card", 60, lambda: act(ROW % json.dumps(NAME_A) + r"""
        const p = row && row.querySelector(".cert-warning");
        return p && { title: p.querySelector(".cert-warning-title").textContent, help: p.querySelector(".trust-help").textContent };"""))
    problems = []
    if panel["title"] != "This Edge's certificate has changed" or panel["help"] != PANEL_HELP:
        problems.append(f"the panel says {panel}")
    act(ROW % json.dumps(NAME_A) + r"""
        buttonNamed(row.querySelector(".cert-warning"), /^I replaced the Edge: forget the old certificate$/).click();
        return true;""")
    wait_for("the certificate question on A's card", 60, trust_question)
    want = f"The certificate of Edge {NAME_A} ({a.origin}) changed. It identifies itself now with this certificate fingerprint:"
    asked = page_script.poll(20, lambda: (lambda q: q if q and q["words"] == want else None)(trust_question())) or trust_question()
    if asked["words"] != want or asked["fingerprint"] != a.fingerprint:
        problems.append(f'the question says "{asked["words"]}" with {asked["fingerprint"]}, not "{want}" with {a.fingerprint}')
    try:
        # The card says what the question says: the certificate changed.
        card_says(NAME_A, lambda c: c["fingerprint"] is None and "Forget certificate" not in c["buttons"]
                  and c["cert"] == "Certificate changed: check the connection to confirm the new one."
                  and "its certificate changed" in (c["words"] or "") and "forgotten" not in (c["words"] or ""),
                  "the old certificate forgotten")
    except Failure as e:
        problems.append(str(e))
    if problems:
        raise Failure("; ".join(problems))
    confirm_question()
    seen = card(NAME_A)
    if seen["fingerprint"] != a.fingerprint or seen["fingerprint"] == old:
        raise Failure(f"confirmed, A's card shows the fingerprint {seen['fingerprint']}, not the new {a.fingerprint}")


def main():
    os.makedirs(artifacts, exist_ok=True)
    a = FakeEdge(tmp, "A")
    # The Edge daemon's settings can be read (its address answers nothing): Commission waits for the
    # certificate alone.
    program = seam.start_program(real, LOG, daemon=True)
    try:
        print("== set-up: A trusted and saved, signed in to A, readings going to A", flush=True)
        seam.wait_for_page(program)
        seam.trust(a)
        seam.save_edge(a, NAME_A)
        navigate("/edge/sign-in")
        seam.sign_in_with_form(a.origin)
        # The page's session: the one token A issued (the page keeps it to itself).
        first = a.issued_tokens()[-1]
        seam.choose_saved_destination(a, "the Connect question for A")
        wait_for("readings going to A", 30, lambda: f"Sensor data now goes to Edge {NAME_A}." in seam.main_text())
        step("1. trusted: the work is on, Overview asks no sign-in, Remove and Forget name A", lambda: step_trusted(a))
        step("2a. Forget certificate: the card shows neither the fingerprint nor Forget", step_forget)
        step("2b. forgotten: the work is off with the notice, controllers over Bluetooth are not", lambda: step_waits("forgotten"))
        step("2c. Check connection asks about a forgotten certificate, and confirms it", lambda: step_confirm_forgotten(a))
        step("2d. confirmed: the work waits for a new sign-in, asking nothing; signed in again, it is on",
             lambda: step_ended_then_signed_in(a, first))
        second = a.issued_tokens()[-1]
        old = a.fingerprint
        a.swap_certificate()
        step("3a. changed: Reset sensor meets A's new certificate, and the screens follow at once", lambda: step_changed_met(a))
        step("3b. changed: the work is off with the notice that names the change", step_changed_screens)
        step("4a. a replaced Edge on its card: the panel, the old certificate forgotten, the new one confirmed",
             lambda: step_replaced(a, old))
        step("4b. confirmed: the work waits for a new sign-in, asking nothing; signed in again, it is on",
             lambda: step_ended_then_signed_in(a, second))
    except (Failure, page_script.PageScriptError, OSError, KeyError) as e:
        failures.append(f"set-up: {e}")
        steps.screenshot("failed")
        print(f"FAIL set-up: {e}", flush=True)
    return end_run(program, [a], failures, LOG,
                   "PASS: work checked by the Edge readings go to waits for its certificate in words, and a replaced Edge is confirmed anew")


if __name__ == "__main__":
    sys.exit(main())
