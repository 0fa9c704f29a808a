#!/usr/bin/env python3
"""Walks every route of the web interface in the running program through the test build's page-script
seam and checks its layout with layout_probe.js: nothing wider than the window or its card, nothing
inside a card that scrolls sideways (a table's columns all read in place), every select showing its
chosen option whole, every action of a table's rows in view without scrolling sideways, the title and every header action shown
whole, each screen opening at its top although the screen before was scrolled down, and the navigation
entries staying where they are when another is selected. Keeps screenshots of a few screens (and of
every failing one) in the artifact folder.

The screens are measured in the states a person meets, one after the other in one run of the program:
  1. signed out, nothing loaded: every route;
  2. after a scan of the device list that hears every kind of device (layout_scenario.json), still
     signed out: every route;
  3. signed in to the fake Edge through the sign-in screen's own form, pressed at the bottom of the
     view: its certificate question in view and focused once it opens, its fingerprint inside its box;
     a wrong password's failure in view and focused; then the right one, the offer to save the Edge in
     view and focused, and the Edge saved under a name of 74 characters; the title bar's badge whole;
  4. a controller's outputs read on the Qel controllers screen;
  5. the fake Edge made the destination of sensor data, a sensor's sync that fails, with the status
     line's whole failure text readable from its entry, and another sensor's sync, which the Edge holds
     while it saves: its entry's text readable beside the failure's, no part of the status line over
     another, and again once the sync is saved;
  6. in that state (signed in, after the scan, with the sync's result and failures, the long name of
     the saved Edge in its lists): every route again.
The program's native confirmation dialogs are answered by clicking their confirm button, found by OCR.

    layout_check.py SOCKET ROUTES_TSX ARTIFACT_DIR LABEL
With LAYOUT_EDGE_ORIGIN, LAYOUT_EDGE_CERT and LAYOUT_EDGE_ACCOUNT (e-mail:password) of a running fake
Edge, and X11_POINTER (the x11-pointer tool); without them, only step 1 runs.
"""
import json
import os
import re
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import gui_helpers  # noqa: E402
import page_script  # noqa: E402

socket_path, routes_tsx, artifacts, label = sys.argv[1:5]
probe = open(os.path.join(HERE, "layout_probe.js")).read()
SCREEN_TEXT = os.path.join(HERE, "..", "screen_text.py")
EDGE_ORIGIN = os.environ.get("LAYOUT_EDGE_ORIGIN", "")
EDGE_CERT = os.environ.get("LAYOUT_EDGE_CERT", "")
EDGE_EMAIL, _, EDGE_PASSWORD = os.environ.get("LAYOUT_EDGE_ACCOUNT", "").partition(":")
POINTER = os.environ.get("X11_POINTER", "")
# Screens whose screenshots are kept on every run: the start, tables, a header with actions and selects.
KEEP = {"/", "/devices", "/controllers/wired", "/controllers/config", "/edge/storage"}
# A loaded machine can take seconds to lay out a screen; a screen that keeps changing is judged
# as it stands at the end.
SETTLE_SECONDS = 20
# What the scan of layout_scenario.json hears: two sensors and a controller by serial, an outlet and a
# sensor in update mode by address.
SENSORS = ["A1000001", "E2000001"]
CONTROLLER = "F1000A2B"
HEARD = SENSORS + [CONTROLLER, "C0:12:34:56:78:04", "C0:12:34:56:78:85"]
# What the first sensor's log holds.
SYNCED_READINGS = 240
# The name the fake Edge is saved under: its length widened the screens that list it.
LONG_EDGE_NAME = "Greenhouse 7 north range, propagation benches and the seedling cold frames"
assert len(LONG_EDGE_NAME) == 74
# The narrowest a status line entry's text may be while it is cut short.
ENTRY_TEXT_MIN_PX = 120

failures = []


def page(script, timeout=30):
    return page_script.run(socket_path, script, timeout)


