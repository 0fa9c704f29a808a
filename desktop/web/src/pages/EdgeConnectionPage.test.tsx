import { cleanup, fireEvent, screen, waitFor, within } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import { BRIDGE_MISSING_TEXT } from "../native";
import { FakeNative, Reject } from "../native/fake";
import { renderApp } from "../test/harness";

const KEY = "eyJhbGciOiJIUzI1NiJ9.eyJyb2xlIjoiYW5vbiJ9.c2lnbmF0dXJlLXRleHQ";

function edgeFake() {
  return new FakeNative()
    .on("read_edge_config", { supabaseUrl: "http://localhost:8000", anonKey: KEY, timescaleApiUrl: "http://localhost:3001" })
    .on("lan_ipv4_addresses", ["192.168.10.24", "10.0.0.5"])
    .on("local_edge_status", { available: true, origin: "https://localhost:8443", autoSignIn: false })
    .on("edge_update_check", { installed: "1.4.2", latest: "1.4.2", updateAvailable: false, error: null });
}

describe("local Edge connection page", () => {
  it("shows the connection, a shortened public key that can be shown in full, and the LAN addresses", async () => {
    const { fake } = renderApp({ fake: edgeFake(), path: "/edge/local" });

    expect(await screen.findByText("http://localhost:8000")).toBeTruthy();
    expect(screen.getByText("http://localhost:3001")).toBeTruthy();
    const key = screen.getByTestId("anon-key");
    expect(key.textContent).toBe(`${KEY.slice(0, 10)}…${KEY.slice(-6)}`);
    fireEvent.click(screen.getByRole("button", { name: "Show all" }));
    expect(screen.getByTestId("anon-key").textContent).toBe(KEY);

    const list = screen.getByRole("list", { name: "LAN addresses" });
    expect(within(list).getAllByRole("listitem").map((li) => li.querySelector("code")!.textContent)).toEqual([
      "192.168.10.24",
      "10.0.0.5",
    ]);
    expect(fake!.calls.map((c) => c.cmd).sort()).toEqual([
      "edge_servers_read",
      "edge_update_check",
      "get_ble_status",
      "get_storage_target",
      "lan_ipv4_addresses",
      "local_edge_status",
      "read_edge_config",
    ]);
  });

  it("shows a computer without an Edge as a plain note, not as a failure", async () => {
    const file = "/srv/op/.local/share/app.halvora.desktop/compose/.env";
    const fake = edgeFake()
      .on("read_edge_config", new Reject(`Failed to read edge config at ${file}: No such file or directory`))
      .on("edge_update_check", { installed: null, latest: "2.4.0", updateAvailable: false, error: "Cannot reach the download site. Check the internet connection." });
    renderApp({ fake, path: "/edge/local" });

    const note = await screen.findByTestId("no-local-edge");
    expect(note.textContent).toContain("No Edge stack is installed on this computer.");
    expect(note.textContent).toContain(file);
    expect(within(note).getByRole("link", { name: "Install an Edge" }).getAttribute("href")).toBe("/edge/install");
    expect(await screen.findByText("No Edge is installed on this computer, so there is nothing to update.")).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it.each([
    [
      "Failed to read edge config at /srv/op/.local/share/app.halvora.desktop/compose/.env: Permission denied",
      "No Edge stack is installed on this computer",
    ],
    ["ANON_KEY not found in edge .env file", "has no ANON_KEY value"],
    ["Edge returned an invalid public authentication key", "must not be quoted or contain blanks"],
    ["Remote Edge connections require HTTPS", "Set EDGE_ENDPOINT"],
    ["Edge endpoint must be a valid HTTP(S) origin", "Check EDGE_ENDPOINT, EDGE_HOST"],
    ["disk on fire", undefined],
  ])("shows the failure %j in words, unchanged, with what to do", async (message, hint) => {
    const fake = edgeFake().on("read_edge_config", new Reject(message));
    renderApp({ fake, path: "/edge/local" });

    const alert = await screen.findByRole("alert");
    expect(within(alert).getByText("The Edge connection settings could not be read.")).toBeTruthy();
    expect(within(alert).getByText(message)).toBeTruthy();
    if (hint) expect(alert.textContent).toContain(hint);
    else expect(alert.querySelector(".error-hint")).toBeNull();
    // The addresses still show: one failure does not hide the rest of the page.
    expect(await screen.findByText("192.168.10.24")).toBeTruthy();
  });

  it("says so when this computer has no LAN address", async () => {
    renderApp({ fake: edgeFake().on("lan_ipv4_addresses", []), path: "/edge/local" });
    expect(await screen.findByText(/has no IPv4 address on a local network/)).toBeTruthy();
  });

  it("reads both again on request and replaces an old failure with the new answer", async () => {
    const fake = edgeFake().on("read_edge_config", new Reject("ANON_KEY not found in edge .env file"));
    renderApp({ fake, path: "/edge/local" });
    await screen.findByRole("alert");

    fake.on("read_edge_config", { supabaseUrl: "https://edge.site.example", anonKey: "abc", timescaleApiUrl: "https://edge.site.example" });
    fireEvent.click(screen.getByRole("button", { name: "Read again" }));

    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
    expect(screen.getAllByText("https://edge.site.example")).toHaveLength(2);
    expect(fake.callsOf("read_edge_config")).toHaveLength(2);
    expect(fake.callsOf("lan_ipv4_addresses")).toHaveLength(2);
  });

  it("explains that the native side is missing when the page runs without the bridge", async () => {
    renderApp({ fake: null, path: "/edge/local" });
    // The notice above the page and the error of each of the four cards.
    await waitFor(() => expect(screen.getAllByText(BRIDGE_MISSING_TEXT)).toHaveLength(5));
    expect(screen.getAllByRole("alert")).toHaveLength(4);
  });

  it.each([
    [{ installed: "1.4.2", latest: "1.5.0", updateAvailable: true, error: null }, "Version 1.5.0 is available; version 1.4.2 is installed."],
    [{ installed: "1.4.2", latest: "1.4.2", updateAvailable: false, error: null }, "The Edge is up to date."],
    [
      { installed: "1.4.2", latest: null, updateAvailable: false, error: "Cannot reach the download site. Check the internet connection." },
      "Cannot reach the download site. Check the internet connection.",
    ],
    [
      { installed: null, latest: null, updateAvailable: false, error: "Cannot reach the download site. Check the internet connection." },
      "No Edge is installed on this computer, so there is nothing to update.",
    ],
  ])("reports the update check %j in words", async (check, text) => {
    renderApp({ fake: edgeFake().on("edge_update_check", check), path: "/edge/local" });
    const card = (await screen.findByRole("heading", { name: "Edge updates" })).closest("section")!;
    await waitFor(() => expect(card.textContent).toContain(text));
    // Only a failed check of an installed Edge is an error.
    expect(card.querySelector("[role=alert]") !== null).toBe(check.installed !== null && check.error !== null);
  });

  it("shows the local Edge status; automatic sign-in is offered only when the Edge allows it, and its refusal is shown", async () => {
    renderApp({ fake: edgeFake().on("local_edge_status", { available: false, origin: "https://localhost:9443", autoSignIn: false }), path: "/edge/local" });
    await waitFor(() => expect(screen.getByTestId("local-edge-state").textContent).toBe("Not answering"));
    expect(screen.getByText("https://localhost:9443")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Sign in automatically" })).toBeNull();
    cleanup();

    const fake = edgeFake()
      .on("local_edge_status", { available: true, origin: "https://localhost:8443", autoSignIn: true })
      .on("edge_local_sign_in", new Reject("This computer has no Edge Server sign-in key"));
    renderApp({ fake, path: "/edge/local" });
    await waitFor(() => expect(screen.getByTestId("local-edge-state").textContent).toBe("Running, and its certificate is its own"));
    fireEvent.click(screen.getByRole("button", { name: "Sign in automatically" }));
    const alert = await screen.findByRole("alert");
    expect(within(alert).getByText("This computer has no Edge Server sign-in key")).toBeTruthy();
    expect(fake.callsOf("edge_local_sign_in")).toHaveLength(1);
  });
});
