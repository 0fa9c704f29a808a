#!/usr/bin/env python3
"""What the GUI tests that drive the real program share besides the seam's client (page_script.py):
page-side helpers for the scripts they run in its page, and the program's web processes.
"""
import os

# Put before a page script that uses them: whether an element shows, the shown button whose text
# matches, typing into an input or choosing in a select as a person does (the page hears the input and
# change events), and the input or select of the label whose text matches.
PAGE_HELPERS = r"""
const visible = (el) => !!el && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden";
const buttonNamed = (root, re) => [...root.querySelectorAll("button")].find((b) => visible(b) && re.test(b.textContent.trim()));
const typeInto = (input, value) => {
  const proto = input instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, "value").set.call(input, value);
  input.dispatchEvent(new Event("input", { bubbles: true }));
  input.dispatchEvent(new Event("change", { bubbles: true }));
};
const fieldNamed = (root, re) => {
  for (const l of root.querySelectorAll("label")) {
    const text = (l.querySelector(".field-label") || l).textContent.trim();
    const input = l.querySelector("input, select");
    if (input && re.test(text)) return input;
  }
  return null;
};
"""


def web_processes(root_pid):
    """The WebKit web processes among the descendants of the process ROOT_PID."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            with open(f"/proc/{entry}/comm") as f:
                comm = f.read().strip()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        parents[int(entry)] = (ppid, comm)
    found, frontier = [], {root_pid}
    while frontier:
        children = {p for p, (pp, _) in parents.items() if pp in frontier}
        found += [p for p in children if parents[p][1].startswith("WebKitWebProces")]
        frontier = children
    return sorted(found)
