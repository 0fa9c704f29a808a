import { act, cleanup, fireEvent, screen, waitFor, within } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import { FakeNative, Reject } from "../native/fake";
import type { EdgeServersDoc } from "../native/types";
import { destinationOf, renderApp, testSession } from "../test/harness";

const FP = "0123456789abcdef".repeat(4);
const NEW = "f".repeat(64);

function listFake(initial: EdgeServersDoc | null, pins: string[] = ["https://10.0.0.2:8443", "https://10.0.0.7:8443"]) {
  const state = { doc: initial, pins: [...pins], writes: [] as EdgeServersDoc[] };
  const fake = new FakeNative()
    .on("edge_servers_read", () => state.doc && { ...state.doc, servers: state.doc.servers.map((s) => ({ ...s, ...(state.pins.includes(s.origin) ? { fingerprint: FP } : {}) })) })
    .on("edge_pinned_origins", () => [...state.pins])
    .on("edge_servers_write", ({ doc }) => {
      state.writes.push(doc);
      state.doc = doc;
      return null;
    })
    .on("edge_forget_certificate", ({ origin }) => {
      state.pins = state.pins.filter((p) => p !== origin);
      return null;
    });
  return { fake, state };
}

const TWO: EdgeServersDoc = {
  version: 1,
  activeId: "a",
  servers: [
    { id: "a", name: "Greenhouse 1", origin: "https://10.0.0.2:8443", username: "op@site.example", lastUsedAt: "2025-03-01T10:00:00Z" },
    { id: "b", name: "Packing shed", origin: "https://10.0.0.3:8443" },
  ],
};

const row = (name: string) => within(screen.getByRole("list", { name: "Saved Edge servers" })).getByRole("listitem", { name });

