import { act, cleanup, fireEvent, screen, waitFor, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ROUTES } from "../app/routes";
import { bytesToBase64, utf8Encode } from "../edge/base64";
import { FakeNative, Reject } from "../native/fake";
import type { EdgeFetchRequest, EdgeServersDoc, SessionIssuer, SyncResult } from "../native/types";
import { destinationOf, jwt, noteScrollIntoView, renderApp, testSession } from "../test/harness";
import { formatUntil } from "./session";

const FP = "0123456789abcdef".repeat(4);
const ORIGIN = "https://127.0.0.1:8443";
const EDGE = { supabaseUrl: ORIGIN, anonKey: "anon-1", timescaleApiUrl: ORIGIN };
const TOKEN = jwt({ email: "admin@halvora-edge.local", exp: 4_000_000_000 });
const SERIAL = 0xa1000001;
const DONE: SyncResult = { pointsSynced: 3, pointsPersisted: 3, totalPoints: 3, firmwareVersion: "4.1.2", downloadComplete: true, logsCleared: true };

function answer(status: number, body: unknown) {
  return { status, statusText: "", headers: [["content-type", "application/json"]] as [string, string][], bodyBase64: bytesToBase64(utf8Encode(JSON.stringify(body))) };
}

/** When the session of the last fake's sign-in ends, in seconds. */
let expiresAt = 0;

/** A fake native side with a saved Edge not trusted yet, whose sign-in knows one account. */
function edgeFake() {
  let trusted = false;
  expiresAt = Math.floor(Date.now() / 1000) + 3600;
  return new FakeNative()
    .on("get_ble_status", { status: "idle", syncing_serial: null })
    .on("get_discovered_devices", [])
    .on("edge_servers_read", () => ({
      version: 1,
      activeId: "e1",
      servers: [
        { id: "e0", name: "Old", origin: "https://10.9.9.9:8443" },
        { id: "e1", name: "Greenhouse", origin: ORIGIN, fingerprint: trusted ? FP : null },
      ],
    }))
    .on("connect_to_edge", () => {
      if (!trusted) throw `edge-trust:needs-trust:${FP}`;
      return EDGE;
    })
    .on("trust_edge_certificate", () => {
      trusted = true;
      return null;
    })
    .on("edge_fetch", ({ request }) => {
      const body = JSON.parse(atob(request.bodyBase64 ?? "")) as { email: string; password: string };
      if (body.email !== "admin@halvora-edge.local" || body.password !== "pw-1")
        return answer(400, { error: "invalid_grant", error_description: "Invalid login credentials" });
      return answer(200, {
        access_token: TOKEN,
        token_type: "bearer",
        expires_in: 3600,
        expires_at: expiresAt,
        refresh_token: "r",
        user: { id: "u1", email: "admin@halvora-edge.local" },
      });
    })
    .on("set_storage_target", null)
    .on("ble_sync_device", DONE);
}

async function signIn(password = "pw-1") {
  const form = await screen.findByRole("form", { name: "Sign in to an Edge" });
  // With readings going to the cloud (the harness's) the sign-in screen shows the Edge's form folded.
  const folded = form.closest("details");
  if (folded && !folded.open) folded.open = true;
  fireEvent.input(within(form).getByLabelText("E-mail"), { target: { value: "admin@halvora-edge.local" } });
  fireEvent.input(within(form).getByLabelText(/^Password/), { target: { value: password } });
  fireEvent.click(within(form).getByRole("button", { name: "Sign in" }));
  return form;
}

/** The paste form, unfolded where it is folded (under an Edge's sign-in, where readings go to an Edge or nowhere). */
async function pasteForm() {
  const form = await screen.findByRole("form", { name: "Use an access token" });
  const folded = form.closest("details");
  if (folded && !folded.open) folded.open = true;
  return form;
}

// Nothing the session holds may reach storage that outlives the page.
let writes: string[] = [];
beforeEach(() => {
  writes = [];
  localStorage.clear();
  sessionStorage.clear();
  vi.spyOn(Storage.prototype, "setItem").mockImplementation(function (this: Storage, key: string, value: string) {
    writes.push(`${key}=${value}`);
  });
});
afterEach(() => {
  vi.restoreAllMocks();
});

