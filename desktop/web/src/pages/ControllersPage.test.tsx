import { act, fireEvent, screen, waitFor, within } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import type { ControllerStatus, DeviceListEntry, PairQelResult } from "../native";
import { FakeNative, Reject } from "../native/fake";
import { formatTime } from "../app/format";
import { destinationOf, renderApp, testSession } from "../test/harness";

const SERIAL = 0xf1000a2b;

const IDENTITY = {
  device_id: "HALVORA-QEL-0A2B",
  serial: "F1000A2B",
  hw_rev: "C",
  fw_version: "2.4.1",
  mode: "dc",
  provisioned: true,
  dev_eui: null,
  adv: 1,
};

function status(states: number[], extra: Partial<ControllerStatus> = {}): ControllerStatus {
  return {
    serialNumber: SERIAL,
    deviceFault: 0,
    channels: states.map((state, k) => ({ state, fault: k === 1 ? 3 : 0, levelPct: state ? 100 : 0, currentMa: state ? 500 : 0 })),
    readAt: Date.UTC(2026, 0, 5, 9, 30, 0),
    ...extra,
  };
}

const CONTROLLER_IN_RANGE: DeviceListEntry = {
  serial_number: SERIAL,
  hex_serial_number: "F1000A2B",
  firmware_version: "2.4.1",
  battery_level: 0,
  air_temp: 0,
  humidity: 0,
  vpd: 0,
  point_count: 0,
  pair_status: 0,
  lora_network_name: "",
  lora_region_name: "",
  lora_interval: 0,
  co2: 0,
};
const SENSOR_IN_RANGE: DeviceListEntry = { ...CONTROLLER_IN_RANGE, serial_number: 0xa1000001, hex_serial_number: "A1000001" };

// No destination chosen: no cloud project, so the controller's bond or pairing window is enough and
// every button works signed out (what the cloud as the destination holds back is in sessionDestination.test).
function controllersFake(stored: DeviceListEntry[] = []) {
  return new FakeNative()
    .on("get_ble_status", { status: "idle", syncing_serial: null })
    .on("get_discovered_devices", stored)
    .on("get_storage_target", destinationOf("none"));
}

async function enterSerial(text = "F1000A2B") {
  fireEvent.input(await screen.findByRole("textbox", { name: /Serial number/ }), { target: { value: text } });
}

function alertIn(cardTitle: string): HTMLElement {
  const card = screen.getByRole("heading", { name: cardTitle }).closest("section") as HTMLElement;
  return within(card).getByRole("alert");
}

function channelRow(ch: number): HTMLElement {
  return screen.getByRole("table", { name: "Channels of HALVORA-QEL-0A2B" }).querySelector(`tr[data-channel="${ch}"]`) as HTMLElement;
}

function cells(row: HTMLElement): string[] {
  return [...row.querySelectorAll("td:not(.cell-actions)")].map((td) => td.textContent ?? "");
}

