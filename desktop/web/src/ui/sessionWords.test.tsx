// What the session and destination screens say the program does, in each state: where readings go
// (the cloud, Edge A, nothing) against the session (A's, B's, a cloud token, none). The sign-in leads
// with the destination's session and offers its server; choosing an Edge offers the session only to
// the Edge that issued it; Where sensor data goes starts on where readings go now; an Edge has one
// name, at once, everywhere.
import { act, fireEvent, screen, waitFor, within } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import { edgeOption, OPTION_CHARS, sessionServer, type SessionServer } from "../app/destination";
import { syncProgressWords } from "../app/session";
import type { EdgeConnection, EdgeServersDoc, StorageDestination } from "../native";
import { FakeNative } from "../native/fake";
import { choiceWords, connectWords } from "../pages/StorageTargetPage";
import { destinationOf, renderApp, testSession } from "../test/harness";

const FP = "0123456789abcdef".repeat(4);
const A = "https://10.0.0.2:8443";
const B = "https://10.0.0.3:8443";
const edge = (origin: string): EdgeConnection => ({ supabaseUrl: origin, anonKey: "k", timescaleApiUrl: origin });
// B is the Edge in use ("Use this Edge").
const SAVED: EdgeServersDoc = {
  version: 1,
  activeId: "b",
  servers: [
    { id: "a", name: "Edge A main greenhouse", origin: A, fingerprint: FP },
    { id: "b", name: "Barn", origin: B, fingerprint: FP },
  ],
};

const SESSIONS = {
  "signed in to A": testSession({ edge: edge(A) }),
  "signed in to B": testSession({ edge: edge(B) }),
  "a cloud token": testSession({ edge: null, how: "pasted", email: null }),
  "signed out": undefined,
} as const;
type SessionName = keyof typeof SESSIONS;
const SESSION_NAMES = Object.keys(SESSIONS) as SessionName[];
const DESTINATIONS: [string, StorageDestination][] = [
  ["the cloud", destinationOf("cloud")],
  ["Edge A", destinationOf(A)],
  ["nothing", destinationOf("none")],
];
const STATES = DESTINATIONS.flatMap(([where, d]) => SESSION_NAMES.map((s) => [where, s, d] as const));

function fake(destination: StorageDestination) {
  return new FakeNative()
    .on("get_ble_status", { status: "idle", syncing_serial: null })
    .on("get_discovered_devices", [])
    .on("edge_servers_read", SAVED)
    .on("get_storage_target", destination);
}

const server = (name: SessionName): SessionServer | null => {
  const s = SESSIONS[name];
  return s ? sessionServer(s) : null;
};

describe("the sign-in screen leads with the session where readings go", () => {
  it.each(STATES)("readings to %s, %s", async (where, sessionName, destination) => {
    renderApp({ fake: fake(destination), path: "/edge/sign-in", session: SESSIONS[sessionName] });
    const paste = await screen.findByRole("form", { name: "Use an access token" });
    const password = await screen.findByRole("form", { name: "Sign in to an Edge" });
    const folded = (form: Element) => !!form.closest("details:not([open])");
    const pasteFirst = !!(paste.compareDocumentPosition(password) & Node.DOCUMENT_POSITION_FOLLOWING);
    const lead = screen.getByRole("main").querySelector("header")!.textContent ?? "";
    if (where === "the cloud") {
      // The cloud's token, open and first, with the cloud chosen; the Edge's sign-in folded after it.
      expect([pasteFirst, folded(paste), folded(password)]).toEqual([true, false, true]);
      expect(within(paste).getByRole("combobox", { name: "Issued by" })).toHaveProperty("value", "cloud");
      expect(lead).not.toMatch(/Edge session|use this session|Sign in once with your Edge account/);
      expect(lead).toContain("use an access token of the Halvora cloud");
    } else {
      // An Edge's sign-in first and open, the token folded under it.
      expect([pasteFirst, folded(paste), folded(password)]).toEqual([false, true, false]);
    }
    if (where === "Edge A") {
      // The Overview's words: whoever is signed in to A is not asked to sign in once.
      const sign = sessionName === "signed in to A" ? "You are signed in to it." : "Sign in to it once with your Edge account.";
      expect(lead).toContain(`Readings go to Edge A main greenhouse: syncing, maintenance and firmware updates use your session of it. ${sign}`);
      // The form offers the Edge the words name (A), whatever Edge is in use (B): its session can sync.
      await waitFor(() => expect(within(password).getByRole("combobox", { name: "Edge" })).toHaveProperty("value", A));
    }
    if (where === "nothing") expect(lead).toContain("no such server is chosen yet");
  });
});

