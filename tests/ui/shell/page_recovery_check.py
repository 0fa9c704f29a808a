#!/usr/bin/python3
"""The window when its page's web process ends, in the real program of the test build, driven through
its page-script seam (HALVORA_TEST_PAGE_SOCKET) and clicked with the X pointer as a person would:

1. a sensor sync is started from the page (the fake Edge holds its first batch of readings), and the
   page's web process is killed (SIGKILL): the window reloads the page, which answers again, says that
   the reload ended its session (and said nothing of a reload before), and shows in its status bar that
   the sync still runs; the sync then finishes with every reading saved on the
   Edge and the sensor's log cleared, and the reloaded page hears of it;
2. a live view runs when the web process is killed: it stops with its page, and the reloaded page
   finds the radio free; a live view started behind a large page call just before the page reloads
   takes no slot, and the reloaded page starts its own live view and stops it;
3. the web process is stopped (SIGSTOP): the window offers to wait or to reload the page, and Reload
   ends the stopped process and brings back a page that answers;
4. a child frame tries to post a message nested 30,000 deep to the native handler (which ended the web
   process inside WebKit's serialisation): it finds no handler, and the page answers;
5. the web process is killed until it has ended 3 times within a minute: the window shows a notice
   with a Reload button instead of reloading, the program's log says why, and a click on Reload
   brings the page back.

Runs inside Xvfb, a D-Bus session and tools/with-ble-sim (see page_recovery_gui_test.sh).
    page_recovery_check.py REAL_PROGRAM X11_POINTER TMP_DIR ARTIFACT_DIR
"""
import base64
import json
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(HERE, ".."))
import gui_helpers  # noqa: E402
import page_script  # noqa: E402
sys.path.insert(0, os.path.join(ROOT, "sim"))
from edge.plain_edge import PlainFakeEdge  # noqa: E402

real, pointer, tmp, artifacts = sys.argv[1:5]
SERIAL = 0xA1000001
SERIAL_TEXT = "A1000001"
ADDRESS = "C0:A1:00:00:00:01"
POINTS = 1500  # two batches of the Edge's bulk ingest: the first is held
SOCKET = os.path.join(tmp, "page.sock")
LOG = os.path.join(tmp, "real.log")
RELOADING = "The page stopped unexpectedly and is being reloaded."
STOPPED = "The page stopped 3 times within a minute, so it was not reloaded again."
ENDED = "the page's web process ended"  # the program's log, each time
NOT_RESPONDING = "The page is not responding."
LOADED_AGAIN = "the page was loaded again"  # the page's words for a session that its reload ended
WENT_AWAY = "the page that asked for the live view of serial"  # the program's log


class Failure(Exception):
    pass


def step(text):
    print(f"== {text}", flush=True)


def wait_for(what, seconds, fn):
    # A wait inside `fn` that timed out (a call to a page that went away) counts as "not yet".
    value = page_script.poll(seconds, fn, not_yet=(KeyError, Failure))
    if not value:
        raise Failure(f"timed out waiting for {what}")
    return value


def page(script, timeout=20):
    return page_script.run(SOCKET, script, timeout)


def windows():
    """The shown windows as the GTK side has them: title, label texts, buttons with their middle."""
    return page_script.widgets(SOCKET)


def log_text():
    with open(LOG, errors="replace") as f:
        return f.read()


def log_count(text):
    return log_text().count(text)


calls = 0


def invoke(cmd, args, seconds=60):
    """Runs a command through the page's own bridge and waits for its answer: (ok, value or error)."""
    global calls
    calls += 1
    key = f"c{calls}"
    page(f"(window.__t = window.__t || {{}}, window.__t.{key} = null, "
         f"window.__halvoraNative.invoke({json.dumps(cmd)}, {json.dumps(args)}).then("
         f"(v) => {{ window.__t.{key} = {{ ok: true, value: v === undefined ? null : v }}; }}, "
         f"(e) => {{ window.__t.{key} = {{ ok: false, error: String(e) }}; }}), true)")
    answer = wait_for(f"the answer to {cmd}", seconds, lambda: page(f"window.__t && window.__t.{key}"))
    return answer["ok"], answer.get("value", answer.get("error"))


