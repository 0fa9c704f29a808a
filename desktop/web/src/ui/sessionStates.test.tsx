// Every screen that shows the session says the same of it in each state: signed out, signed in, ended
// by its time, refused by the Edge, and ended because the Edge's certificate was set anew or forgotten
// since it was issued ("replaced"); each with the certificate of the Edge readings go to trusted,
// forgotten or met changed. The badge, Overview's sign-in entry, the sign-in screen and Halvora sensors.
import { act, fireEvent, screen, waitFor, within } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import type { AppServices } from "../app/context";
import { formatUntil } from "./session";
import type { EdgeConnection, EdgeServersDoc, StorageDestination } from "../native";
import { FakeNative } from "../native/fake";
import { destinationOf, renderApp, testSession } from "../test/harness";

const A = "https://10.0.0.2:8443";
const EDGE: EdgeConnection = { supabaseUrl: A, anonKey: "k", timescaleApiUrl: A };
const NAME = "Edge Greenhouse A";
const SAVED: EdgeServersDoc = { version: 1, activeId: "a", servers: [{ id: "a", name: "Greenhouse A", origin: A }] };
const WHO = "admin@halvora-edge.local";
const KEPT = "Readings already downloaded stay on this computer until then.";

type Auth = "signed out" | "signed in" | "expired" | "refused" | "replaced";
type Cert = "trusted" | "forgotten" | "changed";
const AUTHS: Auth[] = ["signed out", "signed in", "expired", "refused", "replaced"];
const CERTS: Cert[] = ["trusted", "forgotten", "changed"];

function destination(cert: Cert): StorageDestination {
  return { ...destinationOf(A), certificateTrusted: cert !== "forgotten", certificateChanged: cert === "changed" };
}

/** Brings the window's session into `auth` as the person would meet it. */
function enter(services: AppServices, auth: Auth) {
  const token = "session-token";
  act(() => {
    if (auth === "signed out") return;
    services.auth.signIn(testSession({ accessToken: token, edge: EDGE, expiresAt: auth === "expired" ? Date.now() - 1 : Date.now() + 3_600_000 }));
    if (auth === "refused") services.auth.refuse(token);
    if (auth === "replaced") services.auth.replace(token);
  });
}

const cases = CERTS.flatMap((cert) => AUTHS.map((auth) => [cert, auth] as const));

/** What Overview's entry and the sign-in screen say of the session where readings go to A. */
function areaWords(cert: Cert, auth: Auth): string {
  const sign =
    auth === "signed in"
      ? "You are signed in to it."
      : auth === "replaced"
        ? "Your session of it ended: it was issued under a certificate that is no longer confirmed on this computer. Sign in to it again."
        : "Sign in to it once with your Edge account.";
  const yours = auth === "replaced" ? "a new session of it" : "your session of it";
  if (cert === "trusted") return `Readings go to ${NAME}: syncing, maintenance and firmware updates use ${yours}. ${sign}`;
  const once = cert === "forgotten" ? "its certificate is confirmed again: it was forgotten on this computer" : "its new certificate is confirmed: its certificate changed";
  return `Readings go to ${NAME} once ${once}. Until then syncing, maintenance and sensor firmware updates wait; then they use ${yours}. ${sign}`;
}

function badgeWords(auth: Auth): RegExp {
  return {
    "signed out": /^Not signed in$/,
    "signed in": new RegExp(`^${WHO.replace(/\./g, "\\.")} · until `),
    expired: /^Session ended: sign in$/,
    refused: /^Session refused: sign in$/,
    replaced: new RegExp(`^Session ended: sign in to ${NAME} again$`),
  }[auth];
}

