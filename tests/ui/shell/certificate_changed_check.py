#!/usr/bin/python3
"""The Edge readings go to changes its certificate while the program runs, both ways a person meets: it is
reinstalled (a new key and certificate on the same port), and later replaced by another server at its
address. In the real program of the test build at 1024x700 with text at 1.5x, driven through its page-script
seam (HALVORA_TEST_PAGE_SOCKET), with a fake Edge over HTTPS that takes only the sessions it issued (saved as
"Greenhouse A"), signed in to with the password on the page, and two simulated sensors with 40 logged
readings each. A session lives with the certificate it was issued under: once that certificate is set anew
or forgotten, the session goes nowhere and the screens ask for a new sign-in. Each step is judged on its own
and prints what it saw when it fails; the run goes on after a failed step.

Reinstalled (sensor A1000001):
 a1. Sync data meets the new certificate: the outcome names the Edge, says its certificate changed and
     where to confirm it, never the TLS library's words, and advises that the readings are kept and that
     Sync data saves them once the certificate is confirmed, not to press again once the storage is
     reachable; the Edge receives nothing and the readings stay on this computer;
 a2. Sync data and Erase log are off with the notice that they wait for the certificate;
 a3. Where sensor data goes says that readings for the Edge wait until its certificate is confirmed;
 a4. the Edge's card says so too;
 a5. Check connection on the card shows the changed certificate; the new one is confirmed there;
 a6. at once every screen that shows the session (the badge, Overview, the sign-in screen, Halvora
     sensors) says it ended and to sign in to Edge Greenhouse A again;
 a7. Sync data and Erase log, and Reset sensor, are off with that notice before a press, and pressed they
     ask nothing; Halvora sensors no longer shows the failure as its last word, but that the readings are
     kept and Sync data saves them after the new sign-in;
 a8. the old session sent all the same through the page's bridge (as another window would) is refused
     before any question, in the words the screens use; the Edge has received no request carrying it
     since the change, and the readings downloaded earlier stay on this computer;
 a9. after a new sign-in the same Sync data saves every kept reading.
Replaced by another server at its address (sensor A1000002):
 b1. the Edge's process is stopped and another fake Edge (its own key, certificate and account, knowing
     none of the old sessions) starts on its port; Sync data meets it, and the readings are kept;
 b2. on the card, Check connection, "I replaced the Edge: forget the old certificate", and the new
     certificate trusted;
 b3. the screens say the session ended, as in a6;
 b4. the work is off with that notice, as in a7;
 b5. the old session sent all the same is refused, as in a8;
 b6. the new server never received the old session nor any other Edge's: every token it was sent, it issued;
 b7. after a sign-in to the new server with its own account, the same Sync data saves every kept reading
     there, and (b8) the new server still holds none but its own sessions.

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
from edge_session_gui import EMAIL, FakeEdge, Failure, Seam, Steps, end_run, error_text  # noqa: E402

real, pointer, tmp, artifacts = sys.argv[1:5]
SOCKET = os.path.join(tmp, "page.sock")
LOG = os.path.join(tmp, "real.log")
# The sensor of each part: its serial as a number and as the screens write it.
REINSTALLED = (0xA1000001, "A1000001")
REPLACED = (0xA1000002, "A1000002")
POINTS = 40
NAME = "Greenhouse A"
EDGE = f"Edge {NAME}"
# The account of the server that replaces the Edge: it knows no other.
NEW_ACCOUNT = ("grower@greenhouse-a.example", "new-edge-password")
MANIFESTS = os.path.join(os.environ.get("XDG_DATA_HOME", ""), "app.halvora.desktop", "pending-ble-sync")

WORDS = (f"The certificate of {EDGE} changed since it was confirmed on this computer, so nothing was sent to "
         "it. If the Edge was reinstalled or replaced, confirm its new certificate with Check connection on its card "
         "in Saved Edge servers.")
ADVICE = (f"The readings are kept on this computer and the sensor's log was not cleared. Once the new certificate of "
          f"{EDGE} is confirmed with Check connection on its card in Saved Edge servers, Sync data saves them.")
PRESS_AGAIN = "Press Sync data again once the storage is reachable"
TLS_WORDS = re.compile(r"TLS|SSL|handshake|does not match the pin|verify failed|peer certificate", re.IGNORECASE)
# What a screen says of readings that wait for the certificate, in whichever words it chooses.
WAITS = re.compile(r"\bwaits? until\b.*\bcertificate\b.*\bconfirmed\b")

# Why a session is over once its Edge's certificate was set anew or forgotten, as every screen and the
# native refusal say it.
ISSUED_UNDER = f"your session was issued under a certificate of {EDGE} that is no longer confirmed on this computer"
BADGE = f"Session ended: sign in to {EDGE} again"
ENDED_LINE = re.compile(rf"^Your session as {re.escape(EMAIL)} ended at [^:]+(:\d\d)*( [AP]M)?: it was issued under a "
                        rf"certificate of {EDGE} that is no longer confirmed on this computer\. Sign in to {EDGE} again\.$")
OVERVIEW = (f"Readings go to {EDGE}: syncing, maintenance and firmware updates use a new session of it. Your session "
            "of it ended: it was issued under a certificate that is no longer confirmed on this computer. Sign in to it again.")
KEPT_FOR_SIGN_IN = "Readings already downloaded stay on this computer, and Sync data saves them after the new sign-in."
SYNC_WAITS = (f"Sync data and Erase log wait for a new sign-in to {EDGE}: {ISSUED_UNDER}. Sign in under Session above. "
              f"{KEPT_FOR_SIGN_IN}")
RESET_WHY = f"Waits for a new sign-in to {EDGE}: {ISSUED_UNDER}."
SYNC_REFUSED = f"Readings go to {EDGE}; {ISSUED_UNDER}. Sign in to {EDGE} again to sync."
RESET_REFUSED = f"Device changes are checked by {EDGE}; {ISSUED_UNDER}. Sign in to {EDGE} again to go on."
KEPT_NOTE = (f"The certificate of {EDGE} is confirmed. The readings of sensor {{sensor}} are kept on this computer, "
             f"and Sync data saves them after the new sign-in to {EDGE}.")

seam = Seam(SOCKET, pointer)
page, act, navigate, wait_for, main_text = seam.page, seam.act, seam.navigate, seam.wait_for, seam.main_text
steps = Steps(seam, artifacts, "certificate-changed", LOG)
step, failures = steps, steps.failures

ROW = r"""const row = [...document.querySelectorAll("ul[aria-label='Saved Edge servers'] li")].find((li) => li.getAttribute("aria-label") === %s);"""
IN_ROW = ROW % json.dumps(NAME) + "const scope = row;"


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


def sensors_screen(sensor):
    navigate("/sensors")
    act("""typeInto(document.querySelector(".page input.input"), %s); return true;""" % json.dumps(sensor))


def history_buttons():
    return act(r"""
        const why = document.querySelector("[aria-label='Why Sync data waits']");
        const named = (re) => [...document.querySelectorAll(".page button")].find((b) => re.test(b.textContent.trim()));
        const sync = named(/^Sync data$/), erase = named(/^Erase log$/);
        if (!sync || !erase) return null;
        return { sync: sync.disabled, erase: erase.disabled, why: why ? why.textContent : null };""")


def press_sync(sensor):
    sensors_screen(sensor)
    wait_for("Sync data on", 30, lambda: (history_buttons() or {}).get("sync") is False)
    act(r"""[...document.querySelectorAll(".page button")].find((b) => /^Sync data$/.test(b.textContent.trim())).click(); return true;""")
    seam.answer_dialog("Sync data", "the sync's question")


def outcome():
    return act(r"""const a = document.querySelector(".page .error-panel[role='alert']"); return a ? a.textContent : null;""")


def kept_note():
    return act(r"""const n = document.querySelector(".page [role='status'][aria-label='Readings kept']"); return n ? n.textContent : null;""")


def kept_manifest():
    kept = sorted(os.listdir(MANIFESTS)) if os.path.isdir(MANIFESTS) else []
    if len(kept) != 1:
        return f"{MANIFESTS} holds {kept}"
    with open(os.path.join(MANIFESTS, kept[0])) as f:
        manifest = json.load(f)
    return (manifest["persistence"], len(manifest["readings"]))


def settled(what, fn, test, seconds=20):
    """FN's value once TEST holds of it; a Failure naming WHAT and the last value seen otherwise."""
    last = [None]

    def seen():
        last[0] = fn()
        return last[0] if last[0] is not None and test(last[0]) else None
    got = page_script.poll(seconds, seen)
    if got is None:
        raise Failure(f"{what}: the screen shows {last[0]}")
    return got


