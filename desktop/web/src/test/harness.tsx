// Renders the whole frame against the fake bridge, at a chosen path, for page and frame tests.
import { cleanup, render } from "@testing-library/preact";
import { afterEach } from "vitest";
import { App } from "../app/App";
import type { AppServices } from "../app/context";
import { createRouter } from "../app/router";
import { ROUTES, type RouteDef } from "../app/routes";
import { createSession } from "../app/session";
import { wiredTarget } from "../app/wiredTarget";
import { createNativeClient, type NativeBridge } from "../native";
import { FakeNative } from "../native/fake";

const disposers: (() => void)[] = [];
afterEach(() => {
  cleanup();
  while (disposers.length) disposers.pop()!();
  wiredTarget.set({ port: "", serialText: "" });
});

export function renderApp(options: { fake?: FakeNative | null; path?: string; routes?: readonly RouteDef[] } = {}) {
  const fake = options.fake === undefined ? new FakeNative() : options.fake;
  window.history.replaceState(null, "", options.path ?? "/");
  const native = createNativeClient((fake ?? undefined) as NativeBridge | undefined);
  const services: AppServices = {
    native,
    session: createSession(native),
    router: createRouter(window),
    routes: options.routes ?? ROUTES,
  };
  disposers.push(services.session.dispose, services.router.dispose);
  const view = render(<App services={services} />);
  return { fake, services, ...view };
}
