import { act, fireEvent, screen, waitFor, within } from "@testing-library/preact";
import { afterEach, describe, expect, it } from "vitest";
import { FakeNative, Reject } from "../native/fake";
import { renderApp } from "../test/harness";
import { CANCELLED_TEXT, currentTarget } from "./StorageTargetPage";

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

afterEach(() => currentTarget.set(undefined));

describe("storage target page", () => {
  it("sends data to a trusted saved Edge: connects for its key, waits for consent, then says where data goes", async () => {
    let consent!: (v: null) => void;
    const fake = targetFake().on("set_storage_target", () => new Promise((r) => (consent = r)));
    renderApp({ fake, path: "/edge/storage" });
    const form = await screen.findByRole("form", { name: "Send data to a saved Edge" });
    // Only Edges with a trusted certificate are offered.
    expect(within(form).getAllByRole("option").map((o) => o.textContent)).toEqual(["Greenhouse 1 (https://10.0.0.2:8443)"]);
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
    expect(await screen.findAllByText("Sensor data and your Edge session now go to the Edge at https://10.0.0.2:8443.")).toHaveLength(2);
  });

  it("says plainly that nothing changed when the person declines in the confirmation window", async () => {
    const fake = targetFake().on("set_storage_target", new Reject(CANCELLED_TEXT));
    renderApp({ fake, path: "/edge/storage" });
    fireEvent.click(await screen.findByRole("button", { name: "Send data to this Edge" }));
    // The same neutral notice as every screen shows for a cancelled dialog.
    const notice = await screen.findByText("Cancelled in the confirmation dialog; nothing was changed.");
    expect(notice.className).toBe("notice notice-info");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(currentTarget.get()).toBeUndefined();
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

  it("sets the cloud and the default target", async () => {
    const fake = targetFake();
    renderApp({ fake, path: "/edge/storage" });
    const cloud = screen.getByRole("form", { name: "Send data to the cloud" });
    fireEvent.change(within(cloud).getByRole("combobox"), { target: { value: "halvora-staging" } });
    fireEvent.click(within(cloud).getByRole("button", { name: "Send data to the cloud" }));
    await waitFor(() => expect(fake.callsOf("set_cloud_storage_target")).toHaveLength(1));
    expect(fake.callsOf("set_cloud_storage_target")[0]!.args).toEqual({ projectId: "halvora-staging" });
    expect((await screen.findAllByText("Sensor data now goes to the Halvora staging cloud (for testing).")).length).toBe(2);

    fireEvent.click(screen.getByRole("button", { name: "Use this computer" }));
    expect((await screen.findAllByText(/now goes to the ingest endpoint on this computer \(http:\/\/localhost:3001\)/)).length).toBe(2);
    expect(fake.callsOf("clear_storage_target")).toHaveLength(1);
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
