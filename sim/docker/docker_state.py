"""State and call log shared by the fake `docker` and `systemctl` of this folder.

$DOCKER_SIM_STATE names a JSON file (created with the defaults on first use), read and written
under an exclusive lock by every call; $DOCKER_SIM_LOG names a file to which every call appends one
JSON line {"prog", "argv", "cwd"}. See README.md for the keys."""

import fcntl
import json
import os
import sys
import time
from contextlib import contextmanager

DEFAULTS = {
    "engine": "up",             # up | down | starting
    "engine_down_checks": 0,    # checks that still fail after a start, before the engine answers
    "start_engine": True,       # whether a systemctl start brings the engine up at all
    "desktop_unit": False,      # a user unit "docker-desktop" exists
    "system_start_error": None,  # stderr of a refused "systemctl start docker"
    "started_by": None,         # the systemctl arguments that started the engine
    "arch": "amd64",
    "images": [],
    "load_skip": [],            # tags of the archive that `load` leaves out
    "project": "absent",        # absent | up | stopped
    "project_dir": None,
    "compose_ls": None,         # printed by `compose ls` instead of the computed list
    "compose_version": True,    # false: `compose version` fails
    "faults": [],  # [{"prog": "docker", "args": [...], "stderr": "...", "status": 1, "times": n, "hang": false}]
}

CANNOT_CONNECT = ("Cannot connect to the Docker daemon at unix:///var/run/docker.sock. "
                  "Is the docker daemon running?\n")


def state_path():
    return os.environ.get("DOCKER_SIM_STATE") or os.path.join(os.getcwd(), "docker-sim-state.json")


@contextmanager
def locked_state():
    """Yields the state dict; writes it back on leaving."""
    path = state_path()
    with open(path + ".lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        state = dict(DEFAULTS)
        try:
            with open(path, encoding="utf-8") as f:
                state.update(json.load(f))
        except (OSError, ValueError):
            pass
        try:
            yield state
        finally:  # also when the call ends with an error status (sys.exit)
            tmp = path + ".tmp"
            with open(tmp, "w", encoding="utf-8") as f:
                json.dump(state, f, indent=1)
            os.replace(tmp, path)


def log_call(prog, argv):
    path = os.environ.get("DOCKER_SIM_LOG")
    if not path:
        return
    line = json.dumps({"prog": prog, "argv": argv, "cwd": os.getcwd()}) + "\n"
    with open(path, "a", encoding="utf-8") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        f.write(line)


def is_subsequence(pattern, argv):
    it = iter(argv)
    return all(any(p == a for a in it) for p in pattern)


def take_fault(state, prog, argv):
    """The first scripted fault of this program ("prog", default "docker") whose args appear in argv
    in order; its use is counted."""
    for fault in state.get("faults", []):
        if fault.get("prog", "docker") != prog or not is_subsequence(fault.get("args", []), argv):
            continue
        times = fault.get("times")
        if times is not None:
            if times <= 0:
                continue
            fault["times"] = times - 1
        return dict(fault)
    return None


def apply_fault(fault):
    if fault.get("hang"):
        while True:
            time.sleep(3600)
    sys.stderr.write(fault.get("stderr", ""))
    sys.exit(int(fault.get("status", 1)))
