import { describe, expect, it } from "vitest";
import { controllerErrorHint, LINK_ERROR_ADVICE, parseLinkError, readableMessage, refusalWords } from "./errors";
import { controllerDeviceId, readControllerSerial } from "./identity";

describe("coded link failures", () => {
  // Each code the controller commands send, with a text they really send and what the person must hear.
  it.each([
    [
      "window-closed",
      "qel-link-error:window-closed: Controller refused the window bond: BLE error: Insufficient Authentication. Open the controller's pairing window (button or `linkopen`) and try again. A Controller whose radio is set to Sidewalk needs Halvora Cloud to link it",
      /pairing window is not open.*Press the pairing button on the controller/,
    ],
    [
      "stale-bond",
      "qel-link-error:stale-bond: Controller link failed: BLE error: Peer removed pairing information. Open the controller's pairing window (button or `linkopen`) and try again",
      /no longer accepts the bond.*pair again/,
    ],
    ["key-not-provisioned", "qel-link-error:key-not-provisioned: Controller key not provisioned", /holds no key.*"Pairing window only"/],
    ["access-denied", "qel-link-error:access-denied: no access to this Controller", /account has no access.*ask the site's owner/],
    ["offline", "qel-link-error:offline: cloud unreachable: connection refused", /did not answer.*internet connection/],
    [
      "claim-window-required",
      "qel-link-error:claim-window-required: Press the Controller's pairing button, then try again.",
      /must first be claimed.*open its pairing window/,
    ],
  ] as const)("%s", (code, text, advice) => {
    const parsed = parseLinkError(text)!;
    expect(parsed.code).toBe(code);
    expect(text).toBe(`qel-link-error:${code}: ${parsed.message}`);
    // The message stays readable on its own, without the machine prefix.
    expect(readableMessage(text)).toBe(parsed.message);
    expect(controllerErrorHint(text)).toMatch(advice);
  });

  it("has advice for exactly the six codes", () => {
    expect(Object.keys(LINK_ERROR_ADVICE).sort()).toEqual(
      ["access-denied", "claim-window-required", "key-not-provisioned", "offline", "stale-bond", "window-closed"],
    );
  });

  it.each([
    // Not at the start: the prefix only counts with nothing before it.
    "Controller link failed: qel-link-error:offline: x",
    "qel-link-error:offline",
    "qel-link-error:: no code",
    "qel-link-error:Window Closed: capitals are no code",
  ])("is no coded failure: %s", (text) => {
    expect(parseLinkError(text)).toBeUndefined();
    expect(readableMessage(text)).toBe(text);
  });

  it("keeps a code it does not know whole, without advice", () => {
    const text = "qel-link-error:radio-sidewalk: something new";
    expect(parseLinkError(text)).toEqual({ code: "radio-sidewalk", message: "something new" });
    expect(readableMessage(text)).toBe(text);
    expect(controllerErrorHint(text)).toBeUndefined();
  });
});

describe("controllerErrorHint", () => {
  it.each([
    ["Controller refused the output command: LEAK_INTERLOCK", "leak interlock keeps its outputs off"],
    ["Controller refused the output command: UNKNOWN", "does not know"],
    ["Controller refused the output command: STALE_CONFIG", "(STALE_CONFIG)"],
    ["Controller not found over Bluetooth: serial F1000A2B was not heard", "not heard over Bluetooth"],
    ["Controller not found: serial F1000A2B was not heard over Bluetooth", "not heard over Bluetooth"],
    ["Bluetooth scan failed: the Bluetooth adapter is not ready (it may be switched off); switch Bluetooth on and try again", "could not scan"],
    ["Selected Bluetooth device is not a Controller", "start with F1"],
    ["a valid signed-in session is required for controller maintenance", "access token is not usable"],
    ["Controller command write failed: BLE error: write failed: the device is not connected (it may have gone out of range); move closer to it and try again", "may not have reached"],
    ["connection failed after 5 attempts: the device ended the connection; move closer to it and try again", "did not accept a Bluetooth connection"],
    ["connection failed: BLE error: service discovery timed out after 10s", "did not accept a Bluetooth connection"],
    ["Controller status read returned 20 bytes; the snapshot is 21 bytes", "firmware may not match"],
    ["Controller authorization failed: Controller issued a 20-byte nonce, wanted 16", "did not accept this computer's authorization"],
    // The session that native code did not send: not the controller's refusal, nor a network fault.
    [
      "Controller authorization failed: your session was not sent: the session was issued by https://127.0.0.1:8443 and is not sent to https://us-central1-halvora-prod.cloudfunctions.example",
      "Nothing was sent: the session you use was issued by another server",
    ],
    ["Controller claim failed: your session was not sent: the session was issued by https://10.0.0.1:8443 and is not sent to https://x", "Nothing was sent"],
    ["controller access was not checked with Halvora Cloud: your session was not sent: the session was issued by https://10.0.0.1:8443 and is not sent to https://x", "Nothing was sent"],
    ["Bluetooth is busy with another operation; try again shortly", "using the radio"],
    ["something new", undefined],
  ])("%s", (text, hint) => {
    const got = controllerErrorHint(text);
    if (hint === undefined) expect(got).toBeUndefined();
    else expect(got).toContain(hint);
  });

  it("words every refusal reason, known or not", () => {
    expect(refusalWords("COMMAND_BUSY")).toContain("busy with another command");
    expect(refusalWords("NEW_REASON")).toBe("The controller refused the command (NEW_REASON).");
  });
});

describe("controller serials", () => {
  it.each([
    ["F1000A2B", 0xf1000a2b],
    [" f1000a2b ", 0xf1000a2b],
    ["0xF1000A2B", 0xf1000a2b],
    ["F100-0A2B", 0xf1000a2b],
    ["4043311659", 0xf1000a2b],
  ])("reads %j", (text, serial) => {
    expect(readControllerSerial(text)).toEqual({ serial });
  });

  it.each([
    ["A1000001", "A1000001 is not a Qel controller"],
    ["F1G00A2B", "eight hexadecimal digits"],
    ["F1000A2B0", "eight hexadecimal digits"],
    ["9999999999", "too large"],
  ])("refuses %j", (text, problem) => {
    const got = readControllerSerial(text);
    expect("problem" in got && got.problem).toContain(problem);
  });

  it("derives the device id from the low 16 bits", () => {
    expect(controllerDeviceId(0xf1000a2b)).toBe("HALVORA-QEL-0A2B");
    expect(controllerDeviceId(0xf100000f)).toBe("HALVORA-QEL-000F");
    expect(controllerDeviceId(0xf123ffff)).toBe("HALVORA-QEL-FFFF");
  });
});
