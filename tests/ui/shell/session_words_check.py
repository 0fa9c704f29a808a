#!/usr/bin/python3
"""What the session and destination screens say the program does, in the real program of the test
build, driven through its page-script seam (HALVORA_TEST_PAGE_SOCKET), with two fake Edges over HTTPS
that each take only the sessions they issued: A saved as "Edge A main greenhouse", B saved from the
sign-in's offer as "Barn", and a third saved Edge with a long name that no server answers. Each step is
judged on its own and prints what it saw when it fails; the run goes on after a failed step.

 1. the session line names B by its saved name as soon as the sign-in's offer saved it;
 2. the sign-in screen leads with the session where readings go: nothing chosen, an Edge's sign-in
    first and the token folded; the cloud, the cloud's token first and open, the Edge's sign-in folded,
    and no word that syncing, maintenance or firmware updates use an Edge session;
 3. the Connect question (native dialog) and the screen's words around it offer the session only when
    it is the chosen Edge's own: signed out and signed in to B they ask about sensor data alone and say
    that syncing needs a sign-in to A; signed in to A they name the session;
 4. with readings going to A and B taken in use ("Use this Edge"), Where sensor data goes starts on A,
    says so, and marks no option "in use"; the sign-in screen leads with an Edge's sign-in, offers A
    (where readings go, not B in use) and says that the work uses a session of A;
 5. a sync of the simulated sensor to A says "Saving N readings to Edge A main greenhouse" (never the
    address), on the screen and in the status line, and its question names A the same way;
 6. every option of the sign-in's Edge list fits the width the list gets (a screenshot of the open
    list goes to the artifacts).

With --select-only (the second launch, at another window size): step 6 alone, with the saved list
written through the page's bridge.

Runs inside Xvfb and a D-Bus session (see session_words_gui_test.sh).
    session_words_check.py REAL_PROGRAM X11_POINTER TMP_DIR ARTIFACT_DIR [--select-only]
"""
import json
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import page_script  # noqa: E402
from edge_session_gui import end_run, PASTE_FORM, SIGN_IN_FORM, FakeEdge, Failure, Seam, Steps  # noqa: E402

real, pointer, tmp, artifacts = sys.argv[1:5]
SELECT_ONLY = "--select-only" in sys.argv[5:]
SOCKET = os.path.join(tmp, "page.sock")
LOG = os.path.join(tmp, "real.log")
SENSOR = "A1000001"
POINTS = 40
NAME_A = "Edge A main greenhouse"
NAME_B = "Barn"
SHOWN_B = "Edge Barn"
# A saved Edge with a long name; nothing answers at its address, which the list must still show whole.
NAME_C = "Greenhouse 3 east misting line, nursery benches and the propagation house"
ORIGIN_C = "https://localhost:44443"
TRUSTED_FILE = os.path.join(os.environ.get("XDG_DATA_HOME", ""), "app.halvora.desktop", "trusted-edge-targets.json")

seam = Seam(SOCKET, pointer)
page, act, navigate, wait_for, main_text = seam.page, seam.act, seam.navigate, seam.wait_for, seam.main_text
steps = Steps(seam, artifacts, "session-words")
step, screenshot, failures = steps, steps.screenshot, steps.failures
size_tag = "select" if not SELECT_ONLY else "select-second-size"


def session_line():
    return act("return [...document.querySelectorAll(\"[aria-label='Your session']\")].map((e) => e.textContent).join(' | ');")


def save_long_named_edge():
    """Adds C to the saved list through the page's bridge (nothing needs to answer at its address)."""
    ok, doc = seam.invoke("edge_servers_read", {})
    if not ok:
        raise Failure(f"the saved list could not be read: {doc}")
    doc = doc or {"version": 1, "activeId": None, "servers": []}
    servers = [s for s in doc["servers"] if s["origin"] != ORIGIN_C]
    keep = ("id", "name", "origin", "username", "lastUsedAt")
    servers = [{k: s[k] for k in keep if k in s} for s in servers]
    servers.append({"id": "long-named", "name": NAME_C, "origin": ORIGIN_C})
    ok, value = seam.invoke("edge_servers_write", {"doc": {"version": 1, "activeId": doc.get("activeId") or "long-named",
                                                          "servers": servers}})
    if not ok:
        raise Failure(f"the saved list could not be written: {value}")