describe("choosing an Edge as the destination says whether the session goes along", () => {
  it.each(STATES)("readings to %s, %s", async (where, sessionName, destination) => {
    // A is the Edge chosen; the words follow the session, whatever readings go to now.
    const words = connectWords(A, server(sessionName), SAVED.servers);
    const expected: Record<SessionName, string> = {
      "signed in to A": "The first time you choose an Edge, Halvora asks in a separate window whether it may send your signed-in session and the sensor data to Edge A main greenhouse.",
      "signed in to B":
        "The first time you choose an Edge, Halvora asks in a separate window whether it may send the sensor data to Edge A main greenhouse; syncing needs a sign-in to Edge A main greenhouse (you are signed in to Edge Barn).",
      "a cloud token":
        "The first time you choose an Edge, Halvora asks in a separate window whether it may send the sensor data to Edge A main greenhouse; syncing needs a sign-in to Edge A main greenhouse (your session is for the Halvora cloud).",
      "signed out":
        "The first time you choose an Edge, Halvora asks in a separate window whether it may send the sensor data to Edge A main greenhouse; syncing needs a sign-in to Edge A main greenhouse (you are not signed in).",
    };
    expect(words).toBe(expected[sessionName]);

    // On the screen, with A chosen in the list, and the session's token passed for the question's words.
    const f = fake(destination).on("connect_to_edge", edge(A)).on("set_storage_target", null);
    renderApp({ fake: f, path: "/edge/storage", session: SESSIONS[sessionName] });
    const form = await screen.findByRole("form", { name: "Send data to a saved Edge" });
    fireEvent.change(within(form).getByRole("combobox", { name: "Saved Edge" }), { target: { value: A } });
    await waitFor(() => expect(screen.getByLabelText("What choosing an Edge sends").textContent).toBe(expected[sessionName]));
    fireEvent.click(within(form).getByRole("button", { name: "Send data to this Edge" }));
    await waitFor(() => expect(f.callsOf("set_storage_target")).toHaveLength(1));
    const token = SESSIONS[sessionName]?.accessToken;
    expect(f.callsOf("set_storage_target")[0]!.args).toEqual({ timescaleApiUrl: A, supabaseUrl: A, supabaseAnonKey: "k", ...(token ? { accessToken: token } : {}) });
    void where;
  });
});