# The certificate met changed, and confirmed on the card.

def step_sync_meets_it(edge, sensor):
    serial, name = sensor
    press_sync(name)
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
    if edge.rows(serial) != 0:
        problems.append(f"the Edge holds {edge.rows(serial)} readings of the sensor")
    if kept_manifest() != ("pending", POINTS):
        problems.append(f"the readings are not kept on this computer: {kept_manifest()}")
    if problems:
        raise Failure("; ".join(problems) + f' (the outcome: "{said}")')


def step_sync_off(sensor):
    sensors_screen(sensor)
    ok = lambda h: h and h["sync"] and h["erase"] and h["why"] and f"certificate of {EDGE}" in h["why"]  # noqa: E731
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
    """Check connection on the card, the old certificate forgotten, the new one confirmed."""
    navigate("/edge/servers")
    wait_for("Check connection on the card", 20, lambda: press(IN_ROW, "/^Check connection$/"))
    wait_for("the changed certificate on the card", 60,
             lambda: press("const scope = document.querySelector('.page .cert-warning');", "/^I replaced the Edge: forget the old certificate$/"))
    question = ROW % json.dumps(NAME) + "const scope = row && row.querySelector(\"[aria-label='Confirm the Edge certificate']\");"
    shown = wait_for("the new certificate's question", 60, lambda: act(question + r"""
        const fp = scope && scope.querySelector("[data-fingerprint]");
        return fp ? fp.getAttribute("data-fingerprint") : null;"""))
    if shown != edge.fingerprint:
        raise Failure(f"the question shows the fingerprint {shown}, not the Edge's {edge.fingerprint}")
    wait_for("the new certificate trusted", 20, lambda: press(question, "/^The fingerprints match/"))
    want = "Sensor readings go to this Edge too."
    said = page_script.poll(30, lambda: want in (card_words() or "")) or card_words()
    if said is not True:
        raise Failure(f'confirmed, the card says "{said}", not "{want}"')
    pins = seam.invoke("edge_pinned_origins", {})[1]
    if edge.origin not in (pins or []):
        raise Failure(f"the Edge's new certificate is not pinned: {pins}")