def start_invoke(cmd, args):
    """Starts a command through the page's bridge without waiting for its answer."""
    page(f"(window.__halvoraNative.invoke({json.dumps(cmd)}, {json.dumps(args)}).catch(() => {{}}), true)")


def page_answers():
    """The page answers through the seam and its bridge answers a command."""
    ready = page("typeof window.__halvoraNative === 'object' && document.querySelector('.statusbar-ble') !== null")
    if not ready:
        return False
    ok, status = invoke("get_ble_status", {}, 15)
    return ok and isinstance(status, dict)


def session_badge_title():
    return page("(document.querySelector('.topbar .session-badge') || {}).title || ''")


def status_bar():
    return page("(document.querySelector('.statusbar') || {}).textContent || ''")


def kill_web_process(program):
    victims = wait_for("a web process of the program", 30, lambda: gui_helpers.web_processes(program.pid))
    for pid in victims:
        os.kill(pid, signal.SIGKILL)
    return set(victims)


def window_with(text):
    for w in windows():
        if any(text in t for t in w["texts"]):
            return w
    return None


def button(window, label):
    for b in window["buttons"]:
        if b["label"] == label:
            return b
    return None


def click(b):
    subprocess.run([pointer, "click", str(b["x"]), str(b["y"])], check=True)


def answer_dialog(title, label):
    """Clicks the button LABEL of the shown dialog TITLE."""
    def find():
        for w in windows():
            if w["title"] == title and button(w, label):
                return button(w, label)
        return None
    click(wait_for(f'the dialog "{title}"', 60, find))
    wait_for(f'the dialog "{title}" to close', 30, lambda: all(w["title"] != title for w in windows()))


def screenshot(name):
    subprocess.run(["import", "-window", "root", os.path.join(artifacts, f"page-recovery-{name}.png")],
                   check=False, stderr=subprocess.DEVNULL)


def sensor_log_size():
    probe = ("import dbus,os,json,sys; b=dbus.bus.BusConnection(os.environ['DBUS_SYSTEM_BUS_ADDRESS']); "
             "s=b.get_object('app.halvora.BleSim','/app/halvora/BleSim'); "
             "print(json.loads(s.DeviceState(sys.argv[1], dbus_interface='app.halvora.BleSim1'))['history']['log_size'])")
    out = subprocess.run(["/usr/bin/python3", "-c", probe, ADDRESS], capture_output=True, text=True, check=True)
    return int(out.stdout.strip())


