import { describe, expect, it, vi } from "vitest";
import { BRIDGE_MISSING_TEXT, createNativeClient, NativeError } from "./client";
import { EVENT_NAMES } from "./events";
import { FakeNative, Reject } from "./fake";
import type { ChannelRef } from "./bridge";

function setup() {
  const fake = new FakeNative();
  return { fake, client: createNativeClient(fake) };
}

describe("invoke", () => {
  it("sends the command name and the camelCase argument object unchanged", async () => {
    const { fake, client } = setup();
    fake.on("ble_sync_device", { pointsSynced: 3, pointsPersisted: 3, totalPoints: 3, firmwareVersion: "1.2.3", downloadComplete: true, logsCleared: true });
    fake.on("flash_gateway_sd", { devicePath: "/dev/sdb", bytesWritten: 512, ejected: true });
    fake.on("read_edge_config", { supabaseUrl: "http://localhost:8000", anonKey: "k", timescaleApiUrl: "http://localhost:3001" });

    const result = await client.invoke("ble_sync_device", { serialNumber: 0xa1000001, accessToken: "tok" });
    expect(result.pointsSynced).toBe(3);
    await client.invoke("flash_gateway_sd", {
      device: "/dev/sdb",
      identity: "gw-1",
      imagePath: "/tmp/img",
      configJson: '{"a":1}',
      resetPin: 17,
    });
    await client.invoke("read_edge_config");

    expect(fake.calls).toEqual([
      { cmd: "ble_sync_device", args: { serialNumber: 0xa1000001, accessToken: "tok" } },
      {
        cmd: "flash_gateway_sd",
        args: { device: "/dev/sdb", identity: "gw-1", imagePath: "/tmp/img", configJson: '{"a":1}', resetPin: 17 },
      },
      // A command without arguments still gets an object.
      { cmd: "read_edge_config", args: {} },
    ]);
  });

  it("leaves out optional arguments given as undefined and keeps explicit nulls", async () => {
    const { fake, client } = setup();
    fake.on("pair_qel_controller", { success: true, identity: {} as never, claimToken: null, claimed: false }).on("edge_ws_close", null);
    await client.invoke("pair_qel_controller", { serialNumber: 0xf1000002, claimChallenge: undefined, accessToken: null, bondOnly: true });
    await client.invoke("edge_ws_close", { id: 4 });
    expect(fake.calls.map((c) => c.args)).toEqual([
      { serialNumber: 0xf1000002, accessToken: null, bondOnly: true },
      { id: 4 },
    ]);
  });

  it.each([
    ["a text", "ANON_KEY not found in edge .env file", "ANON_KEY not found in edge .env file", undefined],
    ["an argument error", "invalid args `serialNumber` for command `ble_sync_device`: command ble_sync_device missing required key serialNumber", "invalid args `serialNumber` for command `ble_sync_device`: command ble_sync_device missing required key serialNumber", undefined],
    ["a {kind, message} object", { kind: "password", message: "The outlet refused the password." }, "The outlet refused the password.", "password"],
    ["an Error", new Error("bridge went away"), "bridge went away", undefined],
    ["an empty text", "", "The command failed without saying why.", undefined],
    ["null", null, "The command failed without saying why.", undefined],
    ["another object", { code: 7 }, '{"code":7}', undefined],
  ])("turns %s into a NativeError with readable text", async (_what, value, text, kind) => {
    const { fake, client } = setup();
    fake.on("ble_outlet_link", new Reject(value));
    const err = await client.invoke("ble_outlet_link", { peripheralId: "p", password: "12345678", writes: [] }).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(NativeError);
    expect(err).toMatchObject({ message: text, command: "ble_outlet_link", kind });
    expect((err as NativeError).value).toBe(value);
  });

  it.each([
    ["an Edge", { message: "Readings go to Edge A; you are signed in to Edge B. Sign in to Edge A to sync.", destination: "https://10.0.0.2:8443", sessionServer: "https://10.0.0.3:8443" }, "https://10.0.0.2:8443", "https://10.0.0.3:8443"],
    ["the cloud, no Edge's session", { message: "Readings go to the Halvora cloud; …", destination: "cloud", sessionServer: null }, "cloud", null],
    ["no session server named", { message: "…", destination: "https://10.0.0.2:8443" }, "https://10.0.0.2:8443", null],
    ["no refusal", { message: "bulk insert returned 401 Unauthorized", status: 401, sessionServer: "https://10.0.0.3:8443" }, undefined, undefined],
    ["a text", "no storage target configured", undefined, undefined],
  ])("reads where a refused session was to go from %s", async (_what, value, destination, sessionServer) => {
    const { fake, client } = setup();
    fake.on("ble_sync_device", new Reject(value));
    const err = (await client.invoke("ble_sync_device", { serialNumber: 1, accessToken: "t" }).catch((e: unknown) => e)) as NativeError;
    expect([err.message, err.destination, err.sessionServer]).toEqual([typeof value === "string" ? value : value.message, destination, sessionServer]);
  });

  it("rejects in words when the page has no bridge, without throwing synchronously", async () => {
    const client = createNativeClient(undefined);
    expect(client.available).toBe(false);
    const pending = client.invoke("lan_ipv4_addresses");
    await expect(pending).rejects.toThrow(BRIDGE_MISSING_TEXT);
    expect(() => client.listen("ble-status-changed", () => {})()).not.toThrow();
  });
});

