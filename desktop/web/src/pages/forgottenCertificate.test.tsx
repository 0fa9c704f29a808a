// The Edge readings go to, once its certificate was forgotten: its card, Where sensor data goes and the
// sensors screen say that readings wait until the certificate is confirmed again, and where; Sync data
// and Erase log are off with that notice before any press, whoever is signed in; Remove asks in words
// that follow whether a certificate is trusted; confirmed again, everything is back.
import { act, fireEvent, screen, waitFor, within } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import type { EdgeConnection, EdgeServerRecord, EdgeServersDoc, StorageDestination } from "../native";
import { FakeNative } from "../native/fake";
import { destinationOf, renderApp, testSession } from "../test/harness";

const FP = "0123456789abcdef".repeat(4);
const A = "https://10.0.0.2:8443";
const B = "https://10.0.0.3:8443";
const edge = (origin: string): EdgeConnection => ({ supabaseUrl: origin, anonKey: "k", timescaleApiUrl: origin });

const WAIT_CARD =
  "Sensor readings for this Edge wait until its certificate is confirmed again: it was forgotten on this computer. Press Check connection and confirm it. Readings already downloaded stay on this computer until then.";
const WAIT_NOTICE =
  "Sensor data for Edge Greenhouse A (https://10.0.0.2:8443) waits until its certificate is confirmed again: it was forgotten on this computer. Confirm it with Check connection on its card in Saved Edge servers, or with Send data to this Edge below. Readings already downloaded stay on this computer until then.";
const WAIT_SYNC =
  "Sync data and Erase log wait until the certificate of Edge Greenhouse A is confirmed again: it was forgotten on this computer. Confirm it with Check connection on its card in Saved Edge servers. Readings already downloaded stay on this computer until then.";

/**
 * Native code as it keeps the saved list, the pins and where readings go (A, or `readingsTo`), and
 * answers with the pin of the destination's Edge, as `get_storage_target` does.
 */
function sitesFake(options: { active?: string; pinned?: string[]; readingsTo?: string } = {}) {
  const state = { pins: new Set(options.pinned ?? [A, B]), readingsTo: options.readingsTo ?? A };
  const servers: EdgeServerRecord[] = [
    { id: "a", name: "Greenhouse A", origin: A },
    { id: "b", name: "Barn", origin: B },
  ];
  let active = options.active ?? "a";
  const fake = new FakeNative()
    .on("get_ble_status", { status: "idle", syncing_serial: null })
    .on("get_discovered_devices", [])
    .on("edge_servers_read", (): EdgeServersDoc => ({
      version: 1,
      activeId: active,
      servers: servers.map((s) => (state.pins.has(s.origin) ? { ...s, fingerprint: FP } : s)),
    }))
    .on("edge_servers_write", ({ doc }) => {
      active = doc.activeId ?? "";
      return null;
    })
    .on("edge_pinned_origins", () => [...state.pins].sort())
    .on("edge_forget_certificate", ({ origin }) => {
      state.pins.delete(origin);
      return null;
    })
    .on("connect_to_edge", ({ endpoint }) => {
      if (!state.pins.has(endpoint)) throw `edge-trust:needs-trust:${FP}`;
      return edge(endpoint);
    })
    .on("trust_edge_certificate", ({ endpoint }) => {
      state.pins.add(endpoint);
      return null;
    })
    .on("set_storage_target", ({ supabaseUrl }) => {
      state.readingsTo = supabaseUrl;
      return null;
    })
    .on("get_storage_target", (): StorageDestination => ({ ...destinationOf(state.readingsTo), certificateTrusted: state.pins.has(state.readingsTo) }))
    .on("ble_sync_device", () => new Promise(() => {}));
  return { fake, state };
}

const row = (name: string) => within(screen.getByRole("list", { name: "Saved Edge servers" })).getByRole("listitem", { name });
const inUseWords = (name: string) => within(row(name)).getByLabelText("What the Edge in use is for").textContent;

async function openRemove(name: string): Promise<string> {
  fireEvent.click(within(row(name)).getByRole("button", { name: "Remove" }));
  const text = within(row(name)).getByRole("group", { name: "Confirm" }).querySelector("p")!.textContent ?? "";
  fireEvent.click(within(row(name)).getByRole("button", { name: "Keep it" }));
  return text;
}

async function enterSerial() {
  fireEvent.input(await screen.findByRole("textbox", { name: /Serial number/ }), { target: { value: "A1000001" } });
}

