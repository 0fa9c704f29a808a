// Whose session goes where: the screens whose commands carry the session name a session of another
// server than the one the work goes to before anything is pressed, hold that work back and offer the
// sign-in for the destination's server; a refusal from native code offers the same.
import { cleanup, fireEvent, screen, waitFor, within } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import type { EdgeConnection, EdgeServersDoc, StorageDestination } from "../native";
import { FakeNative, Reject } from "../native/fake";
import { destinationOf, renderApp, testSession } from "../test/harness";

const FP = "0123456789abcdef".repeat(4);
const A = "https://10.0.0.2:8443";
const B = "https://10.0.0.3:8443";
const edge = (origin: string): EdgeConnection => ({ supabaseUrl: origin, anonKey: "k", timescaleApiUrl: origin });
// B is the Edge in use ("Use this Edge"); readings go to A.
const SAVED: EdgeServersDoc = {
  version: 1,
  activeId: "b",
  servers: [
    { id: "a", name: "Greenhouse A", origin: A, fingerprint: FP },
    { id: "b", name: "Greenhouse B", origin: B, fingerprint: FP },
  ],
};

function fake(destination: StorageDestination) {
  return new FakeNative()
    .on("get_ble_status", { status: "idle", syncing_serial: null })
    .on("get_discovered_devices", [])
    .on("edge_servers_read", SAVED)
    .on("get_storage_target", destination);
}

async function enterSerial(text = "A1000001") {
  fireEvent.input(await screen.findByRole("textbox", { name: /Serial number/ }), { target: { value: text } });
}

const notice = () => screen.findByRole("status", { name: "Session and destination" });

describe("a session of another server than where the work goes", () => {
  it.each([
    ["another Edge", destinationOf(A), edge(B), "Readings go to Edge Greenhouse A; you are signed in to Edge Greenhouse B. Sign in to Edge Greenhouse A to sync.", A],
    ["the cloud's", destinationOf(A), null, "Readings go to Edge Greenhouse A; your session was not issued by it. Sign in to Edge Greenhouse A to sync.", A],
    ["an Edge's, readings to the cloud", destinationOf("cloud"), edge(B), "Readings go to the Halvora cloud; you are signed in to Edge Greenhouse B. Use an access token of the Halvora cloud to sync.", "cloud"],
  ])("Halvora sensors: %s session is named before Sync, which waits with Erase log", async (_name, destination, sessionEdge, words, signIn) => {
    const f = fake(destination);
    renderApp({ fake: f, path: "/sensors", session: testSession({ edge: sessionEdge }) });
    await enterSerial();
    expect((await notice()).textContent).toBe(words);
    for (const name of ["Sync data", "Erase log"]) {
      const button = screen.getByRole("button", { name });
      expect(button).toHaveProperty("disabled", true);
      fireEvent.click(button);
    }
    expect(f.callsOf("ble_sync_device")).toHaveLength(0);
    expect(f.callsOf("ble_erase_logs")).toHaveLength(0);
    expect(screen.getByLabelText("Why Sync data waits").textContent).toMatch(/^Sync data and Erase log wait for a session of (Edge Greenhouse A|the Halvora cloud): sign in under Session above\.$/);

    // The sign-in offered is the destination's, whatever Edge is in use.
    if (signIn === "cloud") {
      const paste = screen.getByRole("form", { name: "Use an access token" });
      expect(paste.closest("details")?.open).toBe(true);
      expect(within(paste).getByRole("combobox", { name: "Issued by" })).toHaveProperty("value", "cloud");
    } else {
      const form = screen.getByRole("form", { name: "Sign in to an Edge" });
      await waitFor(() => expect(within(form).getByRole("combobox", { name: "Edge" })).toHaveProperty("value", signIn));
      expect(within(screen.getByRole("form", { name: "Use an access token" })).getByRole("combobox", { name: "Issued by" })).toHaveProperty("value", signIn);
    }
    expect(screen.getAllByRole("form", { name: "Sign in to an Edge" })).toHaveLength(1);
  });

  it("Halvora sensors: a session of the Edge readings go to, or of the cloud they go to, holds nothing back", async () => {
    for (const [destination, sessionEdge] of [
      [destinationOf(A), edge(`${A}/`)],
      [destinationOf("cloud"), null],
    ] as const) {
      renderApp({ fake: fake(destination), path: "/sensors", session: testSession({ edge: sessionEdge }) });
      await enterSerial();
      await waitFor(() => expect(screen.getByLabelText("Where readings go").textContent).toMatch(/^Readings go with your session to /));
      expect(screen.queryByRole("status", { name: "Session and destination" })).toBeNull();
      expect(screen.getByRole("button", { name: "Sync data" })).toHaveProperty("disabled", false);
      expect(screen.queryByRole("form", { name: "Sign in to an Edge" })).toBeNull();
      cleanup();
    }
  });

  it("Sensor maintenance names it in the words of device changes and holds Calibrate and Reset back", async () => {
    const f = fake(destinationOf(A));
    renderApp({ fake: f, path: "/sensors/maintenance", session: testSession({ edge: edge(B) }) });
    await enterSerial();
    expect((await notice()).textContent).toBe(
      "Device changes are checked by Edge Greenhouse A; you are signed in to Edge Greenhouse B. Sign in to Edge Greenhouse A to go on.",
    );
    expect(screen.getByRole("button", { name: "Calibrate" })).toHaveProperty("disabled", true);
    expect(screen.getByRole("button", { name: "Reset sensor" })).toHaveProperty("disabled", true);
  });

  it("the controller screens' session blocks name it too, and a signed-out block offers the destination's Edge", async () => {
    renderApp({ fake: fake(destinationOf(A)), path: "/controllers", session: testSession({ edge: edge(B) }) });
    expect((await notice()).textContent).toMatch(/^Device changes are checked by Edge Greenhouse A; you are signed in to Edge Greenhouse B\./);
    cleanup();

    renderApp({ fake: fake(destinationOf(A)), path: "/controllers/wired/commands" });
    const form = await screen.findByRole("form", { name: "Sign in to an Edge" });
    await waitFor(() => expect(within(form).getByRole("combobox", { name: "Edge" })).toHaveProperty("value", A));
    expect(screen.getByText(/needs you to be signed in to Edge Greenhouse A\./)).toBeTruthy();
  });

  it("with nothing chosen, a session of any server is taken, and the commands say what they miss", async () => {
    renderApp({ fake: fake(destinationOf("none")), path: "/sensors/maintenance", session: testSession({ edge: edge(B) }) });
    await enterSerial();
    await waitFor(() => expect(screen.getByRole("button", { name: "Calibrate" })).toHaveProperty("disabled", false));
    expect(screen.queryByRole("status", { name: "Session and destination" })).toBeNull();
  });
});

