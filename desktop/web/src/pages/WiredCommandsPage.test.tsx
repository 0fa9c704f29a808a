import { fireEvent, screen, waitFor, within } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import type { SerialPortEntry } from "../native";
import { FakeNative, Reject } from "../native/fake";
import { renderApp, testSession } from "../test/harness";
import { UNKNOWN_OUTCOME, type FailedStep, type WiredCommandOutcome } from "./WiredCommandsPage";

const SERIAL = 0xf1001234;
const PORT: SerialPortEntry = { name: "/dev/ttyUSB0", portType: "usb", vendorId: 0x0403, productId: 0x6001, serialNumber: null, manufacturer: null, product: null };
const ACCEPTED: WiredCommandOutcome = { kind: "execution", confirmed: true, accepted: true, commandToken: 77, commandOp: 0, channel: 2, reason: null };

/** A failure as the native command sends it: its words and the step it ended in. */
function failed(step: FailedStep, message: string) {
  return { message, step };
}

function fake() {
  return new FakeNative().on("get_ble_status", { status: "idle", syncing_serial: null }).on("qel_usb_rs485_list_ports", [PORT]);
}

async function fill(payload: string) {
  await screen.findByRole("option", { name: "/dev/ttyUSB0 (usb)" });
  fireEvent.input(screen.getByRole("textbox", { name: /Serial number/ }), { target: { value: "F1001234" } });
  fireEvent.input(screen.getByRole("textbox", { name: /Payload/ }), { target: { value: payload } });
}

