#!/usr/bin/python3
"""The window's frame around the screens, in the real program of the test build, driven through its
page-script seam (HALVORA_TEST_PAGE_SOCKET) and with the X pointer and keyboard as a person would:

1. the navigation, whose entries do not all fit: its scrollbar is drawn and a cue at its foot says that
   more entries follow; scrolled to its end, the last entry shows whole and the cue has gone; a screen
   opened from the history with its entry out of view brings the entry into view;
2. the event log, opened with its button over a screen whose buttons lie in the middle of its first
   view: those buttons stay in view and take a click (the element at each one's middle is the
   button); the keyboard is in the log's filter; Escape closes the log and gives the keyboard back to
   its button; opened again, a click on another screen's entry opens that screen without the log;
3. the page's web process killed (SIGKILL) on a screen opened with a controller in its address: the
   page comes back on that screen with that controller, says that the reload ended its session, and
   its navigation shows the screen's entry.

    screens_check.py REAL_PROGRAM X11_POINTER TMP_DIR ARTIFACT_DIR LABEL
"""
import json
import os
import signal
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import gui_helpers  # noqa: E402
import page_script  # noqa: E402

real, pointer, tmp, artifacts, label = sys.argv[1:6]
SOCKET = os.path.join(tmp, "page.sock")
LOG = os.path.join(tmp, "real.log")
# A screen whose buttons lie in the middle of its first view at this size, below what the log leaves of
# the screen when it takes a fixed third of the window, above what it leaves now.
LOG_SCREENS = {"1024x700-x1.5": "/controllers/wired", "1366x768-x1": "/edge/live"}
# A screen that its address tells which controller to show.
KEPT_SCREEN = "/controllers/config?serial=F1000A2B"
KEPT_TITLE = "Controller configuration"
KEPT_SERIAL = "F1000A2B"
LOADED_AGAIN = "the page was loaded again"


class Failure(Exception):
    pass


def step(text):
    print(f"== [{label}] {text}", flush=True)


def page(script, timeout=20):
    return page_script.run(SOCKET, script, timeout)


def wait_for(what, seconds, fn):
    value = page_script.poll(seconds, fn, not_yet=(KeyError, Failure))
    if not value:
        raise Failure(f"timed out waiting for {what}")
    return value


def screenshot(name):
    """The screen once the page has drawn what it holds now (a loaded machine draws late)."""
    try:
        page("(window.__drawn = false, requestAnimationFrame(() => requestAnimationFrame(() => { window.__drawn = true; })), true)")
        page_script.poll(10, lambda: page("window.__drawn === true"))
    except (OSError, ValueError, page_script.PageScriptError):
        pass  # a page that does not answer is shown as it stands
    subprocess.run(["import", "-window", "root", os.path.join(artifacts, f"screens-{label}-{name}.png")],
                   check=False, stderr=subprocess.DEVNULL)


def go(path):
    """Opens PATH as the history does (a tray request, Back): no click on its entry."""
    page(f"(history.pushState(null, '', {json.dumps(path)}), dispatchEvent(new PopStateEvent('popstate')), true)")
    want = path.split("?")[0]
    wait_for(f"the screen {path}", 30, lambda: page(f"location.pathname === {json.dumps(want)} && !!document.querySelector('main h1')"))


def settled(script, what, seconds=30):
    """SCRIPT's value once it is the same twice in a row (a loaded machine lays out late)."""
    last = {}

    def same():
        now = json.dumps(page(script))
        if last.get("v") == now:
            return True
        last["v"] = now
        return False
    wait_for(what, seconds, same)
    return json.loads(last["v"])


def click_at(x, y):
    """A click of the X pointer at the page's point (X, Y) in CSS pixels (GDK_DPI_SCALE zooms the page)."""
    at = page("[screenX, screenY, devicePixelRatio]")
    zoom = at[2] * float(os.environ.get("GDK_DPI_SCALE", "1"))
    subprocess.run([pointer, "click", str(round(at[0] + x * zoom)), str(round(at[1] + y * zoom))], check=True)