def wait_for(what, seconds, fn):
    value = page_script.poll(seconds, fn)
    if not value:
        shot = screenshot("timeout")
        raise SystemExit(f"FAIL [{label}]: timed out waiting for {what} (screenshot {shot})")
    return value


def route_paths():
    """The paths of ROUTES in routes.tsx, with the path constants of the pages resolved."""
    text = open(routes_tsx).read()
    body = text[text.index("export const ROUTES"):]
    constants = {}
    src = os.path.dirname(os.path.dirname(routes_tsx))
    for folder, _, files in os.walk(src):
        for f in files:
            if f.endswith((".ts", ".tsx")) and not f.endswith((".test.ts", ".test.tsx")):
                for m in re.finditer(r'export const ([A-Z_]+_PATH) = "([^"]+)"', open(os.path.join(folder, f)).read()):
                    constants[m.group(1)] = m.group(2)
    paths = []
    for m in re.finditer(r'\bpath:\s*(?:"([^"]+)"|([A-Z_]+))', body):
        path = m.group(1) or constants.get(m.group(2))
        if path is None:
            raise SystemExit(f"FAIL [{label}]: the route path {m.group(2)} is not a constant found under {src}")
        paths.append(re.sub(r":[^/]+", "layout-test", path))
    return paths


def screenshot(name):
    slug = re.sub(r"[^A-Za-z0-9.]+", "-", name).strip("-") or "overview"
    path = os.path.join(artifacts, f"layout-{label}-{slug}.png")
    subprocess.run(["import", "-window", "root", path], check=False, stderr=subprocess.DEVNULL)
    return path


def settled_report():
    """The probe's report once two readings in a row agree (the screen has settled)."""
    deadline = time.monotonic() + SETTLE_SECONDS
    last = None
    while True:
        report = page(probe)
        if last is not None and report["signature"] == last["signature"] and report["problems"] == last["problems"]:
            return report
        if time.monotonic() >= deadline:
            return report
        last = report
        time.sleep(0.3)


def judge(state, path, report, extra=(), keep=False, in_place=False):
    """Records the screen's problems under STATE; True when it has none. A screen judged IN_PLACE,
    where a person's work left it (scrolled to a question), is not asked to show its title."""
    problems = list(report["problems"]) + list(extra)
    if in_place:
        problems = [p for p in problems if not re.match(r"the (title|header action) .* is cut off or outside the window", p)]
    name = f"{state}{path}"
    if problems:
        shot = screenshot(name)
        failures.append(f"{path} ({state})")
        print(f"FAIL [{label}] {state}: {path} \"{report['title']}\" (screenshot {shot}):", flush=True)
        for p in problems:
            print(f"    {p}", flush=True)
        return False
    print(f"ok   [{label}] {state}: {path} \"{report['title']}\"", flush=True)
    if keep:
        screenshot(name)
    return True


def navigate(path):
    """Opens PATH as a person would: through its navigation link where there is one, otherwise as
    the history does; waits for its title. A screen shown already stays as it is."""
    bare = path.split("?")[0]
    if page(f"location.pathname === {json.dumps(bare)}"):
        return
    page(f"""(() => {{
        const to = {json.dumps(path)};
        const link = [...document.querySelectorAll("nav.sidebar a")].find((a) => a.getAttribute("href") === to);
        document.querySelectorAll("main h1").forEach((h) => h.setAttribute("data-layout-left", ""));
        if (link) link.click();
        else {{ history.pushState(null, "", to); dispatchEvent(new PopStateEvent("popstate")); }}
    }})()""")
    wait_for(f"the screen {path}", 30, lambda: page(f"""location.pathname === {json.dumps(bare)} &&
        !!document.querySelector("main h1:not([data-layout-left])")"""))


# Page-side helpers, put before the scripts that use them.
HELPERS = gui_helpers.PAGE_HELPERS + r"""
const busy = () => !!document.querySelector("main [aria-busy='true']");
"""


def act(script, timeout=30):
    return page(f"(() => {{ {HELPERS}\n{script} }})()", timeout)