def check(program, edge):
    step("the page of the test build answers, with the Bluetooth service running")
    wait_for("the page's seam socket", 90, lambda: os.path.exists(SOCKET) or program.poll() is not None)
    if program.poll() is not None:
        raise Failure("the program ended at start")
    wait_for("the page and its bridge", 90, page_answers)
    wait_for("the Bluetooth service", 90, lambda: invoke("get_ble_status", {})[1]["status"] == "idle")

    step("the Edge is the storage target; a sync is started from the page and its first batch is held")
    start_invoke("set_storage_target", {"timescaleApiUrl": edge.base, "supabaseUrl": edge.base,
                                        "supabaseAnonKey": "anon-key"})
    answer_dialog("Connect Edge Server", "Connect")
    edge.request("POST", "/_sim/ingest", {"batch": 1, "hold": True})
    # The Edge's session, from its sign-in through the program as the sign-in form makes it.
    body = base64.b64encode(json.dumps({"email": "admin@halvora-edge.local",
                                        "password": "edge-admin-password"}).encode()).decode()
    ok, signed_in = invoke("edge_fetch", {"request": {
        "url": edge.base + "/auth/v1/token?grant_type=password", "method": "POST",
        "headers": [["apikey", "fake-anon-key.abc_DEF-123~"], ["content-type", "application/json"]], "bodyBase64": body}})
    if not ok or signed_in["status"] != 200:
        raise Failure(f"the sign-in to the Edge failed: {signed_in}")
    token = json.loads(base64.b64decode(signed_in["bodyBase64"]))["access_token"]
    start_invoke("ble_sync_device", {"serialNumber": SERIAL, "accessToken": token})
    answer_dialog("Sync Halvora sensor history", "Sync data")
    held = lambda: any(c["status"] == "held" for c in edge.request("GET", "/_sim/ingest/calls"))  # noqa: E731
    wait_for("the first batch of readings at the Edge", 120, held)
    held_at = time.monotonic()

    step("SIGKILL of the page's web process while the sync runs: the page is reloaded and answers again")
    if LOADED_AGAIN in session_badge_title():
        raise Failure(f"the page's first load says {LOADED_AGAIN!r} in its session badge")
    reloads = log_count("reloading the page")
    first = kill_web_process(program)
    wait_for("the reloaded page to answer", 60, lambda: page_answers() and not set(gui_helpers.web_processes(program.pid)) & first)
    # The reloaded page says why nobody is signed in.
    wait_for(f"the reloaded page's session badge to say {LOADED_AGAIN!r}", 20, lambda: LOADED_AGAIN in session_badge_title())
    if log_count("reloading the page") <= reloads:
        raise Failure("the program's log does not tell that the page was reloaded")
    if program.poll() is not None:
        raise Failure("the program ended with its web process")
    syncing = f"Syncing sensor {SERIAL_TEXT}"
    wait_for(f'the status bar of the reloaded page to say "{syncing}"', 30, lambda: syncing in status_bar())
    work = f"Sync sensor {SERIAL_TEXT}"
    wait_for(f'the work list of the reloaded page to show "{work}"', 30,
             lambda: work in page("(document.querySelector('.activities') || {}).textContent || ''"))
    screenshot("reloaded-during-sync")

    step("the sensors screen of the reloaded page shows the running sync with its sensor, its actions off")
    page("(history.pushState(null, '', '/sensors'), dispatchEvent(new PopStateEvent('popstate')), true)")
    sensors = """(() => {
      const button = (name) => [...document.querySelectorAll('.page button')].find((b) => b.textContent.trim() === name);
      const field = document.querySelector('.page input.input');
      const running = [...document.querySelectorAll('.page .flow')].some((f) => f.textContent.includes(%s));
      return JSON.stringify({ serial: field && field.value, fieldOff: !!(field && field.disabled),
        syncOff: !!(button('Syncing…') || {}).disabled, eraseOff: !!(button('Erase log') || {}).disabled, running });
    })()""" % json.dumps(f"The sync of sensor {SERIAL_TEXT} is running…")
    expected = {"serial": SERIAL_TEXT, "fieldOff": True, "syncOff": True, "eraseOff": True, "running": True}
    shown = {}
    try:
        wait_for("the sensors screen to show the running sync", 30,
                 lambda: shown.update(now=json.loads(page(sensors))) or shown["now"] == expected)
    except Failure:
        raise Failure(f"the sensors screen shows {shown.get('now')}, not {expected}")
    if not held():
        raise Failure("the sync's held batch is no longer held: the sync did not run on across the reload")

    step("the sync goes on and saves every reading; the reloaded page hears of it")
    # The sync's request gives up after 30 s: on a machine so loaded that the reload took longer, the
    # sync fails and the test says so below.
    print(f"   the first batch was held for {time.monotonic() - held_at:.1f} s", flush=True)
    edge.request("POST", "/_sim/ingest/release")
    saved = f"{POINTS} readings saved"
    wait_for(f'the status bar to say "{saved}"', 120, lambda: saved in status_bar())
    rows = edge.request("GET", f"/ingest/rows?serialNumber={SERIAL}")["count"]
    if rows != POINTS:
        raise Failure(f"the Edge holds {rows} readings of the sensor, not {POINTS}")
    wait_for("the sensor's log to be cleared", 30, lambda: sensor_log_size() == 0)
    if "manual sync finished" not in log_text():
        raise Failure("the program's log does not tell that the sync finished")

    step("a live view holds the radio when the web process is killed: it stops with its page")
    page("(window.__live = 0, window.__halvoraNative.listen('ble-live-reading', () => { window.__live++; }), true)")
    start_invoke("ble_start_live_monitor", {"serialNumber": SERIAL, "sessionId": 7})
    wait_for("a live reading", 60, lambda: page("window.__live") > 0)
    if invoke("get_ble_status", {})[1]["status"] != "busy":
        raise Failure("the Bluetooth status does not tell that the live view holds the radio")
    gone = kill_web_process(program)
    wait_for("the reloaded page to answer", 60, lambda: page_answers() and not set(gui_helpers.web_processes(program.pid)) & gone)
    wait_for('the Bluetooth status of the reloaded page to be "idle" again', 60,
             lambda: invoke("get_ble_status", {})[1]["status"] == "idle")
    if "polling loop ended" not in log_text():
        raise Failure("the program's log does not tell that the live view ended")

    step("a live view is started behind a large page call and the page reloads at once: the start takes no slot")
    page("(window.__old_page = true)")
    # The large call's arguments are read before the start's, while the reload ends the page.
    page("""(() => {
      const n = window.__halvoraNative;
      n.invoke("get_ble_status", { pad: "x".repeat(20 * 1024 * 1024) }).catch(() => {});
      n.invoke("ble_start_live_monitor", { serialNumber: %d, sessionId: 8 }).catch(() => {});
      location.reload();
      return true;
    })()""" % SERIAL)
    wait_for("the reloaded page to answer", 60, lambda: page_answers() and page("window.__old_page") is None)
    step("the reloaded page starts its own live view; reloaded again, its next page starts one and stops it")
    page("(window.__live9 = 0, window.__halvoraNative.listen('ble-live-reading', (r) => { "
         "if (r.sessionId === 9) window.__live9++; }), true)")
    ok, answer = invoke("ble_start_live_monitor", {"serialNumber": SERIAL, "sessionId": 9})
    if not ok:
        raise Failure(f"the reloaded page could not start its live view: {answer}")
    if log_count(WENT_AWAY) == 0:
        raise Failure("the start behind the large call came before its page went away: the test did not "
                      "show what it is for")
    wait_for("a live reading of the reloaded page's view", 60, lambda: page("window.__live9") > 0)
    page("(window.__old_page = true, location.reload(), true)")
    wait_for("the page to answer", 60, lambda: page_answers() and page("window.__old_page") is None)
    ok, answer = invoke("ble_start_live_monitor", {"serialNumber": SERIAL, "sessionId": 10})
    if not ok:
        raise Failure(f"the page could not start its live view after the one before it: {answer}")
    ok, answer = invoke("ble_stop_live_monitor", {})
    if not ok:
        raise Failure(f"the page could not stop the live view that runs: {answer}")
    wait_for('the Bluetooth status to be "idle" again', 30, lambda: invoke("get_ble_status", {})[1]["status"] == "idle")

    step("the web process is stopped (SIGSTOP): the window offers to wait or reload; Reload brings the page back")
    stopped = set(wait_for("a web process of the program", 30, lambda: gui_helpers.web_processes(program.pid)))
    for pid in stopped:
        os.kill(pid, signal.SIGSTOP)
    try:
        hung = wait_for("the notice that the page does not respond", 60, lambda: window_with(NOT_RESPONDING))
        screenshot("not-responding")
        if button(hung, "Wait") is None or button(hung, "Reload") is None:
            raise Failure(f"the notice does not offer to wait and to reload: {hung}")
        click(button(hung, "Reload"))
        wait_for("the stopped web process to end", 30, lambda: not set(gui_helpers.web_processes(program.pid)) & stopped)
    finally:
        for pid in stopped:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    wait_for("the page to answer after Reload", 60, page_answers)
    wait_for("the notice to go", 30, lambda: window_with(NOT_RESPONDING) is None and window_with(RELOADING) is None)

    step("a child frame posts a message nested 30,000 deep to the native handler: it finds none; the page answers")
    ends = log_count(ENDED)
    page("""(() => {
      const f = document.createElement("iframe");
      document.body.appendChild(f);
      let d = {};
      for (let i = 0; i < 30000; i++) d = { a: d };
      window.__deep = null;
      setTimeout(() => {
        try {
          f.contentWindow.webkit.messageHandlers.halvora.postMessage({ cmd: "edge_servers_read", args: d });
          window.__deep = "posted";
        } catch (e) {
          window.__deep = "refused: " + String(e);
        }
      }, 0);
      return true;
    })()""")
    # Should a message ever get through, it ends the web process, which is then reloaded: the page
    # answers in either case, and the test tells which.
    deep = wait_for("the page to answer after the deep message", 60,
                    lambda: page_answers() and page("window.__deep") or log_count(ENDED) > ends)
    if deep is True or not str(deep).startswith("refused"):
        raise Failure(f"the child frame reached the native handler ({deep}); the page's web process ended "
                      f"{log_count(ENDED) - ends} times")
    reachable = page("!!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.halvora)")
    if reachable:
        raise Failure("the page's own scripts reach the native handler")
    wait_for("the page to answer after the deep message", 60, page_answers)

    step("the web process keeps ending: after 3 ends within a minute the window shows a notice instead")
    notice = None
    for _ in range(3):
        ends = log_count(ENDED)
        kill_web_process(program)
        wait_for("the program's log to tell the end", 30, lambda: log_count(ENDED) > ends)
        notice = wait_for("the page to come back or the notice to show", 60,
                          lambda: window_with(STOPPED) or (page_answers() and {"reloaded": True}))
        if "texts" in notice:
            break
    if notice is None or "texts" not in notice:
        raise Failure("no notice after 3 ends of the web process")
    screenshot("stopped-notice")
    if "is not reloaded again" not in log_text():
        raise Failure("the program's log does not say why the page was not reloaded")
    reload_button = button(notice, "Reload")
    if reload_button is None:
        raise Failure(f"the notice has no Reload button: {notice}")
    # Nothing reloads the page behind the notice.
    if window_with(RELOADING) is not None:
        raise Failure("the notice says that the page is being reloaded")

    step("Reload is clicked: the page comes back")
    reloads = log_count("Reload pressed")
    click(reload_button)
    wait_for("the program's log to tell the Reload", 30, lambda: log_count("Reload pressed") > reloads)
    wait_for("the page to answer after Reload", 60, page_answers)
    wait_for("the notice to go", 30, lambda: window_with(STOPPED) is None and window_with(RELOADING) is None)
    screenshot("reloaded")


def main():
    os.makedirs(artifacts, exist_ok=True)
    edge = PlainFakeEdge()
    env = dict(os.environ, HALVORA_TEST_PAGE_SOCKET=SOCKET, HALVORA_LOG="info",
               HALVORA_EDGE_BASE_URL="http://127.0.0.1:9", HALVORA_DAEMON_API_URL="http://127.0.0.1:9")
    with open(LOG, "w") as log:
        program = subprocess.Popen([real], stdout=log, stderr=subprocess.STDOUT, env=env)
    try:
        check(program, edge)
    except (Failure, subprocess.CalledProcessError, page_script.PageScriptError, OSError) as e:
        screenshot("failed")
        print(f"FAIL: {e}", file=sys.stderr)
        print("--- program log", file=sys.stderr)
        print("\n".join(log_text().splitlines()[-40:]), file=sys.stderr)
        return 1
    finally:
        program.terminate()
        try:
            program.wait(30)
        except subprocess.TimeoutExpired:
            program.kill()
            program.wait()
        edge.stop()
    print("PASS: the page came back after each end of its web process; the sync ran on and saved every reading")
    return 0


if __name__ == "__main__":
    sys.exit(main())