def press(key):
    subprocess.run([pointer, "key", key], check=True)


NAV = """(() => {
  const nav = document.querySelector("nav.sidebar");
  const r = nav.getBoundingClientRect();
  const style = getComputedStyle(nav);
  // The width the scrollbar takes beside the entries (an overlay scrollbar takes none).
  const scrollbar = nav.offsetWidth - nav.clientWidth - parseFloat(style.borderLeftWidth) - parseFloat(style.borderRightWidth);
  const cue = document.querySelector(".nav-more");
  const c = cue && cue.getClientRects().length ? cue.getBoundingClientRect() : null;
  const cueStyle = cue && getComputedStyle(cue);
  const links = [...nav.querySelectorAll("a")];
  const box = (el) => {
    const b = el.getBoundingClientRect();
    return { top: b.top, bottom: b.bottom, text: el.textContent.trim() };
  };
  const current = nav.querySelector("a[aria-current=page]");
  return {
    top: r.top, bottom: r.bottom, scrollTop: nav.scrollTop, scrollHeight: nav.scrollHeight, clientHeight: nav.clientHeight,
    scrollbar,
    cue: c && { top: c.top, bottom: c.bottom, text: cue.textContent.trim(),
                hidden: cueStyle.visibility === "hidden" || cueStyle.opacity === "0" },
    last: box(links[links.length - 1]), lastHref: links[links.length - 1].getAttribute("href"),
    current: current && box(current),
  };
})()"""


def shown_whole(box, nav, cue):
    """Whether an entry's box lies inside the navigation's view, clear of the cue."""
    bottom = cue["top"] if cue else nav["bottom"]
    return box["top"] >= nav["top"] - 1 and box["bottom"] <= bottom + 1


def check_navigation():
    step("the navigation: its entries do not all fit; its scrollbar is drawn and a cue says that more follow")
    go("/")
    page('(document.querySelector("nav.sidebar").scrollTop = 0, true)')
    nav = settled(NAV, "the navigation to settle")
    if nav["scrollHeight"] <= nav["clientHeight"] + 1:
        raise Failure(f"the navigation's entries fit in it ({nav['scrollHeight']} of {nav['clientHeight']} px): "
                      "this size shows nothing of its scrolling")
    problems = []
    if nav["scrollbar"] < 6:
        problems.append(f"no scrollbar is drawn beside the entries ({nav['scrollbar']} px)")
    cue = nav["cue"]
    if not cue or cue["hidden"]:
        problems.append("no cue says that more entries follow")
    elif not (cue["text"].startswith("More below") and nav["top"] < cue["top"] and cue["bottom"] <= nav["bottom"] + 1):
        problems.append(f"the cue is not at the navigation's foot: {cue}, navigation {nav['top']}..{nav['bottom']}")
    screenshot("navigation-top")
    if problems:
        raise Failure("; ".join(problems))

    step("scrolled to its end, the last entry shows whole and the cue has gone")
    page('(document.querySelector("nav.sidebar").scrollTop = 1e6, true)')
    end = wait_for("the cue to go at the navigation's end", 10, lambda: (lambda n: not n["cue"] and n)(page(NAV)))
    if not shown_whole(end["last"], end, None):
        raise Failure(f"the last entry {end['last']} is not whole in the navigation {end['top']}..{end['bottom']}")
    screenshot("navigation-end")

    step(f"a screen opened from the history brings its entry into view: {end['lastHref']}")
    page('(document.querySelector("nav.sidebar").scrollTop = 0, true)')
    wait_for("the navigation at its top", 10, lambda: page(NAV)["scrollTop"] == 0)
    go(end["lastHref"])
    nav = settled(NAV, "the navigation to settle")
    if not nav["current"] or not shown_whole(nav["current"], nav, nav["cue"]):
        raise Failure(f"the current entry {nav['current']} is out of the navigation's view {nav['top']}..{nav['bottom']} "
                      f"(cue {nav['cue']})")