describe("Qel controllers page", () => {
  it("derives the device id from the serial and picks a controller heard in the last scan", async () => {
    renderApp({ fake: controllersFake([SENSOR_IN_RANGE, CONTROLLER_IN_RANGE]), path: "/controllers" });
    const pick = await screen.findByRole("button", { name: "F1000A2B" });
    // Sensors are no controllers and are not offered.
    expect(screen.queryByRole("button", { name: "A1000001" })).toBeNull();
    expect((screen.getByRole("button", { name: "Pair" }) as HTMLButtonElement).disabled).toBe(true);

    fireEvent.click(pick);
    expect(screen.getByText("HALVORA-QEL-0A2B")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Pair" }) as HTMLButtonElement).disabled).toBe(false);

    await enterSerial("A1000001");
    expect(screen.getByText(/A1000001 is not a Qel controller/)).toBeTruthy();
    expect((screen.getByRole("button", { name: "Pair" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("pairs through the pairing window only and tells the identity, not claimed", async () => {
    const answer: PairQelResult = { success: true, identity: IDENTITY, claimToken: null, claimed: false };
    let finish: (v: PairQelResult) => void = () => {};
    const fake = controllersFake().on("pair_qel_controller", () => new Promise((resolve) => (finish = resolve)));
    renderApp({ fake, path: "/controllers" });
    await enterSerial();
    fireEvent.click(screen.getByRole("checkbox", { name: /Pairing window only/ }));
    fireEvent.click(screen.getByRole("button", { name: "Pair" }));

    expect(await screen.findByText("Pairing controller F1000A2B…")).toBeTruthy();
    // One radio job at a time.
    expect((screen.getByRole("button", { name: "Read status" }) as HTMLButtonElement).disabled).toBe(true);
    expect(fake.callsOf("pair_qel_controller")[0]!.args).toMatchObject({ serialNumber: SERIAL, bondOnly: true, accessToken: null, claimChallenge: null });

    finish(answer);
    const shown = await screen.findByLabelText("Pairing answer of HALVORA-QEL-0A2B");
    expect(shown.textContent).toContain("Controller HALVORA-QEL-0A2B is paired with this computer.");
    expect(shown.textContent).toContain("linked through its pairing window only, so it is not claimed");
    const facts = Object.fromEntries(
      [...shown.querySelectorAll(".fact")].map((f) => [f.querySelector("dt")!.textContent, f.querySelector("dd")!.textContent]),
    );
    expect(facts).toEqual({
      "Device id": "HALVORA-QEL-0A2B",
      Serial: "F1000A2B",
      "Hardware revision": "C",
      Firmware: "2.4.1",
      Outputs: "DC",
      Provisioned: "Yes",
      "LoRaWAN DevEUI": "None",
      "Advertising value": "1",
      Claimed: "No",
    });
  });

  it("pairs through the cloud with the session's token and a claim challenge, and says it is claimed", async () => {
    const token = "c".repeat(33) + "03";
    const fake = controllersFake().on("pair_qel_controller", { success: true, identity: IDENTITY, claimToken: token, claimed: true });
    renderApp({ fake, path: "/controllers", session: testSession({ accessToken: "eyJ.user-u1.sig" }) });
    await enterSerial(" f1000a2b ");
    fireEvent.input(screen.getByRole("textbox", { name: /Claim challenge/ }), { target: { value: "00112233445566778899aabbccddeeff" } });
    fireEvent.click(screen.getByRole("button", { name: "Pair" }));

    expect(await screen.findByText(/It is claimed into your Halvora account\./)).toBeTruthy();
    expect(fake.callsOf("pair_qel_controller")[0]!.args).toMatchObject({
      serialNumber: SERIAL,
      accessToken: "eyJ.user-u1.sig",
      claimChallenge: "00112233445566778899aabbccddeeff",
      bondOnly: false,
    });
    // The claim token is a credential and the access token a secret: neither is put on the screen.
    expect(document.body.textContent).not.toContain(token);
    expect(document.body.textContent).not.toContain("eyJ.user-u1.sig");
  });

  it("refuses a claim challenge that is not 32 hexadecimal digits before anything is sent", async () => {
    const fake = controllersFake();
    renderApp({ fake, path: "/controllers" });
    await enterSerial();
    fireEvent.input(screen.getByRole("textbox", { name: /Claim challenge/ }), { target: { value: "0011" } });
    expect(screen.getByText("A claim challenge is 32 hexadecimal digits.")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Pair" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it.each([
    ["window-closed", "Controller refused the window bond: BLE error: Insufficient Authentication", "Press the pairing button on the controller"],
    ["key-not-provisioned", "Controller key not provisioned", "Halvora Cloud holds no key for this controller"],
    ["claim-window-required", "this account is not a member and no claim attestation was available", "must first be claimed"],
  ])("tells a failed pairing with code %s as what to do, the message still shown", async (code, message, advice) => {
    const fake = controllersFake().on("pair_qel_controller", new Reject(`qel-link-error:${code}: ${message}`));
    renderApp({ fake, path: "/controllers" });
    await enterSerial();
    fireEvent.click(screen.getByRole("button", { name: "Pair" }));

    await waitFor(() => alertIn("Pairing"));
    const alert = alertIn("Pairing");
    expect(within(alert).getByText("Controller F1000A2B could not be paired.")).toBeTruthy();
    expect(within(alert).getByText(message)).toBeTruthy();
    expect(within(alert).getByText(`Code: ${code}`)).toBeTruthy();
    expect(alert.textContent).toContain(advice);
  });

  // An old failure leaves once a later attempt reached the controller, whichever card it was in.
  it.each([
    ["Pair", "Pairing", "Read status", "Outputs"],
    ["Read status", "Outputs", "Pair", "Pairing"],
    ["Switch channel 1 on", "Outputs", "Pair", "Pairing"],
  ])("a failed %s (in %s) leaves once %s succeeds", async (first, firstCard, later, laterCard) => {
    const window = "qel-link-error:window-closed: Controller refused the window bond: BLE error: Not paired";
    let pairs = 0;
    const paired: PairQelResult = { success: true, identity: IDENTITY, claimToken: null, claimed: false };
    const fake = controllersFake()
      .on("pair_qel_controller", () => (++pairs === 1 && first === "Pair" ? Promise.reject(window) : Promise.resolve(paired)))
      .on("ble_qel_read_status", () => (first === "Read status" ? Promise.reject(window) : Promise.resolve(status([1, 0, 0, 0]))))
      .on("ble_qel_output_command", () => Promise.reject(window));
    renderApp({ fake, path: "/controllers" });
    await enterSerial();
    fireEvent.click(screen.getByRole("button", { name: first }));
    await waitFor(() => alertIn(firstCard));
    expect(alertIn(firstCard).textContent).toContain("The controller's pairing window is not open");

    fireEvent.click(screen.getByRole("button", { name: later }));
    const card = (title: string) => screen.getByRole("heading", { name: title }).closest("section") as HTMLElement;
    await waitFor(() => expect(card(laterCard).textContent).toMatch(later === "Pair" ? /is paired with this computer/ : /answered with the status/));
    expect(within(card(firstCard)).queryByRole("alert")).toBeNull();
  });

  it("reads the channel table, and an output command's answer updates it", async () => {
    const fake = controllersFake()
      .on("ble_qel_read_status", status([1, 2, 0, 0]))
      .on("ble_qel_output_command", status([1, 2, 2, 0], { readAt: Date.UTC(2026, 0, 5, 9, 31, 0) }));
    renderApp({ fake, path: "/controllers" });
    await enterSerial();
    // Before a read the table is there with its buttons and no values.
    expect(cells(channelRow(2))).toEqual(["–", "–", "–", "–"]);

    fireEvent.click(screen.getByRole("button", { name: "Read status" }));
    await waitFor(() => expect(cells(channelRow(0))).toEqual(["off", "None", "100 %", "500 mA"]));
    expect(cells(channelRow(1))).toEqual(["on", "AC power lost (code 3)", "100 %", "500 mA"]);
    // The controller's own fault reads as on the wired screen.
    expect(screen.getByText("Controller fault").nextElementSibling?.textContent).toBe("None");
    expect(cells(channelRow(2))).toEqual(["unknown", "None", "0 %", "0 mA"]);
    expect(fake.callsOf("ble_qel_read_status")[0]!.args).toEqual({ serialNumber: SERIAL, deviceId: "HALVORA-QEL-0A2B", accessToken: "" });

    fireEvent.click(screen.getByRole("button", { name: "Switch channel 2 on" }));
    await waitFor(() => expect(cells(channelRow(2))).toEqual(["on", "None", "100 %", "500 mA"]));
    expect(screen.getByText(/took the command to switch channel 2 on/)).toBeTruthy();
    expect(fake.callsOf("ble_qel_output_command")[0]!.args).toEqual({
      serialNumber: SERIAL,
      deviceId: "HALVORA-QEL-0A2B",
      accessToken: "",
      command: { type: "output_on", payload: { ch: 2 } },
    });
  });

  it("sends a pulse with its length and polarity, and holds back a length the command cannot carry", async () => {
    const fake = controllersFake().on("ble_qel_output_command", status([0, 0, 0, 0]));
    renderApp({ fake, path: "/controllers" });
    await enterSerial();
    const length = screen.getByRole("textbox", { name: "Pulse length (ms)" });

    fireEvent.input(length, { target: { value: "70000" } });
    expect(screen.getByText("A pulse lasts 1 to 65535 ms.")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Pulse channel 3" }) as HTMLButtonElement).disabled).toBe(true);

    fireEvent.input(length, { target: { value: "2500" } });
    fireEvent.change(screen.getByRole("combobox", { name: "Pulse polarity" }), { target: { value: "close" } });
    fireEvent.click(screen.getByRole("button", { name: "Pulse channel 3" }));
    expect(await screen.findByText(/took the command to pulse channel 3 for 2500 ms/)).toBeTruthy();
    expect(fake.callsOf("ble_qel_output_command")[0]!.args).toMatchObject({
      command: { type: "output_pulse", payload: { ch: 3, ms: 2500, polarity: "close" } },
    });
  });

  it.each([
    ["Switch channel 0 on", "switch channel 0 on"],
    ["Switch channel 1 off", "switch channel 1 off"],
    ["Pulse channel 3", "pulse channel 3 for 1000 ms"],
  ])("says in one sentence, without stray spaces, that the controller took %s", async (button, words) => {
    const fake = controllersFake().on("ble_qel_output_command", status([0, 0, 0, 0]));
    renderApp({ fake, path: "/controllers" });
    await enterSerial();
    fireEvent.click(screen.getByRole("button", { name: button }));
    const answer = await screen.findByText(/took the command/);
    expect(answer.textContent).toBe(`Controller HALVORA-QEL-0A2B took the command to ${words}. The table shows the status it answered with.`);
    // One text node, so that the words are not pieced together where they are shown or read.
    expect(answer.childNodes).toHaveLength(1);
  });

  it("tells a refused output command in words and keeps the last status", async () => {
    const fake = controllersFake()
      .on("ble_qel_read_status", status([1, 0, 0, 0]))
      .on("ble_qel_output_command", new Reject("Controller refused the output command: LEAK_INTERLOCK"));
    renderApp({ fake, path: "/controllers" });
    await enterSerial();
    fireEvent.click(screen.getByRole("button", { name: "Read status" }));
    await waitFor(() => expect(cells(channelRow(0))[0]).toBe("off"));

    fireEvent.click(screen.getByRole("button", { name: "Switch channel 2 on" }));
    await waitFor(() => alertIn("Outputs"));
    const alert = alertIn("Outputs");
    expect(within(alert).getByText("Controller HALVORA-QEL-0A2B refused to switch channel 2 on.")).toBeTruthy();
    expect(within(alert).getByText("Controller refused the output command: LEAK_INTERLOCK")).toBeTruthy();
    expect(alert.textContent).toContain("A leak was detected and the controller's leak interlock keeps its outputs off.");
    expect(cells(channelRow(0))[0]).toBe("off");
  });

  it("tells a link failure of a status read as what to do", async () => {
    const fake = controllersFake().on("ble_qel_read_status", new Reject("qel-link-error:access-denied: no access to this Controller"));
    renderApp({ fake, path: "/controllers" });
    await enterSerial();
    fireEvent.click(screen.getByRole("button", { name: "Read status" }));
    await waitFor(() => alertIn("Outputs"));
    const alert = alertIn("Outputs");
    expect(within(alert).getByText("The status of HALVORA-QEL-0A2B could not be read.")).toBeTruthy();
    expect(within(alert).getByText("no access to this Controller")).toBeTruthy();
    expect(alert.textContent).toContain("The signed-in account has no access to this controller.");
  });

  it("keeps the outputs it read, with their time, when the person leaves and comes back", async () => {
    const fake = controllersFake().on("ble_qel_read_status", status([1, 2, 0, 0]));
    const { services } = renderApp({ fake, path: "/controllers" });
    await enterSerial();
    fireEvent.click(screen.getByRole("button", { name: "Read status" }));
    await waitFor(() => expect(cells(channelRow(1))[0]).toBe("on"));
    const readAt = `read at ${formatTime(Date.UTC(2026, 0, 5, 9, 30, 0))}`;
    const outputsCard = () => screen.getByRole("heading", { name: "Outputs" }).closest("section") as HTMLElement;
    expect(outputsCard().textContent).toContain(readAt);

    act(() => services.router.navigate("/"));
    await waitFor(() => expect(screen.queryByRole("heading", { name: "Qel controllers" })).toBeNull());
    act(() => services.router.navigate("/controllers"));

    await screen.findByRole("heading", { name: "Qel controllers" });
    expect(cells(channelRow(0))).toEqual(["off", "None", "100 %", "500 mA"]);
    expect(cells(channelRow(1))[0]).toBe("on");
    expect(outputsCard().textContent).toContain(readAt);
    expect(fake.callsOf("ble_qel_read_status")).toHaveLength(1);

    // Another controller has none read yet; the first one's come back with it.
    await enterSerial("F1000B00");
    expect(cells(screen.getByRole("table", { name: "Channels of HALVORA-QEL-0B00" }).querySelector('tr[data-channel="1"]') as HTMLElement)[0]).toBe("–");
    await enterSerial("F1000A2B");
    expect(cells(channelRow(1))[0]).toBe("on");
  });

  it("starts afresh when another controller is entered", async () => {
    const fake = controllersFake().on("ble_qel_read_status", status([1, 0, 0, 0]));
    renderApp({ fake, path: "/controllers" });
    await enterSerial();
    fireEvent.click(screen.getByRole("button", { name: "Read status" }));
    await waitFor(() => expect(cells(channelRow(0))[0]).toBe("off"));

    await enterSerial("F1000B00");
    const table = screen.getByRole("table", { name: "Channels of HALVORA-QEL-0B00" });
    expect(cells(table.querySelector('tr[data-channel="0"]') as HTMLElement)[0]).toBe("–");
  });
});
