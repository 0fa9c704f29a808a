// Whose session goes where: the screens whose commands carry the session name a session of another
// server than the one the work goes to before anything is pressed, hold that work back and offer the
// sign-in for the destination's server; a refusal from native code offers the same.
import { act, cleanup, fireEvent, screen, waitFor, within } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import type { EdgeConnection, EdgeServersDoc, StorageDestination } from "../native";
import { FakeNative, Reject } from "../native/fake";
import { destinationOf, renderApp, testSession } from "../test/harness";

const FP = "0123456789abcdef".repeat(4);
const A = "https://10.0.0.2:8443";
const B = "https://10.0.0.3:8443";
const edge = (origin: string): EdgeConnection => ({ supabaseUrl: origin, anonKey: "k", timescaleApiUrl: origin });
// B is the Edge in use ("Use this Edge"); readings go to A.
const SAVED: EdgeServersDoc = {
  version: 1,
  activeId: "b",
  servers: [
    { id: "a", name: "Greenhouse A", origin: A, fingerprint: FP },
    { id: "b", name: "Greenhouse B", origin: B, fingerprint: FP },
  ],
};

function fake(destination: StorageDestination) {
  return new FakeNative()
    .on("get_ble_status", { status: "idle", syncing_serial: null })
    .on("get_discovered_devices", [])
    .on("edge_servers_read", SAVED)
    .on("get_storage_target", destination);
}

async function enterSerial(text = "A1000001") {
  fireEvent.input(await screen.findByRole("textbox", { name: /Serial number/ }), { target: { value: text } });
}

const notice = () => screen.findByRole("status", { name: "Session and destination" });