# 1. The session line right after the offer saved the Edge.

def step_saved_name(b):
    navigate("/edge/sign-in")
    seam.sign_in_with_form(b.origin)
    form = "form[aria-label='Save this Edge']"
    wait_for("the offer to save B", 30, lambda: page(f"!!document.querySelector({json.dumps(form)})"))
    before = session_line()
    act(r"""
        const form = document.querySelector(%s);
        typeInto(fieldNamed(form, /^Name for this Edge$/), %s);
        return true;""" % (json.dumps(form), json.dumps(NAME_B)))
    act(r"""buttonNamed(document.querySelector(%s), /^Save this Edge$/).click(); return true;""" % json.dumps(form))
    wait_for("the notice that B was saved", 20, lambda: f"Saved as {NAME_B}" in main_text())
    want = f"on {SHOWN_B} ({b.origin})"
    said = page_script.poll(10, lambda: want in session_line()) and session_line()
    if not said:
        raise Failure(f'after saving B as "{NAME_B}" the session line reads "{session_line()}" (before: "{before}"), '
                      f'not "...{want}..."')


# 2 and 4. The order of the sign-in screen.

ORDER = r"""
    const paste = document.querySelector(%s);
    const password = document.querySelector(%s);
    if (!paste || !password) return null;
    const folded = (form) => !!form.closest("details:not([open])");
    const select = fieldNamed(password, /^Edge$/);
    return { pasteFirst: !!(paste.compareDocumentPosition(password) & Node.DOCUMENT_POSITION_FOLLOWING),
             pasteFolded: folded(paste), passwordFolded: folded(password),
             issuer: fieldNamed(paste, /^Issued by$/)?.value ?? null, edge: select ? select.value : null,
             lead: document.querySelector("main header")?.textContent ?? "" };""" % (json.dumps(PASTE_FORM), json.dumps(SIGN_IN_FORM))


def sign_in_order():
    navigate("/")
    navigate("/edge/sign-in")
    return wait_for("both forms of the sign-in screen", 30, lambda: act(ORDER))


def step_order_nothing_and_cloud():
    problems = []
    # Nothing is chosen when the program starts.
    seen = sign_in_order()
    if "no such server is chosen yet" not in seen["lead"]:
        problems.append(f'nothing chosen, the screen says "{seen["lead"]}"')
    if seen["pasteFirst"] or seen["passwordFolded"] or not seen["pasteFolded"]:
        problems.append(f"nothing chosen: the Edge's sign-in is not first and open with the token folded: {seen}")
    # The cloud chosen as a person chooses it, so that the page hears of it.
    navigate("/edge/storage")
    wait_for("Send data to the cloud", 20, lambda: act(r"""
        const b = buttonNamed(document.querySelector("form[aria-label='Send data to the cloud']"), /^Send data to the cloud$/);
        if (!b || b.disabled) return false;
        b.click();
        return true;"""))
    wait_for("the cloud as the destination", 20, lambda: "Sensor data now goes to the Halvora cloud." in main_text())
    seen = sign_in_order()
    if not seen["pasteFirst"] or seen["pasteFolded"] or not seen["passwordFolded"] or seen["issuer"] != "cloud":
        problems.append(f"readings to the cloud: the cloud's token is not first and open, chosen for the cloud, "
                        f"with the Edge's sign-in folded: {seen}")
    for claim in ("Edge session", "use this session", "Sign in once with your Edge account"):
        if claim in seen["lead"]:
            problems.append(f'readings to the cloud, the screen says "{seen["lead"]}"')
    if problems:
        raise Failure("; ".join(problems))