describe("the Edge session", () => {
  it("signs in to the Edge in use, makes it the storage target and syncs without a token typed anywhere", async () => {
    const fake = edgeFake();
    const { services } = renderApp({ fake, path: "/edge/sign-in" });
    expect(screen.getByRole("link", { name: "Not signed in" })).toBeTruthy();
    // The Edge in use is chosen; its certificate is confirmed first, then the password goes to it.
    await waitFor(() => expect(screen.getByRole("combobox", { name: "Edge" })).toHaveProperty("value", ORIGIN));
    const form = await signIn();
    fireEvent.click(await screen.findByRole("button", { name: "The fingerprints match: trust this Edge" }));
    const summary = await screen.findByText(/^Signed in as admin@halvora-edge\.local on Edge Greenhouse \(https:\/\/127\.0\.0\.1:8443\) until /);
    expect(summary.textContent).toContain(formatUntil(expiresAt * 1000));
    expect(fake.callsOf("trust_edge_certificate")[0]!.args).toEqual({ endpoint: ORIGIN, fingerprint: FP });
    const sent = (fake.callsOf("edge_fetch")[0]!.args as { request: EdgeFetchRequest }).request;
    expect(sent.url).toBe(`${ORIGIN}/auth/v1/token?grant_type=password`);
    expect(sent.headers).toContainEqual(["apikey", "anon-1"]);
    expect((within(form).getByLabelText(/^Password/) as HTMLInputElement).value).toBe("");
    // The badge holds its words whole in its title, for a window too narrow to show them.
    const badge = screen.getByRole("link", { name: /^admin@halvora-edge\.local · until / });
    expect(badge.title).toBe(badge.textContent);
    // The Edge came from the saved list: nothing to offer saving.
    expect(screen.queryByRole("form", { name: "Save this Edge" })).toBeNull();

    act(() => services.router.navigate("/edge/storage"));
    fireEvent.click(await screen.findByRole("button", { name: "Send data to this Edge" }));
    await waitFor(() => expect(fake.callsOf("set_storage_target")).toHaveLength(1));
    // With the session, for the words of the question only: this Edge issued it.
    expect(fake.callsOf("set_storage_target")[0]!.args).toEqual({ timescaleApiUrl: ORIGIN, supabaseUrl: ORIGIN, supabaseAnonKey: "anon-1", accessToken: TOKEN });

    act(() => services.router.navigate("/sensors"));
    fireEvent.input(await screen.findByRole("textbox", { name: /Serial number/ }), { target: { value: "A1000001" } });
    expect(screen.queryByLabelText(/Access token/)).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Sync data" }));
    expect(await screen.findByLabelText("Sync outcome")).toBeTruthy();
    expect(fake.callsOf("ble_sync_device")[0]!.args).toEqual({ serialNumber: SERIAL, accessToken: TOKEN });

    // The token is neither shown nor stored.
    expect(document.body.textContent).not.toContain(TOKEN);
    expect(writes.filter((w) => w.includes(TOKEN) || w.includes("pw-1"))).toEqual([]);
    expect(document.cookie).not.toContain(TOKEN);
  });

  it("signs in to an Edge by its address and offers that Edge as where sensor data goes", async () => {
    const fake = edgeFake().on("edge_servers_read", { version: 1, activeId: null, servers: [] }).on("connect_to_edge", EDGE);
    const { services } = renderApp({ fake, path: "/edge/sign-in" });
    fireEvent.input(await screen.findByLabelText("Edge address"), { target: { value: "127.0.0.1:8443" } });
    await signIn();
    expect(await screen.findByText(/^Signed in as admin@halvora-edge\.local on /)).toBeTruthy();
    expect(fake.callsOf("connect_to_edge")[0]!.args).toEqual({ endpoint: ORIGIN });

    act(() => services.router.navigate("/edge/storage"));
    const form = await screen.findByRole("form", { name: "Send data to a saved Edge" });
    expect(within(form).getAllByRole("option").map((o) => o.textContent)).toEqual([`Edge ${ORIGIN}`]);
    expect(screen.getByLabelText("The chosen Edge").textContent).toBe("The Edge you are signed in to. Sensor data goes to the Halvora cloud now.");
    fireEvent.click(within(form).getByRole("button", { name: "Send data to this Edge" }));
    await waitFor(() => expect(fake.callsOf("set_storage_target")).toHaveLength(1));
    expect(fake.callsOf("set_storage_target")[0]!.args).toEqual({ timescaleApiUrl: ORIGIN, supabaseUrl: ORIGIN, supabaseAnonKey: "anon-1", accessToken: TOKEN });
  });

  it("shows a refused password in the service's words and stays signed out", async () => {
    const fake = edgeFake();
    fake.on("connect_to_edge", EDGE);
    const { services } = renderApp({ fake, path: "/edge/sign-in" });
    // The Edge in use is offered once the saved list is read.
    await waitFor(() => expect(screen.getByRole("combobox", { name: "Edge" })).toHaveProperty("value", ORIGIN));
    await signIn("wrong");
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toContain("The Edge did not accept this e-mail address and password.");
    expect(alert.textContent).toContain("Invalid login credentials");
    expect(services.auth.state.get()).toEqual({ s: "signed-out" });
  });

  it("takes a pasted token, says nothing has checked it, and signs out", async () => {
    const fake = edgeFake();
    const { services } = renderApp({ fake, path: "/sensors/maintenance" });
    const calibrate = screen.getByRole("button", { name: "Calibrate" }) as HTMLButtonElement;
    fireEvent.input(screen.getByRole("textbox", { name: /Serial number/ }), { target: { value: "A1000001" } });
    expect(calibrate.disabled).toBe(true);

    // Readings go to the cloud (the harness's): its sign-in is a token of its own, offered open.
    await waitFor(() => expect(screen.queryByRole("form", { name: "Sign in to an Edge" })).toBeNull());
    const paste = screen.getByRole("form", { name: "Use an access token" });
    fireEvent.input(within(paste).getByLabelText(/^Access token/), { target: { value: "has a space" } });
    fireEvent.click(within(paste).getByRole("button", { name: "Use this token" }));
    expect(await screen.findByText("A token has no spaces or line breaks in it.")).toBeTruthy();
    fireEvent.input(within(paste).getByLabelText(/^Access token/), { target: { value: ` ${TOKEN} ` } });
    fireEvent.click(within(paste).getByRole("button", { name: "Use this token" }));

    expect(await screen.findByText(/^Token pasted for the Halvora cloud \(not checked yet\); it says it ends at /)).toBeTruthy();
    expect(screen.queryByText(/Signed in as/)).toBeNull();
    expect(screen.getByRole("link", { name: "Cloud token (not checked yet)" }).className).not.toContain("is-signed-in");
    expect(services.auth.token()).toBe(TOKEN);
    expect(screen.queryByRole("form", { name: "Use an access token" })).toBeNull();
    expect(calibrate.disabled).toBe(false);

    fireEvent.click(screen.getByRole("button", { name: "Sign out" }));
    expect(await screen.findByRole("form", { name: "Use an access token" })).toBeTruthy();
    expect(screen.queryByRole("form", { name: "Sign in to an Edge" })).toBeNull();
    // Device changes are checked where readings go (here the harness's cloud).
    expect(screen.getByText(/^Calibrating or restarting a sensor needs you to be signed in to the Halvora cloud\./)).toBeTruthy();
    expect(calibrate.disabled).toBe(true);
    expect(writes).toEqual([]);
  });

  it("checks a token pasted for an Edge with that Edge, and signs in to it only when the Edge takes it", async () => {
    const OTHER = jwt({ email: "someone@other", exp: 4_000_000_000 });
    const fake = new FakeNative()
      .on("get_ble_status", { status: "idle", syncing_serial: null })
      .on("get_discovered_devices", [])
      .on("edge_servers_read", {
        version: 1,
        activeId: null,
        servers: [
          { id: "e0", name: "Untrusted", origin: "https://10.9.9.9:8443" },
          { id: "e1", name: "Greenhouse", origin: ORIGIN, fingerprint: FP },
        ],
      })
      .on("connect_to_edge", EDGE)
      .on("edge_fetch", ({ request }) => {
        const auth = request.headers.find(([n]) => n.toLowerCase() === "authorization")?.[1];
        if (request.url === `${ORIGIN}/auth/v1/user` && auth === `Bearer ${TOKEN}`) return answer(200, { id: "u1", email: "grower@greenhouse" });
        return answer(401, { msg: "invalid JWT: not issued by this Edge" });
      });
    const { services } = renderApp({ fake, path: "/edge/sign-in" });
    const paste = await pasteForm();
    const issuer = within(paste).getByRole("combobox", { name: "Issued by" });
    // The cloud, and the saved Edges whose certificate is trusted.
    await waitFor(() => expect(within(issuer).getAllByRole("option").map((o) => o.textContent)).toEqual(["The Halvora cloud", "Edge Greenhouse (127.0.0.1:8443)"]));
    fireEvent.change(issuer, { target: { value: ORIGIN } });

    fireEvent.input(within(paste).getByLabelText(/^Access token/), { target: { value: OTHER } });
    fireEvent.click(within(paste).getByRole("button", { name: "Use this token" }));
    const alert = await within(paste).findByRole("alert");
    expect(alert.textContent).toContain("The Edge did not accept this token.");
    expect(services.auth.state.get().s).toBe("signed-out");

    fireEvent.input(within(paste).getByLabelText(/^Access token/), { target: { value: TOKEN } });
    fireEvent.click(within(paste).getByRole("button", { name: "Use this token" }));
    expect(await screen.findByText(/^Signed in as grower@greenhouse on Edge Greenhouse \(https:\/\/127\.0\.0\.1:8443\) until /)).toBeTruthy();
    const state = services.auth.state.get();
    expect(state.s === "signed-in" && state.session.edge).toEqual(EDGE);
    // Asked of that Edge alone, with its public key and the token as bearer.
    const asked = fake.callsOf("edge_fetch").map((c) => (c.args as { request: EdgeFetchRequest }).request);
    expect(asked.map((r) => [r.method, r.url])).toEqual([
      ["GET", `${ORIGIN}/auth/v1/user`],
      ["GET", `${ORIGIN}/auth/v1/user`],
    ]);
    expect(asked[1]!.headers.map(([n, v]) => [n.toLowerCase(), v])).toEqual(expect.arrayContaining([["apikey", "anon-1"], ["authorization", `Bearer ${TOKEN}`]]));
  });

  it("takes a token pasted for the cloud as the cloud's, without asking any Edge", async () => {
    const fake = edgeFake();
    const { services } = renderApp({ fake, path: "/edge/sign-in" });
    const paste = await pasteForm();
    expect(within(paste).getByRole("combobox", { name: "Issued by" })).toHaveProperty("value", "cloud");
    fireEvent.input(within(paste).getByLabelText(/^Access token/), { target: { value: TOKEN } });
    fireEvent.click(within(paste).getByRole("button", { name: "Use this token" }));
    expect(await screen.findByText(/^Token pasted for the Halvora cloud \(not checked yet\)/)).toBeTruthy();
    const state = services.auth.state.get();
    expect(state.s === "signed-in" && state.session.edge).toBeNull();
    expect(fake.callsOf("edge_fetch")).toHaveLength(0);
    // Native code was asked whose it is (no Edge's, as far as it saw).
    expect(fake.callsOf("get_session_issuer").map((c) => c.args)).toEqual([{ accessToken: TOKEN, forCloud: true }]);
  });

  it("says when the session ran out and offers the sign-in again", async () => {
    const fake = edgeFake().on("get_storage_target", destinationOf(ORIGIN));
    const { services } = renderApp({ fake, path: "/sensors", session: testSession({ edge: EDGE, expiresAt: Date.now() + 200 }) });
    expect(screen.queryByRole("form", { name: "Sign in to an Edge" })).toBeNull();
    expect(await screen.findByText(/^Your session as admin@halvora-edge\.local ended at /, {}, { timeout: 5000 })).toBeTruthy();
    expect(screen.getByRole("form", { name: "Sign in to an Edge" })).toBeTruthy();
    expect(screen.getByRole("link", { name: "Session ended: sign in" })).toBeTruthy();
    expect(services.auth.token()).toBeUndefined();
  });

  it("passes the session to commands where it is optional, and nothing without one", async () => {
    // A site run from an Edge: the controller's own bond is enough, so the session is optional there.
    const fake = edgeFake().on("get_storage_target", destinationOf(ORIGIN)).on("ble_qel_read_status", new Reject("qel-link-error:access-denied: no"));
    const { services } = renderApp({ fake, path: "/controllers", session: testSession() });
    fireEvent.input(screen.getByRole("textbox", { name: /Serial number/ }), { target: { value: "F1000A2B" } });
    fireEvent.click(await screen.findByRole("button", { name: "Read status" }));
    await waitFor(() => expect(fake.callsOf("ble_qel_read_status")).toHaveLength(1));
    expect(fake.callsOf("ble_qel_read_status")[0]!.args).toMatchObject({ accessToken: "session-token" });
    // Optional here: no sign-in form in the way, a pointer to it instead.
    act(() => services.auth.signOut());
    expect(screen.queryByRole("form", { name: "Sign in to an Edge" })).toBeNull();
    expect(screen.getByRole("link", { name: "Sign in" })).toBeTruthy();
  });
});