describe("Where sensor data goes starts on where readings go now", () => {
  // B is in use; the chosen Edge is where readings go when that is a saved Edge, else the Edge in use.
  it.each([
    ["Edge A", destinationOf(A), A, "Sensor data goes to this Edge now."],
    ["Edge B", destinationOf(B), B, "Sensor data goes to this Edge now."],
    ["the cloud", destinationOf("cloud"), B, "This Edge is in use for sign-in and live channels; it does not receive sensor data yet. Sensor data goes to the Halvora cloud now."],
    ["nothing", destinationOf("none"), B, "This Edge is in use for sign-in and live channels; it does not receive sensor data yet."],
  ])("readings to %s", async (_where, destination, chosen, words) => {
    renderApp({ fake: fake(destination), path: "/edge/storage", session: SESSIONS["signed in to B"] });
    const form = await screen.findByRole("form", { name: "Send data to a saved Edge" });
    const select = within(form).getByRole("combobox", { name: "Saved Edge" }) as HTMLSelectElement;
    await waitFor(() => expect(select.value).toBe(chosen));
    expect(select.options[0]!.value).toBe(chosen);
    expect(screen.getByLabelText("The chosen Edge").textContent).toBe(words);
    // No option is marked "in use" where it could be read as where readings go.
    expect([...select.options].map((o) => o.textContent).join(" | ")).not.toMatch(/in use/);
  });

  it.each([
    [A, "Sensor data goes to this Edge now."],
    [B, "This Edge is in use for live channels; it does not receive sensor data yet. Sensor data goes to Edge A main greenhouse now."],
    ["https://10.0.0.4:8443", "The Edge you are signed in to. Sensor data goes to Edge A main greenhouse now."],
  ])("the words for %s with readings going to A", (origin, words) => {
    const session: SessionServer = { kind: "edge", origin: "https://10.0.0.4:8443" };
    expect(choiceWords(origin, { destination: destinationOf(A), inUse: B, session }, SAVED.servers)).toBe(words);
  });
});

describe("one name for each Edge", () => {
  it.each([
    // A name short enough stays whole; a long one is cut before its address, which stays whole (the
    // scheme only when it is not https); the whole option within OPTION_CHARS.
    ["Edge A main greenhouse", A, "Edge A main greenhouse (10.0.0.2:8443)"],
    ["Greenhouse 3 east misting line", A, "Edge Greenhouse 3 east mi… (10.0.0.2:8443)"],
    ["Greenhouse 3 east misting line", "http://192.168.100.200:8000", "Edge Greenh… (http://192.168.100.200:8000)"],
    ["", A, `Edge ${A}`],
  ])("a select option of the Edge saved as %j at %s", (name, origin, option) => {
    const servers = name ? [{ id: "x", name, origin }] : [];
    expect(edgeOption(origin, servers)).toBe(option);
    if (name) expect([...option].length).toBeLessThanOrEqual(OPTION_CHARS);
  });

  it.each([
    [{ destination: "edge", address: A } as const, SAVED.servers, "Saving 40 readings to Edge A main greenhouse"],
    [{ destination: "edge", address: B } as const, SAVED.servers, "Saving 40 readings to Edge Barn"],
    [{ destination: "edge", address: B } as const, undefined, `Saving 40 readings to Edge ${B}`],
    [{ destination: "cloud" } as const, SAVED.servers, "Saving 40 readings to the cloud"],
  ])("the sync's saving words for %j", (to, servers, words) => {
    expect(syncProgressWords({ serialNumber: 1, received: 40, total: 40, phase: "saving", saving: 40, ...to }, servers)).toBe(words);
  });

  it("the session line names the Edge by its saved name as soon as it is saved", async () => {
    let doc: EdgeServersDoc = { version: 1, activeId: null, servers: [] };
    const f = new FakeNative()
      .on("get_ble_status", { status: "idle", syncing_serial: null })
      .on("edge_servers_read", () => doc)
      .on("edge_servers_write", ({ doc: next }) => {
        doc = next;
        return null;
      });
    const C = "https://127.0.0.1:4443";
    const { services } = renderApp({ fake: f, path: "/edge/sign-in", session: testSession({ edge: edge(C) }) });
    const line = () => screen.getAllByLabelText("Your session")[0]!.textContent ?? "";
    await waitFor(() => expect(line()).toContain(`on Edge ${C} until`));
    act(() => services.auth.saveOffer.set({ origin: C, email: "admin@halvora-edge.local" }));
    const offer = await screen.findByRole("form", { name: "Save this Edge" });
    fireEvent.input(within(offer).getByLabelText("Name for this Edge"), { target: { value: "Barn" } });
    fireEvent.click(within(offer).getByRole("button", { name: "Save this Edge" }));
    await waitFor(() => expect(line()).toContain(`on Edge Barn (${C}) until`));
  });
});
