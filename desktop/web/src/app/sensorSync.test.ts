// A sync taken up after the page was loaded again ends with its events; its failure leaves, as one
// started here does, once readings go elsewhere.
import { describe, expect, it } from "vitest";
import { createNativeClient, type StorageDestination } from "../native";
import { FakeNative } from "../native/fake";
import { destinationOf } from "../test/harness";
import { createSensorSync, syncAdvice } from "./sensorSync";
import { Store } from "./store";

const SERIAL = 0xa1000001;
const A = "https://10.0.0.2:8443";
const B = "https://10.0.0.3:8443";

describe("a sync taken up from its events", () => {
  // [where readings went when it was taken up (null: not known yet), where they go when it fails, whether its failure shows]
  const cases: [string, StorageDestination | null, StorageDestination[], boolean][] = [
    ["the same Edge", destinationOf(A), [destinationOf(A)], true],
    ["another Edge", destinationOf(A), [destinationOf(B)], false],
    ["the cloud", destinationOf(A), [destinationOf("cloud")], false],
    ["another cloud project", destinationOf("cloud"), [{ ...destinationOf("cloud"), projectId: "halvora-staging" }], false],
    ["nowhere", destinationOf(A), [destinationOf("none")], false],
    // Where it went is where readings go again when it fails: its advice holds.
    ["elsewhere and back", destinationOf(A), [destinationOf(B), destinationOf(A)], true],
    ["first known after it was taken up", null, [destinationOf(A)], true],
  ];
  it.each(cases)("failing after readings go to %s", (_name, start, changes, shows) => {
    const fake = new FakeNative();
    const destination = new Store<StorageDestination | null>(start);
    const sync = createSensorSync(createNativeClient(fake), destination);
    sync.takeUp(SERIAL);
    for (const d of changes) destination.set(d);
    fake.emit("sync-failed", { serialNumber: SERIAL, error: "sensor data downloaded but storage write failed: 503" });
    expect(sync.store.get()?.step).toBe("ended");
    expect(sync.store.get()?.outcome).toEqual(shows ? { ok: false, error: "sensor data downloaded but storage write failed: 503" } : null);
    sync.dispose();
  });

  it("drops a failure that showed once readings go elsewhere, for good", () => {
    const fake = new FakeNative();
    const destination = new Store<StorageDestination | null>(destinationOf(A));
    const sync = createSensorSync(createNativeClient(fake), destination);
    sync.takeUp(SERIAL);
    fake.emit("sync-failed", { serialNumber: SERIAL, error: "pending sensor data could not be saved" });
    expect(sync.store.get()?.outcome).toEqual({ ok: false, error: "pending sensor data could not be saved" });
    destination.set(destinationOf(A));
    expect(sync.store.get()?.outcome).not.toBeNull();
    destination.set(destinationOf(B));
    destination.set(destinationOf(A));
    expect(sync.store.get()?.outcome).toBeNull();
    sync.dispose();
  });

  it("keeps a success when readings go elsewhere afterwards", () => {
    const fake = new FakeNative();
    const destination = new Store<StorageDestination | null>(destinationOf(A));
    const sync = createSensorSync(createNativeClient(fake), destination);
    sync.takeUp(SERIAL);
    fake.emit("sync-complete", { serialNumber: SERIAL, pointsSynced: 40 });
    destination.set(destinationOf(B));
    expect(sync.store.get()?.outcome).toEqual({ ok: true, pointsSynced: 40 });
    sync.dispose();
  });
});

describe("the advice after a failed sync", () => {
  const EDGE = "Edge Greenhouse A";
  const CHANGED =
    "The certificate of Edge Greenhouse A changed since it was confirmed on this computer, so nothing was sent to it. If the Edge was reinstalled or replaced, confirm its new certificate with Check connection on its card in Saved Edge servers.";
  const FORGOTTEN =
    "the certificate of Edge Greenhouse A is no longer trusted on this computer. The readings wait, kept on this computer, until its certificate is confirmed again";
  const AGAIN = "Press Sync data again once the storage is reachable.";
  const UNANSWERED =
    "Edge Greenhouse A did not answer, so the readings were not saved there. They are kept on this computer and the sensor's log was not cleared; once Edge Greenhouse A answers again, Sync data saves them.";
  const DEVICE_UNANSWERED =
    "Edge Greenhouse A did not answer, so the sensor's access could not be checked and nothing was changed on the sensor. Try again once Edge Greenhouse A answers.";
  const SAVED_ONCE_CONFIRMED = `The readings are kept on this computer and the sensor's log was not cleared. Once the new certificate of ${EDGE} is confirmed with Check connection on its card in Saved Edge servers, Sync data saves them.`;
  // [the failure, the advice]
  const cases: [string, string | undefined][] = [
    [`sensor data downloaded but storage write failed: ${CHANGED}`, SAVED_ONCE_CONFIRMED],
    [`pending sensor data could not be saved: ${CHANGED}`, SAVED_ONCE_CONFIRMED],
    [`sensor data downloaded but storage write failed: ${FORGOTTEN}`, `Confirm the certificate of ${EDGE} again with Check connection on its card in Saved Edge servers, then press Sync data: the readings are kept on this computer.`],
    ["sensor data downloaded but storage write failed: storage error: bulk insert returned 503 Service Unavailable: busy", `The readings are kept on this computer and the sensor's log was not cleared. ${AGAIN}`],
    // Nothing was downloaded: no readings are said to be kept.
    [CHANGED, undefined],
    // The Edge did not answer (switched off, refused, not found, silent until the time-out): it is named as
    // native code names it, which may differ from the destination's name, and never "once the storage is reachable".
    [UNANSWERED, `Check that ${EDGE} is switched on and reachable from this computer, then press Sync data: the readings wait on this computer until it answers.`],
    [UNANSWERED.replaceAll(EDGE, "Edge https://10.0.0.2:8443"), "Check that Edge https://10.0.0.2:8443 is switched on and reachable from this computer, then press Sync data: the readings wait on this computer until it answers."],
    // A device check that Edge did not answer is no sync failure with readings to advise on.
    [DEVICE_UNANSWERED, undefined],
  ];
  it.each(cases)("%s", (error, advice) => {
    expect(syncAdvice(error, EDGE)).toBe(advice);
    if (error.includes("did not answer")) expect(advice ?? "").not.toMatch(/storage is reachable|HTTP request failed/);
  });
});
