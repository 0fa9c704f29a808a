import { cleanup, fireEvent, screen, waitFor, within } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import { FakeNative } from "../native/fake";
import { noteScrollIntoView, renderApp } from "../test/harness";

const FP = "0123456789abcdef".repeat(4);
const PINNED = "11112222333344445555666677778888aaaabbbbccccddddeeeeffff00001111";

const shown = noteScrollIntoView();

function fake(refusal: string) {
  return new FakeNative()
    .on("get_ble_status", { status: "idle", syncing_serial: null })
    .on("edge_servers_read", { version: 1, activeId: null, servers: [] })
    .on("connect_to_edge", () => {
      throw refusal;
    });
}

function signIn() {
  const form = screen.getByRole("form", { name: "Sign in to an Edge" });
  fireEvent.input(within(form).getByLabelText("Edge address"), { target: { value: "127.0.0.1:8443" } });
  fireEvent.input(within(form).getByLabelText("E-mail"), { target: { value: "admin@halvora-edge.local" } });
  fireEvent.input(within(form).getByLabelText(/^Password/), { target: { value: "pw-1" } });
  fireEvent.click(within(form).getByRole("button", { name: "Sign in" }));
}

function connect() {
  fireEvent.input(screen.getByRole("textbox", { name: /^Address/ }), { target: { value: "127.0.0.1:8443" } });
  fireEvent.click(screen.getByRole("button", { name: "Connect" }));
}

describe("the certificate question", () => {
  // The question opens below the form that asked for it: it is brought into view and takes the focus,
  // so that the person sees the question and not only a greyed button.
  it.each([
    ["the sign-in, an unknown certificate", "/edge/sign-in", signIn, `edge-trust:needs-trust:${FP}`, () => screen.getByRole("group", { name: "Confirm the Edge certificate" })],
    ["the connection screen, an unknown certificate", "/edge/connect", connect, `edge-trust:needs-trust:${FP}`, () => screen.getByRole("group", { name: "Confirm the Edge certificate" })],
    ["the sign-in, a changed certificate", "/edge/sign-in", signIn, `edge-trust:changed:${PINNED}:${FP}`, () => screen.getByRole("alert")],
  ])("%s: is scrolled into view and focused", async (_what, path, ask, refusal, question) => {
    renderApp({ fake: fake(refusal), path });
    await screen.findByRole("heading", { level: 1 });
    await waitFor(() => expect(screen.queryAllByRole("button", { name: /^(Sign in|Connect)$/ }).length).toBeGreaterThan(0));
    ask();
    await waitFor(() => expect(question()).toBeTruthy());
    const el = question();
    await waitFor(() => expect(document.activeElement).toBe(el));
    expect(shown).toContain(el);
    const [options] = (el.scrollIntoView as unknown as { mock: { calls: [ScrollIntoViewOptions][] } }).mock.calls.at(-1)!;
    expect(options).toEqual({ block: "nearest" });
  });

  it("is brought into view once, not again while the trust is being checked", async () => {
    let release!: () => void;
    const f = fake(`edge-trust:needs-trust:${FP}`).on("trust_edge_certificate", () => new Promise<null>((r) => (release = () => r(null))));
    renderApp({ fake: f, path: "/edge/connect" });
    await screen.findByRole("button", { name: "Connect" });
    connect();
    const prompt = await screen.findByRole("group", { name: "Confirm the Edge certificate" });
    await waitFor(() => expect(shown).toEqual([prompt]));
    fireEvent.click(within(prompt).getByRole("button", { name: /The fingerprints match/ }));
    await screen.findByText("Checking the certificate…");
    expect(shown).toEqual([prompt]);
    release();
  });
});

describe("the Edge the question is about", () => {
  // [saved name (null: not saved), how the question names it]
  const cases: [string | null, RegExp, string][] = [
    ["Edge A main greenhouse", /Halvora has not met Edge A main greenhouse \(https:\/\/127\.0\.0\.1:8443\) before\./, "Edge A main greenhouse (https://127.0.0.1:8443) now presents"],
    ["Greenhouse", /Halvora has not met Edge Greenhouse \(https:\/\/127\.0\.0\.1:8443\) before\./, "Edge Greenhouse (https://127.0.0.1:8443) now presents"],
    [null, /Halvora has not met Edge https:\/\/127\.0\.0\.1:8443 before\./, "Edge https://127.0.0.1:8443 now presents"],
  ];
  it.each(cases)("saved as %j: named by its one name with its origin", async (name, question, changed) => {
    const servers = name === null ? [] : [{ id: "a", name, origin: "https://127.0.0.1:8443" }];
    for (const [refusal, words] of [
      [`edge-trust:needs-trust:${FP}`, () => screen.getByRole("group", { name: "Confirm the Edge certificate" }).textContent],
      [`edge-trust:changed:${PINNED}:${FP}`, () => screen.getByRole("alert").textContent],
    ] as const) {
      renderApp({ fake: fake(refusal).on("edge_servers_read", { version: 1, activeId: null, servers }), path: "/edge/connect" });
      await screen.findByRole("button", { name: "Connect" });
      connect();
      if (refusal.includes("needs-trust")) await waitFor(() => expect(words()).toMatch(question));
      else await waitFor(() => expect(words()).toContain(changed));
      expect(document.body.textContent).not.toContain("the Edge at");
      cleanup();
    }
  });
});
