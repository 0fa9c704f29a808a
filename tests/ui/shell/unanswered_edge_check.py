#!/usr/bin/python3
"""The Edge readings go to is switched off while the program runs (its process stopped, so its port
refuses), in the real program of the test build at 1024x700 with text at 1.5x, driven through its
page-script seam (HALVORA_TEST_PAGE_SOCKET), with a fake Edge over HTTPS that takes only the sessions it
issued (saved as "Greenhouse A") and a simulated sensor with 40 logged readings. Each step is judged on
its own and prints what it saw when it fails; the run goes on after a failed step.

 1. Sync data fails in words that name the Edge and say that it did not answer and that the readings are
    kept on this computer, never the HTTP library's words nor "storage write failed", and the page's
    advice says the same (not to press again once the storage is reachable); the readings stay on this
    computer;
 2. Reset sensor, after its question, fails in words that name the Edge and say that nothing was changed
    on the sensor, never "could not verify sensor access with Edge Server";
 3. the Edge is started again on the same port with the same certificate (and the sessions it issued):
    the same Sync data saves every kept reading.

Runs inside Xvfb, a D-Bus session and tools/with-ble-sim (see unanswered_edge_gui_test.sh).
    unanswered_edge_check.py REAL_PROGRAM X11_POINTER TMP_DIR ARTIFACT_DIR
"""
import json
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import page_script  # noqa: E402
from edge_session_gui import FAKE_EDGE, FakeEdge, Failure, Seam, Steps, end_run  # noqa: E402

real, pointer, tmp, artifacts = sys.argv[1:5]
SOCKET = os.path.join(tmp, "page.sock")
LOG = os.path.join(tmp, "real.log")
SERIAL = 0xA1000001
SENSOR = "A1000001"
POINTS = 40
EDGE = "Edge Greenhouse A"
MANIFESTS = os.path.join(os.environ.get("XDG_DATA_HOME", ""), "app.halvora.desktop", "pending-ble-sync")

SYNC_WORDS = (f"{EDGE} did not answer, so the readings were not saved there. They are kept on this computer and the "
              f"sensor's log was not cleared; once {EDGE} answers again, Sync data saves them.")
ADVICE = (f"Check that {EDGE} is switched on and reachable from this computer, then press Sync data: the readings "
          "wait on this computer until it answers.")
RESET_WORDS = (f"{EDGE} did not answer, so the sensor's access could not be checked and nothing was changed on the "
               f"sensor. Try again once {EDGE} answers.")
# What the person must never read of an Edge that did not answer.
LIBRARY_WORDS = re.compile(r"HTTP request failed|error connecting|Connection refused|could not verify|"
                           r"storage write failed|storage is reachable|Cannot reach", re.IGNORECASE)

seam = Seam(SOCKET, pointer)
page, act, navigate, wait_for, main_text = seam.page, seam.act, seam.navigate, seam.wait_for, seam.main_text
steps = Steps(seam, artifacts, "unanswered-edge", LOG)
step, failures = steps, steps.failures


class Edge(FakeEdge):
    """The fake Edge as one machine that can be switched off and on again: the same port, key,
    certificate and sessions."""

    def __init__(self, tmp_dir, name):
        self.folder = os.path.join(tmp_dir, f"edge-{name}")
        os.makedirs(self.folder)
        self.name = name
        self.port = 0
        self.proc = None
        self.start()

    def start(self):
        args = ["/usr/bin/python3", FAKE_EDGE, "--cert-dir", self.folder, "--require-session", "--port", str(self.port),
                "--sessions-file", os.path.join(self.folder, "sessions.json")]
        if self.port:
            args += ["--cert", os.path.join(self.folder, "edge.crt"), "--key", os.path.join(self.folder, "edge.key")]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        fields = dict(f.split("=", 1) for f in self.proc.stdout.readline().split()[2:])
        self.port, self.fingerprint, self.cert = int(fields["port"]), fields["fingerprint"], fields["cert"]
        self.origin = f"https://127.0.0.1:{self.port}"

    def stop(self):
        if self.proc is not None:
            super().stop()
            self.proc = None


def sensors_screen():
    navigate("/sensors")
    act("""typeInto(document.querySelector(".page input.input"), %s); return true;""" % json.dumps(SENSOR))


def sync_enabled():
    return act(r"""
        const b = [...document.querySelectorAll(".page button")].find((b) => /^Sync data$/.test(b.textContent.trim()));
        return b ? !b.disabled : null;""")


def press_sync():
    sensors_screen()
    wait_for("Sync data on", 30, lambda: sync_enabled() is True)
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


