import { describe, expect, it } from "vitest";
import { createNativeClient, type NativeBridge } from "../native";
import { FakeNative, Reject } from "../native/fake";
import type { EdgeSocketEvent } from "../native/types";
import { asSocketEvent, closeProblem, openEdgeSocket } from "./socket";

describe("Edge socket close checks", () => {
  it.each([
    [1000, "", undefined],
    [4000, "done", undefined],
    [3000, "x".repeat(123), undefined],
    [1001, "", undefined],
    [1005, "", "cannot be sent"],
    [1006, "", "cannot be sent"],
    [1015, "", "cannot be sent"],
    [2999, "", "cannot be sent"],
    [5000, "", "cannot be sent"],
    [1000.5, "", "cannot be sent"],
    [1000, "x".repeat(124), "124 bytes long"],
    [1000, "é".repeat(62), "124 bytes long"],
  ])("code %d with a reason of %j", (code, reason, problem) => {
    const text = closeProblem(code, reason);
    if (problem) expect(text).toContain(problem);
    else expect(text).toBeUndefined();
  });

  it.each([
    [{ type: "open", protocol: "" }, { type: "open", protocol: "" }],
    ['{"type":"text","data":"hi"}', { type: "text", data: "hi" }],
    [{ type: "close", code: 1001, reason: "bye" }, { type: "close", code: 1001, reason: "bye" }],
    [{ type: "close", code: "1001", reason: "bye" }, undefined],
    [{ type: "ping" }, undefined],
    ["not json", undefined],
  ])("reads channel message %j", (msg, event) => expect(asSocketEvent(msg)).toEqual(event));
});

describe("Edge socket", () => {
  it("opens with a channel, sends through the socket id, and checks the close before sending it", async () => {
    const fake = new FakeNative().on("edge_ws_open", 7).on("edge_ws_send", null).on("edge_ws_close", null);
    const events: EdgeSocketEvent[] = [];
    const socket = openEdgeSocket(createNativeClient(fake as NativeBridge), "wss://10.0.0.2:8443/live", ["a", "b"], (e) => events.push(e));

    expect(await socket.opened).toBe(7);
    const open = fake.callsOf("edge_ws_open")[0]!.args!;
    expect(open.url).toBe("wss://10.0.0.2:8443/live");
    expect(open.protocols).toEqual(["a", "b"]);
    const channel = open.onEvent as { __channel: number };

    await socket.sendText("hi");
    await socket.sendBinary(new Uint8Array([0, 255]));
    expect(fake.callsOf("edge_ws_send").map((c) => c.args)).toEqual([
      { id: 7, text: "hi" },
      { id: 7, binaryBase64: "AP8=" },
    ]);

    await expect(socket.close(1006, "")).rejects.toThrow("cannot be sent");
    expect(fake.callsOf("edge_ws_close")).toHaveLength(0);
    await socket.close(4000, "done");
    expect(fake.callsOf("edge_ws_close")[0]!.args).toEqual({ id: 7, code: 4000, reason: "done" });

    fake.send(channel, { type: "open", protocol: "b" });
    fake.send(channel, { type: "text", data: "hi" });
    fake.send(channel, { type: "close", code: 4000, reason: "done" });
    expect(events.map((e) => e.type)).toEqual(["open", "text", "close"]);
    expect(socket.closed).toBe(true);
  });

  it("reports a refused open, and closing it then sends nothing", async () => {
    const fake = new FakeNative().on("edge_ws_open", new Reject("This Edge has no trusted certificate")).on("edge_ws_close", null);
    const socket = openEdgeSocket(createNativeClient(fake as NativeBridge), "wss://10.9.9.9:8443/", [], () => {});
    await expect(socket.opened).rejects.toThrow("This Edge has no trusted certificate");
    await socket.close();
    expect(fake.callsOf("edge_ws_close")).toHaveLength(0);
  });
});
