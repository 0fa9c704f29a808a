// The window's frame: title bar, navigation from the route table, the current screen, the status line
// and the event log, which opens below the screen and closes when the screen changes.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { BRIDGE_MISSING_TEXT } from "../native";
import { NotFoundPage } from "../pages/NotFoundPage";
import { NOT_IN_THIS_VERSION } from "../pages/NotInThisVersionPage";
import { Notice } from "../ui/components";
import { SessionBadge } from "../ui/session";
import { watchCertificateChanges, watchSessionRefusals } from "./auth";
import { AppContext, type AppServices } from "./context";
import { EventLog } from "./EventLog";
import { Link } from "./Link";
import { matchRoute } from "./router";
import { DEVICES_PATH, EDGE_SETTINGS_PATH, type RouteDef } from "./routes";
import { EVENT_LOG_TOGGLE_ID, StatusBar } from "./StatusBar";
import { useStore } from "./store";

// Room kept above an entry scrolled into view, and below it for the cue that more entries follow.
const NAV_ROOM_ABOVE = 8;
const NAV_CUE_ROOM = 40;

// The navigation scrolls in its own column when its entries do not fit (a small window, large text): its
// scrollbar stays drawn, a cue at its foot says that more entries follow until the last is in view, and
// the current entry is scrolled into view when the screen changes.
function Navigation(props: { routes: readonly RouteDef[]; current: RouteDef | undefined }) {
  const column = useRef<HTMLElement>(null);
  const [moreBelow, setMoreBelow] = useState(false);
  useEffect(() => {
    const nav = column.current;
    if (!nav) return;
    const measure = () => setMoreBelow(nav.scrollTop + nav.clientHeight < nav.scrollHeight - 1);
    measure();
    nav.addEventListener("scroll", measure, { passive: true });
    // The column changes its height with the window and its entries' height with the text's size.
    const resized = typeof ResizeObserver === "function" ? new ResizeObserver(measure) : null;
    resized?.observe(nav);
    if (nav.firstElementChild) resized?.observe(nav.firstElementChild);
    window.addEventListener("resize", measure);
    return () => {
      nav.removeEventListener("scroll", measure);
      resized?.disconnect();
      window.removeEventListener("resize", measure);
    };
  }, []);
  // The column alone scrolls (nothing else of the window moves), and the entry stays clear of the cue.
  useLayoutEffect(() => {
    const nav = column.current;
    const entry = nav?.querySelector(".nav-link.is-current");
    if (!nav || !entry) return;
    const view = nav.getBoundingClientRect();
    const place = entry.getBoundingClientRect();
    if (place.top < view.top) nav.scrollTop -= view.top - place.top + NAV_ROOM_ABOVE;
    else if (place.bottom > view.bottom - NAV_CUE_ROOM) nav.scrollTop += place.bottom - (view.bottom - NAV_CUE_ROOM);
  }, [props.current]);

  const sections = useMemo(() => {
    const groups = new Map<string, RouteDef[]>();
    for (const r of props.routes.filter((r) => r.nav)) {
      const list = groups.get(r.section) ?? [];
      list.push(r);
      groups.set(r.section, list);
    }
    return [...groups];
  }, [props.routes]);
  return (
    <div class="sidebar-frame">
      <nav class="sidebar" aria-label="Main" ref={column}>
        <div class="nav-sections">
          {sections.map(([section, routes]) => (
            <div class="nav-section" key={section}>
              <h2 class="nav-heading">{section}</h2>
              <ul>
                {routes.map((r) => (
                  <li key={r.path}>
                    <Link
                      href={r.path}
                      class={`nav-link${r === props.current ? " is-current" : ""}${r.planned ? " is-planned" : ""}`}
                      current={r === props.current}
                    >
                      {r.title}
                      {r.planned && <span class="nav-note">{NOT_IN_THIS_VERSION}</span>}
                    </Link>
                  </li>
                ))}
              </ul>
            </div>
          ))}
        </div>
      </nav>
      {moreBelow && (
        <p class="nav-more" aria-hidden="true">
          More below
        </p>
      )}
    </div>
  );
}

export function App(props: { services: AppServices }) {
  const { native, router, routes } = props.services;
  const path = useStore(router.path);
  const [logOpen, setLogOpen] = useState(false);
  const match = matchRoute(routes, path);
  const content = useRef<HTMLElement>(null);
  // Where the keyboard was when the event log opened: it goes back there when the log closes.
  const focusBefore = useRef<Element | null>(null);

  const openLog = () => {
    focusBefore.current = document.activeElement;
    setLogOpen(true);
  };
  const closeLog = () => {
    setLogOpen(false);
    const back = focusBefore.current;
    focusBefore.current = null;
    // Nowhere before (the page's body), or on what has gone since: the log's own button.
    const kept = back instanceof HTMLElement && back !== document.body && back.isConnected;
    (kept ? back : document.getElementById(EVENT_LOG_TOGGLE_ID))?.focus();
  };

  // Escape closes the event log, wherever the keyboard is, unless something else took the key.
  useEffect(() => {
    if (!logOpen) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      e.preventDefault();
      closeLog();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [logOpen]);

  // The log belongs to the screen it was opened over: another screen opens without it, and the
  // keyboard stays where the person took it.
  const logPath = useRef(path);
  useEffect(() => {
    if (logPath.current === path) return;
    logPath.current = path;
    focusBefore.current = null;
    setLogOpen(false);
  }, [path]);

  // The screen scrolls inside its own column, which the window's scroll position does not reach: a
  // screen opened by a link, the history or the tray starts at its top, not where the last one was.
  useLayoutEffect(() => {
    if (content.current) content.current.scrollTop = 0;
  }, [path]);

  // The tray's "Edge server settings" item brings the window up and asks for this screen.
  useEffect(() => native.listen("edge-server-settings-requested", () => router.navigate(EDGE_SETTINGS_PATH)), [native, router]);
  // A 401 to a command that carried the session's token ends the session where everyone sees it.
  useEffect(() => watchSessionRefusals(native, props.services.auth), [native, props.services.auth]);
  // A session ends too once the certificate of the Edge that issued it is set anew or forgotten.
  useEffect(() => watchCertificateChanges(native, props.services.auth), [native, props.services.auth]);
  // A scan asked for from the tray ends in the device list, where its result shows.
  useEffect(() => native.listen("ble-scan-requested", () => router.navigate(DEVICES_PATH)), [native, router]);

  useEffect(() => {
    document.title = match ? `${match.route.title} – Halvora` : "Halvora";
  }, [match?.route]);

  const Screen = match?.route.component;
  return (
    <AppContext.Provider value={props.services}>
      <div class={`shell${logOpen ? " with-log" : ""}`}>
        <header class="topbar">
          <span class="brand">
            <img class="brand-mark" src="/favicon.svg" alt="" width={22} height={22} />
            Halvora
          </span>
          <span class="brand-product">Desktop</span>
          <SessionBadge />
        </header>
        <Navigation routes={routes} current={match?.route} />
        <main class="content" id="content" ref={content}>
          {!native.available && <Notice tone="warning">{BRIDGE_MISSING_TEXT}</Notice>}
          {Screen ? <Screen key={match.route.path} params={match.params} /> : <NotFoundPage />}
        </main>
        {logOpen && <EventLog onClose={closeLog} />}
        <StatusBar logOpen={logOpen} onToggleLog={() => (logOpen ? closeLog() : openLog())} />
      </div>
    </AppContext.Provider>
  );
}