# The session issued under the old certificate, once the new one is confirmed.

def badge():
    return act(r"""const b = document.querySelector(".session-badge");
        return b && { words: b.textContent.trim(), title: b.title, signedIn: b.classList.contains("is-signed-in") };""")


def session_lines():
    return act(r"""return [...document.querySelectorAll("[aria-label='Your session']")].map((e) => e.textContent.trim());""")


def step_screens_say_ended(sensor):
    """The badge, Overview, the sign-in screen and Halvora sensors say the session ended and to sign in
    to the Edge again; each is judged, and every one that does not is named."""
    problems = []

    def judge(what, fn, test):
        try:
            settled(what, fn, test)
        except Failure as e:
            problems.append(str(e))
    ended_lines = lambda lines: bool(lines) and all(ENDED_LINE.match(t) for t in lines)  # noqa: E731
    navigate("/")
    judge("the badge", badge, lambda b: b["words"] == BADGE and ENDED_LINE.match(b["title"]) and not b["signedIn"])
    judge("Overview's sign-in area", lambda: act(
        r"""const d = document.querySelector("main a.area-link[href='/edge/sign-in'] .area-desc"); return d ? d.textContent : "";"""),
        lambda t: t == OVERVIEW)
    navigate("/edge/sign-in")
    judge("the sign-in screen", lambda: act(r"""
        const card = [...document.querySelectorAll("main .card")].find((c) => /Sign in/.test(c.querySelector("h2, h3")?.textContent || ""));
        return { lead: document.querySelector("main header")?.textContent || "",
                 session: [...document.querySelectorAll("[aria-label='Your session']")].map((e) => e.textContent.trim()),
                 card: card ? card.querySelector("h2, h3").textContent.trim() : null,
                 signOut: !!buttonNamed(document, /^Sign out$/),
                 offered: (() => { const f = document.querySelector("form[aria-label='Sign in to an Edge']");
                                   const s = f && fieldNamed(f, /^Edge$/); return s ? s.value : null; })() };"""),
        lambda s: OVERVIEW in s["lead"] and ended_lines(s["session"]) and s["card"] == "Sign in again" and not s["signOut"])
    sensors_screen(sensor)
    judge("Halvora sensors", lambda: {"session": session_lines(), "why": (history_buttons() or {}).get("why")},
          lambda s: ended_lines(s["session"]) and s["why"] == SYNC_WAITS)
    if problems:
        raise Failure(f'wanted "{BADGE}", "{OVERVIEW}", the session line "{ENDED_LINE.pattern}" and "{SYNC_WAITS}"; '
                      + "; ".join(problems))


