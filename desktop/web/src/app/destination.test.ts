import { describe, expect, it } from "vitest";
import { createNativeClient, type CommandName, type EdgeServerRecord, type StorageDestination } from "../native";
import { FakeNative, Reject } from "../native/fake";
import { destinationOf, testSession } from "../test/harness";
import type { EdgeSession } from "./auth";
import { certificateWaits, createDestination, destinationWords, edgeName, edgePlace, sessionMismatch, type SessionUse } from "./destination";

const A = "https://10.0.0.2:8443";
const B = "https://10.0.0.3:8443";
const edgeSession = (origin: string, how: EdgeSession["how"] = "password") =>
  testSession({ edge: { supabaseUrl: origin, anonKey: "k", timescaleApiUrl: origin }, how });
const SERVERS: EdgeServerRecord[] = [{ id: "a", name: "Greenhouse A", origin: A }];

describe("the destination store", () => {
  it("reads native code at load and again after every storage-target command, failed ones too", async () => {
    const answers: StorageDestination[] = [destinationOf("none"), destinationOf(A), destinationOf("cloud"), destinationOf("none")];
    const fake = new FakeNative()
      .on("get_storage_target", () => answers.shift()!)
      .on("set_storage_target", null)
      .on("set_cloud_storage_target", new Reject("service not initialized yet"))
      .on("clear_storage_target", null)
      .on("edge_servers_read", null);
    const native = createNativeClient(fake);
    const d = createDestination(native);
    expect(d.store.get()).toBeNull();
    await expect.poll(() => d.store.get()).toEqual(destinationOf("none"));

    await native.invoke("set_storage_target", { timescaleApiUrl: A, supabaseUrl: A, supabaseAnonKey: "k" });
    await expect.poll(() => d.store.get()).toEqual(destinationOf(A));
    await native.invoke("set_cloud_storage_target", { projectId: "halvora-prod" }).catch(() => {});
    await expect.poll(() => d.store.get()).toEqual(destinationOf("cloud"));
    // Other commands are no change of the destination.
    await native.invoke("edge_servers_read");
    await native.invoke("clear_storage_target");
    await expect.poll(() => d.store.get()).toEqual(destinationOf("none"));
    expect(fake.callsOf("get_storage_target")).toHaveLength(4);
    d.dispose();
  });

  /**
   * Native code as it keeps where readings go: Edge A, its certificate trusted, until a command changes
   * that. Each command below is one after which the screens must learn what native code answers now.
   */
  function site(trusted = true) {
    const now = { destination: destinationOf(A) as StorageDestination, trusted, changed: false };
    const fake = new FakeNative().on("get_storage_target", () => ({ ...now.destination, certificateTrusted: now.trusted, certificateChanged: now.changed }));
    return { fake, now };
  }
  const CHANGED = "The certificate of Edge A changed since it was confirmed on this computer, so nothing was sent to it.";
  type Site = ReturnType<typeof site>["now"];
  const choose = (where: StorageDestination) => (now: Site) => void (now.destination = where);
  const forget = (now: Site) => void (now.trusted = false);
  const confirm = (now: Site) => void ((now.trusted = true), (now.changed = false));
  // The work that goes to the Edge readings go to, or is checked there: the first to meet the Edge's
  // new certificate fails, and native code then answers that readings wait for it.
  const meet = (now: Site) => {
    now.changed = true;
    throw CHANGED;
  };
  const sensor = { serialNumber: 1, accessToken: "t" };
  const controller = { serialNumber: 0xf1000001, deviceId: "HALVORA-QEL-0001", accessToken: "t" };
  const wired = { portName: "/dev/ttyUSB0", baudRate: 115200, deviceId: "HALVORA-QEL-0001", serialNumber: 0xf1000001, accessToken: "t" };
  // [the command, its arguments, what it does to where readings go as native code keeps it]
  const cases: [CommandName, Record<string, unknown>, (now: Site) => void][] = [
    ["set_storage_target", { timescaleApiUrl: B, supabaseUrl: B, supabaseAnonKey: "k" }, choose(destinationOf(B))],
    ["set_cloud_storage_target", { projectId: "halvora-prod" }, choose(destinationOf("cloud"))],
    ["clear_storage_target", {}, choose(destinationOf("none"))],
    ["edge_forget_certificate", { origin: A }, forget],
    // (From a certificate forgotten before.)
    ["trust_edge_certificate", { endpoint: A, fingerprint: "f".repeat(64) }, confirm],
    // A connection trusts the Edge on this computer by itself, and meets a changed certificate first.
    ["connect_to_edge", { endpoint: A }, meet],
    ["ble_sync_device", sensor, meet],
    ["ble_erase_logs", sensor, meet],
    ["ble_calibrate_device", { ...sensor, calibrationKind: "dry_air" }, meet],
    ["ble_reset_device", sensor, meet],
    ["ble_set_lora_credentials", { ...sensor, appEui: "0011223344556677", appKey: "00".repeat(16) }, meet],
    ["ble_configure_lora", { ...sensor, network: "CHIRPSTACK", intervalMinutes: 15 }, meet],
    ["ble_sensor_firmware_update", { ...sensor, imageBase64: "", expectedVersion: "1.0.0" }, meet],
    ["edge_sensor_read_identity", { serialNumber: 1 }, meet],
    ["edge_sensor_write_network", { serialNumber: 1, devEui: "00".repeat(8), joinEui: "00".repeat(8), appKey: "00".repeat(16) }, meet],
    ["commission_device", { serialNumber: 1 }, meet],
    ["pair_qel_controller", controller, meet],
    ["ble_qel_read_status", controller, meet],
    ["ble_qel_output_command", { ...controller, command: { type: "stop_all" } }, meet],
    ["ble_qel_config_read", controller, meet],
    ["ble_qel_config_push", { ...controller, command: { type: "radio_mode_set" } }, meet],
    ["ble_qel_push_schedule_sync", { ...controller, version: 1, entries: [] }, meet],
    ["ble_qel_ota", { ...controller, gblPath: "/tmp/q.gbl", sigPath: "/tmp/q.sig", imageId: 1 }, meet],
    ["provision_qel_lora", controller, meet],
    ["qel_usb_rs485_execute_command", { ...wired, command: { type: "stop_all" } }, meet],
    ["qel_usb_rs485_ota", { ...wired, gblPath: "/tmp/q.gbl" }, meet],
  ];
  it.each(cases)("after %s the screens learn where readings go as native code answers now", async (cmd, args, effect) => {
    const { fake, now } = site(effect !== confirm);
    fake.on(cmd, (() => {
      effect(now);
      return null;
    }) as never);
    const native = createNativeClient(fake);
    const d = createDestination(native);
    await expect.poll(() => d.store.get()?.certificateTrusted).toBe(now.trusted);
    const before = d.store.get();
    await (native.invoke as (c: string, a: unknown) => Promise<unknown>)(cmd, args).catch(() => {});
    const after = { ...now.destination, certificateTrusted: now.trusted, certificateChanged: now.changed };
    expect(after).not.toEqual(before);
    await expect.poll(() => d.store.get()).toEqual(after);
    d.dispose();
  });

  it("keeps the answer of the last question when an earlier one comes later", async () => {
    const pending: ((d: StorageDestination) => void)[] = [];
    const fake = new FakeNative().on("get_storage_target", () => new Promise<StorageDestination>((r) => pending.push(r)));
    const d = createDestination(createNativeClient(fake));
    const second = d.refresh();
    pending[1]!(destinationOf(B));
    await second;
    pending[0]!(destinationOf(A));
    await new Promise((r) => setTimeout(r, 0));
    expect(d.store.get()).toEqual(destinationOf(B));
    d.dispose();
  });

  it("says nothing without the native side", async () => {
    const d = createDestination(createNativeClient(undefined));
    await d.refresh();
    expect(d.store.get()).toBeNull();
  });
});

