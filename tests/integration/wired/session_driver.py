#!/usr/bin/python3
"""session_driver.py HALVORA_INVOKE PLAN OUT

Runs inside tools/with-serial-sim: drives one halvora-invoke --session line by line and talks to the
simulator between the lines. PLAN is a JSON list of steps:
  {"cmd": NAME, "args": {...}}     one command; "$PTY" in any text argument becomes the simulator's pty
  {"sim": {...order}}              one order to the simulator's control socket (sim/serial/simctl.py)
  {"kill": true}                   kills halvora-invoke with SIGKILL and starts a fresh one
  {"wait_requests": N}             waits until the simulated controllers received N requests in all
  {"journal": true}                the pending-mutation journal entry as secret-tool reads it (parsed), or null
  {"wait_journal": true}           waits until that entry exists
  {"wait_state": [KEY, N]}         waits until the first controller's state KEY holds N entries or more
  {"io": true}                     the running halvora-invoke's /proc/PID/io counters (rchar, ...)
  {"signed_in": [TOKEN, ORIGIN]}   the harness's @signed-in: the Edge at ORIGIN issued TOKEN; given again
                                   to each fresh halvora-invoke after a kill, as a person signs in again
Every step's answer goes to OUT as a JSON list, in order."""

import json
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "sim", "serial"))
import simctl  # noqa: E402

SCALE = os.environ.get("WIRED_TEST_TIME_SCALE", "0.1")
OPTIONS = os.environ.get("WIRED_INVOKE_OPTIONS", "").split()  # more halvora-invoke options
# The start-up (storage target, BLE service) runs only when asked: the authorized commands need it.
SETUP = [] if os.environ.get("WIRED_INVOKE_SETUP") == "1" else ["--no-setup"]


def start(invoke):
    return subprocess.Popen([invoke, *SETUP, f"--wired-time-scale={SCALE}", *OPTIONS, "--session"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)


def journal():
    r = subprocess.run(["secret-tool", "lookup", "service", "app.halvora.desktop.qel-pending-mutation",
                        "account", "active"], capture_output=True, text=True)
    return json.loads(r.stdout) if r.returncode == 0 and r.stdout.strip() else None


def wait_until(check, what):
    deadline = time.monotonic() + 60
    while not check():
        if time.monotonic() > deadline:
            raise RuntimeError(what)
        time.sleep(0.01)


def substitute(value, pty):
    if isinstance(value, str):
        return value.replace("$PTY", pty)
    if isinstance(value, dict):
        return {k: substitute(v, pty) for k, v in value.items()}
    if isinstance(value, list):
        return [substitute(v, pty) for v in value]
    return value


def main(argv):
    invoke, plan_path, out_path = argv[1:4]
    with open(plan_path) as f:
        plan = json.load(f)
    pty = os.environ["QEL_SIM_PTY"]
    control = os.environ["QEL_SIM_CONTROL"]
    results = []
    signed_in = []  # the @signed-in lines so far, for a fresh halvora-invoke

    def sign_in(p):
        for line in signed_in:
            p.stdin.write(line + "\n")
        p.stdin.flush()
        return p

    proc = start(invoke)
    try:
        for step in plan:
            if "cmd" in step:
                args = substitute(step.get("args", {}), pty)
                if step.get("background"):
                    # Written without waiting for the answer (for a kill while it runs).
                    proc.stdin.write(step["cmd"] + " " + json.dumps(args) + "\n")
                    proc.stdin.flush()
                    results.append(None)
                    continue
                proc.stdin.write(step["cmd"] + " " + json.dumps(args) + "\n")
                proc.stdin.flush()
                line = proc.stdout.readline()
                results.append(json.loads(line) if line else {"ok": False, "value": "halvora-invoke ended"})
            elif "signed_in" in step:
                signed_in.append("@signed-in %s %s" % tuple(step["signed_in"]))
                proc.stdin.write(signed_in[-1] + "\n")
                proc.stdin.flush()
                results.append(None)
            elif "sim" in step:
                results.append(simctl.call(control, step["sim"]))
            elif "wait_requests" in step:
                deadline = time.monotonic() + 60
                while True:
                    state = simctl.call(control, {"op": "state"})
                    if sum(len(c["requests"]) for c in state["controllers"]) >= step["wait_requests"]:
                        break
                    if time.monotonic() > deadline:
                        raise RuntimeError("the simulator never received the request")
                    time.sleep(0.01)
                results.append(None)
            elif "journal" in step:
                results.append(journal())
            elif "wait_journal" in step:
                wait_until(lambda: journal() is not None, "the journal entry never appeared")
                results.append(None)
            elif "wait_state" in step:
                key, count = step["wait_state"]
                wait_until(lambda: len(simctl.call(control, {"op": "state"})["controllers"][0][key]) >= count,
                           "the simulator state never showed %d %s" % (count, key))
                results.append(None)
            elif "io" in step:
                with open(f"/proc/{proc.pid}/io") as f:
                    results.append({k: int(v) for k, v in (line.split(":") for line in f if ":" in line)})
            elif "kill" in step:
                proc.send_signal(signal.SIGKILL)
                proc.wait()
                proc = sign_in(start(invoke))
                results.append(None)
    finally:
        if proc.poll() is None:
            proc.stdin.close()
            proc.wait(timeout=60)
    with open(out_path, "w") as f:
        json.dump(results, f)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