def reset_button():
    return act(r"""
        const b = [...document.querySelectorAll("main button")].find((x) => x.textContent.trim() === "Reset sensor");
        if (!b) return null;
        const id = b.getAttribute("aria-describedby");
        const why = id ? document.getElementById(id) : null;
        return { disabled: b.disabled, why: why ? why.textContent : null,
                 beside: !!why && !!why.previousElementSibling && why.previousElementSibling.contains(b) };""")


def asks_nothing(press_script, labels, what):
    act(press_script)
    if page_script.poll(3, lambda: seam.dialog_with_button(labels)):
        seam.close_dialogs()
        raise Failure(f"{what} asked its native question with the session ended")


def step_work_off(sensor):
    """Sync data, Erase log and Reset sensor off with the ended session's notice before a press; pressed,
    they ask nothing."""
    problems = []
    sensors_screen(sensor)
    try:
        settled("Sync data and Erase log", history_buttons, lambda h: h["sync"] and h["erase"] and h["why"] == SYNC_WAITS)
        asks_nothing(r"""[...document.querySelectorAll(".page button")].find((b) => /^Sync data$/.test(b.textContent.trim())).click(); return true;""",
                     ("Sync data", "_Sync data"), "Sync data")
    except Failure as e:
        problems.append(f'{e} (wanted both off with "{SYNC_WAITS}")')
    navigate("/sensors/maintenance")
    act(r"""
        const fields = [...document.querySelectorAll("main label")].filter((l) => /^Serial number/.test((l.querySelector(".field-label") || l).textContent.trim()));
        typeInto(fields[fields.length - 1].querySelector("input"), %s);
        return true;""" % json.dumps(sensor))
    try:
        settled("Reset sensor", reset_button, lambda b: b["disabled"] and b["why"] == RESET_WHY and b["beside"])
        asks_nothing(r"""[...document.querySelectorAll("main button")].find((b) => b.textContent.trim() === "Reset sensor").click(); return true;""",
                     ("Reset sensor", "_Reset sensor"), "Reset sensor")
    except Failure as e:
        problems.append(f'{e} (wanted it off with "{RESET_WHY}" beside it)')
    if problems:
        raise Failure("; ".join(problems))


def step_kept_note(sensor):
    sensors_screen(sensor)
    want = KEPT_NOTE.format(sensor=sensor)
    seen = page_script.poll(20, lambda: kept_note() == want and outcome() is None)
    if not seen:
        raise Failure(f'confirmed, Halvora sensors shows the failure "{outcome()}" and the note "{kept_note()}", not "{want}"')