describe("an Edge's one name", () => {
  // [saved name, name, where it must be told apart]
  const cases: [string | null, string, string][] = [
    ["Greenhouse A", "Edge Greenhouse A", `Edge Greenhouse A (${A})`],
    ["  Greenhouse A  ", "Edge Greenhouse A", `Edge Greenhouse A (${A})`],
    ["Edge A main greenhouse", "Edge A main greenhouse", `Edge A main greenhouse (${A})`],
    ["  edge a main greenhouse ", "edge a main greenhouse", `edge a main greenhouse (${A})`],
    ["EDGE", "EDGE", `EDGE (${A})`],
    ["Edges of the field", "Edge Edges of the field", `Edge Edges of the field (${A})`],
    ["Edge-2", "Edge Edge-2", `Edge Edge-2 (${A})`],
    ["Hedge row", "Edge Hedge row", `Edge Hedge row (${A})`],
    ["   ", `Edge ${A}`, `Edge ${A}`],
    [null, `Edge ${A}`, `Edge ${A}`],
  ];
  it.each(cases)("saved as %j: %j, told apart as %j", (saved, name, place) => {
    const servers: EdgeServerRecord[] = saved === null ? [{ id: "b", name: "Greenhouse B", origin: B }] : [{ id: "a", name: saved, origin: A }];
    expect(edgeName(A, servers)).toBe(name);
    expect(edgePlace(A, servers)).toBe(place);
    expect(destinationWords(destinationOf(A), servers)).toBe(name);
  });

  it("is the origin's without a list, and never names an Edge twice in the words of a mismatch", () => {
    expect(edgeName(A, undefined)).toBe(`Edge ${A}`);
    const servers: EdgeServerRecord[] = [
      { id: "a", name: "Edge A main greenhouse", origin: A },
      { id: "b", name: "Edge B", origin: B },
    ];
    expect(sessionMismatch(destinationOf(A), edgeSession(B), "sync", servers)?.words).toBe(
      "Readings go to Edge A main greenhouse; you are signed in to Edge B. Sign in to Edge A main greenhouse to sync.",
    );
  });
});