describe("a session of another server than where the work goes", () => {
  it.each([
    ["another Edge", destinationOf(A), edge(B), "Readings go to Edge Greenhouse A; you are signed in to Edge Greenhouse B. Sign in to Edge Greenhouse A to sync.", A],
    ["the cloud's", destinationOf(A), null, "Readings go to Edge Greenhouse A; your session was not issued by it. Sign in to Edge Greenhouse A to sync.", A],
    ["an Edge's, readings to the cloud", destinationOf("cloud"), edge(B), "Readings go to the Halvora cloud; you are signed in to Edge Greenhouse B. Use an access token of the Halvora cloud to sync.", "cloud"],
  ])("Halvora sensors: %s session is named before Sync, which waits with Erase log", async (_name, destination, sessionEdge, words, signIn) => {
    const f = fake(destination);
    renderApp({ fake: f, path: "/sensors", session: testSession({ edge: sessionEdge }) });
    await enterSerial();
    expect((await notice()).textContent).toBe(words);
    for (const name of ["Sync data", "Erase log"]) {
      const button = screen.getByRole("button", { name });
      expect(button).toHaveProperty("disabled", true);
      fireEvent.click(button);
    }
    expect(f.callsOf("ble_sync_device")).toHaveLength(0);
    expect(f.callsOf("ble_erase_logs")).toHaveLength(0);
    expect(screen.getByLabelText("Why Sync data waits").textContent).toMatch(/^Sync data and Erase log wait for a session of (Edge Greenhouse A|the Halvora cloud): sign in under Session above\.$/);

    // The sign-in offered is the destination's, whatever Edge is in use; the cloud's is a token of its
    // own, open, with no Edge's e-mail form beside it.
    if (signIn === "cloud") {
      const paste = screen.getByRole("form", { name: "Use an access token" });
      expect(paste.closest("details")).toBeNull();
      expect(within(paste).getByRole("combobox", { name: "Issued by" })).toHaveProperty("value", "cloud");
      expect(screen.queryByRole("form", { name: "Sign in to an Edge" })).toBeNull();
    } else {
      const form = screen.getByRole("form", { name: "Sign in to an Edge" });
      await waitFor(() => expect(within(form).getByRole("combobox", { name: "Edge" })).toHaveProperty("value", signIn));
      expect(within(screen.getByRole("form", { name: "Use an access token" })).getByRole("combobox", { name: "Issued by" })).toHaveProperty("value", signIn);
      expect(screen.getAllByRole("form", { name: "Sign in to an Edge" })).toHaveLength(1);
    }
  });

  it("Halvora sensors: a session of the Edge readings go to, or of the cloud they go to, holds nothing back", async () => {
    for (const [destination, sessionEdge] of [
      [destinationOf(A), edge(`${A}/`)],
      [destinationOf("cloud"), null],
    ] as const) {
      renderApp({ fake: fake(destination), path: "/sensors", session: testSession({ edge: sessionEdge }) });
      await enterSerial();
      await waitFor(() => expect(screen.getByLabelText("Where readings go").textContent).toMatch(/^Readings go to (Edge Greenhouse A|the Halvora cloud) \(change\)\.$/));
      expect(screen.queryByRole("status", { name: "Session and destination" })).toBeNull();
      expect(screen.getByRole("button", { name: "Sync data" })).toHaveProperty("disabled", false);
      expect(screen.queryByRole("form", { name: "Sign in to an Edge" })).toBeNull();
      cleanup();
    }
  });

  it("Sensor maintenance names it in the words of device changes and holds Calibrate and Reset back", async () => {
    const f = fake(destinationOf(A));
    renderApp({ fake: f, path: "/sensors/maintenance", session: testSession({ edge: edge(B) }) });
    await enterSerial();
    expect((await notice()).textContent).toBe(
      "Device changes are checked by Edge Greenhouse A; you are signed in to Edge Greenhouse B. Sign in to Edge Greenhouse A to go on.",
    );
    expect(screen.getByRole("button", { name: "Calibrate" })).toHaveProperty("disabled", true);
    expect(screen.getByRole("button", { name: "Reset sensor" })).toHaveProperty("disabled", true);
  });

  it("a wired controller's session block names it, and a signed-out block offers the destination's Edge", async () => {
    renderApp({ fake: fake(destinationOf(A)).on("qel_usb_rs485_list_ports", []), path: "/controllers/wired/commands", session: testSession({ edge: edge(B) }) });
    expect((await notice()).textContent).toBe("Device changes are checked by Edge Greenhouse A; you are signed in to Edge Greenhouse B. Sign in to Edge Greenhouse A to go on.");
    cleanup();

    renderApp({ fake: fake(destinationOf(A)), path: "/controllers/wired/commands" });
    const form = await screen.findByRole("form", { name: "Sign in to an Edge" });
    await waitFor(() => expect(within(form).getByRole("combobox", { name: "Edge" })).toHaveProperty("value", A));
    expect(screen.getByText(/needs you to be signed in to Edge Greenhouse A\./)).toBeTruthy();
  });

  it("with nothing chosen, a session of any server is taken, and the commands say what they miss", async () => {
    renderApp({ fake: fake(destinationOf("none")), path: "/sensors/maintenance", session: testSession({ edge: edge(B) }) });
    await enterSerial();
    await waitFor(() => expect(screen.getByRole("button", { name: "Calibrate" })).toHaveProperty("disabled", false));
    expect(screen.queryByRole("status", { name: "Session and destination" })).toBeNull();
  });
});

