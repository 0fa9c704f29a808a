import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createNativeClient, type BleStatus, type ControllerStatus } from "../native";
import { FakeNative, Reject } from "../native/fake";
import { BLE_STATUS_POLL_MS, createSession, DONE_LINGER_MS, EVENT_LOG_LIMIT, STALE_ACTIVITY_MS } from "./session";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function setup() {
  const fake = new FakeNative();
  const native = createNativeClient(fake);
  const session = createSession(native);
  return { fake, native, session, ids: () => session.activities.get().map((a) => `${a.id}:${a.state}`) };
}

describe("session", () => {
  it("keeps the newest events up to the limit", () => {
    const { fake, session } = setup();
    for (let i = 0; i < EVENT_LOG_LIMIT + 25; i++) fake.emit("sync-progress", { serialNumber: 1, received: i, total: 1000 });
    const log = session.events.get();
    expect(log).toHaveLength(EVENT_LOG_LIMIT);
    expect((log[0]!.payload as { received: number }).received).toBe(25);
    expect(log.at(-1)!.seq).toBe(EVENT_LOG_LIMIT + 25);
    session.dispose();
  });

  it("drops finished work after a while, keeps failures, and drops work whose events stopped", () => {
    const { fake, session, ids } = setup();
    fake.emit("qel-ota-progress", { serialNumber: 0xf1000001, sent: 10, total: 100, percent: 10, transport: "usb_rs485" });
    fake.emit("qel-ota-complete", { serialNumber: 0xf1000001, imageBytes: 100, success: true, transport: "usb_rs485" });
    fake.emit("qel-ota-failed", { serialNumber: 0xf1000002, error: "timeout", transport: "ble" });
    fake.emit("sensor-firmware-progress", { serialNumber: 0xa1000003, stage: "sending", percent: 40 });
    expect(ids()).toEqual(["qel-ota:F1000001:done", "qel-ota:F1000002:failed", "sensor-fw:A1000003:running"]);
    expect(session.activities.get()[0]!.title).toBe("Controller F1000001 firmware (USB-RS485)");

    vi.advanceTimersByTime(DONE_LINGER_MS + 1_000);
    expect(ids()).toEqual(["qel-ota:F1000002:failed", "sensor-fw:A1000003:running"]);

    vi.advanceTimersByTime(STALE_ACTIVITY_MS);
    expect(ids()).toEqual(["qel-ota:F1000002:failed"]);
    session.dispose();
  });

  it("lists a sync that already runs when the page starts (loaded again during it), and its end", async () => {
    const fake = new FakeNative().on("get_ble_status", { status: "syncing", syncing_serial: 0xa1000001 });
    const session = createSession(createNativeClient(fake));
    const ids = () => session.activities.get().map((a) => `${a.id}:${a.state}`);
    await vi.advanceTimersByTimeAsync(0);
    expect(session.bleStatus.get()).toEqual({ status: "syncing", syncing_serial: 0xa1000001 });
    expect(ids()).toEqual(["sync:A1000001:running"]);
    expect(session.activities.get()[0]!.title).toBe("Sync sensor A1000001");
    fake.emit("sync-complete", { serialNumber: 0xa1000001, pointsSynced: 1500 });
    expect(ids()).toEqual(["sync:A1000001:done"]);
    expect(session.activities.get()[0]!.detail).toBe("1500 readings saved");
    session.dispose();
  });

  it("keeps a sync's own progress when the status word comes after it, and lists nothing for other words", async () => {
    for (const status of [
      { status: "syncing", syncing_serial: 0xa1000001 },
      { status: "syncing", syncing_serial: null },
      { status: "busy", syncing_serial: null },
    ] as const) {
      let answer: (s: BleStatus) => void = () => {};
      const fake = new FakeNative().on("get_ble_status", () => new Promise<BleStatus>((r) => (answer = r)));
      const session = createSession(createNativeClient(fake));
      fake.emit("sync-progress", { serialNumber: 0xa1000001, received: 300, total: 1500 });
      answer(status);
      await vi.advanceTimersByTimeAsync(0);
      expect(session.activities.get().map((a) => a.detail)).toEqual(["300 of 1500 readings"]);
      session.dispose();
    }
  });

  it("lists a gateway card write with its progress until it is written", () => {
    const { fake, session, ids } = setup();
    fake.emit("gateway-sd-progress", { phase: "writing", bytesDone: 512 * 1024 * 1024, bytesTotal: 2048 * 1024 * 1024 });
    expect(ids()).toEqual(["gateway-sd:running"]);
    expect(session.activities.get()[0]!.title).toBe("Gateway SD card");
    expect(session.activities.get()[0]!.percent).toBe(25);
    fake.emit("gateway-sd-progress", { phase: "settings", bytesDone: 0, bytesTotal: 0 });
    expect(session.activities.get()[0]!.detail).toBe("Writing the gateway settings");
    fake.emit("gateway-sd-progress", { phase: "done", bytesDone: 0, bytesTotal: 0 });
    expect(ids()).toEqual(["gateway-sd:done"]);
    session.dispose();
  });

  it("keeps a wired update that was sent but never confirmed as not done", () => {
    const { fake, session, ids } = setup();
    fake.emit("qel-ota-complete", { serialNumber: 0xf1000001, imageBytes: 100, success: false, transport: "usb_rs485", outcome: "unverified" });
    expect(ids()).toEqual(["qel-ota:F1000001:failed"]);
    expect(session.activities.get()[0]!.detail).toContain("check the firmware version");
    session.dispose();
  });

  it("counts a configuration push as done when every byte was delivered", () => {
    const { fake, session, ids } = setup();
    const push = (delivered: number) =>
      fake.emit("qel-config-push-progress", { serialNumber: 0xf1000001, commandType: "modbus_config_set", deliveredBytes: delivered, totalBytes: 600, transport: "ble" });
    push(300);
    expect(ids()).toEqual(["qel-config:F1000001:running"]);
    expect(session.activities.get()[0]!.percent).toBe(50);
    push(600);
    expect(ids()).toEqual(["qel-config:F1000001:done"]);
    session.dispose();
  });

  it("ends a task when its command ends: failed with the command's error, taken off on a cancel, done on success", async () => {
    const { fake, native, session, ids } = setup();
    fake.emit("gateway-image-progress", { phase: "checking", bytesDownloaded: 0, bytesTotal: 0 });
    fake.emit("sync-started", { serialNumber: 0xa1000001 });
    fake.emit("qel-ota-progress", { serialNumber: 0xf1000001, sent: 10, total: 100, percent: 10, transport: "ble" });
    expect(ids()).toEqual(["gateway-image:running", "sync:A1000001:running", "qel-ota:F1000001:running"]);

    fake
      .on("ensure_gateway_image", new Reject("the gateway image download was refused: HTTP 403"))
      .on("ble_sync_device", new Reject("operation cancelled in the native confirmation dialog"))
      .on("ble_qel_ota", null as never);
    await expect(native.invoke("ensure_gateway_image")).rejects.toThrow("HTTP 403");
    await expect(native.invoke("ble_sync_device", { serialNumber: 0xa1000001, accessToken: "t" })).rejects.toThrow();
    await native.invoke("ble_qel_ota", { serialNumber: 0xf1000001, gblPath: "/i.gbl", deviceId: "HALVORA-QEL-0001", accessToken: "" });

    expect(ids()).toEqual(["gateway-image:failed", "qel-ota:F1000001:done"]);
    expect(session.activities.get()[0]!.detail).toBe("the gateway image download was refused: HTTP 403");
    // Nothing keeps animating: the failure stays until dismissed, the finished update goes after a while.
    vi.advanceTimersByTime(DONE_LINGER_MS + 1_000);
    expect(ids()).toEqual(["gateway-image:failed"]);
    session.dispose();
  });

  it("reads the Bluetooth status while a command holds the radio, and again when it ends", async () => {
    const { fake, native, session } = setup();
    let word: BleStatus["status"] = "idle";
    let finish: (s: ControllerStatus) => void = () => {};
    fake
      .on("get_ble_status", () => ({ status: word, syncing_serial: null }))
      .on("ble_qel_read_status", () => new Promise((resolve) => (finish = resolve)));
    fake.emit("ble-status-changed", { status: "idle", syncing_serial: null });

    const read = native.invoke("ble_qel_read_status", { serialNumber: 0xf1000001, deviceId: "HALVORA-QEL-0001", accessToken: "" });
    word = "busy";
    await vi.advanceTimersByTimeAsync(BLE_STATUS_POLL_MS);
    expect(session.bleStatus.get()?.status).toBe("busy");

    word = "idle";
    finish({ serialNumber: 0xf1000001, deviceFault: 0, channels: [], readAt: 0 });
    await read;
    await vi.advanceTimersByTimeAsync(0);
    expect(session.bleStatus.get()?.status).toBe("idle");
    // No command holds the radio: the status is not polled any more.
    const polls = fake.callsOf("get_ble_status").length;
    await vi.advanceTimersByTimeAsync(BLE_STATUS_POLL_MS * 5);
    expect(fake.callsOf("get_ble_status")).toHaveLength(polls);
    session.dispose();
  });

  it("stops listening when disposed", () => {
    const { fake, session } = setup();
    session.dispose();
    expect(fake.listenerCount("ble-status-changed")).toBe(0);
    expect(fake.listenerCount("sync-progress")).toBe(0);
  });
});