describe("where readings go and whose session is used", () => {
  it("names an Edge by its saved name, else its origin, and the cloud by its project", () => {
    expect(destinationWords(destinationOf(A), SERVERS)).toBe("Edge Greenhouse A");
    expect(destinationWords(destinationOf(B), SERVERS)).toBe(`Edge ${B}`);
    expect(destinationWords(destinationOf(A), undefined)).toBe(`Edge ${A}`);
    expect(destinationWords(destinationOf("cloud"), SERVERS)).toBe("the Halvora cloud");
    expect(destinationWords({ ...destinationOf("cloud"), projectId: "halvora-staging" }, SERVERS)).toBe("the Halvora staging cloud (for testing)");
    expect(destinationWords(destinationOf("none"), SERVERS)).toBeUndefined();
  });

  const cloudSession = testSession({ edge: null, how: "pasted" });
  const cases: [string, StorageDestination | null, EdgeSession | undefined, SessionUse, string | undefined, string | undefined][] = [
    ["not read yet", null, edgeSession(B), "sync", undefined, undefined],
    ["nothing chosen", destinationOf("none"), edgeSession(B), "sync", undefined, undefined],
    ["signed out", destinationOf(A), undefined, "sync", undefined, undefined],
    ["the same Edge", destinationOf(A), edgeSession(A), "sync", undefined, undefined],
    ["the same Edge, a token pasted for it", destinationOf(A), edgeSession(`${A}/`, "pasted"), "sync", undefined, undefined],
    ["another Edge", destinationOf(A), edgeSession(B), "sync", "Readings go to Edge Greenhouse A; you are signed in to Edge https://10.0.0.3:8443. Sign in to Edge Greenhouse A to sync.", A],
    ["the cloud's session for an Edge", destinationOf(A), cloudSession, "sync", "Readings go to Edge Greenhouse A; your session was not issued by it. Sign in to Edge Greenhouse A to sync.", A],
    ["an Edge's session for the cloud", destinationOf("cloud"), edgeSession(A), "sync", "Readings go to the Halvora cloud; you are signed in to Edge Greenhouse A. Use an access token of the Halvora cloud to sync.", "cloud"],
    ["the cloud", destinationOf("cloud"), cloudSession, "sync", undefined, undefined],
    ["another Edge, device work", destinationOf(B), edgeSession(A), "device", "Device changes are checked by Edge https://10.0.0.3:8443; you are signed in to Edge Greenhouse A. Sign in to Edge https://10.0.0.3:8443 to go on.", B],
    ["an Edge's session for the cloud, device work", destinationOf("cloud"), edgeSession(B), "device", "Device changes are checked by the Halvora cloud; you are signed in to Edge https://10.0.0.3:8443. Use an access token of the Halvora cloud to go on.", "cloud"],
    // Controller commands over Bluetooth send the session to the cloud only.
    ["another Edge, controller work", destinationOf(A), edgeSession(B), "controller", undefined, undefined],
    ["the cloud's session on an Edge's site, controller work", destinationOf(A), cloudSession, "controller", undefined, undefined],
    ["an Edge's session for the cloud, controller work", destinationOf("cloud"), edgeSession(B), "controller", "Device changes are checked by the Halvora cloud; you are signed in to Edge https://10.0.0.3:8443. Use an access token of the Halvora cloud to go on.", "cloud"],
    ["the cloud, controller work", destinationOf("cloud"), cloudSession, "controller", undefined, undefined],
    ["nothing chosen, controller work", destinationOf("none"), edgeSession(B), "controller", undefined, undefined],
    // Signed out, the cloud links no controller; an Edge's site, or none chosen, needs no session for it.
    ["signed out, the cloud, controller work", destinationOf("cloud"), undefined, "controller", "Device changes are checked by the Halvora cloud; you are not signed in. Use an access token of the Halvora cloud to go on.", "cloud"],
    ["signed out, an Edge's site, controller work", destinationOf(A), undefined, "controller", undefined, undefined],
    ["signed out, nothing chosen, controller work", destinationOf("none"), undefined, "controller", undefined, undefined],
    ["signed out, the cloud, device work", destinationOf("cloud"), undefined, "device", undefined, undefined],
  ];
  it.each(cases)("%s", (_name, destination, session, use, words, signIn) => {
    const m = sessionMismatch(destination, session, use, SERVERS);
    expect(m?.words).toBe(words);
    expect(m === undefined ? undefined : m.signIn.kind === "cloud" ? "cloud" : m.signIn.origin).toBe(signIn);
  });
});