def step_order_edge(a, b):
    seen = sign_in_order()
    # The saved Edges come into the form once read; it offers the Edge readings go to (A), not the one in use.
    seen = page_script.poll(20, lambda: (lambda s: s if s and s["edge"] == a.origin else None)(act(ORDER))) or act(ORDER)
    if seen["pasteFirst"] or seen["passwordFolded"] or seen["edge"] != a.origin:
        raise Failure(f"readings to A with B in use: the Edge's sign-in is not first and open with A offered: {seen}")
    want = f"Readings go to {NAME_A}: syncing, maintenance and firmware updates use your session of it."
    if want not in seen["lead"]:
        raise Failure(f'readings to A with B in use, the sign-in says "{seen["lead"]}", not "{want}"')


# 3. The Connect question and the words around it.

LEAD = "[aria-label='What choosing an Edge sends']"


def connect_words(a, answer):
    """Chooses A on Where sensor data goes and answers the Connect question with ANSWER; returns the
    screen's words before the press and the question's texts."""
    navigate("/edge/storage")
    wait_for("the choice of saved Edges", 20,
             lambda: page("!!document.querySelector(\"form[aria-label='Send data to a saved Edge']\")"))
    act(r"""
        const form = document.querySelector("form[aria-label='Send data to a saved Edge']");
        typeInto(fieldNamed(form, /Saved Edge/), %s);
        return true;""" % json.dumps(a.origin))
    # The words of the card, once they name the Edge chosen (or, where they name none, as they stand).
    words = f"return (document.querySelector({json.dumps(LEAD)}) || document.querySelector('main .card-lead'))?.textContent ?? '';"
    lead = page_script.poll(20, lambda: NAME_A in act(words) and act(words)) or act(words)
    act(r"""
        buttonNamed(document.querySelector("form[aria-label='Send data to a saved Edge']"), /^Send data to this Edge$/).click();
        return true;""")
    try:
        dialog = seam.answer_dialog(answer, "the Connect question")
    except Failure as e:
        raise Failure(f"{e}; the screen reads: {main_text()[-600:]}")
    # The approval is written before the destination changes: once the screen says so, it is there.
    wait_for("the outcome of the Connect question", 30, lambda: re.search(
        r"Sensor data now goes to|Cancelled in the confirmation dialog", main_text()))
    return lead, " ".join(dialog.get("texts", []))


def forget_consents():
    """Forgets every approved Edge, so that choosing one asks again."""
    if os.path.exists(TRUSTED_FILE):
        os.remove(TRUSTED_FILE)
    print(f"     consents forgotten: {TRUSTED_FILE} {os.path.exists(TRUSTED_FILE)}", flush=True)


def step_connect(a, b):
    problems = []
    place = f"{NAME_A} ({a.origin})"
    without = f"Allow this desktop app to send Bluetooth sensor data to {place}? Syncing needs a sign-in to {NAME_A}."
    with_session = f"Allow this desktop app to send your signed-in Edge session and Bluetooth sensor data to {place}?"
    for who, answer in (("signed out", "Connect"), ("signed in to B", "Cancel"), ("signed in to A", "Connect")):
        forget_consents()
        seam.sign_out()
        if who != "signed out":
            navigate("/edge/sign-in")
            seam.sign_in_with_form(b.origin if who == "signed in to B" else a.origin)
        lead, asked = connect_words(a, answer)
        own = who == "signed in to A"
        if (with_session if own else without) not in asked:
            problems.append(f'{who}, the question reads "{asked}", not "{with_session if own else without}"')
        if ("your signed-in session" in lead) != own or (not own and f"syncing needs a sign-in to {NAME_A}" not in lead):
            problems.append(f'{who}, the screen says "{lead}"')
    if problems:
        raise Failure("; ".join(problems))


# 4. Where sensor data goes after B was taken in use.

