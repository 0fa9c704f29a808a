#!/usr/bin/env python3
"""Opens links from the real program's page as a script of the page can (an anchor clicked,
`location` assigned), through the test build's page-script seam. Links that no person means (longer
than 8 KiB, with a user name and password, a mail link that attaches a file) are refused with words
in a message over the window and never reach the system's default handler, however often they are
tried; an ordinary link does reach it. The default handler of the test's session writes every link
it is given to LAUNCH_LOG, one a line.

    links_check.py SOCKET LAUNCH_LOG
"""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import page_script  # noqa: E402

socket_path, launch_log = sys.argv[1:3]
NOT_OPENED = "A link was not opened"
ORDINARY = "https://halvora.test/ordinary-link"

# How the page opens the link (a JavaScript expression of the link), the words of the refusal, and
# a piece of the link that the words quote.
REFUSED = [
    ("anchor", "'https://halvora.test/' + 'a'.repeat(100000)",
     "a link may be at most 8192 bytes long", '"https://halvora.test/aaaa'),
    ("anchor", "'https://halvora.test/' + 'b'.repeat(200000)",
     "a link may be at most 8192 bytes long", '"https://halvora.test/bbbb'),
    ("location", "'https://user:pw@halvora.test/secret'",
     "a web link may not carry a user name or password", '"https://halvora.test/secret"'),
    ("anchor", "'mailto:ops@halvora.test?attach=/etc/passwd'",
     "a mail link may not attach files", '"mailto:ops@halvora.test?attach=/etc/passwd"'),
    ("anchor", "'mailto:ops@halvora.test?subject=log&%41TTACH=%2Fetc%2Fpasswd'",
     "a mail link may not attach files", "subject=log&%41TTACH"),
]


def open_link(how, link, times=1):
    if how == "location":
        script = f"(() => {{ for (let i = 0; i < {times}; i++) location.href = {link}; return true; }})()"
    else:
        script = (f"(() => {{ const a = document.createElement('a'); a.href = {link}; document.body.append(a);"
                  f" for (let i = 0; i < {times}; i++) a.click(); a.remove(); return true; }})()")
    page_script.run(socket_path, script)


def refusals():
    """The texts of every shown message that a link was not opened."""
    return [w["texts"] for w in page_script.widgets(socket_path) if NOT_OPENED in w["texts"]]


def launched():
    try:
        with open(launch_log, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def fail(text):
    print(f"FAIL: {text}", file=sys.stderr)
    sys.exit(1)


def main():
    for how, link, reason, piece in REFUSED:
        # The same link fifty times in a row, as a loop of clicks does: one message, not fifty.
        open_link(how, link, times=50)
        ending = f" may not be opened: {reason}."

        def told():
            shown = refusals()
            hits = [t for texts in shown for t in texts if t.startswith("The link ") and t.endswith(ending)
                    and piece in t]
            return (shown, hits) if hits else None

        found = page_script.poll(20, told)
        if not found:
            fail(f"no message that {link} was refused ({reason}); shown: {json.dumps(refusals())[:500]}")
        shown, hits = found
        if len(shown) != 1:
            fail(f"{len(shown)} messages for refused links instead of one")
        if "user:pw" in hits[0]:
            fail(f"the message shows the password: {hits[0]}")
        print(f"ok   refused ({how}): {hits[0][:120]}", flush=True)

    open_link("anchor", json.dumps(ORDINARY))
    if not page_script.poll(20, lambda: ORDINARY in launched()):
        fail(f"the ordinary link did not reach the default handler; it was given {launched()[:5]}")
    if launched() != [ORDINARY]:
        fail(f"the default handler was given more than the ordinary link: {[l[:80] for l in launched()]}")
    print("ok   only the ordinary link reached the default handler", flush=True)


main()