describe("screens whose commands need a session", () => {
  it.each(["/sensors", "/lorawan", "/sensors/maintenance", "/firmware", "/controllers/wired/commands", "/controllers/wired/firmware"])(
    "%s says so and offers the sign-in",
    async (path) => {
      const fake = edgeFake().on("qel_usb_rs485_list_ports", []).on("edge_servers_read", new Reject("no list")).on("get_storage_target", destinationOf("none"));
      renderApp({ fake, path });
      expect((await screen.findAllByText(/needs you to be signed in to your Edge/)).length).toBeGreaterThan(0);
      // Without a saved list, the sign-in asks for the Edge's address.
      expect((await screen.findAllByLabelText("Edge address")).length).toBeGreaterThan(0);
    },
  );

  it("no screen asks for a token in a field of its own", () => {
    for (const route of ROUTES.filter((r) => !r.planned)) {
      renderApp({ fake: edgeFake(), path: route.path });
      expect(document.body.textContent, route.path).not.toContain("Access token of your Halvora session");
    }
  });
});

/** The fake native side with a saved Edge list kept in memory, empty at first. */
function savedListFake() {
  let doc: EdgeServersDoc | null = null;
  const fake = edgeFake()
    .on("connect_to_edge", EDGE)
    .on("edge_servers_read", () => (doc ? { ...doc, servers: doc.servers.map((r) => ({ ...r })) } : null))
    .on("edge_servers_write", ({ doc: next }) => {
      doc = next;
      return null;
    });
  return { fake, stored: () => doc };
}

