"""What the fakes of the account services and the network server share: whether the fake Compose
project is up, where the stack's rendered ".env" is, and the request log."""

import json
import os
import threading

_log_lock = threading.Lock()
# The address a request arrived on (loopback, or another address of the namespace), per serving thread.
_current = threading.local()


def set_local_address(address, host=None):
    """Notes the local address of the connection this thread serves, and the Host header of its request
    (HTTP only); log lines carry them as "local" and "host"."""
    _current.local = address
    _current.host = host


def docker_project_up():
    """Whether the fake docker's Compose project (sim/docker) runs. Without its state file (no docker
    command ran yet) the services count as up, as tests that never install expect."""
    path = os.environ.get("DOCKER_SIM_STATE")
    if not path:
        return True
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f).get("project", "absent") == "up"
    except (OSError, ValueError):
        return True


def project_up(script):
    """The services answer only while the fake project runs: the fake docker's project is up and the
    script's {"project": {"up": false}} does not take them down."""
    return bool(script.get("project", {}).get("up", True)) and docker_project_up()


def env_path(script):
    """The rendered ".env" of the stack: the script's "env_file", else the Compose folder in the
    desktop data directory of this profile."""
    if script.get("env_file"):
        return script["env_file"]
    data = os.environ.get("XDG_DATA_HOME") or os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(data, "app.halvora.desktop", "compose", ".env")


def read_env(script):
    """The .env as a dict (KEY=value lines, later lines win), or None when it cannot be read."""
    try:
        with open(env_path(script), encoding="utf-8") as f:
            text = f.read()
    except OSError:
        return None
    out = {}
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#") or "=" not in line:
            continue
        k, v = line.split("=", 1)
        out[k.strip()] = v.strip()
    return out


def log_path():
    return os.environ.get("EDGE_STACK_LOG", "")


def log_request(entry):
    """Appends one JSON line to $EDGE_STACK_LOG (nothing when it is not set)."""
    path = log_path()
    if not path:
        return
    entry.setdefault("local", getattr(_current, "local", None))
    entry.setdefault("host", getattr(_current, "host", None))
    with _log_lock, open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


class Counters:
    """How often each scripted entry answered since the script last changed, so that "times": N
    entries run out."""

    def __init__(self):
        self.lock = threading.Lock()
        self.text = None
        self.counts = {}

    def take(self, script, key, times):
        """True when the entry `key` may answer once more (times < 0: always)."""
        text = json.dumps(script, sort_keys=True)
        with self.lock:
            if text != self.text:
                self.text, self.counts = text, {}
            n = self.counts.get(key, 0)
            if times is not None and times >= 0 and n >= times:
                return False
            self.counts[key] = n + 1
            return True
