import { act, fireEvent, screen, waitFor, within } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import type { ChannelRef } from "../native";
import { FakeNative, Reject } from "../native/fake";
import { renderApp } from "../test/harness";

function liveFake() {
  return new FakeNative()
    .on("edge_servers_read", { version: 1, activeId: "a", servers: [{ id: "a", name: "G1", origin: "https://10.0.0.2:8443" }] })
    .on("edge_ws_open", 3)
    .on("edge_ws_send", null)
    .on("edge_ws_close", null);
}

const rows = () =>
  [...screen.getByRole("list", { name: "Socket events" }).querySelectorAll("li")].map(
    (li) => `${li.querySelector(".live-type")!.textContent} ${li.querySelector(".live-detail")!.textContent}`,
  );
const state = () => screen.getByRole("status", { name: "Socket state" }).textContent;

async function open(fake: FakeNative, protocols = "") {
  renderApp({ fake, path: "/edge/live" });
  const url = screen.getByRole("textbox", { name: "WebSocket address" }) as HTMLInputElement;
  // Starts from the address of the Edge in use.
  await waitFor(() => expect(url.value).toBe("wss://10.0.0.2:8443/"));
  if (protocols) fireEvent.input(screen.getByRole("textbox", { name: /Protocols/ }), { target: { value: protocols } });
  fireEvent.click(screen.getByRole("button", { name: "Open" }));
  await waitFor(() => expect(fake.callsOf("edge_ws_open")).toHaveLength(1));
  return fake.callsOf("edge_ws_open")[0]!.args!.onEvent as ChannelRef;
}

describe("Edge live view", () => {
  it("shows the channel's events in order, sends text and closes with a code and reason", async () => {
    const fake = liveFake();
    const channel = await open(fake, "a, b");
    expect(fake.callsOf("edge_ws_open")[0]!.args).toMatchObject({ url: "wss://10.0.0.2:8443/", protocols: ["a", "b"] });
    expect(state()).toBe("Connecting…");

    act(() => fake.send(channel, { type: "open", protocol: "b" }));
    expect(state()).toBe("Open");
    fireEvent.input(screen.getByRole("textbox", { name: "Text message" }), { target: { value: "hi" } });
    fireEvent.click(screen.getByRole("button", { name: "Send" }));
    await waitFor(() => expect(fake.callsOf("edge_ws_send")).toHaveLength(1));
    expect(fake.callsOf("edge_ws_send")[0]!.args).toEqual({ id: 3, text: "hi" });

    act(() => {
      fake.send(channel, { type: "text", data: "hi" });
      fake.send(channel, { type: "binary", dataBase64: "AP8=" });
    });

    // A code that may not be sent is refused in words before anything is sent.
    fireEvent.input(screen.getByRole("textbox", { name: "Close code" }), { target: { value: "1006" } });
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(within(await screen.findByRole("alert")).getByText(/Close code 1006 cannot be sent/)).toBeTruthy();
    expect(fake.callsOf("edge_ws_close")).toHaveLength(0);

    fireEvent.input(screen.getByRole("textbox", { name: "Close code" }), { target: { value: "4000" } });
    fireEvent.input(screen.getByRole("textbox", { name: /Reason/ }), { target: { value: "done" } });
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    await waitFor(() => expect(fake.callsOf("edge_ws_close")).toHaveLength(1));
    expect(fake.callsOf("edge_ws_close")[0]!.args).toEqual({ id: 3, code: 4000, reason: "done" });
    act(() => fake.send(channel, { type: "close", code: 4000, reason: "done" }));

    expect(rows()).toEqual(["open Open, protocol b", "sent hi", "text hi", "binary 2 bytes: 00 ff", 'close Code 4000, reason "done"']);
    expect(state()).toBe("Closed");
  });

  it("shows a failed connection as error then close, in words", async () => {
    const fake = liveFake();
    const channel = await open(fake);
    act(() => {
      fake.send(channel, { type: "error", message: "Edge connection timed out" });
      fake.send(channel, { type: "close", code: 1006, reason: "" });
    });
    expect(rows()).toEqual(["error Edge connection timed out", "close Code 1006 (connection lost without a closing handshake)"]);
    expect(state()).toBe("Closed");
    // It can be opened again.
    expect(screen.getByRole("button", { name: "Open" }).hasAttribute("disabled")).toBe(false);
  });

  it("shows a refused open with what to do", async () => {
    const fake = liveFake().on("edge_ws_open", new Reject("Edge URL is not allowed"));
    await open(fake);
    const alert = await screen.findByRole("alert");
    expect(within(alert).getByText("Edge URL is not allowed")).toBeTruthy();
    expect(alert.textContent).toContain("wss:// address");
    expect(state()).toBe("Not connected");
  });

  it("closes the socket when the person leaves the screen", async () => {
    const fake = liveFake().on("edge_servers_read", null).on("edge_pinned_origins", []);
    const channel = await (async () => {
      renderApp({ fake, path: "/edge/live" });
      fireEvent.input(screen.getByRole("textbox", { name: "WebSocket address" }), { target: { value: "wss://10.0.0.2:8443/x" } });
      fireEvent.click(screen.getByRole("button", { name: "Open" }));
      await waitFor(() => expect(fake.callsOf("edge_ws_open")).toHaveLength(1));
      return fake.callsOf("edge_ws_open")[0]!.args!.onEvent as ChannelRef;
    })();
    act(() => fake.send(channel, { type: "open", protocol: "" }));
    fireEvent.click(within(screen.getByRole("navigation", { name: "Main" })).getByRole("link", { name: "Saved Edge servers" }));
    await waitFor(() => expect(fake.callsOf("edge_ws_close")).toHaveLength(1));
    expect(fake.callsOf("edge_ws_close")[0]!.args).toEqual({ id: 3, code: 1001, reason: "" });
  });
});