describe("an Edge signed in to by its address", () => {
  it.each([
    ["", "127.0.0.1"],
    ["  Greenhouse 3 ", "Greenhouse 3"],
  ])("is offered for saving (name %j saves as %j), and the next sign-in offers it with the e-mail", async (typed, name) => {
    const { fake, stored } = savedListFake();
    renderApp({ fake, path: "/edge/sign-in" });
    fireEvent.input(await screen.findByLabelText("Edge address"), { target: { value: "127.0.0.1:8443" } });
    await signIn();
    const offer = await screen.findByRole("form", { name: "Save this Edge" });
    expect(offer.textContent).toContain(ORIGIN);
    const field = within(offer).getByLabelText("Name for this Edge") as HTMLInputElement;
    expect(field.placeholder).toBe("127.0.0.1");
    fireEvent.input(field, { target: { value: typed } });
    fireEvent.click(within(offer).getByRole("button", { name: "Save this Edge" }));
    expect(await screen.findByText(new RegExp(`^Saved as ${name}: the sign-in offers this Edge from now on`))).toBeTruthy();
    expect(screen.queryByRole("form", { name: "Save this Edge" })).toBeNull();
    const doc = stored()!;
    expect(doc).toEqual({
      version: 1,
      activeId: doc.servers[0]!.id,
      servers: [{ id: expect.stringMatching(/^[A-Za-z0-9_-]{1,64}$/), name, origin: ORIGIN, username: "admin@halvora-edge.local", lastUsedAt: expect.any(String) }],
    });

    // The next time: the Edge is picked from the list with its e-mail; only the password is asked for.
    cleanup();
    const { services } = renderApp({ fake, path: "/edge/sign-in" });
    const form = await screen.findByRole("form", { name: "Sign in to an Edge" });
    await waitFor(() => expect(within(form).getByRole("combobox", { name: "Edge" })).toHaveProperty("value", ORIGIN));
    expect(within(form).getByRole("option", { name: `Edge ${name} (127.0.0.1:8443)` })).toBeTruthy();
    expect(within(form).queryByLabelText("Edge address")).toBeNull();
    await waitFor(() => expect(within(form).getByLabelText("E-mail")).toHaveProperty("value", "admin@halvora-edge.local"));
    fireEvent.input(within(form).getByLabelText(/^Password/), { target: { value: "pw-1" } });
    fireEvent.click(within(form).getByRole("button", { name: "Sign in" }));
    expect(await screen.findByText(/^Signed in as admin@halvora-edge\.local on /)).toBeTruthy();
    expect(services.auth.token()).toBe(TOKEN);
    expect(screen.queryByRole("form", { name: "Save this Edge" })).toBeNull();
    expect(fake.callsOf("edge_servers_write")).toHaveLength(1);
  });

  it("is not offered when the saved list cannot be read, and \"Not now\" leaves the list alone", async () => {
    const unreadable = edgeFake().on("connect_to_edge", EDGE).on("edge_servers_read", new Reject("Cannot determine the desktop data directory"));
    renderApp({ fake: unreadable, path: "/edge/sign-in" });
    fireEvent.input(await screen.findByLabelText("Edge address"), { target: { value: "127.0.0.1:8443" } });
    await signIn();
    expect(await screen.findByText(/^Signed in as /)).toBeTruthy();
    expect(screen.queryByRole("form", { name: "Save this Edge" })).toBeNull();
    cleanup();

    const { fake } = savedListFake();
    renderApp({ fake, path: "/edge/sign-in" });
    fireEvent.input(await screen.findByLabelText("Edge address"), { target: { value: "127.0.0.1:8443" } });
    await signIn();
    const offer = await screen.findByRole("form", { name: "Save this Edge" });
    fireEvent.click(within(offer).getByRole("button", { name: "Not now" }));
    await waitFor(() => expect(screen.queryByRole("form", { name: "Save this Edge" })).toBeNull());
    expect(fake.callsOf("edge_servers_write")).toHaveLength(0);
  });
});

