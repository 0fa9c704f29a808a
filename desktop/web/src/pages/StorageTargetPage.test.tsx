import { act, fireEvent, screen, waitFor, within } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import { FakeNative, Reject } from "../native/fake";
import { destinationOf, renderApp } from "../test/harness";
import { CANCELLED_TEXT } from "./StorageTargetPage";

const FP = "0123456789abcdef".repeat(4);
const EDGE = { supabaseUrl: "https://10.0.0.2:8443", anonKey: "key-1", timescaleApiUrl: "https://10.0.0.2:8443" };

function targetFake() {
  return new FakeNative()
    .on("edge_servers_read", {
      version: 1,
      activeId: null,
      servers: [
        { id: "a", name: "Greenhouse 1", origin: "https://10.0.0.2:8443", fingerprint: FP },
        { id: "b", name: "Untrusted", origin: "https://10.0.0.3:8443" },
      ],
    })
    .on("connect_to_edge", EDGE)
    .on("set_storage_target", null)
    .on("set_cloud_storage_target", null)
    .on("clear_storage_target", null);
}

describe("storage target page", () => {
  it("sends data to a trusted saved Edge: connects for its key, waits for consent, then says where data goes", async () => {
    let consent!: (v: null) => void;
    const fake = targetFake().on("set_storage_target", () => new Promise((r) => (consent = r)));
    renderApp({ fake, path: "/edge/storage" });
    const form = await screen.findByRole("form", { name: "Send data to a saved Edge" });
    // Only Edges with a trusted certificate are offered.
    expect(within(form).getAllByRole("option").map((o) => o.textContent)).toEqual(["Edge Greenhouse 1 (10.0.0.2:8443)"]);
    fireEvent.click(within(form).getByRole("button", { name: "Send data to this Edge" }));

    expect(await screen.findByText("Waiting for your answer in the confirmation window…")).toBeTruthy();
    expect(fake.callsOf("connect_to_edge")[0]!.args).toEqual({ endpoint: "https://10.0.0.2:8443" });
    expect(fake.callsOf("set_storage_target")[0]!.args).toEqual({
      timescaleApiUrl: "https://10.0.0.2:8443",
      supabaseUrl: "https://10.0.0.2:8443",
      supabaseAnonKey: "key-1",
    });
    expect(fake.callsOf("set_storage_target")).toHaveLength(1);
    await act(async () => consent(null));
    expect(await screen.findByText("Sensor data now goes to Edge Greenhouse 1.")).toBeTruthy();
    // The notice says what native code answers now, by the Edge's saved name.
    const notice = screen.getByRole("status", { name: "Where readings go" });
    await waitFor(() =>
      expect(notice.textContent).toBe("Sensor data goes to Edge Greenhouse 1 (https://10.0.0.2:8443). The choice lasts until Halvora Desktop closes."),
    );
  });

  it("says plainly that nothing changed when the person declines in the confirmation window", async () => {
    const fake = targetFake().on("set_storage_target", new Reject(CANCELLED_TEXT));
    renderApp({ fake, path: "/edge/storage" });
    fireEvent.click(await screen.findByRole("button", { name: "Send data to this Edge" }));
    // The same neutral notice as every screen shows for a cancelled dialog.
    const notice = await screen.findByText("Cancelled in the confirmation dialog; nothing was changed.");
    expect(notice.className).toBe("notice notice-info");
    expect(screen.queryByRole("alert")).toBeNull();
    // Readings go where they went before (the harness's start: the cloud).
    expect(screen.getByRole("status", { name: "Where readings go" }).textContent).toMatch(/^Sensor data goes to the Halvora cloud\./);
  });

  it("sends an address and key given by hand without asking the Edge, and shows a refusal in words", async () => {
    const fake = targetFake().on("set_storage_target", new Reject("Edge returned an invalid public authentication key"));
    renderApp({ fake, path: "/edge/storage" });
    const form = await screen.findByRole("form", { name: "Send data to an Edge by address" });
    fireEvent.input(within(form).getByRole("textbox", { name: "Edge address" }), { target: { value: "10.0.0.5:8443" } });
    fireEvent.input(within(form).getByRole("textbox", { name: "Public (anon) key" }), { target: { value: "a+b" } });
    fireEvent.click(within(form).getByRole("button", { name: "Send data to this address" }));
    const alert = await screen.findByRole("alert");
    expect(within(alert).getByText("Edge returned an invalid public authentication key")).toBeTruthy();
    expect(fake.callsOf("connect_to_edge")).toHaveLength(0);
    expect(fake.callsOf("set_storage_target")[0]!.args).toEqual({
      timescaleApiUrl: "https://10.0.0.5:8443",
      supabaseUrl: "https://10.0.0.5:8443",
      supabaseAnonKey: "a+b",
    });
  });

  it("sets the cloud, then clears the destination: syncs stop until a new choice", async () => {
    const fake = targetFake();
    renderApp({ fake, path: "/edge/storage" });
    const notice = await screen.findByRole("status", { name: "Where readings go" });
    const cloud = screen.getByRole("form", { name: "Send data to the cloud" });
    fireEvent.change(within(cloud).getByRole("combobox"), { target: { value: "halvora-staging" } });
    fireEvent.click(within(cloud).getByRole("button", { name: "Send data to the cloud" }));
    await waitFor(() => expect(fake.callsOf("set_cloud_storage_target")).toHaveLength(1));
    expect(fake.callsOf("set_cloud_storage_target")[0]!.args).toEqual({ projectId: "halvora-staging" });
    expect(await screen.findByText("Sensor data now goes to the Halvora staging cloud (for testing).")).toBeTruthy();
    await waitFor(() => expect(notice.textContent).toBe("Sensor data goes to the Halvora staging cloud (for testing). The choice lasts until Halvora Desktop closes."));

    fireEvent.click(screen.getByRole("button", { name: "Clear the destination" }));
    expect(await screen.findByText("No destination is chosen now: syncs stop until you choose an Edge or the Halvora cloud.")).toBeTruthy();
    await waitFor(() => expect(notice.textContent).toMatch(/^No destination is chosen: a sync has nowhere to save readings/));
    expect(fake.callsOf("clear_storage_target")).toHaveLength(1);
    // Nothing left to clear; and no screen speaks of an ingest endpoint on this computer.
    expect(screen.getByRole("button", { name: "Clear the destination" })).toHaveProperty("disabled", true);
    expect(document.body.textContent).not.toMatch(/localhost:3001|ingest endpoint|This computer/);
  });

  it("shows a failure of the cloud target with what to do", async () => {
    const fake = targetFake().on("set_cloud_storage_target", new Reject("service not initialized yet"));
    renderApp({ fake, path: "/edge/storage" });
    fireEvent.click(screen.getByRole("button", { name: "Send data to the cloud" }));
    const alert = await screen.findByRole("alert");
    expect(within(alert).getByText("service not initialized yet")).toBeTruthy();
    expect(alert.textContent).toContain("still starting");
  });
});

describe("the destination after a reload", () => {
  it.each([
    ["none", destinationOf("none"), /^No destination is chosen: a sync has nowhere to save readings and stops before it reads the sensor\./],
    ["an Edge", destinationOf("https://10.0.0.2:8443"), /^Sensor data goes to Edge Greenhouse 1 \(https:\/\/10\.0\.0\.2:8443\)\./],
    ["an Edge that is not saved", destinationOf("https://10.0.0.7:8443"), /^Sensor data goes to Edge https:\/\/10\.0\.0\.7:8443\./],
    ["the cloud", destinationOf("cloud"), /^Sensor data goes to the Halvora cloud\./],
  ])("names %s as native code answers it", async (_name, destination, words) => {
    // A page loaded afresh has set nothing itself: what it names comes from native code.
    const fake = targetFake().on("get_storage_target", destination);
    renderApp({ fake, path: "/edge/storage" });
    const notice = await screen.findByRole("status", { name: "Where readings go" });
    await waitFor(() => expect(notice.textContent).toMatch(words));
    expect(screen.getByRole("button", { name: "Clear the destination" })).toHaveProperty("disabled", destination.kind === "none");
  });
});