describe("events", () => {
  it("delivers payloads to listeners until they unlisten", () => {
    const { fake, client } = setup();
    const seen: unknown[] = [];
    const stop = client.listen("sync-progress", (p) => seen.push(p));
    fake.emit("sync-progress", { serialNumber: 1, received: 10, total: 50 });
    fake.emit("sync-complete", { serialNumber: 1, pointsSynced: 50 });
    stop();
    stop(); // a second call is harmless
    fake.emit("sync-progress", { serialNumber: 1, received: 20, total: 50 });
    expect(seen).toEqual([{ serialNumber: 1, received: 10, total: 50 }]);
    expect(fake.listenerCount("sync-progress")).toBe(0);
  });

  it("keeps delivering to other listeners when one handler throws", () => {
    const { fake, client } = setup();
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const seen: string[] = [];
    client.listen("ble-status-changed", () => {
      throw new Error("broken screen");
    });
    client.listen("ble-status-changed", (p) => seen.push(p.status));
    fake.emit("ble-status-changed", { status: "idle", syncing_serial: null });
    expect(seen).toEqual(["idle"]);
    expect(error).toHaveBeenCalledOnce();
  });

  it("listenAll hears every one of the 19 events with its name", () => {
    const { fake, client } = setup();
    const names: string[] = [];
    const stop = client.listenAll((name) => names.push(name));
    for (const name of EVENT_NAMES) fake.emit(name, null as never);
    expect(names).toEqual([...EVENT_NAMES]);
    expect(EVENT_NAMES).toHaveLength(20);
    stop();
    expect(EVENT_NAMES.every((n) => fake.listenerCount(n) === 0)).toBe(true);
  });
});

describe("channels", () => {
  it("passes the channel reference as a command argument and receives messages in order", async () => {
    const { fake, client } = setup();
    let ref: ChannelRef | undefined;
    fake.on("edge_ws_open", (args) => {
      ref = args.onEvent;
      return 7;
    });
    const messages: unknown[] = [];
    const onEvent = client.channel((m) => messages.push(m));
    const id = await client.invoke("edge_ws_open", { url: "wss://edge.example/ws", protocols: [], onEvent });

    expect(id).toBe(7);
    expect(fake.calls[0]!.args).toEqual({ url: "wss://edge.example/ws", protocols: [], onEvent: { __channel: 1 } });
    fake.send(ref!, { type: "open" });
    fake.send(ref!, { type: "message", text: "a" });
    fake.send(ref!, { type: "close", code: 1000 });
    expect(messages).toEqual([{ type: "open" }, { type: "message", text: "a" }, { type: "close", code: 1000 }]);
  });

  it("gives each channel its own messages", () => {
    const { fake, client } = setup();
    const a: unknown[] = [];
    const b: unknown[] = [];
    const ra = client.channel((m) => a.push(m));
    const rb = client.channel((m) => b.push(m));
    fake.send(rb, 2);
    fake.send(ra, 1);
    expect([a, b]).toEqual([[1], [2]]);
  });
});