def walk(state, paths, scan_devices):
    """Every route, each reached from the one before while that one is scrolled to its bottom."""
    before = settled_report()
    # Starting after the screen shown now, so that it too is reached by navigating.
    here = page("location.pathname")
    at = paths.index(here) if here in paths else 0
    order = paths[at + 1:] + paths[:at + 1]
    for path in order:
        scrolled = page("""(() => {
            const main = document.querySelector("main");
            main.scrollTop = main.scrollHeight;
            document.scrollingElement.scrollTop = document.scrollingElement.scrollHeight;
            return main.scrollTop;
        })()""")
        navigate(path)
        if path == "/devices" and scan_devices:
            scan_device_list()
        report = settled_report()
        extra = []
        moved = [f"{a} -> {b}" for a, b in zip(before["navPlaces"], report["navPlaces"]) if a != b]
        if moved or len(before["navPlaces"]) != len(report["navPlaces"]):
            extra.append(f"the navigation moved when this screen was selected: {', '.join(moved[:4])}")
        before = report
        if report["scrollTop"] != 0:
            extra.append(f"the screen opened scrolled {report['scrollTop']} px down (the screen before was at {scrolled} px)")
        judge(state, path, report, extra, keep=path in KEEP)


def scan_device_list():
    """The device list's Scan, once it can run; done when every device of the scenario is listed."""
    if page(f"""{json.dumps(HEARD)}.every((s) => document.querySelector("main").textContent.includes(s))"""):
        return
    wait_for("the device list's Scan button", 60, lambda: act("""
        const scan = [...document.querySelectorAll("main header button")].find((b) => /^Scan/.test(b.textContent.trim()));
        if (!scan || scan.disabled) return false;
        scan.click();
        return true;"""))
    wait_for(f"every device of the scenario ({', '.join(HEARD)}) in the device list", 120,
             lambda: act(f"""return !busy() && {json.dumps(HEARD)}.every((s) => document.querySelector("main").textContent.includes(s));"""))


# Native dialogs: top-level windows of the X server other than the main window.

def dialog_windows():
    out = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True).stdout
    found = []
    for line in out.splitlines():
        # 0x20021d "Connect Edge Server": ("app.halvora.desktop" "Halvora-desktop")  811x112+106+294  +106+294
        m = re.match(r'\s+(0x[0-9a-f]+) "([^"]*)": \("[^"]*" "([^"]*)"\)', line)
        if not m or m.group(2) in ("", "Halvora") or m.group(3) != "Halvora-desktop":
            continue
        wid, title = m.group(1), m.group(2)
        info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
        if "IsViewable" not in info:
            continue
        x = int(re.search(r"Absolute upper-left X:\s+(-?\d+)", info).group(1))
        y = int(re.search(r"Absolute upper-left Y:\s+(-?\d+)", info).group(1))
        found.append({"id": wid, "title": title, "x": x, "y": y})
    return found


def answer_dialog(confirm_word, what):
    """Clicks the confirm button (its first word CONFIRM_WORD, on the line of "Cancel") of the native
    dialog that opens."""
    dialog = wait_for(f"the native dialog of {what}", 60, lambda: (dialog_windows() or [None])[0])
    with tempfile.TemporaryDirectory() as tmp:
        shot = os.path.join(tmp, "dialog.png")

        def find():
            subprocess.run(["import", "-window", dialog["id"], shot], check=True, stderr=subprocess.DEVNULL)
            r = subprocess.run(["/usr/bin/python3", SCREEN_TEXT, "find", shot, confirm_word, "Cancel"],
                               capture_output=True, text=True)
            return r.stdout.split() if r.returncode == 0 else None
        at = wait_for(f"the button \"{confirm_word}\" of the dialog \"{dialog['title']}\"", 90, find)
    x, y = dialog["x"] + int(at[0]), dialog["y"] + int(at[1])
    subprocess.run([POINTER, "click", str(x), str(y)], check=True)
    wait_for(f"the dialog \"{dialog['title']}\" to close", 30, lambda: all(d["id"] != dialog["id"] for d in dialog_windows()))
    print(f"..   [{label}] answered \"{dialog['title']}\" with its \"{confirm_word}\" button", flush=True)


