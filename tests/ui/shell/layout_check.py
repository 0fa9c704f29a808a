#!/usr/bin/env python3
"""Walks every route of the web interface in the running program through the test build's page-script
seam and checks its layout with layout_probe.js: nothing wider than the window, the title and every
header action shown whole, each screen opening at its top although the screen before was scrolled
down, and the navigation entries staying where they are when another is selected. Keeps screenshots of a few screens (and of every failing one) in the artifact folder.

    layout_check.py SOCKET ROUTES_TSX ARTIFACT_DIR LABEL
"""
import json
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import page_script  # noqa: E402

socket_path, routes_tsx, artifacts, label = sys.argv[1:5]
probe = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "layout_probe.js")).read()
# Screens whose screenshots are kept on every run: the start, a table and a header with actions.
KEEP = {"/", "/devices", "/controllers/wired"}
# A loaded machine can take seconds to lay out a screen; a screen that keeps changing is judged
# as it stands at the end.
SETTLE_SECONDS = 20
# The device list is measured with the simulated sensors of devices_scenario.json in its table: the
# header's "Scan" button is clicked, and the screen measured once both serials show.
SCANNED_SERIALS = ["A1000001", "E2000001"]


def page(script, timeout=30):
    return page_script.run(socket_path, script, timeout)


def wait_for(what, seconds, fn):
    deadline = time.monotonic() + seconds
    while True:
        try:
            value = fn()
            if value:
                return value
        except (OSError, ValueError, page_script.PageScriptError):
            pass
        if time.monotonic() >= deadline:
            raise SystemExit(f"FAIL [{label}]: timed out waiting for {what}")
        time.sleep(0.2)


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
    path = os.path.join(artifacts, f"layout-{label}-{name.strip('/').replace('/', '-') or 'overview'}.png")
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


def main():
    os.makedirs(artifacts, exist_ok=True)
    paths = route_paths()
    wait_for("the page and its navigation", 120,
             lambda: page('document.readyState === "complete" && !!document.querySelector("nav.sidebar a") && !!document.querySelector("main h1")'))
    size = page("[innerWidth, innerHeight, devicePixelRatio]")
    print(f"== [{label}] the page is {size[0]}x{size[1]} CSS pixels; {len(paths)} routes", flush=True)
    nav = page('[...document.querySelectorAll("nav.sidebar a")].map((a) => a.getAttribute("href"))')
    unknown = [p for p in nav if p not in paths]
    if unknown:
        raise SystemExit(f"FAIL [{label}]: the navigation links {unknown} are not among the routes read from {routes_tsx}")

    failures = []
    before = settled_report()
    # Start away from the first route, so that it too is reached by navigating.
    order = paths[1:] + paths[:1]
    for path in order:
        # Scroll the screen shown now as far down as it goes and mark it, then navigate: through its
        # navigation link where there is one, as a person would, otherwise as the history does.
        scrolled = page("""(() => {
            const main = document.querySelector("main");
            main.scrollTop = main.scrollHeight;
            document.scrollingElement.scrollTop = document.scrollingElement.scrollHeight;
            main.querySelectorAll("h1").forEach((h) => h.setAttribute("data-layout-left", ""));
            return main.scrollTop;
        })()""")
        page(f"""(() => {{
            const to = {json.dumps(path)};
            const link = [...document.querySelectorAll("nav.sidebar a")].find((a) => a.getAttribute("href") === to);
            if (link) link.click();
            else {{ history.pushState(null, "", to); dispatchEvent(new PopStateEvent("popstate")); }}
        }})()""")
        wait_for(f"the screen {path}", 30, lambda: page(f"""location.pathname === {json.dumps(path)} &&
            !!document.querySelector("main h1:not([data-layout-left])")"""))
        if path == "/devices":
            wait_for("the device list's Scan button", 60, lambda: page("""(() => {
                const scan = [...document.querySelectorAll("main header button")].find((b) => /^Scan/.test(b.textContent.trim()));
                if (!scan || scan.disabled) return false;
                scan.click();
                return true;
            })()"""))
            wait_for(f"the scanned sensors {SCANNED_SERIALS} in the device list", 90,
                     lambda: page(f"""{json.dumps(SCANNED_SERIALS)}.every((s) => document.querySelector("main").textContent.includes(s))"""))
        report = settled_report()
        problems = list(report["problems"])
        moved = [f"{a} -> {b}" for a, b in zip(before["navPlaces"], report["navPlaces"]) if a != b]
        if moved or len(before["navPlaces"]) != len(report["navPlaces"]):
            problems.append(f"the navigation moved when this screen was selected: {', '.join(moved[:4])}")
        before = report
        if report["scrollTop"] != 0:
            problems.append(f"the screen opened scrolled {report['scrollTop']} px down (the screen before was at {scrolled} px)")
        if problems:
            shot = screenshot(path)
            failures.append(path)
            print(f"FAIL [{label}] {path} \"{report['title']}\" (screenshot {shot}):", flush=True)
            for p in problems:
                print(f"    {p}", flush=True)
        else:
            print(f"ok   [{label}] {path} \"{report['title']}\" ({report['actions']} header actions; the screen before was scrolled {scrolled} px)", flush=True)
            if path in KEEP:
                screenshot(path)
    if failures:
        raise SystemExit(f"FAIL [{label}]: {len(failures)} of {len(order)} screens do not fit: {' '.join(failures)}")
    print(f"PASS [{label}]: every one of {len(order)} screens fits the window and opens at its top", flush=True)


main()
