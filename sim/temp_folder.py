"""Temporary folders of the test peers (sim/) and of the Python tests, removed with everything in them
when the process ends: at a normal exit, at an exception, on SIGTERM, SIGINT or SIGHUP (once
remove_on_signals() is called), and through exit_now() for the peers that end with os._exit.
Set HALVORA_KEEP_TEST_FILES=1 to keep them for a look afterwards: their paths go to standard error.

    sys.path.insert(0, "<source>/sim")
    import temp_folder
    folder = temp_folder.make("ble-invoke-")   # removed at exit
    temp_folder.remove(folder)                 # or now
"""

import atexit
import os
import shutil
import signal
import sys
import tempfile
import threading

_made = []
_lock = threading.Lock()


def keep():
    """True when the caller asked to keep what the tests write."""
    return os.environ.get("HALVORA_KEEP_TEST_FILES", "") not in ("", "0")


def make(prefix="halvora-test-", parent=None):
    """A new folder under `parent` (default $TMPDIR, else /tmp), removed when this process ends."""
    path = tempfile.mkdtemp(prefix=prefix, dir=parent)
    with _lock:
        _made.append(path)
    return path


def _remove_now(path):
    if keep():
        print(f"kept test files in {path}", file=sys.stderr)
    else:
        shutil.rmtree(path, ignore_errors=True)


def remove(path):
    """Removes one folder that make() returned, now."""
    with _lock:
        if path in _made:
            _made.remove(path)
    _remove_now(path)


def remove_all():
    """Removes every folder made so far (and not yet removed)."""
    with _lock:
        paths = list(reversed(_made))
        _made.clear()
    for path in paths:
        _remove_now(path)


def exit_now(status=0):
    """Removes the folders, then ends the process at once (os._exit: no other clean-up runs)."""
    remove_all()
    os._exit(status)


def remove_on_signals(signals=(signal.SIGTERM, signal.SIGINT, signal.SIGHUP)):
    """Ends the process through exit_now() when one of `signals` arrives (status 128 + number), so that
    a stopped process leaves no folder behind. Call it from the main thread."""
    for sig in signals:
        signal.signal(sig, lambda number, _frame: exit_now(128 + number))


atexit.register(remove_all)