def refused_through_bridge(cmd, args, want, labels):
    """CMD with the old session, through the page's bridge: its refusal, which must come before any
    question. A question that shows is answered as a person would, and the outcome judged all the same."""
    key = seam.start_invoke(cmd, args)
    got = page_script.poll(60, lambda: seam.answer(key) or (seam.dialog_with_button(labels) and "asked"))
    problem = None
    if got == "asked":
        problem = f"{cmd} with the old session asked its native question"
        seam.answer_dialog(labels[0], f"the question of {cmd}")
        got = wait_for(f"the answer to {cmd}", 180, lambda: seam.answer(key))
    if got is None:
        return f"{cmd} with the old session did not answer"
    said = got.get("value") if got["ok"] else error_text(got.get("error"))
    if said != want:
        problem = (problem + "; " if problem else "") + f'{cmd} with the old session answered "{said}", not "{want}"'
    return problem


def step_old_session_refused(edges, token, sensor, kept):
    """The old session, sent all the same, is refused in the screens' words, and reaches no Edge; readings
    downloaded earlier stay kept (KEPT: how many)."""
    serial, _ = sensor
    problems = [p for p in (
        refused_through_bridge("ble_sync_device", {"serialNumber": serial, "accessToken": token}, SYNC_REFUSED,
                               ("Sync data", "_Sync data")),
        refused_through_bridge("ble_reset_device", {"serialNumber": serial, "accessToken": token}, RESET_REFUSED,
                               ("Reset sensor", "_Reset sensor")),
    ) if p]
    for edge in edges:
        if token in edge.tokens_seen():
            problems.append(f"the Edge on {edge.origin} ({edge.name}) received the old session")
    if kept and kept_manifest() != ("pending", kept):
        problems.append(f"the readings downloaded earlier are not kept on this computer: {kept_manifest()}")
    if problems:
        raise Failure("; ".join(problems))


def page_session(edge, sign_in):
    """The session the page holds once SIGN_IN ran: the one token EDGE issued meanwhile (the page keeps its
    token to itself; the Edge's record of what it issued names it)."""
    before = set(edge.issued_tokens())
    sign_in()
    new = [t for t in edge.issued_tokens() if t not in before]
    if len(new) != 1:
        raise Failure(f"the sign-in gave {len(new)} new sessions of Edge {edge.name}, not one")
    return new[0]


def step_signed_in_again_saves(edge, sensor, account=None):
    serial, name = sensor
    navigate("/edge/sign-in")
    seam.sign_in_with_form(edge.origin, expect_offered=edge.origin, account=account)
    press_sync(name)
    wait_for("the sync's outcome", 180, lambda: f"{POINTS} readings were saved" in main_text() or outcome())
    if f"{POINTS} readings were saved" not in main_text() or edge.rows(serial) != POINTS:
        raise Failure(f"the sync did not save every kept reading ({edge.rows(serial)} on the Edge): {main_text()[-400:]}")
    if os.path.isdir(MANIFESTS) and os.listdir(MANIFESTS):
        raise Failure(f"readings are still waiting in {MANIFESTS}")


def step_only_its_own(new, old_tokens):
    """Every token the new server was sent, it issued; none of the old Edge's."""
    seen = new.tokens_seen()
    problems = []
    if seen & old_tokens:
        problems.append(f"it received {len(seen & old_tokens)} of the old Edge's sessions")
    foreign = seen - old_tokens - set(new.issued_tokens())
    if foreign:
        problems.append(f"it received {len(foreign)} token(s) it did not issue")
    if problems:
        raise Failure("the new server at the Edge's address: " + "; ".join(problems))