/** What Halvora sensors says beside Sync data, or null where nothing holds it back. */
function syncWaits(cert: Cert, auth: Auth): string | null {
  if (cert === "forgotten")
    return `Sync data and Erase log wait until the certificate of ${NAME} is confirmed again: it was forgotten on this computer. Confirm it with Check connection on its card in Saved Edge servers. ${KEPT}`;
  if (cert === "changed")
    return `Sync data and Erase log wait until the new certificate of ${NAME} is confirmed: its certificate changed. Confirm it with Check connection on its card in Saved Edge servers. ${KEPT}`;
  if (auth === "signed in") return null;
  if (auth === "replaced")
    return `Sync data and Erase log wait for a new sign-in to ${NAME}: your session was issued under a certificate of ${NAME} that is no longer confirmed on this computer. Sign in under Session above. Readings already downloaded stay on this computer, and Sync data saves them after the new sign-in.`;
  return `Sync data and Erase log wait for a sign-in to ${NAME}: sign in under Session above.`;
}

const area = () => document.querySelector(`main a.area-link[href="/edge/sign-in"] .area-desc`)?.textContent ?? "";
const badge = () => document.querySelector(".session-badge")!;

describe("the session on every screen that shows it", () => {
  it.each(cases)("certificate %s, %s", async (cert, auth) => {
    const fake = new FakeNative()
      .on("get_ble_status", { status: "idle", syncing_serial: null })
      .on("get_discovered_devices", [])
      .on("edge_servers_read", SAVED)
      .on("get_storage_target", destination(cert));
    const { services } = renderApp({ fake, path: "/" });
    enter(services, auth);
    expect(services.auth.state.get().s).toBe(auth === "signed out" ? "signed-out" : auth === "signed in" ? "signed-in" : auth);

    // The badge, on every screen.
    await waitFor(() => expect(badge().textContent).toMatch(badgeWords(auth)));
    const ended = services.auth.state.get();
    if (ended.s === "replaced")
      expect(badge().getAttribute("title")).toBe(
        `Your session as ${WHO} ended at ${formatUntil(ended.replacedAt)}: it was issued under a certificate of ${NAME} that is no longer confirmed on this computer. Sign in to ${NAME} again.`,
      );

    // Overview's entry and the sign-in screen say the same.
    await waitFor(() => expect(area()).toBe(areaWords(cert, auth)));
    act(() => services.router.navigate("/edge/sign-in"));
    const header = await screen.findByRole("heading", { level: 1, name: "Edge sign-in" });
    await waitFor(() => expect(header.closest("header")!.textContent).toContain(areaWords(cert, auth)));
    const cardTitle = auth === "signed in" ? "Sign in as someone else" : auth === "replaced" ? "Sign in again" : "Sign in";
    expect(screen.getByRole("heading", { level: 2, name: cardTitle })).toBeTruthy();

    // Halvora sensors: the session line, and why Sync data and Erase log wait, beside them.
    act(() => services.router.navigate("/sensors"));
    fireEvent.input(await screen.findByRole("textbox", { name: /Serial number/ }), { target: { value: "A1000001" } });
    const why = syncWaits(cert, auth);
    await waitFor(() => expect(screen.queryByLabelText("Why Sync data waits")?.textContent ?? null).toBe(why));
    for (const name of ["Sync data", "Erase log"]) {
      const button = screen.getByRole("button", { name });
      expect(button).toHaveProperty("disabled", why !== null);
      expect(button.getAttribute("aria-describedby")).toBe(why === null ? null : "sync-blocked");
    }
    if (ended.s === "replaced") {
      const line = within(document.querySelector(".session-needed") as HTMLElement).getByLabelText("Your session");
      expect(line.textContent).toBe(
        `Your session as ${WHO} ended at ${formatUntil(ended.replacedAt)}: it was issued under a certificate of ${NAME} that is no longer confirmed on this computer. Sign in to ${NAME} again.`,
      );
      // The sign-in offered is that Edge's.
      const form = screen.getByRole("form", { name: "Sign in to an Edge" });
      await waitFor(() => expect(within(form).getByRole("combobox", { name: "Edge" })).toHaveProperty("value", A));
    }
  });
});