def edge(path, body=None, method=None):
    """A request to the fake Edge's own test interface."""
    ctx = ssl.create_default_context(cafile=EDGE_CERT)
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(EDGE_ORIGIN + path, data=data, method=method or ("GET" if body is None else "POST"),
                                 headers={"content-type": "application/json"})
    with urllib.request.urlopen(req, context=ctx, timeout=30) as r:
        return json.loads(r.read() or b"null")


SIGN_IN_FORM = """[...document.querySelectorAll("main form")].find((f) => f.querySelector("input[type=password]"))"""


def press_sign_in(password):
    """Types PASSWORD and presses "Sign in" with the button at the bottom of the view, where a person
    who filled the form from the top finds it: what answers opens below it, or above the view."""
    wait_for("the sign-in form to take the password", 30, lambda: act(f"""
        const form = {SIGN_IN_FORM};
        const password = form.querySelector("input[type=password]");
        if (password.disabled) return false;
        if (password.value !== {json.dumps(password)}) {{ typeInto(password, {json.dumps(password)}); return false; }}
        const submit = form.querySelector("button[type=submit]");
        if (!submit || submit.disabled) return false;
        submit.scrollIntoView({{ block: "end" }});
        form.requestSubmit(submit);
        return true;"""))


def in_view_and_focused(what, selector, to_its_button=False):
    """Problems with the element of SELECTOR (what it is: WHAT): not inside the screen's column as
    shown (TO_ITS_BUTTON: from its top to its first button's bottom), or not holding the focus."""
    where = act(f"""
        const el = {selector};
        if (!el) return null;
        const main = document.querySelector("main");
        const r = el.getBoundingClientRect();
        const m = main.getBoundingClientRect();
        const bottom = {"true" if to_its_button else "false"} ? el.querySelector("button").getBoundingClientRect().bottom : r.bottom;
        return {{
            inView: r.top >= m.top - 1 && bottom <= m.bottom + 1,
            focused: el.contains(document.activeElement),
            top: Math.round(r.top), bottom: Math.round(bottom), mainTop: Math.round(m.top), mainBottom: Math.round(m.bottom),
            active: document.activeElement ? document.activeElement.tagName + "." + document.activeElement.className : null,
        }};""")
    if where is None:
        return [f"{what} is not shown"]
    problems = []
    if not where["inView"]:
        problems.append(f"{what} is not in view when it opens: {where['top']}..{where['bottom']} "
                        f"where {where['mainTop']}..{where['mainBottom']} shows")
    if not where["focused"]:
        problems.append(f"{what} does not have the focus when it opens (the focus is on {where['active']})")
    return problems