def step_preselected(a, b):
    navigate("/edge/servers")
    press = r"""
        const row = [...document.querySelectorAll("ul[aria-label='Saved Edge servers'] li")].find((li) => li.getAttribute("aria-label") === %s);
        const use = row && buttonNamed(row, /^Use this Edge$/);
        if (!use) return false;
        use.click();
        return true;""" % json.dumps(NAME_B)
    wait_for("Use this Edge on B", 20, lambda: act(press))
    wait_for("B in use", 20, lambda: act(
        "return [...document.querySelectorAll(\"ul[aria-label='Saved Edge servers'] li.is-active\")].some((li) => li.getAttribute('aria-label') === %s);"
        % json.dumps(NAME_B)))
    navigate("/edge/storage")
    read = r"""
        const form = document.querySelector("form[aria-label='Send data to a saved Edge']");
        const select = form && fieldNamed(form, /Saved Edge/);
        if (!select || select.options.length < 2) return null;
        return { value: select.value, options: [...select.options].map((o) => o.textContent),
                 help: document.querySelector("[aria-label='The chosen Edge']")?.textContent ?? null };"""
    # Judged once where readings go has been read (it names A on the screen).
    page_script.poll(20, lambda: f"Sensor data goes to {NAME_A}" in main_text())
    seen = wait_for("the saved Edges offered", 20, lambda: act(read))
    problems = []
    if seen["value"] != a.origin:
        problems.append(f"the list starts on {seen['value']}, not on A ({a.origin}) where readings go")
    if any("in use" in o for o in seen["options"]):
        problems.append(f"an option says \"in use\": {seen['options']}")
    if seen["help"] != "Sensor data goes to this Edge now.":
        problems.append(f'the chosen Edge is described as "{seen["help"]}"')
    if problems:
        raise Failure("; ".join(problems))


# 5. The sync's words.

WATCH = r"""(() => {
    const seen = window.__saving = [];
    const look = () => {
      for (const el of document.querySelectorAll("main .field-help, .statusbar .activity-detail")) {
        const t = el.textContent;
        if (/Saving \d+ readings? to /.test(t) && !seen.includes(t)) seen.push(t);
      }
    };
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
    return true;
})()"""


def step_sync_words(a):
    navigate("/sensors")
    act(r"""typeInto(document.querySelector(".page input.input"), %s); return true;""" % json.dumps(SENSOR))
    press = r"""
        const b = [...document.querySelectorAll(".page button")].find((b) => /^Sync data$/.test(b.textContent.trim()));
        if (!b || b.disabled) return false;
        b.click();
        return true;"""
    page(WATCH)
    wait_for("Sync data to come on", 30, lambda: act(press))
    dialog = seam.answer_dialog("Sync data", "the sync's question")
    wait_for("the sync's outcome", 180, lambda: f"{POINTS} readings were saved" in main_text()
             or "not all saved" in main_text())
    seen = page("window.__saving")
    problems = []
    want = f"Saving {POINTS} readings to {NAME_A}"
    if want not in seen:
        problems.append(f'the sync said {seen}, not "{want}"')
    if any("https://" in t for t in seen):
        problems.append(f"the sync named A by its address: {seen}")
    asked = " ".join(dialog.get("texts", []))
    if f"They go to {NAME_A}." not in asked:
        problems.append(f'the sync\'s question reads "{asked}"')
    if f"{POINTS} readings were saved" not in main_text():
        problems.append(f"the sync did not save every reading: {main_text()[:300]}")
    if problems:
        raise Failure("; ".join(problems))


# 6. The open list of the sign-in's Edges.

MEASURE = r"""
    const select = fieldNamed(document.querySelector(%s), /^Edge$/);
    if (!select || select.options.length < 4) return null;
    select.scrollIntoView({ block: "center" });
    const style = getComputedStyle(select);
    const ctx = document.createElement("canvas").getContext("2d");
    ctx.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    const room = select.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    const r = select.getBoundingClientRect();
    return { room: Math.floor(room), view: [innerWidth, innerHeight, devicePixelRatio],
             box: [r.left, r.top, r.width, r.height], screen: [screenX, screenY, outerWidth, outerHeight],
             options: [...select.options].map((o) => ({ text: o.textContent, width: Math.ceil(ctx.measureText(o.textContent).width) })) };"""