describe("a session notice on the Bluetooth controller screens matches their buttons", () => {
  // Controller commands over Bluetooth send the session only where readings go to the cloud, which
  // takes no Edge's; on an Edge's site the controller's own bond is enough and nothing is checked.
  const fill = (extra: [RegExp, string][] = []) => () => {
    fireEvent.input(screen.getAllByRole("textbox", { name: /Serial number/ })[0]!, { target: { value: "F1000A2B" } });
    for (const [name, value] of extra) fireEvent.input(screen.getByRole("textbox", { name }), { target: { value } });
  };
  // [screen, what to enter, the buttons of its controller work, whether it has sensor work too (checked
  // where readings go, whatever they are)]
  const SCREENS: [string, () => void, string[], boolean][] = [
    ["/controllers", fill(), ["Pair", "Read status", "Switch channel 0 on", "Switch channel 3 off", "Pulse channel 1"], false],
    ["/controllers/config", fill(), ["Push", "Read", "Sync"], false],
    ["/lorawan", fill(), ["Provision LoRa"], true],
    ["/firmware", fill([[/^Firmware image/, "/tmp/qel.gbl"]]), ["Update controller"], true],
  ];
  // The words of the session block where readings go to the cloud and the session cannot be used there.
  const cloudWords = (who: string) => `Device changes are checked by the Halvora cloud; ${who}. Use an access token of the Halvora cloud to go on.`;
  // [state, destination, the session (an Edge's, the cloud's token, or none), the notice when the work waits]
  // A bond with this computer is the other way in: on an Edge's site, or with nothing chosen, the
  // controller's bond (or its open pairing window) is all native code uses, so nothing waits there,
  // bonded or not. With readings going to the cloud the bond it remembers belongs to the cloud account
  // of the session's token, so signed out, or signed in to an Edge, no bond can stand in for the cloud.
  type SessionOf = EdgeConnection | null | "signed out";
  const STATES: [string, StorageDestination, SessionOf, string | null][] = [
    ["readings to Edge A, signed in to Edge B", destinationOf(A), edge(B), null],
    ["readings to Edge A, signed in to Edge A", destinationOf(A), edge(A), null],
    ["readings to Edge A, a cloud token", destinationOf(A), null, null],
    ["readings to Edge A, signed out", destinationOf(A), "signed out", null],
    ["readings to the cloud, signed in to Edge B", destinationOf("cloud"), edge(B), cloudWords("you are signed in to Edge Greenhouse B")],
    ["readings to the cloud, signed in to Edge A", destinationOf("cloud"), edge(A), cloudWords("you are signed in to Edge Greenhouse A")],
    ["readings to the cloud with its token", destinationOf("cloud"), null, null],
    ["readings to the cloud, signed out", destinationOf("cloud"), "signed out", cloudWords("you are not signed in")],
    ["nothing chosen, signed in to Edge B", destinationOf("none"), edge(B), null],
    ["nothing chosen, a cloud token", destinationOf("none"), null, null],
    ["nothing chosen, signed out", destinationOf("none"), "signed out", null],
  ];
  const render = (path: string, destination: StorageDestination, session: SessionOf, f = fake(destination)) => {
    renderApp({ fake: f, path, ...(session === "signed out" ? {} : { session: testSession({ edge: session }) }) });
    return f;
  };
  const cases = SCREENS.flatMap(([path, enter, buttons, sensors]) => STATES.map(([state, d, e, words]) => [path, state, enter, buttons, sensors, d, e, words] as const));

  it.each(cases)("%s, %s", async (path, _state, enter, buttons, sensors, destination, session, words) => {
    const f = render(path, destination, session);
    // The destination has been read and the screen drawn with it.
    await waitFor(() => expect(f.callsOf("get_storage_target").length).toBeGreaterThan(0));
    enter();
    const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
    const notices = () => screen.queryAllByRole("status", { name: "Session and destination" }).map((n) => n.textContent);
    // Beside the buttons: what waits for the cloud's token, before anything is pressed.
    const waitWords = () => [...document.querySelectorAll("main .field-help")].map((n) => n.textContent ?? "").filter((t) => /waits? for a token of the Halvora cloud/.test(t));
    if (words !== null) {
      // Signed out, Firmware's one session block is the sensor update's, which asks for the sign-in
      // to the destination's server itself.
      if (path === "/firmware" && session === "signed out") await screen.findByText(/^Updating a sensor needs you to be signed in to the Halvora cloud\./);
      else await waitFor(() => expect(notices()).toContain(words));
      for (const name of buttons) expect(button(name).disabled, name).toBe(true);
      expect(waitWords().length, "a wait beside the buttons").toBeGreaterThan(0);
      // The cloud's sign-in is offered: its token, open, and no Edge's e-mail form.
      const paste = screen.getAllByRole("form", { name: "Use an access token" })[0]!;
      expect(within(paste).getByRole("combobox", { name: "Issued by" })).toHaveProperty("value", "cloud");
      expect(screen.queryByRole("form", { name: "Sign in to an Edge" })).toBeNull();
      for (const name of buttons) fireEvent.click(button(name));
      expect(f.calls.filter((c) => /^(ble_qel_|pair_qel_|provision_qel_)/.test(c.cmd))).toEqual([]);
    } else {
      await waitFor(() => expect(button(buttons[0]!).disabled).toBe(false));
      for (const name of buttons) expect(button(name).disabled, name).toBe(false);
      expect(waitWords()).toEqual([]);
      // No notice of the controller work; one of the sensor work, which is checked where readings go,
      // and holds only that back.
      const sensorWaits = sensors && destination.kind === "edge" && session !== "signed out" && !(session !== null && session.supabaseUrl === A);
      if (sensorWaits)
        expect(notices()).toEqual([
          `Device changes are checked by Edge Greenhouse A; ${session === null ? "your session was not issued by it" : "you are signed in to Edge Greenhouse B"}. Sign in to Edge Greenhouse A to go on.`,
        ]);
      else expect(notices()).toEqual([]);
    }
  });

  // "Pairing window only" asks nothing of the cloud: Pair goes on whatever the session, and sends none
  // the cloud would not take.
  it.each(STATES)("Pair with \"Pairing window only\", %s", async (_state, destination, session, words) => {
    const f = render("/controllers", destination, session);
    await waitFor(() => expect(f.callsOf("get_storage_target").length).toBeGreaterThan(0));
    fill()();
    const pair = () => screen.getByRole("button", { name: "Pair" }) as HTMLButtonElement;
    const pairHelp = () => pair().parentElement!.querySelector(".field-help")!.textContent;
    await waitFor(() => expect(pair().disabled).toBe(words !== null));
    if (words !== null) expect(pairHelp()).toBe('Pairing through Halvora Cloud waits for a token of the Halvora cloud: see Session above. "Pairing window only" needs none.');
    fireEvent.click(screen.getByRole("checkbox", { name: /Pairing window only/ }));
    expect(pair().disabled).toBe(false);
    expect(pairHelp()).toBe("If the controller has no bond with this computer, open its pairing window with its button first.");
    // Reading and switching the outputs still need the cloud's session where they did.
    expect((screen.getByRole("button", { name: "Read status" }) as HTMLButtonElement).disabled).toBe(words !== null);
    fireEvent.click(pair());
    await waitFor(() => expect(f.callsOf("pair_qel_controller")).toHaveLength(1));
    const sent = session === "signed out" || words !== null ? null : "session-token";
    expect(f.callsOf("pair_qel_controller")[0]!.args).toMatchObject({ bondOnly: true, accessToken: sent });
  });

  it("on an Edge's site, a controller command goes without the Edge's session being the destination's", async () => {
    const f = fake(destinationOf(A)).on("ble_qel_read_status", new Reject("Controller not found over Bluetooth"));
    renderApp({ fake: f, path: "/controllers", session: testSession({ edge: edge(B) }) });
    await waitFor(() => expect(f.callsOf("get_storage_target").length).toBeGreaterThan(0));
    fill()();
    fireEvent.click(screen.getByRole("button", { name: "Read status" }));
    await waitFor(() => expect(f.callsOf("ble_qel_read_status")).toHaveLength(1));
  });
});