def sign_in():
    """The sign-in screen's own form, with the fake Edge's address and account, pressed at the bottom
    of the view: its certificate question is judged where it opens, then trusted; a wrong password's
    failure is judged where it opens; then the right password signs in, and the Edge is saved."""
    navigate("/edge/sign-in")
    wait_for("the sign-in form", 30, lambda: act(f"""
        const form = {SIGN_IN_FORM};
        return !!form && !!form.querySelector("input[type=email]");"""))
    act(f"""
        const form = {SIGN_IN_FORM};
        const select = form.querySelector("select");
        if (select) {{
            const other = [...select.options].find((o) => o.value === "");
            if (other) typeInto(select, "");
        }}
        return true;""")
    wait_for("the sign-in form's address field", 30, lambda: act(f"""
        const form = {SIGN_IN_FORM};
        const address = [...form.querySelectorAll("input")].find((i) => visible(i) && !["email", "password", "checkbox", "radio"].includes(i.type));
        if (!address) return false;
        typeInto(address, {json.dumps(EDGE_ORIGIN)});
        typeInto(form.querySelector("input[type=email]"), {json.dumps(EDGE_EMAIL)});
        return true;"""))
    press_sign_in("not-" + EDGE_PASSWORD)
    # The question: a group or alert holding the certificate's fingerprint.
    wait_for("the certificate question", 60, lambda: act("""
        const f = document.querySelector("main .fingerprint");
        return !!f && !busy();"""))
    report = settled_report()
    question = """(document.querySelector("main .fingerprint").closest("[role=group], [role=alert], .trust-prompt") ||
                   document.querySelector("main .fingerprint").parentElement)"""
    extra = in_view_and_focused("the certificate question", question, to_its_button=True)
    # Every group of the fingerprint inside its grey box.
    outside = act("""
        const box = document.querySelector("main .fingerprint").getBoundingClientRect();
        return [...document.querySelectorAll("main .fingerprint-group")].filter((g) => {
            const r = g.getBoundingClientRect();
            return r.left < box.left - 0.5 || r.right > box.right + 0.5 || r.top < box.top - 0.5 || r.bottom > box.bottom + 0.5;
        }).map((g) => `${g.textContent} at ${Math.round(g.getBoundingClientRect().left)}..${Math.round(g.getBoundingClientRect().right)} ` +
                      `of ${Math.round(box.left)}..${Math.round(box.right)}`);""")
    if outside:
        extra.append(f"the fingerprint's groups run past its box: {', '.join(outside)}")
    # The question's state is measured in place: it has no title of its own to open at.
    report["scrollTop"] = 0
    judge("signing in, the certificate question", "/edge/sign-in", report, extra, keep=True, in_place=True)
    act(f"""
        const q = {question};
        q.querySelector("button.btn-primary, button").click();
        return true;""")

    # The wrong password: the Edge's refusal opens below the button.
    failure = f"""{SIGN_IN_FORM}.querySelector("[role=alert]")"""
    wait_for("the refusal of a wrong password", 90, lambda: act(f"""return !busy() && !!{failure};"""))
    report = settled_report()
    report["scrollTop"] = 0
    judge("signing in, a wrong password", "/edge/sign-in", report, in_view_and_focused("the refusal of a wrong password", failure),
          in_place=True)

    press_sign_in(EDGE_PASSWORD)
    wait_for(f"the session of {EDGE_EMAIL} in the title bar", 90,
             lambda: act(f"""return (document.querySelector(".topbar") || document.body).textContent.includes({json.dumps(EDGE_EMAIL)}) && !busy();"""))
    # The Edge was typed in: saving it is offered, above the button pressed.
    offer = """document.querySelector('main form[aria-label="Save this Edge"]')"""
    wait_for("the offer to save the Edge", 30, lambda: act(f"return !!{offer};"))
    extra = in_view_and_focused("the offer to save the Edge", offer)
    # The badge's words can be read whole: shown uncut, or held whole in its title.
    badge = act("""
        const b = document.querySelector(".topbar .session-badge");
        return { text: b.textContent.trim(), title: b.title, cut: b.scrollWidth > b.clientWidth + 1 || b.scrollHeight > b.clientHeight + 1 };""")
    if badge["cut"] and badge["title"] != badge["text"]:
        extra.append(f"the title bar's badge cuts \"{badge['text']}\" and has no title that holds it whole (title: {badge['title']!r})")
    judge("signed in", "/edge/sign-in", settled_report(), extra, in_place=True)
    act(f"""
        typeInto({offer}.querySelector("input"), {json.dumps(LONG_EDGE_NAME)});
        return true;""")
    act(f"""
        const form = {offer};
        form.requestSubmit(form.querySelector("button[type=submit]"));
        return true;""")
    wait_for("the Edge saved under its long name", 30,
             lambda: act(f"""return document.querySelector("main").textContent.includes({json.dumps("Saved as " + LONG_EDGE_NAME)});"""))


