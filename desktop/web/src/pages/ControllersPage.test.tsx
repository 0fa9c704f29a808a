import { fireEvent, screen, waitFor, within } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import type { ControllerStatus, PairControllerResult } from "../native";
import { FakeNative, Reject } from "../native/fake";
import { renderApp } from "../test/harness";
import { controllerErrorHint } from "./ControllersPage";

const SERIAL = 0xf1000a2b;
const PAIRED: PairControllerResult = {
  success: true,
  identity: { device_id: "HALVORA-QEL-0A2B", serial: "F1000A2B", hw_rev: "C3", fw_version: "2.4.1", mode: "ac",
              provisioned: true, dev_eui: null, adv: 1 },
  claimToken: null,
  claimed: false,
};
const channel = (state: number) => ({ state, fault: 0, levelPct: state === 2 ? 100 : 0, currentMa: 0 });
const STATUS: ControllerStatus = { serialNumber: SERIAL, deviceFault: 0, channels: [1, 1, 1, 1].map(channel), readAt: 0 };

function typeSerial(text: string) {
  fireEvent.input(screen.getByLabelText(/Serial number/), { target: { value: text } });
}

describe("Qel controllers page", () => {
  it("pairs through the window, reads the channels and switches one on", async () => {
    const fake = new FakeNative()
      .on("get_ble_status", { status: "idle", syncing_serial: null })
      .on("pair_qel_controller", PAIRED)
      .on("ble_qel_read_status", STATUS)
      .on("ble_qel_output_command", { ...STATUS, channels: [1, 1, 2, 1].map(channel) });
    renderApp({ fake, path: "/controllers" });
    typeSerial("F1000A2B");
    fireEvent.click(screen.getByLabelText(/pairing window only/));
    fireEvent.click(screen.getByRole("button", { name: "Pair" }));
    expect(await screen.findByText("HALVORA-QEL-0A2B")).toBeTruthy();
    expect(fake.callsOf("pair_qel_controller")[0]!.args).toEqual({ serialNumber: SERIAL, accessToken: null, claimChallenge: null, bondOnly: true });

    fireEvent.click(screen.getByRole("button", { name: "Read channels" }));
    const table = await screen.findByRole("table", { name: "Controller channels" });
    fireEvent.click(within(table).getByRole("button", { name: "on channel 2" }));
    await waitFor(() => expect(within(table).getByText("100 %")).toBeTruthy());
    expect(fake.callsOf("ble_qel_output_command")[0]!.args).toEqual({
      serialNumber: SERIAL, deviceId: "HALVORA-QEL-0A2B", accessToken: "", command: { type: "output_on", payload: { ch: 2 } },
    });
    fireEvent.click(within(table).getByRole("button", { name: "pulse channel 1" }));
    await waitFor(() => expect(fake.callsOf("ble_qel_output_command")).toHaveLength(2));
    expect(fake.callsOf("ble_qel_output_command")[1]!.args!.command).toEqual({ type: "output_pulse", payload: { ch: 1, ms: 1000, polarity: "close" } });
  });

  it("tells a closed pairing window as what to do", async () => {
    const text = "qel-link-error:window-closed: Controller refused the window bond: BLE error: x";
    const fake = new FakeNative().on("get_ble_status", { status: "idle", syncing_serial: null }).on("pair_qel_controller", new Reject(text));
    renderApp({ fake, path: "/controllers" });
    typeSerial("4043311659");
    fireEvent.click(screen.getByRole("button", { name: "Pair" }));
    expect(await screen.findByText(/Press its pairing button/)).toBeTruthy();
  });

  it("has advice for every link error code", () => {
    for (const code of ["window-closed", "stale-bond", "key-not-provisioned", "access-denied", "offline", "claim-window-required"])
      expect(controllerErrorHint(`qel-link-error:${code}: x`), code).toBeTruthy();
    expect(controllerErrorHint("Controller refused the output command: LEAK_INTERLOCK")).toMatch(/interlock/);
    expect(controllerErrorHint("something else")).toBeUndefined();
  });
});