def step_sync_unanswered():
    press_sync()
    said = wait_for("the sync's outcome", 180, outcome)
    act("document.querySelector('.page .error-panel[role=\"alert\"]').scrollIntoView({ block: 'center' }); return true;")
    # The picture shows the settled window: the status line no longer says the sync runs.
    bar = "return document.querySelector(\"[aria-label='Bluetooth status']\").innerText.trim();"
    page_script.poll(20, lambda: "Syncing" not in act(bar))
    steps.screenshot("sync")
    problems = []
    if SYNC_WORDS not in said:
        problems.append(f'the outcome does not say "{SYNC_WORDS}"')
    if ADVICE not in said:
        problems.append(f'the outcome does not advise "{ADVICE}"')
    if LIBRARY_WORDS.search(said):
        problems.append(f'the outcome carries "{LIBRARY_WORDS.search(said).group(0)}"')
    if kept_manifest() != ("pending", POINTS):
        problems.append(f"the readings are not kept on this computer: {kept_manifest()}")
    if problems:
        raise Failure("; ".join(problems) + f' (the outcome: "{said}")')


def reset_button():
    return act(r"""
        const b = [...document.querySelectorAll("main button")].find((b) => visible(b) && /^(Reset sensor|Restarting…)$/.test(b.textContent.trim()));
        return b ? { text: b.textContent.trim(), disabled: b.disabled } : null;""")


def step_reset_unanswered():
    navigate("/sensors/maintenance")
    act(r"""typeInto(fieldNamed(document.querySelector("main"), /^Serial number/), %s); return true;""" % json.dumps(SENSOR))
    wait_for("Reset sensor to be enabled", 30, lambda: (reset_button() or {}).get("disabled") is False)
    act("buttonNamed(document.querySelector('main'), /^Reset sensor$/).click(); return true;")
    seam.answer_dialog("Reset sensor", "the reset's question")
    said = wait_for("the reset's outcome", 120, lambda: act(r"""
        const a = document.querySelector("main [role='alert']");
        if (a) return a.innerText;
        return /Sensor A1000001 restarted\./.test(mainText()) ? "restarted" : null;"""))
    act("const a = document.querySelector(\"main [role='alert']\"); if (a) a.scrollIntoView({ block: 'center' }); return true;")
    steps.screenshot("reset")
    problems = []
    if RESET_WORDS not in said.replace("\n", " "):
        problems.append(f'the outcome does not say "{RESET_WORDS}"')
    if LIBRARY_WORDS.search(said):
        problems.append(f'the outcome carries "{LIBRARY_WORDS.search(said).group(0)}"')
    if problems:
        raise Failure("; ".join(problems) + f' (the outcome: "{said}")')


def step_same_sync_saves(edge):
    edge.start()
    press_sync()
    wait_for("the sync's outcome", 180, lambda: f"{POINTS} readings were saved" in main_text() or outcome())
    if f"{POINTS} readings were saved" not in main_text() or edge.rows(SERIAL) != POINTS:
        raise Failure(f"the sync did not save every kept reading ({edge.rows(SERIAL)} on the Edge): {main_text()[-400:]}")
    if os.path.isdir(MANIFESTS) and os.listdir(MANIFESTS):
        raise Failure(f"readings are still waiting in {MANIFESTS}")


def main():
    os.makedirs(artifacts, exist_ok=True)
    edge = Edge(tmp, "A")
    program = seam.start_program(real, LOG)
    try:
        print("== set-up: the Edge trusted, saved and signed in to, readings going there", flush=True)
        seam.wait_for_page(program)
        wait_for("the Bluetooth service", 90, lambda: seam.invoke("get_ble_status", {})[1]["status"] == "idle")
        seam.trust(edge)
        seam.save_edge(edge, "Greenhouse A")
        navigate("/edge/sign-in")
        seam.sign_in_with_form(edge.origin)
        seam.choose_saved_destination(edge, "the Connect question")
        wait_for("readings going to the Edge", 30, lambda: f"Sensor data now goes to {EDGE}." in main_text())
        print("== the Edge is switched off", flush=True)
        edge.stop()
        step("1. Sync data says the Edge did not answer, and the readings are kept", step_sync_unanswered)
        step("2. Reset sensor says the Edge did not answer and nothing changed on the sensor", step_reset_unanswered)
        step("3. the Edge answers again: the same Sync data saves every kept reading", lambda: step_same_sync_saves(edge))
    except (Failure, page_script.PageScriptError, OSError, KeyError) as e:
        failures.append(f"set-up: {e}")
        steps.screenshot("failed")
        print(f"FAIL set-up: {e}", flush=True)
    return end_run(program, [edge], failures, LOG,
                   "PASS: an Edge that does not answer is named in words, and once it answers the same sync saves")


if __name__ == "__main__":
    sys.exit(main())
