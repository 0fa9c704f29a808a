import { fireEvent, screen, waitFor, within } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import { FakeNative, Reject } from "../native/fake";
import type { EdgeServersDoc } from "../native/types";
import { renderApp } from "../test/harness";

const OLD = "11112222333344445555666677778888aaaabbbbccccddddeeeeffff00001111";
const NEW = "0123456789abcdef".repeat(4);
const KEY = "eyJhbGciOiJIUzI1NiJ9.eyJyb2xlIjoiYW5vbiJ9.c2lnbmF0dXJl";
const CONNECTION = { supabaseUrl: "https://10.0.0.2:8443", anonKey: KEY, timescaleApiUrl: "https://10.0.0.2:8443" };

function connect(address: string, key = "") {
  fireEvent.input(screen.getByRole("textbox", { name: /^Address/ }), { target: { value: address } });
  if (key) fireEvent.input(screen.getByRole("textbox", { name: /Public \(anon\) key/ }), { target: { value: key } });
  fireEvent.click(screen.getByRole("button", { name: "Connect" }));
}

const groupsOf = (el: Element) => [...el.querySelectorAll(".fingerprint-group")].map((g) => g.textContent);

describe("Edge connection page", () => {
  it("asks to confirm an unknown certificate by its grouped fingerprint, trusts it, connects and saves the Edge", async () => {
    let pinned = false;
    let written: EdgeServersDoc | undefined;
    const fake = new FakeNative()
      .on("connect_to_edge", () => {
        if (!pinned) throw `edge-trust:needs-trust:${NEW}`;
        return CONNECTION;
      })
      .on("trust_edge_certificate", () => {
        pinned = true;
        return null;
      })
      .on("edge_servers_read", { version: 1, activeId: "a", servers: [{ id: "a", name: "Old", origin: "https://10.0.0.9:8443", fingerprint: OLD }] })
      .on("edge_servers_write", ({ doc }) => {
        written = doc;
        return null;
      });
    renderApp({ fake, path: "/edge/connect" });

    connect("  10.0.0.2:8443 ");
    const prompt = await screen.findByRole("group", { name: "Confirm the Edge certificate" });
    // The address was completed with https:// and trimmed before it was sent.
    expect(fake.callsOf("connect_to_edge")[0]!.args).toEqual({ endpoint: "https://10.0.0.2:8443" });
    const fp = within(prompt).getByLabelText("Certificate fingerprint");
    expect(groupsOf(fp)).toHaveLength(16);
    expect(groupsOf(fp).join("")).toBe(NEW);
    expect(groupsOf(fp)[0]).toBe("0123");
    expect(fake.callsOf("trust_edge_certificate")).toHaveLength(0);

    fireEvent.click(within(prompt).getByRole("button", { name: /The fingerprints match/ }));
    expect(await screen.findByText(/^Connected\./)).toBeTruthy();
    expect(fake.callsOf("trust_edge_certificate")[0]!.args).toEqual({ endpoint: "https://10.0.0.2:8443", fingerprint: NEW });
    expect(fake.callsOf("connect_to_edge")).toHaveLength(2);
    expect(screen.getAllByText("https://10.0.0.2:8443").length).toBeGreaterThan(0);
    expect(screen.getByTestId("connected-key").textContent).toBe(`${KEY.slice(0, 10)}…${KEY.slice(-6)}`);

    const save = screen.getByRole("form", { name: "Save this Edge" });
    fireEvent.input(within(save).getByRole("textbox"), { target: { value: "  Greenhouse 2 " } });
    fireEvent.click(within(save).getByRole("button", { name: "Save and use this Edge" }));
    await screen.findByText(/Saved as the Edge server in use/);
    expect(written!.servers).toHaveLength(2);
    const added = written!.servers[1]!;
    expect(added).toMatchObject({ name: "Greenhouse 2", origin: "https://10.0.0.2:8443" });
    expect(added.id).toMatch(/^[A-Za-z0-9_-]{1,64}$/);
    expect(written!.activeId).toBe(added.id);
    // Fingerprints live with the pins, never in the written list.
    expect(written!.servers.some((s) => "fingerprint" in s)).toBe(false);
  });

  it("does not trust when the person declines, and sends the key given by hand", async () => {
    const fake = new FakeNative().on("connect_to_edge", new Reject(`edge-trust:needs-trust:${NEW}`));
    renderApp({ fake, path: "/edge/connect" });
    connect("https://edge.local:8443", " abc ");
    expect(fake.callsOf("connect_to_edge")[0]!.args).toEqual({ endpoint: "https://edge.local:8443", anonKey: "abc" });
    fireEvent.click(await screen.findByRole("button", { name: "Do not trust" }));
    expect(screen.queryByRole("group", { name: "Confirm the Edge certificate" })).toBeNull();
    expect(fake.callsOf("trust_edge_certificate")).toHaveLength(0);
  });

  it("warns plainly about a changed certificate with both fingerprints, and forgets the old one only on request", async () => {
    let forgotten = false;
    const fake = new FakeNative()
      .on("connect_to_edge", () => {
        throw forgotten ? `edge-trust:needs-trust:${NEW}` : `edge-trust:changed:${OLD}:${NEW}`;
      })
      .on("edge_forget_certificate", () => {
        forgotten = true;
        return null;
      });
    renderApp({ fake, path: "/edge/connect" });
    connect("https://10.0.0.2:8443/");

    const warning = await screen.findByRole("alert");
    expect(within(warning).getByText("This Edge's certificate has changed")).toBeTruthy();
    expect(groupsOf(within(warning).getByLabelText("Trusted fingerprint")).join("")).toBe(OLD);
    expect(groupsOf(within(warning).getByLabelText("Fingerprint presented now")).join("")).toBe(NEW);
    expect(warning.textContent).toContain("another device is answering in its place");
    expect(fake.callsOf("edge_forget_certificate")).toHaveLength(0);

    fireEvent.click(within(warning).getByRole("button", { name: /forget the old certificate/ }));
    // The pin is keyed by the origin: no final "/".
    await screen.findByRole("group", { name: "Confirm the Edge certificate" });
    expect(fake.callsOf("edge_forget_certificate")[0]!.args).toEqual({ origin: "https://10.0.0.2:8443" });
  });

  it("says so when the certificate changed between showing it and trusting it, and trusts nothing", async () => {
    const fake = new FakeNative()
      .on("connect_to_edge", new Reject(`edge-trust:needs-trust:${OLD}`))
      .on("trust_edge_certificate", new Reject(`edge-trust:changed:${OLD}:${NEW}`));
    renderApp({ fake, path: "/edge/connect" });
    connect("https://10.0.0.2:8443");
    fireEvent.click(await screen.findByRole("button", { name: /The fingerprints match/ }));
    const warning = await screen.findByRole("alert");
    expect(within(warning).getByText("The Edge's certificate changed while you were checking it")).toBeTruthy();
    expect(groupsOf(within(warning).getByLabelText("Fingerprint shown before")).join("")).toBe(OLD);
    expect(groupsOf(within(warning).getByLabelText("Fingerprint presented now")).join("")).toBe(NEW);

    fake.on("connect_to_edge", new Reject(`edge-trust:needs-trust:${NEW}`));
    fireEvent.click(within(warning).getByRole("button", { name: "Show the new certificate" }));
    const prompt = await screen.findByRole("group", { name: "Confirm the Edge certificate" });
    expect(groupsOf(within(prompt).getByLabelText("Certificate fingerprint")).join("")).toBe(NEW);
    expect(fake.callsOf("edge_forget_certificate")).toHaveLength(0);
  });

  it.each([
    ["Cannot reach edge server at https://10.0.0.2:8443. Is it running?", "Check that the Edge server is switched on"],
    ["Edge must use halvora-edge.local or a private LAN/Tailscale IP address", "never over the public internet"],
    ["anonKey not found in edge-info response. Please provide it manually.", "Enter the Edge's public (anon) key"],
    ["Edge returned an invalid public authentication key", "leave the field empty"],
  ])("shows the failure %j in words with what to do, and tries again on request", async (message, hint) => {
    const fake = new FakeNative().on("connect_to_edge", new Reject(message));
    renderApp({ fake, path: "/edge/connect" });
    connect("https://10.0.0.2:8443");
    const alert = await screen.findByRole("alert");
    expect(within(alert).getByText(message)).toBeTruthy();
    expect(alert.textContent).toContain(hint);
    // The address and what failed are said once.
    expect(alert.textContent!.split("https://10.0.0.2:8443")).toHaveLength(2);
    fake.on("connect_to_edge", CONNECTION);
    fireEvent.click(within(alert).getByRole("button", { name: "Try again" }));
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
    expect(await screen.findByText(/^Connected\./)).toBeTruthy();
  });

  it("shows progress while the Edge is asked", async () => {
    let answer!: (c: typeof CONNECTION) => void;
    const fake = new FakeNative().on("connect_to_edge", () => new Promise((r) => (answer = r)));
    renderApp({ fake, path: "/edge/connect" });
    connect("https://10.0.0.2:8443");
    expect(await screen.findByText(/Connecting to https:\/\/10\.0\.0\.2:8443…/)).toBeTruthy();
    expect(screen.getByRole("button", { name: "Connecting…" }).hasAttribute("disabled")).toBe(true);
    answer(CONNECTION);
    expect(await screen.findByText(/^Connected\./)).toBeTruthy();
  });
});