describe("a sign-in that does not end", () => {
  it("can be cancelled while it waits for the Edge, and leaves the form usable and nobody signed in", async () => {
    const fake = edgeFake()
      .on("connect_to_edge", EDGE)
      .on("edge_fetch", () => new Promise<never>(() => {}));
    const { services } = renderApp({ fake, path: "/edge/sign-in" });
    const form = await screen.findByRole("form", { name: "Sign in to an Edge" });
    await waitFor(() => expect(within(form).getByRole("combobox", { name: "Edge" })).toHaveProperty("value", ORIGIN));
    await signIn();
    const cancel = await within(form).findByRole("button", { name: "Cancel the sign-in" });
    expect(within(form).getByRole("button", { name: "Signing in…" })).toHaveProperty("disabled", true);
    expect(within(form).getByLabelText("E-mail")).toHaveProperty("disabled", true);
    fireEvent.click(cancel);
    expect(await within(form).findByText("The sign-in was cancelled. You are not signed in.")).toBeTruthy();
    expect(within(form).getByRole("button", { name: "Sign in" })).toHaveProperty("disabled", false);
    expect(within(form).getByLabelText("E-mail")).toHaveProperty("disabled", false);
    expect(within(form).queryByRole("button", { name: "Cancel the sign-in" })).toBeNull();
    expect(services.auth.state.get()).toEqual({ s: "signed-out" });
  });
});