def read_outputs():
    navigate("/controllers")
    act(f"""
        const serial = fieldNamed(document.querySelector("main"), /^Serial/);
        typeInto(serial, {json.dumps(CONTROLLER)});
        return true;""")
    wait_for("the Read status button", 30, lambda: act("""
        const b = buttonNamed(document.querySelector("main"), /^Read/);
        if (!b || b.disabled) return false;
        b.click();
        return true;"""))
    wait_for("the controller's outputs read", 120, lambda: act("""
        const table = document.querySelector("main table");
        if (!table || busy()) return false;
        const cells = [...table.querySelectorAll("tbody td")].filter((td) => !td.querySelector("button"));
        return cells.length > 0 && cells.every((td) => td.textContent.trim() !== "–");"""))
    judge("the outputs read", "/controllers", settled_report(), keep=True, in_place=True)


def choose_edge_for_sensor_data():
    navigate("/edge/storage")
    host = EDGE_ORIGIN.split("://", 1)[1]
    wait_for("the signed-in Edge among the saved Edges", 60, lambda: act(f"""
        return [...document.querySelectorAll("main select option")].some((o) => o.textContent.includes({json.dumps(host)}));"""))
    # Measured before the choice too: the long option text of the signed-in Edge is shown there.
    judge("signed in, before the choice", "/edge/storage", settled_report())
    act(f"""
        const select = [...document.querySelectorAll("main select")].find((s) => [...s.options].some((o) => o.textContent.includes({json.dumps(host)})));
        const option = [...select.options].find((o) => o.textContent.includes({json.dumps(host)}));
        typeInto(select, option.value);
        return true;""")
    act(f"""
        const select = [...document.querySelectorAll("main select")].find((s) => [...s.options].some((o) => o.textContent.includes({json.dumps(host)})));
        const form = select.closest("form");
        form.requestSubmit(form.querySelector("button[type=submit]"));
        return true;""")
    answer_dialog("Connect", "the choice of the Edge for sensor data")
    wait_for("the Edge as the destination of sensor data", 60, lambda: act(f"""
        return !busy() && !document.querySelector("main [role=alert]") &&
            [...document.querySelectorAll("main .notice")].some((n) => n.textContent.includes({json.dumps(host)}));"""))
    judge("the Edge chosen", "/edge/storage", settled_report(), in_place=True)


def sync(serial, confirm_word="Sync", wait=True):
    """A sensor's sync from the sensors screen, confirmed in its dialog; with WAIT, until it ends."""
    navigate("/sensors")
    act(f"""
        typeInto(fieldNamed(document.querySelector("main"), /^Serial/), {json.dumps(serial)});
        return true;""")
    wait_for(f"the Sync button for {serial}", 30, lambda: act("""
        const b = buttonNamed(document.querySelector("main"), /^Sync/);
        if (!b || b.disabled) return false;
        b.click();
        return true;"""))
    answer_dialog(confirm_word, f"the sync of {serial}")
    if wait:
        sync_ended(serial)


def sync_ended(serial):
    wait_for(f"the end of the sync of {serial}", 180, lambda: act("""
        const b = buttonNamed(document.querySelector("main"), /^Sync/);
        return !!b && !b.disabled && !busy();"""))


