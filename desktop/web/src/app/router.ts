// Page routes on the history of the application's own origin. The shell answers every unknown path
// with the start page, so a reload on any route comes back here.

import { Store } from "./store";

export interface Match<R> {
  route: R;
  params: Record<string, string>;
}

/** Matches a path against patterns like "/sensors/:serial"; the first route that fits wins. */
export function matchRoute<R extends { path: string }>(routes: readonly R[], path: string): Match<R> | undefined {
  const parts = split(path);
  for (const route of routes) {
    const pattern = split(route.path);
    if (pattern.length !== parts.length) continue;
    const params: Record<string, string> = {};
    const fits = pattern.every((seg, i) => {
      const part = parts[i]!;
      if (seg.startsWith(":")) {
        params[seg.slice(1)] = part;
        return true;
      }
      return seg === part;
    });
    if (fits) return { route, params };
  }
  return undefined;
}

function split(path: string): string[] {
  return path.split("/").filter((s) => s !== "").map((s) => {
    try {
      return decodeURIComponent(s);
    } catch {
      return s;
    }
  });
}

export interface Router {
  /** The current path, without query or fragment. */
  path: Store<string>;
  navigate(path: string, options?: { replace?: boolean }): void;
  dispose(): void;
}

/** The window opens on "/index.html"; that document is the start route. */
export function routePath(pathname: string): string {
  return pathname === "" || pathname === "/index.html" ? "/" : pathname;
}

export function createRouter(win: Window = window): Router {
  const path = new Store(routePath(win.location.pathname));
  const onPop = () => path.set(routePath(win.location.pathname));
  win.addEventListener("popstate", onPop);
  return {
    path,
    navigate(to, options) {
      if (to === path.get()) return;
      if (options?.replace) win.history.replaceState(null, "", to);
      else win.history.pushState(null, "", to);
      path.set(routePath(win.location.pathname));
      win.scrollTo?.(0, 0);
    },
    dispose: () => win.removeEventListener("popstate", onPop),
  };
}