def step_select(a):
    navigate("/")
    navigate("/edge/sign-in")
    seen = wait_for("the sign-in's list of Edges", 30, lambda: act(MEASURE % json.dumps(SIGN_IN_FORM)))
    print(f"     list: {seen}", flush=True)
    problems = []
    for o in seen["options"]:
        if o["width"] > seen["room"]:
            problems.append(f'"{o["text"]}" needs {o["width"]} px of the list\'s {seen["room"]} px')
    # Each Edge's option ends with its address, whole; the long-named one's too.
    texts = [o["text"] for o in seen["options"]]
    if not any(t.endswith(f"({ORIGIN_C})") or t.endswith(f"({ORIGIN_C.removeprefix('https://')})") for t in texts):
        problems.append(f"no option shows the long-named Edge's address whole: {texts}")
    problems += [f'"{t}" does not end with its address' for t in texts
                 if t != "Another Edge…" and not re.search(r"\((https?://)?[^()\s]+:\d+\)$", t)]
    # The list opened, as a person opens it, for the screenshot.
    # The page is zoomed with the text: a CSS pixel is outerWidth / innerWidth pixels of the screen.
    left, top, width, height = seen["box"]
    sx, sy, ow, oh = seen["screen"]
    zoom = ow / seen["view"][0]
    x = int(sx + (left + width / 2) * zoom)
    y = int(sy + (oh - seen["view"][1] * zoom) + (top + height / 2) * zoom)
    try:
        shown = len(seam.windows())
        subprocess.run([pointer, "click", str(x), str(y)], check=True, timeout=20)
        opened = page_script.poll(10, lambda: len(seam.windows()) > shown)
        print(f"     windows after the click: {seam.windows()}", flush=True)
        screenshot(size_tag)
        if opened:
            subprocess.run([pointer, "click", "1", "1"], check=False, timeout=20)
    except (OSError, subprocess.SubprocessError) as e:
        print(f"note: the list could not be opened for the screenshot: {e}", flush=True)
    if problems:
        raise Failure(f"(page {seen['view'][0]}x{seen['view'][1]} CSS px at {seen['view'][2]}x) " + "; ".join(problems))


def main():
    os.makedirs(artifacts, exist_ok=True)
    edges = [] if SELECT_ONLY else [FakeEdge(tmp, "A"), FakeEdge(tmp, "B")]
    program = seam.start_program(real, LOG)
    try:
        print("== set-up: the page answers", flush=True)
        seam.wait_for_page(program)
        if SELECT_ONLY:
            ok, value = seam.invoke("edge_servers_write", {"doc": {"version": 1, "activeId": "a", "servers": [
                {"id": "a", "name": NAME_A, "origin": "https://127.0.0.1:45001"},
                {"id": "b", "name": NAME_B, "origin": "https://127.0.0.1:45002"}]}})
            if not ok:
                raise Failure(f"the saved list could not be written: {value}")
            save_long_named_edge()
            step("6. the open list of Edges shows what tells its options apart", lambda: step_select(None))
            return finish(program, edges)
        a, b = edges
        wait_for("the Bluetooth service", 90, lambda: seam.invoke("get_ble_status", {})[1]["status"] == "idle")
        print("== set-up: A and B trusted, A and a long-named Edge saved", flush=True)
        seam.trust(a)
        seam.trust(b)
        seam.save_edge(a, NAME_A)
        save_long_named_edge()
        step("1. the session line names B by its saved name at once", lambda: step_saved_name(b))
        step("2. sign-in order with nothing chosen and with the cloud", step_order_nothing_and_cloud)
        step("3. the Connect question offers the session only to its Edge", lambda: step_connect(a, b))
        step("4. Where sensor data goes starts on A after B was taken in use", lambda: step_preselected(a, b))
        step("4b. sign-in order with readings going to A and B in use", lambda: step_order_edge(a, b))
        step("5. the sync names A by its one name", lambda: step_sync_words(a))
        step("6. the open list of Edges shows what tells its options apart", lambda: step_select(a))
    except (Failure, page_script.PageScriptError, OSError, KeyError) as e:
        failures.append(f"set-up: {e}")
        screenshot("failed")
        print(f"FAIL set-up: {e}", flush=True)
    return finish(program, edges)


def finish(program, edges):
    return end_run(program, edges, failures, LOG,
                   "PASS: the session and destination screens say what the program does")


if __name__ == "__main__":
    sys.exit(main())