describe("native code's refusal to send the session where the work goes", () => {
  const refusal = (destination: string) => ({
    message:
      destination === "cloud"
        ? "Readings go to the Halvora cloud; you are signed in to Edge Greenhouse B. Use an access token of the Halvora cloud to sync."
        : "Readings go to Edge Greenhouse A; your session was not issued by it. Sign in to Edge Greenhouse A to sync.",
    destination,
    sessionServer: null,
  });

  it("shows its words and offers the sign-in for the destination's Edge", async () => {
    // The page took the session for A's (signed in through the web view); native code saw no sign-in.
    const f = fake(destinationOf(A)).on("ble_sync_device", new Reject(refusal(A)));
    renderApp({ fake: f, path: "/sensors", session: testSession({ edge: edge(A) }) });
    await enterSerial();
    await waitFor(() => expect(screen.getByRole("button", { name: "Sync data" })).toHaveProperty("disabled", false));
    expect(screen.queryByRole("form", { name: "Sign in to an Edge" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Sync data" }));
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toContain(refusal(A).message);
    const offer = screen.getByLabelText("Sign in where the work goes");
    const form = within(offer).getByRole("form", { name: "Sign in to an Edge" });
    await waitFor(() => expect(within(form).getByRole("combobox", { name: "Edge" })).toHaveProperty("value", A));
  });

  it("offers a token of the cloud when readings go there, also after an erase", async () => {
    const f = fake(destinationOf("cloud")).on("ble_erase_logs", new Reject(refusal("cloud")));
    renderApp({ fake: f, path: "/sensors", session: testSession({ edge: null }) });
    await enterSerial();
    await waitFor(() => expect(screen.getByRole("button", { name: "Erase log" })).toHaveProperty("disabled", false));
    fireEvent.click(screen.getByRole("button", { name: "Erase log" }));
    expect((await screen.findByRole("alert")).textContent).toContain(refusal("cloud").message);
    const offer = screen.getByLabelText("Sign in where the work goes");
    const paste = within(offer).getByRole("form", { name: "Use an access token" });
    expect(within(paste).getByRole("combobox", { name: "Issued by" })).toHaveProperty("value", "cloud");
  });

  it("is not offered for other failures", async () => {
    const f = fake(destinationOf(A)).on("ble_sync_device", new Reject({ message: "device is already syncing" }));
    renderApp({ fake: f, path: "/sensors", session: testSession({ edge: edge(A) }) });
    await enterSerial();
    await waitFor(() => expect(screen.getByRole("button", { name: "Sync data" })).toHaveProperty("disabled", false));
    fireEvent.click(screen.getByRole("button", { name: "Sync data" }));
    await screen.findByRole("alert");
    expect(screen.queryByLabelText("Sign in where the work goes")).toBeNull();
  });
});

describe("the words of each screen in each state, with Edges whose saved names begin with \"Edge\"", () => {
  const NAMED: EdgeServersDoc = {
    version: 1,
    activeId: "b",
    servers: [
      { id: "a", name: "Edge A main greenhouse", origin: A, fingerprint: FP },
      { id: "b", name: "Edge B", origin: B, fingerprint: FP },
    ],
  };
  // [state, destination, the session's Edge, Halvora sensors' line, its notice, Where sensor data goes' notice]
  const STATES: [string, StorageDestination, EdgeConnection | null, string, string | undefined, string][] = [
    [
      "signed in to B, readings to A",
      destinationOf(A),
      edge(B),
      "Readings go to Edge A main greenhouse (change).",
      "Readings go to Edge A main greenhouse; you are signed in to Edge B. Sign in to Edge A main greenhouse to sync.",
      `Sensor data goes to Edge A main greenhouse (${A}). The choice lasts until Halvora Desktop closes.`,
    ],
    [
      "signed in to B, readings to the cloud",
      destinationOf("cloud"),
      edge(B),
      "Readings go to the Halvora cloud (change).",
      "Readings go to the Halvora cloud; you are signed in to Edge B. Use an access token of the Halvora cloud to sync.",
      "Sensor data goes to the Halvora cloud. The choice lasts until Halvora Desktop closes.",
    ],
    [
      "signed in to B, nothing chosen",
      destinationOf("none"),
      edge(B),
      "No destination is chosen: a sync has nowhere to save readings. Choose an Edge or the Halvora cloud first (choose).",
      undefined,
      "No destination is chosen: a sync has nowhere to save readings and stops before it reads the sensor. Choose an Edge or the Halvora cloud here.",
    ],
  ];
  it.each(STATES)("%s", async (_state, destination, sessionEdge, line, notice, storage) => {
    const f = fake(destination).on("edge_servers_read", NAMED);
    const { services } = renderApp({ fake: f, path: "/sensors", session: testSession({ edge: sessionEdge }) });
    await enterSerial();
    await waitFor(() => expect(screen.getByLabelText("Where readings go").textContent).toBe(line));
    await waitFor(() => expect(screen.queryByRole("status", { name: "Session and destination" })?.textContent).toBe(notice));
    const said = () => document.body.textContent ?? "";
    for (const claim of ["with your session", "and your Edge session", "Edge session now go", "Edge Edge"]) expect(said()).not.toContain(claim);

    act(() => services.router.navigate("/edge/storage"));
    await waitFor(() => expect(screen.getByRole("status", { name: "Where readings go" }).textContent).toBe(storage));
    const saved = await screen.findByRole("form", { name: "Send data to a saved Edge" });
    // Where readings go now comes first and is chosen; else the Edge in use, which says what it is for.
    const options = [`Edge B (${B.slice(8)})`, `Edge A main greenhouse (${A.slice(8)})`];
    expect(within(saved).getAllByRole("option").map((o) => o.textContent)).toEqual(destination.kind === "edge" ? options.reverse() : options);
    for (const claim of ["with your session", "and your Edge session", "Edge session now go", "Edge Edge"]) expect(said()).not.toContain(claim);
  });
});