describe("saved Edge servers page", () => {
  it("lists the servers with the one in use and each pinned fingerprint in groups", async () => {
    renderApp({ fake: listFake(TWO).fake, path: "/edge/servers" });
    await screen.findByRole("list", { name: "Saved Edge servers" });
    const first = row("Greenhouse 1");
    expect(within(first).getByText("In use")).toBeTruthy();
    expect([...within(first).getByLabelText("Certificate fingerprint").querySelectorAll(".fingerprint-group")].map((g) => g.textContent).join("")).toBe(FP);
    expect(first.textContent).toContain("User op@site.example");
    const second = row("Packing shed");
    expect(within(second).queryByText("In use")).toBeNull();
    expect(second.textContent).toContain("No trusted certificate yet");
    expect(within(second).queryByRole("button", { name: "Forget certificate" })).toBeNull();
    expect(screen.getByText("2 saved (up to 32)")).toBeTruthy();
  });

  it("adds a server in its origin form, makes the first one the server in use, and sends no fingerprints", async () => {
    const { fake, state } = listFake(null);
    renderApp({ fake, path: "/edge/servers" });
    await screen.findByText("No Edge server is saved yet. Add one below.");
    const form = screen.getByRole("form", { name: "Add an Edge server" });
    fireEvent.input(within(form).getByRole("textbox", { name: "Name" }), { target: { value: " Greenhouse 1 " } });
    fireEvent.input(within(form).getByRole("textbox", { name: "Address" }), { target: { value: "HALVORA-EDGE.LOCAL:8443/" } });
    fireEvent.click(within(form).getByRole("button", { name: "Add Edge server" }));
    await waitFor(() => expect(state.writes).toHaveLength(1));
    const doc = state.writes[0]!;
    expect(doc.servers[0]).toMatchObject({ name: "Greenhouse 1", origin: "https://halvora-edge.local:8443", username: null });
    expect(doc.activeId).toBe(doc.servers[0]!.id);
    expect(await screen.findByRole("listitem", { name: "Greenhouse 1" })).toBeTruthy();
    // The count says what it counts: one saved server, not 32.
    expect(screen.getByText("1 saved (up to 32)")).toBeTruthy();

    // A second one joins the list without taking over.
    fireEvent.input(within(form).getByRole("textbox", { name: "Name" }), { target: { value: "Shed" } });
    fireEvent.input(within(form).getByRole("textbox", { name: "Address" }), { target: { value: "https://10.0.0.2:8443" } });
    fireEvent.click(within(form).getByRole("button", { name: "Add Edge server" }));
    await waitFor(() => expect(state.writes).toHaveLength(2));
    expect(state.writes[1]!.activeId).toBe(doc.servers[0]!.id);
    expect(state.writes[1]!.servers.some((s) => "fingerprint" in s)).toBe(false);
  });

  it("shows a refused write in words with what to do", async () => {
    const { fake } = listFake(TWO);
    fake.on("edge_servers_write", new Reject("This Edge Server is already saved"));
    renderApp({ fake, path: "/edge/servers" });
    await screen.findByRole("list", { name: "Saved Edge servers" });
    const form = screen.getByRole("form", { name: "Add an Edge server" });
    fireEvent.input(within(form).getByRole("textbox", { name: "Name" }), { target: { value: "Again" } });
    fireEvent.input(within(form).getByRole("textbox", { name: "Address" }), { target: { value: "https://10.0.0.2:8443" } });
    fireEvent.click(within(form).getByRole("button", { name: "Add Edge server" }));
    const alert = await within(form).findByRole("alert");
    expect(within(alert).getByText("The Edge server could not be added.")).toBeTruthy();
    expect(within(alert).getByText("This Edge Server is already saved")).toBeTruthy();
  });

  it("selects a server: it becomes the one in use with a last-used time", async () => {
    const { fake, state } = listFake(TWO);
    renderApp({ fake, path: "/edge/servers" });
    await screen.findByRole("list", { name: "Saved Edge servers" });
    fireEvent.click(within(row("Packing shed")).getByRole("button", { name: "Use this Edge" }));
    await waitFor(() => expect(state.writes).toHaveLength(1));
    expect(state.writes[0]!.activeId).toBe("b");
    expect(Date.parse(state.writes[0]!.servers[1]!.lastUsedAt!)).not.toBeNaN();
    await waitFor(() => expect(within(row("Packing shed")).getByText("In use")).toBeTruthy());
  });

  it("says beside the mark what the Edge in use is for and where sensor readings go, as the other screens do", async () => {
    const { fake } = listFake(TWO, ["https://10.0.0.2:8443", "https://10.0.0.3:8443"]);
    fake.on("set_storage_target", null).on("get_ble_status", { status: "idle", syncing_serial: null }).on("get_discovered_devices", []);
    fake.keepDestination(destinationOf("none"));
    const { services } = renderApp({ fake, path: "/edge/servers", session: testSession() });
    const inUse = async (name: string) => within(await waitFor(() => row(name))).getByLabelText("What the Edge in use is for").textContent;
    await waitFor(async () => expect(await inUse("Greenhouse 1")).toContain("No destination for sensor readings is chosen: a sync has nowhere to save them (choose)."));

    // Readings are sent to Greenhouse 1 from "Where sensor data goes".
    act(() => services.router.navigate("/edge/storage"));
    const form = await screen.findByRole("form", { name: "Send data to an Edge by address" });
    fireEvent.input(within(form).getByRole("textbox", { name: "Edge address" }), { target: { value: "10.0.0.2:8443" } });
    fireEvent.input(within(form).getByRole("textbox", { name: "Public (anon) key" }), { target: { value: "k" } });
    fireEvent.click(within(form).getByRole("button", { name: "Send data to this address" }));
    await screen.findAllByText("Sensor data now goes to Edge Greenhouse 1.");
    act(() => services.router.navigate("/edge/servers"));
    await waitFor(async () => expect(await inUse("Greenhouse 1")).toContain("Offered first when you sign in and for live channels. Sensor readings go to this Edge too."));

    // Another Edge taken in use: the mark says readings still go to the first, which says it receives them.
    fireEvent.click(within(row("Packing shed")).getByRole("button", { name: "Use this Edge" }));
    await waitFor(() => expect(within(row("Packing shed")).getByText("In use")).toBeTruthy());
    const elsewhere = "Sensor readings go to Edge Greenhouse 1, not to this Edge (change).";
    // The sign-in offers where readings go, so the Edge in use is offered first for live channels alone.
    expect(await inUse("Packing shed")).toBe(
      `Offered first for live channels. ${elsewhere} The sign-in offers Edge Greenhouse 1, whose session they need.`,
    );
    expect(within(row("Packing shed")).getByRole("link", { name: "change" }).getAttribute("href")).toBe("/edge/storage");
    expect(within(row("Greenhouse 1")).getByText("Receives sensor readings")).toBeTruthy();

    // The page loaded again keeps nothing of its own: the destination comes from native code.
    cleanup();
    const again = renderApp({ fake, path: "/edge/servers", session: testSession() });
    await waitFor(async () => expect(await inUse("Packing shed")).toContain(elsewhere));
    expect(within(row("Greenhouse 1")).getByText("Receives sensor readings")).toBeTruthy();

    act(() => again.services.router.navigate("/sensors"));
    expect((await screen.findByLabelText("Where readings go")).textContent).toBe("Readings go to Edge Greenhouse 1 (change).");
    // Where sensor data goes offers where readings go now, not the Edge in use, which says what it is for.
    act(() => again.services.router.navigate("/edge/storage"));
    const saved = await screen.findByRole("form", { name: "Send data to a saved Edge" });
    const select = within(saved).getByRole("combobox", { name: "Saved Edge" }) as HTMLSelectElement;
    await waitFor(() => expect(select.value).toBe("https://10.0.0.2:8443"));
    expect(within(saved).getAllByRole("option").map((o) => o.textContent)).toEqual([
      "Edge Greenhouse 1 (10.0.0.2:8443)",
      "Edge Packing shed (10.0.0.3:8443)",
    ]);
    expect(screen.getByLabelText("The chosen Edge").textContent).toBe("Sensor data goes to this Edge now.");
    fireEvent.change(select, { target: { value: "https://10.0.0.3:8443" } });
    expect(screen.getByLabelText("The chosen Edge").textContent).toBe(
      "This Edge is in use for live channels; it does not receive sensor data yet. Sensor data goes to Edge Greenhouse 1 now.",
    );
  });

  it.each([
    ["the other Edge", destinationOf("https://10.0.0.3:8443"), "Sensor readings go to Edge Packing shed, not to this Edge (change).", true],
    ["the Edge in use", destinationOf("https://10.0.0.2:8443"), "Sensor readings go to this Edge too.", false],
    ["the cloud", destinationOf("cloud"), "Sensor readings go to the Halvora cloud, not to this Edge (change).", false],
    ["nothing", destinationOf("none"), "No destination for sensor readings is chosen: a sync has nowhere to save them (choose).", false],
  ])("a page loaded afresh names %s as where readings go, as native code keeps it", async (_name, destination, words, badge) => {
    const { fake } = listFake(TWO);
    renderApp({ fake: fake.on("get_storage_target", destination), path: "/edge/servers" });
    await screen.findByRole("list", { name: "Saved Edge servers" });
    await waitFor(() => expect(within(row("Greenhouse 1")).getByLabelText("What the Edge in use is for").textContent).toContain(words));
    expect(within(row("Packing shed")).queryByText("Receives sensor readings") !== null).toBe(badge);
  });

  it("forgets a certificate after confirmation, keeping the server in the list", async () => {
    const { fake, state } = listFake(TWO);
    renderApp({ fake, path: "/edge/servers" });
    await screen.findByRole("list", { name: "Saved Edge servers" });
    fireEvent.click(within(row("Greenhouse 1")).getByRole("button", { name: "Forget certificate" }));
    expect(fake.callsOf("edge_forget_certificate")).toHaveLength(0);
    const confirm = within(row("Greenhouse 1")).getByRole("group", { name: "Confirm" });
    expect(confirm.textContent).toContain("no longer sends sensor data to it");
    fireEvent.click(within(confirm).getByRole("button", { name: "Forget certificate" }));
    // Forgotten, it is called so, not a certificate never trusted.
    await waitFor(() => expect(row("Greenhouse 1").textContent).toContain("Certificate forgotten on this computer: check the connection to confirm it again."));
    expect(row("Greenhouse 1").textContent).not.toContain("No trusted certificate yet");
    expect(fake.callsOf("edge_forget_certificate")[0]!.args).toEqual({ origin: "https://10.0.0.2:8443" });
    expect(state.writes).toHaveLength(0);
    // The pin of an origin that is in no saved server can be forgotten too.
    const pins = screen.getByRole("list", { name: "Trusted origins" });
    expect(within(pins).queryByText("https://10.0.0.2:8443")).toBeNull();
    fireEvent.click(within(pins).getByRole("button", { name: "Forget https://10.0.0.7:8443" }));
    fireEvent.click(within(pins).getByRole("button", { name: "Forget certificate" }));
    await screen.findByText("No certificate is trusted yet.");
  });

  it("removes a server after confirmation; the one in use leaves no dangling choice", async () => {
    const { fake, state } = listFake(TWO);
    renderApp({ fake, path: "/edge/servers" });
    await screen.findByRole("list", { name: "Saved Edge servers" });
    fireEvent.click(within(row("Greenhouse 1")).getByRole("button", { name: "Remove" }));
    fireEvent.click(within(within(row("Greenhouse 1")).getByRole("group", { name: "Confirm" })).getByRole("button", { name: "Remove" }));
    await waitFor(() => expect(state.writes).toHaveLength(1));
    expect(state.writes[0]).toEqual({ version: 1, activeId: null, servers: [{ id: "b", name: "Packing shed", origin: "https://10.0.0.3:8443" }] });
  });

  it("checks a server's connection and confirms its certificate in place", async () => {
    const { fake, state } = listFake(TWO);
    fake
      .on("connect_to_edge", () => {
        if (!state.pins.includes("https://10.0.0.3:8443")) throw `edge-trust:needs-trust:${NEW}`;
        return { supabaseUrl: "https://10.0.0.3:8443", anonKey: "k", timescaleApiUrl: "https://10.0.0.3:8443" };
      })
      .on("trust_edge_certificate", ({ endpoint }) => {
        state.pins.push(endpoint);
        return null;
      });
    renderApp({ fake, path: "/edge/servers" });
    await screen.findByRole("list", { name: "Saved Edge servers" });
    fireEvent.click(within(row("Packing shed")).getByRole("button", { name: "Check connection" }));
    const prompt = await within(row("Packing shed")).findByRole("group", { name: "Confirm the Edge certificate" });
    fireEvent.click(within(prompt).getByRole("button", { name: /The fingerprints match/ }));
    expect(await within(row("Packing shed")).findByText(/^Connected:/)).toBeTruthy();
    await waitFor(() => expect(row("Packing shed").textContent).not.toContain("No trusted certificate yet"));
  });

  it("shows an empty list when none is saved yet", async () => {
    renderApp({ fake: listFake(null, []).fake, path: "/edge/servers" });
    expect(await screen.findByText("No Edge server is saved yet. Add one below.")).toBeTruthy();
    expect(await screen.findByText("No certificate is trusted yet.")).toBeTruthy();
  });

  it("never takes an unreadable list for an empty one: it offers a new list and says where the old file went", async () => {
    const UNREADABLE = "Cannot read the saved Edge Server list /srv/op/.local/share/app.halvora.desktop/edge-servers.json: the file is not JSON.";
    const KEPT = "/srv/op/.local/share/app.halvora.desktop/edge-servers.json.damaged-1765700000";
    const { fake, state } = listFake(null);
    let unreadable = true;
    fake
      .on("edge_servers_read", () => {
        if (unreadable) throw UNREADABLE;
        return state.doc;
      })
      .on("edge_servers_write", ({ doc }) => {
        state.writes.push(doc);
        state.doc = doc;
        const answer = unreadable ? { movedAside: KEPT } : null;
        unreadable = false;
        return answer;
      });
    renderApp({ fake, path: "/edge/servers" });
    const alert = await screen.findByRole("alert");
    expect(within(alert).getByText(UNREADABLE)).toBeTruthy();
    // Nothing offers to add to a list that looks empty, and nothing was written.
    expect(screen.queryByText("No Edge server is saved yet. Add one below.")).toBeNull();
    expect(screen.queryByRole("form", { name: "Add an Edge server" })).toBeNull();
    expect(state.writes).toHaveLength(0);

    fireEvent.click(within(alert).getByRole("button", { name: "Start a new list" }));
    await waitFor(() => expect(state.writes).toEqual([{ version: 1, activeId: null, servers: [] }]));
    const kept = await screen.findByText(KEPT);
    expect(kept.closest("[role=status]")!.textContent).toContain("could not be read");
    expect(await screen.findByText("No Edge server is saved yet. Add one below.")).toBeTruthy();
    expect(screen.getByRole("form", { name: "Add an Edge server" })).toBeTruthy();
  });
});