def status_line_failure_readable():
    """A failure in the status line can be read whole: its entry opens the whole text, shown uncut."""
    report = act("""
        const entry = document.querySelector(".statusbar .activity-failed");
        if (!entry) return { problem: "no failure in the status line" };
        const title = entry.querySelector(".activity-title").textContent.trim();
        const detail = entry.querySelector(".activity-detail");
        const text = detail.textContent.trim();
        const cut = detail.scrollWidth > detail.clientWidth + 1;
        return { title, text, cut, control: detail.matches("button, a, [role=button]") };""")
    if "problem" in report:
        return [report["problem"]]
    print(f"..   [{label}] the status line's failure: {report['title']}: {report['text']} (cut: {report['cut']})", flush=True)
    if not report["cut"]:
        return []
    act(f"""
        const entry = document.querySelector(".statusbar .activity-failed");
        const detail = [...entry.querySelectorAll("button, a, [role=button]")].find((c) => !/^(×|Dismiss)/.test(c.textContent.trim()) && !/^Dismiss/.test(c.getAttribute("aria-label") || ""));
        if (detail) detail.click();
        return true;""")
    shown = page_script.poll(10, lambda: act(f"""
        const text = {json.dumps(report['text'])};
        const entry = document.querySelector(".statusbar .activity-failed");
        const whole = [...document.body.querySelectorAll("*")].filter((el) => !entry.contains(el) && !el.contains(entry) &&
            el.children.length <= 2 && el.textContent.includes(text) && visible(el));
        return whole.some((el) => {{
            const r = el.getBoundingClientRect();
            return r.top >= 0 && r.bottom <= innerHeight + 1 && r.right <= innerWidth + 1 && el.scrollWidth <= el.clientWidth + 1 &&
                getComputedStyle(el).textOverflow !== "ellipsis";
        }});"""))
    if shown:
        screenshot("status-line-failure-opened")
        # Closed again for the walk that follows.
        act("""
            const entry = document.querySelector(".statusbar .activity-failed");
            const detail = entry && [...entry.querySelectorAll("[aria-expanded=true]")][0];
            if (detail) detail.click();
            return true;""")
        return []
    return [f"the status line cuts the failure \"{report['title']}: {report['text'][:60]}...\" and nothing shows its whole text "
            "(neither the entry opened nor the event log)"]


def status_line_problems():
    """The status line's entries can be read and no part of the line lies over another: each entry's
    text shown whole or at least ENTRY_TEXT_MIN_PX wide, inside the line; titles, bars, texts and
    buttons of every entry, the Bluetooth word and the event log's button each in a place of its own."""
    return act(f"""
        const bar = document.querySelector(".statusbar");
        const list = bar.querySelector(".activities");
        const problems = [];
        const words = (el) => (el.getAttribute("aria-label") || el.textContent).trim().replace(/\\s+/g, " ").slice(0, 40);
        const lr = list.getBoundingClientRect();
        for (const entry of list.querySelectorAll(".activity")) {{
            const title = words(entry.querySelector(".activity-title"));
            const text = entry.querySelector(".activity-detail");
            const r = text.getBoundingClientRect();
            const whole = text.scrollWidth <= text.clientWidth + 1;
            if (r.width < {ENTRY_TEXT_MIN_PX} && !whole)
                problems.push(`the status line shows ${{r.width.toFixed(1)}} px of the text of "${{title}}": "${{words(text)}}"`);
            if (r.width > 0 && (r.left < lr.left - 1 || r.right > lr.right + 1))
                problems.push(`the text of "${{title}}" lies outside the status line's entries: ${{r.left.toFixed(1)}}..${{r.right.toFixed(1)}} of ${{lr.left.toFixed(1)}}..${{lr.right.toFixed(1)}}`);
        }}
        const parts = [bar.querySelector(".ble-status"), ...list.querySelectorAll(".activity > *"),
                       ...[...bar.children].filter((c) => c.matches("button"))].filter((p) => p && p.getClientRects().length > 0);
        for (let i = 0; i < parts.length; i++)
            for (let j = i + 1; j < parts.length; j++) {{
                const a = parts[i].getBoundingClientRect(), b = parts[j].getBoundingClientRect();
                const w = Math.min(a.right, b.right) - Math.max(a.left, b.left);
                const h = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
                if (w > 1 && h > 1) problems.push(`in the status line, "${{words(parts[i])}}" and "${{words(parts[j])}}" lie over each other (${{w.toFixed(1)}} x ${{h.toFixed(1)}} px)`);
            }}
        return problems;""")