describe("Wired commands page", () => {
  it("sends the chosen command with the edited payload and shows the controller's answer", async () => {
    const f = fake().on("qel_usb_rs485_execute_command", ACCEPTED as never);
    renderApp({ fake: f, path: "/controllers/wired/commands", session: testSession({ accessToken: "tok" }) });
    await fill('{"ch": 2}');
    fireEvent.click(screen.getByRole("button", { name: "Send" }));
    expect(await screen.findByText("HALVORA-QEL-1234 carried out the command.")).toBeTruthy();
    expect(f.callsOf("qel_usb_rs485_execute_command")[0]!.args).toEqual({
      portName: "/dev/ttyUSB0",
      baudRate: 115200,
      deviceId: "HALVORA-QEL-1234",
      serialNumber: SERIAL,
      accessToken: "tok",
      command: { type: "output_on", payload: { ch: 2 } },
    });
    expect(screen.queryByRole("button", { name: "Retry the same command" })).toBeNull();
  });

  it("keeps a change whose answer was lost and retries exactly that command", async () => {
    let calls = 0;
    const f = fake().on("qel_usb_rs485_execute_command", (() => {
      calls += 1;
      if (calls === 1) throw failed("exchange", "invalid packet: USB-RS485 session invalid: reply ended before its frame delimiter: timed out");
      if (calls === 2) throw failed("before-sending", UNKNOWN_OUTCOME);
      return ACCEPTED;
    }) as never);
    renderApp({ fake: f, path: "/controllers/wired/commands", session: testSession({ accessToken: "tok" }) });
    await fill('{"ch": 2}');
    fireEvent.click(screen.getByRole("button", { name: "Send" }));
    expect(await screen.findByText("The controller did not answer.")).toBeTruthy();
    expect(screen.getByLabelText("Pending command").textContent).toContain('"ch": 2');

    fireEvent.input(screen.getByRole("textbox", { name: /Payload/ }), { target: { value: '{"ch": 3}' } });
    fireEvent.click(screen.getByRole("button", { name: "Send" }));
    expect(await screen.findByText("An earlier change has an unknown outcome.")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "Retry the same command" }));
    expect(await screen.findByText("HALVORA-QEL-1234 carried out the command.")).toBeTruthy();
    const sent = f.callsOf("qel_usb_rs485_execute_command").map((c) => c.args!.command);
    expect(sent).toEqual([
      { type: "output_on", payload: { ch: 2 } },
      { type: "output_on", payload: { ch: 3 } },
      { type: "output_on", payload: { ch: 2 } },
    ]);
    await waitFor(() => expect(screen.queryByRole("button", { name: "Retry the same command" })).toBeNull());
  });

  it("names a refusal, offers the retry for a busy controller and explains a recovered transfer", async () => {
    const answers: WiredCommandOutcome[] = [
      { ...ACCEPTED, accepted: false, reason: "INVALID_CHANNEL" },
      { ...ACCEPTED, accepted: false, reason: "COMMAND_BUSY" },
      { kind: "transfer", confirmed: true, accepted: true, recovered: true, transferId: 9, status: "stale_version", detail: 0, appliedVersion: 5 },
    ];
    const f = fake().on("qel_usb_rs485_execute_command", (() => answers.shift()) as never);
    renderApp({ fake: f, path: "/controllers/wired/commands", session: testSession({ accessToken: "tok" }) });
    await fill('{"ch": 2}');
    fireEvent.click(screen.getByRole("button", { name: "Send" }));
    expect(await screen.findByText("HALVORA-QEL-1234 refused the command: INVALID_CHANNEL.")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Retry the same command" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Send" }));
    expect(await screen.findByRole("button", { name: "Retry the same command" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Retry the same command" }));
    expect(await screen.findByText(/the earlier attempt, whose answer was lost, had reached it/)).toBeTruthy();
  });

  it("says that a command refused at its authorization was not sent, and that the session must be renewed", async () => {
    const refused = { ...failed("authorize", "Edge Server denied controller maintenance (401 Unauthorized)"), status: 401 };
    const f = fake().on("qel_usb_rs485_execute_command", new Reject(refused));
    renderApp({ fake: f, path: "/controllers/wired/commands", session: testSession({ accessToken: "tok" }) });
    await fill('{"ch": 2}');
    fireEvent.click(screen.getByRole("button", { name: "Send" }));
    const alert = (await screen.findByText("The command was not sent to HALVORA-QEL-1234.")).closest("[role=alert]") as HTMLElement;
    expect(alert.textContent).toContain("refused your session");
    expect(within(alert).getByRole("link", { name: "Sign in again" }).getAttribute("href")).toBe("/edge/sign-in");
    expect(within(alert).getByText("Edge Server denied controller maintenance (401 Unauthorized)")).toBeTruthy();
    expect(screen.queryByText(/did not get a final answer/)).toBeNull();
    expect(screen.queryByRole("button", { name: "Retry the same command" })).toBeNull();
  });

  it("tells a command that never went out from one that may have reached the controller by the step that failed", async () => {
    const cases: { error: unknown; sent: boolean; words: RegExp }[] = [
      { error: failed("authorize", "Edge Server denied controller maintenance (403 Forbidden)"), sent: false, words: /did not get the permission to maintain the controller/ },
      // Words that name no stage of the exchange: the step decides, not the text.
      { error: failed("before-sending", "USB-RS485 session invalid: cannot open USB-RS485 adapter /dev/ttyUSB0"), sent: false, words: /Nothing reached the controller/ },
      { error: failed("before-sending", "invalid packet: wired 'lora_p2p_config_set' has no typed terminal result decoder"), sent: false, words: /Nothing reached the controller/ },
      // Refused before the command ran (its arguments): no step at all.
      { error: "invalid args for qel_usb_rs485_execute_command: baudRate must be an unsigned 32-bit integer", sent: false, words: /Nothing reached the controller/ },
      { error: failed("exchange", "Edge Server denied controller maintenance (403 Forbidden)"), sent: true, words: /Edge Server denied/ },
      { error: failed("exchange", "invalid packet: wired ACK transfer 7 does not match request 9"), sent: true, words: /does not match request 9/ },
    ];
    for (const c of cases) {
      const f = fake().on("qel_usb_rs485_execute_command", new Reject(c.error));
      const view = renderApp({ fake: f, path: "/controllers/wired/commands", session: testSession({ accessToken: "tok" }) });
      await fill('{"ch": 2}');
      fireEvent.click(screen.getByRole("button", { name: "Send" }));
      const alert = await screen.findByRole("alert");
      const what = JSON.stringify(c.error);
      expect(alert.textContent, what).toContain(c.sent ? "did not get a final answer from HALVORA-QEL-1234" : "was not sent to HALVORA-QEL-1234");
      expect(alert.textContent, what).toMatch(c.words);
      expect(screen.queryByLabelText("Pending command") !== null, what).toBe(c.sent);
      view.unmount();
    }
  });

  it("checks the payload as it is typed and names the chosen command's fields", async () => {
    renderApp({ fake: fake(), path: "/controllers/wired/commands", session: testSession({ accessToken: "tok" }) });
    await fill('{"ch": 2}');
    const editor = screen.getByRole("textbox", { name: /Payload/ }) as HTMLTextAreaElement;
    const send = screen.getByRole("button", { name: "Send" }) as HTMLButtonElement;
    const problem = () => document.getElementById("wired-payload-problem")?.textContent ?? null;

    for (const [text, expected] of [
      ["{ch: 2", /^The payload is not valid JSON/],
      ["[2]", /^The payload is a JSON object/],
      ["  ", /^Write the payload as a JSON object/],
      ['{"ch": 2}', null],
    ] as const) {
      fireEvent.input(editor, { target: { value: text } });
      if (expected === null) expect(problem()).toBeNull();
      else expect(problem()).toMatch(expected);
      expect(editor.getAttribute("aria-invalid")).toBe(expected === null ? "false" : "true");
      expect(send.disabled).toBe(expected !== null);
    }

    // Choosing a command starts its payload and names its fields; a required one left out is pointed at.
    fireEvent.change(screen.getByRole("combobox", { name: "Command" }), { target: { value: "output_pulse" } });
    const fields = () => [...screen.getByRole("group", { name: "Fields of Output pulse" }).querySelectorAll("dt")].map((d) => d.textContent);
    expect(fields()).toEqual(["Channel", "Pulse length", "Polarity"]);
    expect(JSON.parse(editor.value)).toEqual({ ch: 0, ms: 500, polarity: "open" });
    fireEvent.input(editor, { target: { value: '{"ch": 1, "polarity": "open"}' } });
    expect(screen.getByText(/^in milliseconds/).textContent).toContain('(not in the payload yet: write it as "ms")');
    expect(send.disabled).toBe(false); // the controller's encoder is the judge of the values
  });

  it("is reached from the Wired controller screen", async () => {
    renderApp({ fake: fake(), path: "/controllers/wired" });
    fireEvent.click(await screen.findByRole("link", { name: "Send it commands by wire" }));
    expect(await screen.findByRole("heading", { name: "Wired commands" })).toBeTruthy();
  });
});
