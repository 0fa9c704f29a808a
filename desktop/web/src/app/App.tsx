// The window's frame: title bar, navigation from the route table, the current screen, the status line
// and the event log.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { BRIDGE_MISSING_TEXT } from "../native";
import { NotFoundPage } from "../pages/NotFoundPage";
import { NOT_IN_THIS_VERSION } from "../pages/NotInThisVersionPage";
import { Notice } from "../ui/components";
import { SessionBadge } from "../ui/session";
import { watchSessionRefusals } from "./auth";
import { AppContext, type AppServices } from "./context";
import { EventLog } from "./EventLog";
import { Link } from "./Link";
import { matchRoute } from "./router";
import { DEVICES_PATH, EDGE_SETTINGS_PATH, type RouteDef } from "./routes";
import { StatusBar } from "./StatusBar";
import { useStore } from "./store";

function Navigation(props: { routes: readonly RouteDef[]; current: RouteDef | undefined }) {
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
    <nav class="sidebar" aria-label="Main">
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
    </nav>
  );
}

export function App(props: { services: AppServices }) {
  const { native, router, routes } = props.services;
  const path = useStore(router.path);
  const [logOpen, setLogOpen] = useState(false);
  const match = matchRoute(routes, path);
  const content = useRef<HTMLElement>(null);

  // The screen scrolls inside its own column, which the window's scroll position does not reach: a
  // screen opened by a link, the history or the tray starts at its top, not where the last one was.
  useLayoutEffect(() => {
    if (content.current) content.current.scrollTop = 0;
  }, [path]);

  // The tray's "Edge server settings" item brings the window up and asks for this screen.
  useEffect(() => native.listen("edge-server-settings-requested", () => router.navigate(EDGE_SETTINGS_PATH)), [native, router]);
  // A 401 to a command that carried the session's token ends the session where everyone sees it.
  useEffect(() => watchSessionRefusals(native, props.services.auth), [native, props.services.auth]);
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
        {logOpen && <EventLog onClose={() => setLogOpen(false)} />}
        <StatusBar logOpen={logOpen} onToggleLog={() => setLogOpen(!logOpen)} />
      </div>
    </AppContext.Provider>
  );
}