BUTTONS = """(() => {
  const main = document.querySelector("main");
  const m = main.getBoundingClientRect();
  return [...main.querySelectorAll("button")].filter((b) => b.getClientRects().length).map((b, i) => {
    const r = b.getBoundingClientRect();
    const x = r.left + r.width / 2, y = r.top + r.height / 2;
    const hit = document.elementFromPoint(x, y);
    return { i, text: b.textContent.trim().slice(0, 30), x, y,
             inView: y > m.top && y < m.bottom, clickable: !!hit && (hit === b || b.contains(hit)),
             at: hit ? hit.tagName.toLowerCase() + (hit.className && typeof hit.className === "string" ? "." + hit.className.split(" ")[0] : "") : null };
  });
})()"""

TOGGLE = """(() => {
  const b = [...document.querySelectorAll(".statusbar button")].find((b) => /^Event log/.test(b.textContent.trim()));
  const r = b.getBoundingClientRect();
  return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
})()"""

LOG_STATE = """(() => {
  const log = document.querySelector("#event-log");
  const a = document.activeElement;
  return { open: !!log, filterFocused: !!log && a === log.querySelector("input[type=search]"),
           active: a ? a.tagName.toLowerCase() + (a.id ? "#" + a.id : "") + " " + (a.textContent || "").trim().slice(0, 20) : null,
           toggleFocused: !!a && a.closest(".statusbar") !== null && /^Event log/.test(a.textContent.trim()) };
})()"""


def check_event_log():
    screen = LOG_SCREENS[label]
    step(f"the event log over {screen}: the buttons in view stay in view and take a click")
    go(screen)
    before = settled(BUTTONS, f"the screen {screen} to settle")
    shown = [b for b in before if b["inView"] and b["clickable"]]
    if not shown:
        raise Failure(f"no button of {screen} is in view before the log opens: {before}")
    toggle = page(TOGGLE)
    click_at(toggle["x"], toggle["y"])
    wait_for("the event log to open", 20, lambda: page(LOG_STATE)["open"])
    after = settled(BUTTONS, "the screen with the log to settle")
    screenshot("event-log-open")
    problems = [f'"{a["text"]}" is not in view and clickable (at its middle: {a["at"]})' for b in shown for a in after
                if a["i"] == b["i"] and not (a["inView"] and a["clickable"])]
    state = page(LOG_STATE)
    if not state["filterFocused"]:
        problems.append(f"the keyboard is on {state['active']}, not in the log's filter")
    if problems:
        raise Failure(f"with the event log open over {screen}: {'; '.join(problems)}")

    step("Escape closes the log and gives the keyboard back to its button")
    press("Escape")
    state = wait_for("the log to close", 20, lambda: (lambda s: not s["open"] and s)(page(LOG_STATE)))
    if not state["toggleFocused"]:
        raise Failure(f"after Escape the keyboard is on {state['active']}, not on the event log's button")

    step("opened again, a click on another screen's entry opens it without the log")
    click_at(toggle["x"], toggle["y"])
    wait_for("the event log to open", 20, lambda: page(LOG_STATE)["open"])
    entry = page("""(() => {
      const nav = document.querySelector("nav.sidebar");
      const n = nav.getBoundingClientRect();
      const a = [...nav.querySelectorAll("a")].find((a) => {
        const r = a.getBoundingClientRect();
        return a.getAttribute("aria-current") !== "page" && r.top >= n.top && r.bottom <= n.bottom - 40;
      });
      const r = a.getBoundingClientRect();
      return { href: a.getAttribute("href"), x: r.left + r.width / 2, y: r.top + r.height / 2 };
    })()""")
    click_at(entry["x"], entry["y"])
    wait_for(f"the screen {entry['href']}", 20, lambda: page(f"location.pathname === {json.dumps(entry['href'])}"))
    if settled("!!document.querySelector('#event-log')", "the new screen to settle", 10):
        raise Failure(f"the event log stays open on {entry['href']}, opened from the navigation")


