import { waitFor } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import { FakeNative } from "../native/fake";
import type { StorageDestination } from "../native";
import { destinationOf, renderApp } from "../test/harness";

const EDGE_A = "https://10.0.0.2:8443";
const STAGING: StorageDestination = { kind: "cloud", origin: null, projectId: "halvora-staging", region: null };

function signInArea(): string {
  return document.querySelector(`main a.area-link[href="/edge/sign-in"] .area-desc`)!.textContent ?? "";
}

describe("the Overview's sign-in area", () => {
  it.each<[string, StorageDestination, string]>([
    [
      "the cloud",
      destinationOf("cloud"),
      "Readings go to the Halvora cloud: syncing, maintenance, firmware updates and controller commands use an access token of the Halvora cloud. An Edge's sign-in serves only that Edge's own screens.",
    ],
    [
      "the staging cloud",
      STAGING,
      "Readings go to the Halvora staging cloud (for testing): syncing, maintenance, firmware updates and controller commands use an access token of the Halvora staging cloud (for testing). An Edge's sign-in serves only that Edge's own screens.",
    ],
    [
      "a saved Edge",
      destinationOf(EDGE_A),
      "Readings go to Edge A main greenhouse: syncing, maintenance and firmware updates use your session of it. Sign in to it once with your Edge account.",
    ],
    [
      "an Edge that is not saved",
      destinationOf("https://10.0.0.9:8443"),
      "Readings go to Edge https://10.0.0.9:8443: syncing, maintenance and firmware updates use your session of it. Sign in to it once with your Edge account.",
    ],
    [
      "nowhere",
      destinationOf("none"),
      "No place for sensor data is chosen yet: syncing, maintenance and firmware updates use a session of the Edge or the Halvora cloud you choose under Where sensor data goes.",
    ],
  ])("with readings going to %s says what the session serves there", async (_, destination, words) => {
    const fake = new FakeNative()
      .on("edge_servers_read", { version: 1, activeId: null, servers: [{ id: "a", name: "Edge A main greenhouse", origin: EDGE_A, anonKey: "k", timescaleApiUrl: EDGE_A }] } as never)
      .keepDestination(destination);
    renderApp({ fake, path: "/" });
    await waitFor(() => expect(signInArea()).toBe(words));
    // The cloud's work never reads as the Edge session's.
    if (destination.kind === "cloud") expect(signInArea()).not.toMatch(/change devices or save readings use this session/);
  });

  it("says nothing of a destination before native code has named one", () => {
    const fake = new FakeNative().on("get_storage_target", () => new Promise<StorageDestination>(() => {}));
    renderApp({ fake, path: "/" });
    expect(signInArea()).toBe("Sign in to an Edge with your Edge account, or use an access token of the Halvora cloud.");
  });
});