describe("native code's refusal to send the session where the work goes", () => {
  const refusal = (destination: string) => ({
    message:
      destination === "cloud"
        ? "Readings go to the Halvora cloud; you are signed in to Edge Greenhouse B. Use an access token of the Halvora cloud to sync."
        : "Readings go to Edge Greenhouse A; your session was not issued by it. Sign in to Edge Greenhouse A to sync.",
    destination,
    sessionServer: null,
  });

  it("shows its words and offers the sign-in for the destination's Edge", async () => {
    // The page took the session for A's (signed in through the web view); native code saw no sign-in.
    const f = fake(destinationOf(A)).on("ble_sync_device", new Reject(refusal(A)));
    renderApp({ fake: f, path: "/sensors", session: testSession({ edge: edge(A) }) });
    await enterSerial();
    await waitFor(() => expect(screen.getByRole("button", { name: "Sync data" })).toHaveProperty("disabled", false));
    expect(screen.queryByRole("form", { name: "Sign in to an Edge" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Sync data" }));
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toContain(refusal(A).message);
    const offer = screen.getByLabelText("Sign in where the work goes");
    const form = within(offer).getByRole("form", { name: "Sign in to an Edge" });
    await waitFor(() => expect(within(form).getByRole("combobox", { name: "Edge" })).toHaveProperty("value", A));
  });

  it("offers a token of the cloud when readings go there, also after an erase", async () => {
    const f = fake(destinationOf("cloud")).on("ble_erase_logs", new Reject(refusal("cloud")));
    renderApp({ fake: f, path: "/sensors", session: testSession({ edge: null }) });
    await enterSerial();
    await waitFor(() => expect(screen.getByRole("button", { name: "Erase log" })).toHaveProperty("disabled", false));
    fireEvent.click(screen.getByRole("button", { name: "Erase log" }));
    expect((await screen.findByRole("alert")).textContent).toContain(refusal("cloud").message);
    const offer = screen.getByLabelText("Sign in where the work goes");
    const paste = within(offer).getByRole("form", { name: "Use an access token" });
    expect(within(paste).getByRole("combobox", { name: "Issued by" })).toHaveProperty("value", "cloud");
  });

  it("is not offered for other failures", async () => {
    const f = fake(destinationOf(A)).on("ble_sync_device", new Reject({ message: "device is already syncing" }));
    renderApp({ fake: f, path: "/sensors", session: testSession({ edge: edge(A) }) });
    await enterSerial();
    await waitFor(() => expect(screen.getByRole("button", { name: "Sync data" })).toHaveProperty("disabled", false));
    fireEvent.click(screen.getByRole("button", { name: "Sync data" }));
    await screen.findByRole("alert");
    expect(screen.queryByLabelText("Sign in where the work goes")).toBeNull();
  });
});