def page_answers():
    return page("typeof window.__halvoraNative === 'object' && !!document.querySelector('main h1') && !!document.querySelector('.statusbar')")


KEPT = """(() => ({
  where: location.pathname + location.search,
  title: (document.querySelector("main h1") || {}).textContent,
  serialShown: [...document.querySelectorAll("main input")].some((i) => i.value === %s),
  badge: (document.querySelector(".topbar .session-badge") || {}).title || "",
  current: (document.querySelector("nav.sidebar a[aria-current=page]") || {}).textContent || null,
}))()""" % json.dumps(KEPT_SERIAL)


def check_recovery(program):
    step(f"the page's web process is killed on {KEPT_SCREEN}: the page comes back there")
    go(KEPT_SCREEN)
    wait_for("the screen to show its controller", 30, lambda: page(KEPT)["serialShown"])
    ended = set(wait_for("a web process of the program", 30, lambda: gui_helpers.web_processes(program.pid)))
    for pid in ended:
        os.kill(pid, signal.SIGKILL)
    wait_for("the page to answer again", 90,
             lambda: not set(gui_helpers.web_processes(program.pid)) & ended and page_answers())
    if program.poll() is not None:
        raise Failure("the program ended with its web process")
    wanted = {"where": KEPT_SCREEN, "title": KEPT_TITLE, "serialShown": True, "current": KEPT_TITLE}
    got = {}
    try:
        wait_for("the screen and its controller", 30,
                 lambda: got.update(now=page(KEPT)) or {k: got["now"][k] for k in wanted} == wanted)
    except Failure:
        raise Failure(f"the page came back as {got.get('now')}, not {wanted}")
    wait_for(f"the session's words to say {LOADED_AGAIN!r}", 20, lambda: LOADED_AGAIN in page(KEPT)["badge"])
    nav = settled(NAV, "the navigation to settle")
    if not nav["current"] or not shown_whole(nav["current"], nav, nav["cue"]):
        raise Failure(f"the screen's entry {nav['current']} is out of the navigation's view")
    screenshot("page-back")


def main():
    os.makedirs(artifacts, exist_ok=True)
    env = dict(os.environ, HALVORA_TEST_PAGE_SOCKET=SOCKET, HALVORA_LOG="info",
               HALVORA_EDGE_BASE_URL="http://127.0.0.1:9", HALVORA_DAEMON_API_URL="http://127.0.0.1:9")
    with open(LOG, "w") as log:
        program = subprocess.Popen([real], stdout=log, stderr=subprocess.STDOUT, env=env)
    try:
        wait_for("the page's seam socket", 90, lambda: os.path.exists(SOCKET) or program.poll() is not None)
        if program.poll() is not None:
            raise Failure("the program ended at start")
        wait_for("the page and its navigation", 90, page_answers)
        size = page("[innerWidth, innerHeight, devicePixelRatio]")
        step(f"the page is {size[0]}x{size[1]} CSS pixels at {size[2]} device pixels each")
        check_navigation()
        check_event_log()
        check_recovery(program)
    except (Failure, subprocess.CalledProcessError, page_script.PageScriptError, OSError) as e:
        screenshot("failed")
        print(f"FAIL [{label}]: {e}", file=sys.stderr)
        with open(LOG, errors="replace") as f:
            print("--- program log", *f.read().splitlines()[-30:], sep="\n", file=sys.stderr)
        return 1
    finally:
        program.terminate()
        try:
            program.wait(30)
        except subprocess.TimeoutExpired:
            program.kill()
            program.wait()
    print(f"PASS [{label}]: the navigation shows that it scrolls, the event log leaves the screen's buttons and "
          "closes with Escape, and the page comes back on its screen")
    return 0


if __name__ == "__main__":
    sys.exit(main())