describe("forgetting the certificate of the Edge readings go to", () => {
  it("every screen says readings wait and where to confirm it; confirmed again on its card, everything is back", async () => {
    const { fake } = sitesFake();
    const { services } = renderApp({ fake, path: "/edge/servers", session: testSession({ edge: edge(A) }) });
    await waitFor(() => expect(inUseWords("Greenhouse A")).toContain("Sensor readings go to this Edge too."));
    expect(await openRemove("Greenhouse A")).toBe(
      "Remove Greenhouse A from the list? Sensor readings still go to it until you choose another place on Where sensor data goes. Its certificate stays trusted until you forget it.",
    );

    fireEvent.click(within(row("Greenhouse A")).getByRole("button", { name: "Forget certificate" }));
    fireEvent.click(within(within(row("Greenhouse A")).getByRole("group", { name: "Confirm" })).getByRole("button", { name: "Forget certificate" }));
    await waitFor(() => expect(inUseWords("Greenhouse A")).toBe(`Offered first when you sign in and for live channels. ${WAIT_CARD}`));
    // Remove's words follow the certificate: none is trusted for A, B's still is; readings still go to A and wait.
    expect(await openRemove("Greenhouse A")).toBe(
      "Remove Greenhouse A from the list? Sensor readings still go to it and wait until its certificate is confirmed again, which you can do with Check connection on this card. No certificate of it is trusted on this computer.",
    );
    expect(await openRemove("Barn")).toBe("Remove Barn from the list? Its certificate stays trusted until you forget it.");

    act(() => services.router.navigate("/edge/storage"));
    await waitFor(() => expect(screen.getByRole("status", { name: "Where readings go" }).textContent).toBe(WAIT_NOTICE));
    const saved = await screen.findByRole("form", { name: "Send data to a saved Edge" });
    // A is offered first all the same: choosing it again is one way to confirm its certificate.
    await waitFor(() => expect(within(saved).getByRole("combobox", { name: "Saved Edge" })).toHaveProperty("value", A));
    expect(screen.getByLabelText("The chosen Edge").textContent).toBe(
      "Sensor data goes to this Edge once its certificate is confirmed again: Send data to this Edge asks you to confirm it.",
    );

    act(() => services.router.navigate("/sensors"));
    await enterSerial();
    const why = await screen.findByLabelText("Why Sync data waits");
    expect(why.textContent).toBe(WAIT_SYNC);
    expect(within(why).getByRole("link", { name: "Saved Edge servers" }).getAttribute("href")).toBe("/edge/servers");
    expect(screen.getByLabelText("Where readings go").textContent).toBe(
      "Readings go to Edge Greenhouse A once its certificate is confirmed again (confirm it with Check connection on its card in Saved Edge servers).",
    );
    for (const name of ["Sync data", "Erase log"]) {
      const button = screen.getByRole("button", { name });
      expect(button).toHaveProperty("disabled", true);
      expect(button.getAttribute("aria-describedby")).toBe(why.id);
      fireEvent.click(button);
    }
    expect(fake.callsOf("ble_sync_device")).toHaveLength(0);
    expect(fake.callsOf("ble_erase_logs")).toHaveLength(0);

    // Check connection on A's card, and its fingerprint confirmed: readings go there again.
    act(() => services.router.navigate("/edge/servers"));
    fireEvent.click(within(await waitFor(() => row("Greenhouse A"))).getByRole("button", { name: "Check connection" }));
    const prompt = await within(row("Greenhouse A")).findByRole("group", { name: "Confirm the Edge certificate" });
    fireEvent.click(within(prompt).getByRole("button", { name: /The fingerprints match/ }));
    await waitFor(() => expect(inUseWords("Greenhouse A")).toContain("Sensor readings go to this Edge too."));
    act(() => services.router.navigate("/sensors"));
    await enterSerial();
    await waitFor(() => expect(screen.getByRole("button", { name: "Sync data" })).toHaveProperty("disabled", false));
    expect(screen.queryByLabelText("Why Sync data waits")).toBeNull();
    expect(screen.getByLabelText("Where readings go").textContent).toBe("Readings go to Edge Greenhouse A (change).");
  });

  const sessions = [
    ["signed in to A", testSession({ edge: edge(A) })],
    ["signed in to B", testSession({ edge: edge(B) })],
    ["signed out", undefined],
  ] as const;
  it.each(sessions)("Sync data and Erase log are off with the notice before any press, %s", async (_name, session) => {
    const { fake } = sitesFake({ pinned: [B] });
    renderApp({ fake, path: "/sensors", session });
    await enterSerial();
    await waitFor(() => expect(screen.getByLabelText("Why Sync data waits").textContent).toBe(WAIT_SYNC));
    expect(screen.getByRole("button", { name: "Sync data" })).toHaveProperty("disabled", true);
    expect(screen.getByRole("button", { name: "Erase log" })).toHaveProperty("disabled", true);
  });

  it.each([
    ["in use", "a", `Offered first when you sign in and for live channels. ${WAIT_CARD}`, null],
    ["not in use", "b", WAIT_CARD, "Sensor readings wait"],
  ])("the card of the Edge readings go to says they wait, %s", async (_name, active, words, badge) => {
    renderApp({ fake: sitesFake({ active, pinned: [B] }).fake, path: "/edge/servers" });
    const card = await waitFor(() => row("Greenhouse A"));
    const said = active === "a" ? "What the Edge in use is for" : "Sensor readings of this Edge";
    await waitFor(() => expect(within(card).getByLabelText(said).textContent).toBe(words));
    expect(within(card).queryByText("Receives sensor readings")).toBeNull();
    if (badge) expect(within(card).getByText(badge)).toBeTruthy();
    // The other Edge names where readings go without a promise.
    if (active === "b") expect(inUseWords("Barn")).toContain("Sensor readings go to Edge Greenhouse A, not to this Edge (change).");
  });

  it("an Edge that is not saved is confirmed again where readings are chosen, which names no saved card", async () => {
    const C = "https://10.0.0.9:8443";
    const { fake } = sitesFake({ pinned: [A, B], readingsTo: C });
    renderApp({ fake, path: "/edge/storage" });
    await waitFor(() =>
      expect(screen.getByRole("status", { name: "Where readings go" }).textContent).toBe(
        "Sensor data for Edge https://10.0.0.9:8443 waits until its certificate is confirmed again: it was forgotten on this computer. Confirm it with Send data to this Edge below. Readings already downloaded stay on this computer until then.",
      ),
    );
    const saved = screen.getByRole("form", { name: "Send data to a saved Edge" });
    const select = within(saved).getByRole("combobox", { name: "Saved Edge" }) as HTMLSelectElement;
    await waitFor(() => expect(select.value).toBe(C));
    // Chosen again: its fingerprint is confirmed, then the consent is asked, and readings go there again.
    fireEvent.click(within(saved).getByRole("button", { name: "Send data to this Edge" }));
    const prompt = await screen.findByRole("group", { name: "Confirm the Edge certificate" });
    fireEvent.click(within(prompt).getByRole("button", { name: /The fingerprints match/ }));
    await waitFor(() => expect(fake.callsOf("set_storage_target")).toHaveLength(1));
    await waitFor(() =>
      expect(screen.getByRole("status", { name: "Where readings go" }).textContent).toBe(
        "Sensor data goes to Edge https://10.0.0.9:8443. The choice lasts until Halvora Desktop closes.",
      ),
    );
  });

  it("a sync that meets the forgotten certificate says what to do, and the screens follow at once", async () => {
    const { fake, state } = sitesFake();
    const words =
      "sensor data downloaded but storage write failed: the certificate of Edge Greenhouse A is no longer trusted on this computer. The readings wait, kept on this computer, until its certificate is confirmed again";
    // Forgotten elsewhere while this page still had it trusted.
    fake.on("ble_sync_device", () => {
      state.pins.delete(A);
      throw words;
    });
    renderApp({ fake, path: "/sensors", session: testSession({ edge: edge(A) }) });
    await enterSerial();
    await waitFor(() => expect(screen.getByRole("button", { name: "Sync data" })).toHaveProperty("disabled", false));
    fireEvent.click(screen.getByRole("button", { name: "Sync data" }));
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toContain(words);
    expect(alert.textContent).toContain(
      "Confirm the certificate of Edge Greenhouse A again with Check connection on its card in Saved Edge servers, then press Sync data: the readings are kept on this computer.",
    );
    await waitFor(() => expect(screen.getByLabelText("Why Sync data waits").textContent).toBe(WAIT_SYNC));
    expect(screen.getByRole("button", { name: "Sync data" })).toHaveProperty("disabled", true);
  });
});