describe("the answer to a sign-in", () => {
  // The answer opens below the form (or above the part scrolled to): it is brought into view and takes
  // the focus, as the certificate question does.
  const shown = noteScrollIntoView();

  it.each([
    ["a wrong password", () => edgeFake().on("connect_to_edge", EDGE), "The Edge did not accept this e-mail address and password."],
    ["an address that does not answer", () => edgeFake().on("connect_to_edge", new Reject("Cannot reach the Edge: connection refused")), "Could not connect to"],
    ["an Edge whose sign-in fails", () => edgeFake().on("connect_to_edge", EDGE).on("edge_fetch", new Reject("Edge request failed: connection reset")), "The sign-in did not complete."],
  ])("%s: the failure is scrolled into view and focused, each time", async (_what, makeFake, title) => {
    renderApp({ fake: makeFake(), path: "/edge/sign-in" });
    const form = await screen.findByRole("form", { name: "Sign in to an Edge" });
    await waitFor(() => expect(within(form).getByRole("combobox", { name: "Edge" })).toHaveProperty("value", ORIGIN));
    for (const attempt of [1, 2]) {
      await signIn("wrong");
      const alert = await within(form).findByRole("alert");
      expect(alert.textContent).toContain(title);
      await waitFor(() => expect(document.activeElement).toBe(alert));
      expect(shown.filter((el) => el === alert)).toHaveLength(1);
      expect(shown).toHaveLength(attempt);
    }
  });

  it("the offer to save the Edge is brought into view where it first shows, and not on the screens opened after", async () => {
    const { fake } = savedListFake();
    const { services } = renderApp({ fake, path: "/edge/sign-in" });
    fireEvent.input(await screen.findByLabelText("Edge address"), { target: { value: "127.0.0.1:8443" } });
    await signIn();
    const offer = await screen.findByRole("form", { name: "Save this Edge" });
    await waitFor(() => expect(document.activeElement).toBe(offer));
    expect(shown).toEqual([offer]);

    // Opened again, the screen shows the offer where it stands, and opens at its top.
    act(() => services.router.navigate("/devices"));
    await waitFor(() => expect(screen.queryByRole("form", { name: "Save this Edge" })).toBeNull());
    act(() => services.router.navigate("/edge/sign-in"));
    expect(await screen.findByRole("form", { name: "Save this Edge" })).not.toBe(offer);
    expect(shown).toEqual([offer]);
  });
});