def main():
    os.makedirs(artifacts, exist_ok=True)
    edge = FakeEdge(tmp, "A")
    peers = [edge]
    program = seam.start_program(real, LOG)
    try:
        print("== set-up: the Edge trusted, saved and signed in to, readings going there", flush=True)
        seam.wait_for_page(program)
        wait_for("the Bluetooth service", 90, lambda: seam.invoke("get_ble_status", {})[1]["status"] == "idle")
        seam.trust(edge)
        seam.save_edge(edge, NAME)
        navigate("/edge/sign-in")
        first = page_session(edge, lambda: seam.sign_in_with_form(edge.origin))
        seam.choose_saved_destination(edge, "the Connect question")
        wait_for("readings going to the Edge", 30, lambda: f"Sensor data now goes to {EDGE}." in main_text())
        old = edge.fingerprint
        if edge.swap_certificate() == old:
            raise Failure("the fake Edge kept its certificate")
        # What the Edge is sent from here on: a8 judges it since the change.
        edge.clear_calls()

        print("== reinstalled", flush=True)
        step("a1. Sync data meets the new certificate: its words and advice, the readings kept",
             lambda: step_sync_meets_it(edge, REINSTALLED))
        step("a2. Sync data and Erase log off with the certificate's notice", lambda: step_sync_off(REINSTALLED[1]))
        step("a3. Where sensor data goes says readings wait for the certificate", lambda: step_storage(edge))
        step("a4. the Edge's card says readings wait for the certificate", step_card)
        step("a5. Check connection on the card confirms the new certificate", lambda: step_confirm(edge))
        step("a6. confirmed: every screen says the session ended and to sign in to the Edge again",
             lambda: step_screens_say_ended(REINSTALLED[1]))
        step("a7. confirmed: Sync data, Erase log and Reset sensor off with that notice, asking nothing",
             lambda: step_work_off(REINSTALLED[1]))
        step("a7b. confirmed: the failure gives way to the readings kept for the new sign-in",
             lambda: step_kept_note(REINSTALLED[1]))
        step("a8. the old session sent all the same is refused in those words and reaches the Edge nowhere",
             lambda: step_old_session_refused([edge], first, REINSTALLED, POINTS))
        step("a9. after a new sign-in the same Sync data saves every kept reading",
             lambda: step_signed_in_again_saves(edge, REINSTALLED))

        print("== replaced by another server at its address", flush=True)
        # The page's session now: the one its new sign-in gave (a9).
        second = edge.issued_tokens()[-1]
        old_tokens = edge.tokens_seen() | set(edge.issued_tokens())
        new = edge.replaced_by(tmp, "A-replacement", NEW_ACCOUNT)
        peers.append(new)
        step("b1. Sync data meets the new server's certificate: the readings kept",
             lambda: step_sync_meets_it(new, REPLACED))
        step("b2. on the card: the old certificate forgotten, the new server's trusted", lambda: step_confirm(new))
        step("b3. trusted: every screen says the session ended and to sign in to the Edge again",
             lambda: step_screens_say_ended(REPLACED[1]))
        step("b4. trusted: Sync data, Erase log and Reset sensor off with that notice, asking nothing",
             lambda: step_work_off(REPLACED[1]))
        step("b5. the old session sent all the same is refused in those words, and the readings stay kept",
             lambda: step_old_session_refused([new], second, REPLACED, POINTS))
        step("b6. the new server never received the old session nor any other Edge's",
             lambda: step_only_its_own(new, old_tokens))
        step("b7. after a sign-in to the new server, the same Sync data saves every kept reading there",
             lambda: step_signed_in_again_saves(new, REPLACED, NEW_ACCOUNT))
        step("b8. after that sign-in the new server still holds none but its own sessions",
             lambda: step_only_its_own(new, old_tokens))
    except (Failure, page_script.PageScriptError, OSError, KeyError) as e:
        failures.append(f"set-up: {e}")
        steps.screenshot("failed")
        print(f"FAIL set-up: {e}", flush=True)
    return end_run(program, peers, failures, LOG,
                   "PASS: a session ends with the certificate it was issued under, reinstalled or replaced; "
                   "the readings wait and the same sync saves them after a new sign-in")


if __name__ == "__main__":
    sys.exit(main())
