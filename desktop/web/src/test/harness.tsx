// Renders the whole frame against the fake bridge, at a chosen path, for page and frame tests.
import { cleanup, render } from "@testing-library/preact";
import { afterEach, beforeEach, vi } from "vitest";
import { App } from "../app/App";
import { createEdgeAuth, type EdgeSession } from "../app/auth";
import type { AppServices } from "../app/context";
import { createRouter } from "../app/router";
import { bytesToBase64, utf8Encode } from "../edge/base64";
import { ROUTES, type RouteDef } from "../app/routes";
import { createSession } from "../app/session";
import { controllerTarget } from "../app/controllerTarget";
import { wiredTarget } from "../app/wiredTarget";
import { edgeOrigin } from "../edge/trust";
import { createNativeClient, type NativeBridge, type StorageDestination } from "../native";
import { FakeNative } from "../native/fake";

const disposers: (() => void)[] = [];
afterEach(() => {
  cleanup();
  while (disposers.length) disposers.pop()!();
  wiredTarget.set({ port: "", serialText: "" });
  controllerTarget.set("");
});

/**
 * What scrollIntoView is asked to show, in order, in each test of the calling file or group (the test
 * DOM lays nothing out and has no scrollIntoView of its own).
 */
export function noteScrollIntoView(): Element[] {
  const shown: Element[] = [];
  beforeEach(() => {
    shown.length = 0;
    Element.prototype.scrollIntoView = vi.fn(function (this: Element) {
      shown.push(this);
    });
  });
  afterEach(() => {
    delete (Element.prototype as Partial<Element>).scrollIntoView;
  });
  return shown;
}

/** A session as a sign-in leaves it, for screens that need one. */
export function testSession(overrides: Partial<EdgeSession> = {}): EdgeSession {
  return { accessToken: "session-token", email: "admin@halvora-edge.local", expiresAt: Date.now() + 3_600_000, edge: null, how: "password", ...overrides };
}

/** A JSON Web Token with these claims (the page reads its claims and never checks the signature). */
export function jwt(claims: Record<string, unknown>): string {
  const part = (v: unknown) => bytesToBase64(utf8Encode(JSON.stringify(v))).replace(/=+$/, "").replace(/\+/g, "-").replace(/\//g, "_");
  return `${part({ alg: "HS256", typ: "JWT" })}.${part(claims)}.c2ln`;
}

/** Where readings go: an Edge by its origin, the production cloud, or nowhere. */
export function destinationOf(where: string | "cloud" | "none"): StorageDestination {
  if (where === "none") return { kind: "none", origin: null, projectId: null, region: null };
  if (where === "cloud") return { kind: "cloud", origin: null, projectId: "halvora-prod", region: null };
  return { kind: "edge", origin: where, projectId: null, region: null };
}

/**
 * Renders the frame. Unless the test scripts `get_storage_target`, native code keeps where readings go
 * (see FakeNative.keepDestination), at first the server of the session given (its Edge, or the cloud),
 * so that the session's work is not held back.
 */
export function renderApp(
  options: { fake?: FakeNative | null; path?: string; routes?: readonly RouteDef[]; session?: EdgeSession; loadedAgain?: boolean } = {},
) {
  const fake = options.fake === undefined ? new FakeNative() : options.fake;
  if (fake && !fake.scripted("get_storage_target")) {
    const edge = options.session?.edge;
    fake.keepDestination(destinationOf(edge ? (edgeOrigin(edge.supabaseUrl) ?? edge.supabaseUrl) : "cloud"));
  }
  window.history.replaceState(null, "", options.path ?? "/");
  const native = createNativeClient((fake ?? undefined) as NativeBridge | undefined);
  const services: AppServices = {
    native,
    session: createSession(native),
    auth: createEdgeAuth(Date.now, options.loadedAgain ?? false),
    router: createRouter(window),
    routes: options.routes ?? ROUTES,
  };
  disposers.push(services.session.dispose, services.router.dispose, services.auth.dispose);
  if (options.session) services.auth.signIn(options.session);
  const view = render(<App services={services} />);
  return { fake, services, ...view };
}