describe("a session the Edge refuses", () => {
  it("after a 401 to an upload, the badge and the screens say so and offer the sign-in again", async () => {
    const refusal = 'sensor data downloaded but storage write failed: storage error: bulk insert returned 401 Unauthorized: {"message":"JWT expired"}';
    const fake = edgeFake().on("ble_sync_device", new Reject({ message: refusal, status: 401 }));
    // Another Edge is the one in use: the sign-in again is offered for the one readings go to.
    fake.on("edge_servers_read", {
      version: 1,
      activeId: "e0",
      servers: [
        { id: "e0", name: "Old", origin: "https://10.9.9.9:8443", fingerprint: FP },
        { id: "e1", name: "Greenhouse", origin: ORIGIN, fingerprint: FP },
      ],
    });
    const { services } = renderApp({ fake, path: "/sensors", session: testSession({ edge: EDGE }) });
    expect(screen.getByRole("link", { name: /^admin@halvora-edge\.local · until / })).toBeTruthy();
    fireEvent.input(await screen.findByRole("textbox", { name: /Serial number/ }), { target: { value: "A1000001" } });
    fireEvent.click(screen.getByRole("button", { name: /^Sync( data)?$/ }));

    expect(await screen.findByRole("link", { name: "Session refused: sign in" })).toBeTruthy();
    expect(screen.queryByRole("link", { name: / · until / })).toBeNull();
    expect(screen.getByText(/^The Edge refused your session as admin@halvora-edge\.local at .+\. Sign in again\.$/)).toBeTruthy();
    expect(screen.getByText(/^Saving and erasing a sensor's log needs you to be signed in to Edge Greenhouse\./)).toBeTruthy();
    const form = screen.getByRole("form", { name: "Sign in to an Edge" });
    await waitFor(() => expect(within(form).getByRole("combobox", { name: "Edge" })).toHaveProperty("value", ORIGIN));
    expect(screen.getByRole("button", { name: /^Sync( data)?$/ })).toHaveProperty("disabled", true);
    expect(services.auth.token()).toBeUndefined();
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toContain("401 Unauthorized");
    expect(alert.textContent).toContain("Sign in to Edge Greenhouse under Session above, then press Sync data");
    expect(alert.textContent).not.toContain("sign in again, then sync again");
  });
});


describe("a pasted token that native code knows to be an Edge's", () => {
  const A = "https://10.0.0.2:8443";
  const B = "https://10.0.0.3:8443";
  const connection = (origin: string) => ({ supabaseUrl: origin, anonKey: "k", timescaleApiUrl: origin });
  const before = testSession({ accessToken: "earlier-token", edge: connection(B), email: "grower@b" });

  function pasteFake() {
    return new FakeNative()
      .on("get_ble_status", { status: "idle", syncing_serial: null })
      .on("get_discovered_devices", [])
      .on("edge_servers_read", {
        version: 1,
        activeId: "b",
        servers: [
          { id: "a", name: "Edge A main greenhouse", origin: A, fingerprint: FP },
          { id: "b", name: "Greenhouse B", origin: B, fingerprint: FP },
        ],
      })
      .on("connect_to_edge", ({ endpoint }) => connection(endpoint))
      .on("edge_fetch", () => answer(200, { id: "u1", email: "grower@a" }));
  }

  const KEY_OF_A = "This token is not used: it is the public key of Edge A main greenhouse, which is never a session.";
  const FOR_CLOUD = "This token was issued by Edge A main greenhouse, so it is not used for the Halvora cloud. Paste it for Edge A main greenhouse, or paste a token of the Halvora cloud.";
  const FOR_B = "This token was issued by Edge A main greenhouse, so it is not used for Edge Greenhouse B. Paste it for Edge A main greenhouse, or paste a token of Edge Greenhouse B.";
  const ENDED = "This token is not used: it was issued under a certificate of Edge A main greenhouse that is no longer confirmed on this computer. Sign in to Edge A main greenhouse again.";
  // [what it is, native code's answer for the server it is pasted for (undefined: an answer of before,
  // without `refused`), pasted for, what the form says (undefined: the token is taken)]
  const cases: [string, Partial<SessionIssuer>, string, string | undefined][] = [
    ["A's token", { origin: A, refused: FOR_CLOUD }, "cloud", FOR_CLOUD],
    ["A's token", { origin: A, refused: FOR_B }, B, FOR_B],
    ["A's public key", { origin: null, refused: KEY_OF_A }, A, KEY_OF_A],
    ["A's public key", { origin: null, refused: KEY_OF_A }, "cloud", KEY_OF_A],
    ["A's session that ended with its certificate", { origin: A, certificateReplaced: true, refused: ENDED }, A, ENDED],
    ["A's token", { origin: A, refused: null }, A, undefined],
    ["a token no Edge issued", { origin: null, refused: null }, "cloud", undefined],
    ["a token no Edge issued", { origin: null, refused: null }, A, undefined],
    // An answer that says whose it is but not whether it may be used: the issuer alone decides.
    ["A's token, in an answer without refusal words", { origin: `${A}/` }, B, FOR_B],
    ["A's token, in an answer without refusal words", { origin: A }, A, undefined],
  ];
  it.each(cases)("%s, answered %j, pasted for %s", async (_what, answer, target, refusal) => {
    const fake = pasteFake().on("get_session_issuer", { origin: null, certificateReplaced: false, ...answer } as SessionIssuer);
    const { services } = renderApp({ fake, path: "/edge/sign-in", session: before });
    fireEvent.click(await screen.findByText("Paste an access token instead"));
    const paste = screen.getByRole("form", { name: "Use an access token" });
    const select = within(paste).getByRole("combobox", { name: "Issued by" });
    // One name per Edge, with its origin to tell them apart.
    await waitFor(() =>
      expect(within(select).getAllByRole("option").map((o) => o.textContent)).toEqual(["The Halvora cloud", "Edge A main greenhouse (10.0.0.2:8443)", "Edge Greenhouse B (10.0.0.3:8443)"]),
    );
    fireEvent.change(select, { target: { value: target } });
    fireEvent.input(within(paste).getByLabelText(/^Access token/), { target: { value: TOKEN } });
    fireEvent.click(within(paste).getByRole("button", { name: "Use this token" }));
    await waitFor(() => expect(fake.callsOf("get_session_issuer")).toHaveLength(1));
    // Native code judges the text for the server it is pasted for.
    expect(fake.callsOf("get_session_issuer")[0]!.args).toEqual(target === "cloud" ? { accessToken: TOKEN, forCloud: true } : { accessToken: TOKEN, forEdge: target });

    if (refusal !== undefined) {
      expect((await within(paste).findByRole("alert", { name: "Why the token was not used" })).textContent).toBe(refusal);
      // Nothing changes: the session is the one before, and no Edge was asked.
      expect(services.auth.state.get()).toEqual({ s: "signed-in", session: before });
      expect(fake.callsOf("edge_fetch")).toHaveLength(0);
      expect((within(paste).getByLabelText(/^Access token/) as HTMLInputElement).value).toBe(TOKEN);
      return;
    }
    await waitFor(() => expect(services.auth.token()).toBe(TOKEN));
    const state = services.auth.state.get();
    expect(state.s === "signed-in" && state.session.edge).toEqual(target === "cloud" ? null : connection(target));
    // An Edge is asked whether the token is its own; the cloud is asked nothing, so it is not checked.
    expect(fake.callsOf("edge_fetch")).toHaveLength(target === "cloud" ? 0 : 1);
    await waitFor(() => expect(document.querySelector(".session-summary")?.textContent).toMatch(
      target === "cloud" ? /^Token pasted for the Halvora cloud \(not checked yet\); it says it ends at / : /^Signed in as grower@a on /,
    ));
  });

  // An Edge's token inside more text (quoted, as a header, as JSON) is that Edge's: native code refuses
  // it for the cloud as it refuses the token alone, and the form says so.
  it.each([`"${TOKEN}"`, `'${TOKEN}'`, `Bearer:${TOKEN}`, `{"access_token":"${TOKEN}"}`])("holding A's token, pasted for the cloud: %s", async (pasted) => {
    const fake = pasteFake().issuedBy(TOKEN, A);
    const { services } = renderApp({ fake, path: "/edge/sign-in", session: before });
    fireEvent.click(await screen.findByText("Paste an access token instead"));
    const paste = screen.getByRole("form", { name: "Use an access token" });
    // Readings go to B, which the form offers first: the token is pasted for the cloud.
    fireEvent.change(within(paste).getByRole("combobox", { name: "Issued by" }), { target: { value: "cloud" } });
    fireEvent.input(within(paste).getByLabelText(/^Access token/), { target: { value: pasted } });
    fireEvent.click(within(paste).getByRole("button", { name: "Use this token" }));
    expect((await within(paste).findByRole("alert", { name: "Why the token was not used" })).textContent).toBe(
      `This token was issued by Edge ${A}, so it is not used for the Halvora cloud. Paste it for Edge ${A}, or paste a token of the Halvora cloud.`,
    );
    expect(fake.callsOf("get_session_issuer").map((c) => c.args)).toEqual([{ accessToken: pasted, forCloud: true }]);
    expect(services.auth.state.get()).toEqual({ s: "signed-in", session: before });
  });

  it("is not taken when native code cannot say whose it is", async () => {
    const fake = pasteFake().on("get_session_issuer", new Reject("Command get_session_issuer not found"));
    const { services } = renderApp({ fake, path: "/edge/sign-in" });
    const paste = await pasteForm();
    fireEvent.input(within(paste).getByLabelText(/^Access token/), { target: { value: TOKEN } });
    fireEvent.click(within(paste).getByRole("button", { name: "Use this token" }));
    const alert = await within(paste).findByRole("alert");
    expect(alert.textContent).toContain("The token could not be checked.");
    expect(services.auth.state.get()).toEqual({ s: "signed-out" });
  });
});

describe("the session badge and line", () => {
  it.each([
    ["a token pasted for the cloud", testSession({ how: "pasted", edge: null, expiresAt: null }), "Cloud token (not checked yet)", false, "Token pasted for the Halvora cloud (not checked yet)."],
    ["a sign-in to an Edge", testSession({ edge: EDGE, expiresAt: null }), "admin@halvora-edge.local", true, `Signed in as admin@halvora-edge.local on Edge Greenhouse (${ORIGIN}) (its end is not known).`],
    ["a token an Edge accepted", testSession({ how: "pasted", edge: EDGE, expiresAt: null }), "admin@halvora-edge.local", true, `Signed in as admin@halvora-edge.local on Edge Greenhouse (${ORIGIN}) (its end is not known).`],
  ])("%s", async (_name, session, badge, signedIn, line) => {
    renderApp({ fake: edgeFake(), path: "/edge/sign-in", session });
    const link = await screen.findByRole("link", { name: badge });
    expect(link.classList.contains("is-signed-in")).toBe(signedIn);
    expect(document.querySelector(".session-summary")?.textContent).toBe(`${line}Sign out`);
  });
});