def held_sync_beside_a_failure(serial):
    """The sync of SERIAL, which the Edge holds while it saves, beside the failure of the sync before:
    its entry's text is readable beside the failure's; once saved, so are both entries."""
    edge("/_sim/ingest", method="DELETE")
    edge("/_sim/ingest", {"hold": True, "times": -1})
    sync(serial, wait=False)
    wait_for(f"the sync of {serial} saving its readings", 120, lambda: act(f"""
        const running = [...document.querySelectorAll(".statusbar .activity-running")]
            .find((e) => e.querySelector(".activity-title").textContent.includes({json.dumps(serial)}));
        return !!running && /^Saving/.test(running.querySelector(".activity-detail").textContent.trim());"""))
    problems = status_line_problems()
    judge("a sync saving beside a failure", "/sensors", settled_report(), problems, keep=True, in_place=True)
    edge("/_sim/ingest/release", {})
    sync_ended(serial)
    # Measured at once: the entry of a sync that ended well stays only a few seconds.
    problems = status_line_problems()
    judge("a sync ended beside a failure", "/sensors", settled_report(), problems, in_place=True)


def main():
    os.makedirs(artifacts, exist_ok=True)
    started = time.monotonic()
    paths = route_paths()
    wait_for("the page and its navigation", 120,
             lambda: page('document.readyState === "complete" && !!document.querySelector("nav.sidebar a") && !!document.querySelector("main h1")'))
    size = page("[innerWidth, innerHeight, devicePixelRatio]")
    print(f"== [{label}] the page is {size[0]}x{size[1]} CSS pixels; {len(paths)} routes", flush=True)
    nav = page('[...document.querySelectorAll("nav.sidebar a")].map((a) => a.getAttribute("href"))')
    unknown = [p for p in nav if p not in paths]
    if unknown:
        raise SystemExit(f"FAIL [{label}]: the navigation links {unknown} are not among the routes read from {routes_tsx}")

    print(f"== [{label}] signed out, nothing loaded: every route", flush=True)
    walk("signed out", paths, scan_devices=False)
    if not EDGE_ORIGIN:
        return finish(started)

    print(f"== [{label}] a scan that hears every kind of device ({time.monotonic() - started:.0f} s)", flush=True)
    navigate("/devices")
    scan_device_list()
    judge("after the scan", "/devices", settled_report(), keep=True)
    print(f"== [{label}] signed out, after the scan: every route ({time.monotonic() - started:.0f} s)", flush=True)
    walk("signed out, after the scan", paths, scan_devices=True)

    print(f"== [{label}] signed in to the fake Edge at {EDGE_ORIGIN} ({time.monotonic() - started:.0f} s)", flush=True)
    sign_in()

    print(f"== [{label}] the controller's outputs", flush=True)
    read_outputs()

    print(f"== [{label}] a sync saved on the Edge, and one that fails", flush=True)
    choose_edge_for_sensor_data()
    # Every upload of the first sync is refused by the Edge.
    edge("/_sim/ingest", {"status": 503, "body": "the Edge's database is being upgraded; try again in a few minutes", "times": -1})
    sync(SENSORS[1])
    wait_for("the failed sync in the status line", 30, lambda: act("""return !!document.querySelector(".statusbar .activity-failed");"""))
    judge("a sync's failure", "/sensors", settled_report(), status_line_failure_readable(), keep=True, in_place=True)
    held_sync_beside_a_failure(SENSORS[0])
    saved = edge(f"/ingest/rows?serialNumber={int(SENSORS[0], 16)}")["count"]
    if saved != SYNCED_READINGS:
        raise SystemExit(f"FAIL [{label}]: the sync of {SENSORS[0]} saved {saved} readings on the Edge, not {SYNCED_READINGS}")
    judge("a sync's result", "/sensors", settled_report(), keep=True, in_place=True)

    print(f"== [{label}] signed in, after the scan, with a sync's failure and result: every route ({time.monotonic() - started:.0f} s)", flush=True)
    walk("signed in, after the scan", paths, scan_devices=True)
    return finish(started)


def finish(started):
    took = time.monotonic() - started
    if failures:
        raise SystemExit(f"FAIL [{label}]: {len(failures)} screens do not fit ({took:.0f} s): {' '.join(failures)}")
    print(f"PASS [{label}]: every screen fits the window and its cards and opens at its top ({took:.0f} s)", flush=True)


main()
