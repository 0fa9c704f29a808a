// The Edge readings go to, once its certificate was forgotten or met changed (reinstalled, replaced):
// every screen that shows where readings go names which, the work that Edge checks is off with the
// notice before any press (controller work over Bluetooth is not: it sends nothing to an Edge), a
// command that meets the changed certificate flips the screens at once, and the card, Remove, Forget
// and the certificate question follow a replaced Edge until its new certificate is confirmed.
import { act, fireEvent, screen, waitFor, within } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import type { CommandName, EdgeConnection, EdgeServerRecord, EdgeServersDoc, SerialPortEntry, StorageDestination } from "../native";
import { FakeNative } from "../native/fake";
import { destinationOf, renderApp, testSession } from "../test/harness";

const OLD = "0123456789abcdef".repeat(4);
const NEW = "fedcba9876543210".repeat(4);
const A = "https://10.0.0.2:8443";
const B = "https://10.0.0.3:8443";
const KEPT = "Readings already downloaded stay on this computer until then.";
const PORT: SerialPortEntry = { name: "/dev/ttyUSB0", portType: "usb", vendorId: 0x0403, productId: 0x6001, serialNumber: null, manufacturer: null, product: null };
const edge = (origin: string): EdgeConnection => ({ supabaseUrl: origin, anonKey: "k", timescaleApiUrl: origin });

type State = "trusted" | "forgotten" | "changed";

/**
 * Native code as it keeps the saved list, the pins, the certificates the Edges present and where readings
 * go (A): a pin that differs from what the Edge presents is noted as met changed by the first connection
 * that meets it, as `get_storage_target` then answers; forgetting or confirming a certificate ends that.
 */
function siteFake(state: State, options: { active?: string } = {}) {
  const site = {
    pins: new Map<string, string>([
      [A, OLD],
      [B, OLD],
    ]),
    presented: new Map<string, string>([
      [A, state === "changed" ? NEW : OLD],
      [B, OLD],
    ]),
    changed: new Set<string>(state === "changed" ? [A] : []),
  };
  if (state === "forgotten") site.pins.delete(A);
  const servers: EdgeServerRecord[] = [
    { id: "a", name: "Greenhouse A", origin: A },
    { id: "b", name: "Barn", origin: B },
  ];
  const fake = new FakeNative()
    .on("get_ble_status", { status: "idle", syncing_serial: null })
    .on("get_discovered_devices", [])
    .on("qel_usb_rs485_list_ports", [PORT])
    .on("edge_servers_read", (): EdgeServersDoc => ({
      version: 1,
      activeId: options.active ?? "a",
      servers: servers.map((s) => (site.pins.has(s.origin) ? { ...s, fingerprint: site.pins.get(s.origin)! } : s)),
    }))
    .on("edge_pinned_origins", () => [...site.pins.keys()].sort())
    .on("edge_forget_certificate", ({ origin }) => {
      site.pins.delete(origin);
      site.changed.delete(origin);
      return null;
    })
    .on("connect_to_edge", ({ endpoint }) => {
      const pin = site.pins.get(endpoint);
      const presented = site.presented.get(endpoint)!;
      if (pin === undefined) throw `edge-trust:needs-trust:${presented}`;
      if (pin !== presented) {
        site.changed.add(endpoint);
        throw `edge-trust:changed:${pin}:${presented}`;
      }
      return edge(endpoint);
    })
    .on("trust_edge_certificate", ({ endpoint, fingerprint }) => {
      site.pins.set(endpoint, fingerprint);
      site.changed.delete(endpoint);
      return null;
    })
    .on("get_storage_target", (): StorageDestination => ({
      ...destinationOf(A),
      certificateTrusted: site.pins.get(A) === site.presented.get(A) && !site.changed.has(A),
      certificateChanged: site.changed.has(A),
    }));
  return { fake, site };
}

const row = (name: string) => within(screen.getByRole("list", { name: "Saved Edge servers" })).getByRole("listitem", { name });
const cardWords = (name: string) =>
  within(row(name)).queryByLabelText("What the Edge in use is for")?.textContent ?? within(row(name)).queryByLabelText("Sensor readings of this Edge")?.textContent;

/** What the confirmation on NAME's card asks after BUTTON, left with Keep it. */
function question(name: string, button: string): string {
  fireEvent.click(within(row(name)).getByRole("button", { name: button }));
  const text = within(row(name)).getByRole("group", { name: "Confirm" }).querySelector("p")!.textContent ?? "";
  fireEvent.click(within(row(name)).getByRole("button", { name: "Keep it" }));
  return text;
}

async function enterSerial(serial: string) {
  fireEvent.input(await screen.findByRole("textbox", { name: /Serial number/ }), { target: { value: serial } });
}

const WAIT = {
  forgotten: { until: "until its certificate is confirmed again", of: "until the certificate of Edge Greenhouse A is confirmed again", why: "it was forgotten on this computer", its: "its certificate was forgotten on this computer" },
  changed: { until: "until its new certificate is confirmed", of: "until the new certificate of Edge Greenhouse A is confirmed", why: "its certificate changed", its: "its certificate changed" },
} as const;

describe("the certificate of the Edge readings go to, forgotten or changed, on the screens that show where readings go", () => {
  it.each(["forgotten", "changed"] as const)("%s: each screen names it and says where to confirm it", async (state) => {
    const w = WAIT[state];
    const { services } = renderApp({ fake: siteFake(state).fake, path: "/edge/servers", session: testSession({ edge: edge(A) }) });
    await waitFor(() =>
      expect(cardWords("Greenhouse A")).toBe(
        `Offered first when you sign in and for live channels. Sensor readings for this Edge wait ${w.until}: ${w.why}. Press Check connection and confirm it. ${KEPT}`,
      ),
    );
    act(() => services.router.navigate("/edge/storage"));
    await waitFor(() =>
      expect(screen.getByRole("status", { name: "Where readings go" }).textContent).toBe(
        `Sensor data for Edge Greenhouse A (${A}) waits ${w.until}: ${w.why}. Confirm it with Check connection on its card in Saved Edge servers, or with Send data to this Edge below. ${KEPT}`,
      ),
    );
    act(() => services.router.navigate("/sensors"));
    await enterSerial("A1000001");
    await waitFor(() =>
      expect(screen.getByLabelText("Why Sync data waits").textContent).toBe(
        `Sync data and Erase log wait ${w.of}: ${w.why}. Confirm it with Check connection on its card in Saved Edge servers. ${KEPT}`,
      ),
    );
    expect(screen.getByLabelText("Where readings go").textContent).toBe(
      `Readings go to Edge Greenhouse A once ${w.until.slice(6)} (confirm it with Check connection on its card in Saved Edge servers).`,
    );
    expect(screen.getByRole("button", { name: "Sync data" })).toHaveProperty("disabled", true);
  });

  it("the card of an Edge not in use says so beside its badge, changed", async () => {
    renderApp({ fake: siteFake("changed", { active: "b" }).fake, path: "/edge/servers" });
    await waitFor(() =>
      expect(cardWords("Greenhouse A")).toBe(`Sensor readings for this Edge wait until its new certificate is confirmed: its certificate changed. Press Check connection and confirm it. ${KEPT}`),
    );
    expect(within(row("Greenhouse A")).getByText("Sensor readings wait")).toBeTruthy();
  });
});

const area = () => document.querySelector(`main a.area-link[href="/edge/sign-in"] .area-desc`)!.textContent ?? "";

describe("Overview's sign-in area", () => {
  const B_SESSION = testSession({ edge: edge(B) });
  it.each<[State, "in to A" | "in to B" | "out", string]>([
    ["trusted", "in to A", "Readings go to Edge Greenhouse A: syncing, maintenance and firmware updates use your session of it. You are signed in to it."],
    ["trusted", "in to B", "Readings go to Edge Greenhouse A: syncing, maintenance and firmware updates use your session of it. Sign in to it once with your Edge account."],
    [
      "forgotten",
      "in to A",
      "Readings go to Edge Greenhouse A once its certificate is confirmed again: it was forgotten on this computer. Until then syncing, maintenance and sensor firmware updates wait; then they use your session of it. You are signed in to it.",
    ],
    [
      "changed",
      "out",
      "Readings go to Edge Greenhouse A once its new certificate is confirmed: its certificate changed. Until then syncing, maintenance and sensor firmware updates wait; then they use your session of it. Sign in to it once with your Edge account.",
    ],
  ])("%s, signed %s: names the wait and asks no one signed in to sign in", async (state, who, words) => {
    const session = who === "in to A" ? testSession({ edge: edge(A) }) : who === "in to B" ? B_SESSION : undefined;
    renderApp({ fake: siteFake(state).fake, path: "/", session });
    await waitFor(() => expect(area()).toBe(words));
  });
});

/** A screen with work checked by the Edge readings go to, made ready to press but for the certificate. */
interface Work {
  screen: string;
  path: string;
  ready: () => Promise<void>;
  /** The buttons that wait, and the command each would send. */
  buttons: [string, CommandName][];
  notice: (w: (typeof WAIT)[keyof typeof WAIT]) => string;
}

const WORK: Work[] = [
  {
    screen: "Sensor maintenance",
    path: "/sensors/maintenance",
    ready: () => enterSerial("A1000001"),
    buttons: [
      ["Calibrate", "ble_calibrate_device"],
      ["Reset sensor", "ble_reset_device"],
    ],
    notice: (w) => `Calibrating or restarting a sensor waits ${w.of}: that Edge checks device changes, and ${w.its}. Confirm it with Check connection on its card in Saved Edge servers.`,
  },
  {
    screen: "the sensor's LoRaWAN",
    path: "/lorawan",
    ready: async () => {
      const serials = await screen.findAllByRole("textbox", { name: /Serial number/ });
      fireEvent.input(serials[serials.length - 1]!, { target: { value: "A1000001" } });
    },
    buttons: [["Update LoRaWAN", "ble_configure_lora"]],
    notice: (w) => `Changing a sensor's LoRaWAN settings waits ${w.of}: that Edge checks device changes, and ${w.its}. Confirm it with Check connection on its card in Saved Edge servers.`,
  },
  {
    screen: "Wired commands",
    path: "/controllers/wired/commands",
    ready: async () => {
      await screen.findByRole("option", { name: "/dev/ttyUSB0 (usb)" });
      await enterSerial("F1001234");
      fireEvent.input(screen.getByRole("textbox", { name: /Payload/ }), { target: { value: '{"ch": 2}' } });
    },
    buttons: [["Send", "qel_usb_rs485_execute_command"]],
    notice: (w) => `Sending a command to a controller waits ${w.of}: that Edge checks device changes, and ${w.its}. Confirm it with Check connection on its card in Saved Edge servers.`,
  },
  {
    screen: "Wired firmware",
    path: "/controllers/wired/firmware",
    ready: async () => {
      await screen.findByRole("option", { name: "/dev/ttyUSB0" });
      await enterSerial("F1001234");
      fireEvent.input(screen.getByRole("textbox", { name: /Firmware image/ }), { target: { value: "/tmp/qel-2.5.0.gbl" } });
    },
    buttons: [["Update firmware", "qel_usb_rs485_ota"]],
    notice: (w) => `Updating a controller's firmware waits ${w.of}: that Edge checks device changes, and ${w.its}. Confirm it with Check connection on its card in Saved Edge servers.`,
  },
  {
    screen: "Sensor Edge link",
    path: "/sensors/edge-link",
    ready: () => enterSerial("A1000001"),
    buttons: [["Commission", "commission_device"]],
    notice: (w) => `Commissioning a sensor waits ${w.of}: the sensor is registered with that Edge, and ${w.its}. Confirm it with Check connection on its card in Saved Edge servers.`,
  },
];

const cases = WORK.flatMap((work) => (["trusted", "forgotten", "changed"] as const).map((state) => [work.screen, state, work] as const));

describe("work checked by the Edge readings go to", () => {
  it.each(cases)("%s, %s: off with the notice before any press while the certificate waits, on otherwise", async (_name, state, work) => {
    const { fake } = siteFake(state);
    renderApp({ fake, path: work.path, session: testSession({ edge: edge(A) }) });
    await work.ready();
    if (state === "trusted") {
      for (const [name] of work.buttons) await waitFor(() => expect(screen.getByRole("button", { name })).toHaveProperty("disabled", false));
      expect(screen.queryByRole("status", { name: "Why the work waits" })).toBeNull();
      return;
    }
    const notice = await screen.findByRole("status", { name: "Why the work waits" });
    expect(notice.textContent).toBe(work.notice(WAIT[state]));
    expect(within(notice).getByRole("link", { name: "Saved Edge servers" }).getAttribute("href")).toBe("/edge/servers");
    for (const [name, cmd] of work.buttons) {
      const button = screen.getByRole("button", { name });
      expect(button).toHaveProperty("disabled", true);
      // The reason is said beside the button, which it describes (the notice itself where it stands beside it).
      const why = document.getElementById(button.getAttribute("aria-describedby") ?? "")!;
      expect(why === notice || why.previousElementSibling?.contains(button)).toBe(true);
      if (why !== notice) expect(why.textContent).toBe(`Waits ${WAIT[state].of}: ${WAIT[state].why}. Confirm it with Check connection on its card in Saved Edge servers.`);
      fireEvent.click(button);
      expect(fake.callsOf(cmd)).toHaveLength(0);
    }
  });

  it("a sensor update waits with the notice; a controller update over Bluetooth does not (it sends nothing to an Edge)", async () => {
    renderApp({ fake: siteFake("changed").fake, path: "/firmware", session: testSession({ edge: edge(A) }) });
    const notice = await screen.findByRole("status", { name: "Why the work waits" });
    expect(notice.textContent).toBe(`Updating a sensor waits ${WAIT.changed.of}: that Edge checks device changes, and its certificate changed. Confirm it with Check connection on its card in Saved Edge servers.`);
    const why = document.getElementById(screen.getByRole("button", { name: "Update sensor" }).getAttribute("aria-describedby") ?? "");
    expect(why?.textContent).toBe(`Waits ${WAIT.changed.of}: its certificate changed. Confirm it with Check connection on its card in Saved Edge servers.`);
    expect(screen.getByRole("button", { name: "Update controller" }).getAttribute("aria-describedby")).toBeNull();
    expect(screen.queryByText(/A controller update waits/)).toBeNull();
  });

  it("a controller's outputs over Bluetooth are read while the certificate waits, and the sensor Edge link's three steps go on", async () => {
    const { fake } = siteFake("forgotten");
    const { services } = renderApp({ fake, path: "/controllers", session: testSession({ edge: edge(A) }) });
    await enterSerial("F1001234");
    await waitFor(() => expect(screen.getByRole("button", { name: "Read status" })).toHaveProperty("disabled", false));
    expect(screen.queryByRole("status", { name: "Why the work waits" })).toBeNull();
    act(() => services.router.navigate("/sensors/edge-link"));
    await enterSerial("A1000001");
    await screen.findByRole("status", { name: "Why the work waits" });
    expect(screen.getByRole("button", { name: "Read identity" })).toHaveProperty("disabled", false);
  });

  const meeting: [CommandName, Record<string, unknown>][] = [
    ["ble_reset_device", { serialNumber: 1, accessToken: "t" }],
    ["ble_configure_lora", { serialNumber: 1, network: "CHIRPSTACK", intervalMinutes: 15, accessToken: "t" }],
    ["ble_sensor_firmware_update", { serialNumber: 1, imageBase64: "", expectedVersion: "1.0.0", accessToken: "t" }],
    ["commission_device", { serialNumber: 1 }],
    ["edge_sensor_read_identity", { serialNumber: 1 }],
    ["qel_usb_rs485_execute_command", {}],
    ["qel_usb_rs485_ota", {}],
    ["ble_qel_config_push", {}],
    ["edge_fetch", { request: { url: `${A}/auth/v1/user`, method: "GET", headers: [] } }],
  ];
  it.each(meeting)("%s failing on the changed certificate flips the screens at once", async (cmd, args) => {
    const { fake, site } = siteFake("trusted");
    fake.on(cmd, (() => {
      site.presented.set(A, NEW);
      site.changed.add(A);
      throw "The certificate of Edge Greenhouse A changed: nothing was sent. Confirm it with Check connection on its card in Edge servers.";
    }) as never);
    const { services } = renderApp({ fake, path: "/sensors/maintenance", session: testSession({ edge: edge(A) }) });
    await screen.findByRole("textbox", { name: /Serial number/ });
    await waitFor(() => expect(services.session.destination.get()?.certificateTrusted).toBe(true));
    await expect(services.native.invoke(cmd, args as never)).rejects.toBeTruthy();
    await waitFor(() => expect(screen.getByRole("status", { name: "Why the work waits" }).textContent).toContain(WAIT.changed.of));
  });
});

describe("a replaced Edge, from its card", () => {
  const PANEL_HELP =
    "Forgetting the old certificate also holds back sensor readings for this Edge until you confirm its new certificate. You then compare the new fingerprint with the one the Edge shows before trusting it.";

  it("Check connection meets the new certificate; once the old one is forgotten the card shows neither it nor Forget, and the question says it changed", async () => {
    const { fake, site } = siteFake("trusted");
    renderApp({ fake, path: "/edge/servers", session: testSession({ edge: edge(A) }) });
    await waitFor(() => expect(cardWords("Greenhouse A")).toContain("Sensor readings go to this Edge too."));
    // The Forget question names the Edge, also in the list of trusted certificates; Remove says readings go there.
    expect(question("Greenhouse A", "Forget certificate")).toBe(
      `Forget the certificate of Edge Greenhouse A (${A})? Halvora stops talking to this Edge and no longer sends sensor data to it until you confirm its certificate again.`,
    );
    fireEvent.click(await screen.findByRole("button", { name: `Forget ${B}` }));
    expect(within(screen.getByRole("list", { name: "Trusted origins" })).getByRole("group", { name: "Confirm" }).querySelector("p")!.textContent).toMatch(
      /^Forget the certificate of Edge Barn \(https:\/\/10\.0\.0\.3:8443\)\?/,
    );
    fireEvent.click(within(screen.getByRole("list", { name: "Trusted origins" })).getByRole("button", { name: "Keep it" }));
    expect(question("Greenhouse A", "Remove")).toBe(
      "Remove Greenhouse A from the list? Sensor readings still go to it until you choose another place on Where sensor data goes. Its certificate stays trusted until you forget it.",
    );

    // The Edge was reinstalled: Check connection meets its new certificate, and the card follows at once.
    site.presented.set(A, NEW);
    fireEvent.click(within(row("Greenhouse A")).getByRole("button", { name: "Check connection" }));
    const panel = await within(row("Greenhouse A")).findByRole("alert");
    expect(panel.querySelector(".trust-help")!.textContent).toBe(PANEL_HELP);
    await waitFor(() => expect(cardWords("Greenhouse A")).toContain("Sensor readings for this Edge wait until its new certificate is confirmed: its certificate changed."));
    expect(question("Greenhouse A", "Remove")).toBe(
      "Remove Greenhouse A from the list? Sensor readings still go to it and wait until its new certificate is confirmed, which you can do with Check connection on this card. Its certificate stays trusted until you forget it.",
    );

    fireEvent.click(within(panel).getByRole("button", { name: "I replaced the Edge: forget the old certificate" }));
    const prompt = await within(row("Greenhouse A")).findByRole("group", { name: "Confirm the Edge certificate" });
    await waitFor(() =>
      expect(prompt.querySelectorAll("p")[1]!.textContent).toBe(
        `The certificate of Edge Greenhouse A (${A}) changed. It identifies itself now with this certificate fingerprint:`,
      ),
    );
    await waitFor(() => expect(within(row("Greenhouse A")).queryByRole("button", { name: "Forget certificate" })).toBeNull());
    expect(row("Greenhouse A").querySelector(".server-cert [data-fingerprint]")).toBeNull();
    // The card says what the question says: the certificate changed.
    expect(row("Greenhouse A").querySelector(".server-cert")!.textContent).toBe("Certificate changed: check the connection to confirm the new one.");
    expect(cardWords("Greenhouse A")).toContain("Sensor readings for this Edge wait until its new certificate is confirmed: its certificate changed.");
    expect(question("Greenhouse A", "Remove")).toBe(
      "Remove Greenhouse A from the list? Sensor readings still go to it and wait until its new certificate is confirmed, which you can do with Check connection on this card. No certificate of it is trusted on this computer.",
    );

    fireEvent.click(within(prompt).getByRole("button", { name: /The fingerprints match/ }));
    await waitFor(() => expect(cardWords("Greenhouse A")).toContain("Sensor readings go to this Edge too."));
    await waitFor(() => expect(row("Greenhouse A").querySelector(".server-cert [data-fingerprint]")?.getAttribute("data-fingerprint")).toBe(NEW));
  });

  it("another Edge's certificate forgotten on its card is called forgotten there and in its question, until it is confirmed", async () => {
    const { fake } = siteFake("trusted");
    renderApp({ fake, path: "/edge/servers", session: testSession({ edge: edge(A) }) });
    await waitFor(() => expect(row("Barn").querySelector(".server-cert [data-fingerprint]")).not.toBeNull());
    fireEvent.click(within(row("Barn")).getByRole("button", { name: "Forget certificate" }));
    fireEvent.click(within(within(row("Barn")).getByRole("group", { name: "Confirm" })).getByRole("button", { name: "Forget certificate" }));
    await waitFor(() =>
      expect(row("Barn").querySelector(".server-cert")!.textContent).toBe("Certificate forgotten on this computer: check the connection to confirm it again."),
    );
    fireEvent.click(within(row("Barn")).getByRole("button", { name: "Check connection" }));
    const prompt = await within(row("Barn")).findByRole("group", { name: "Confirm the Edge certificate" });
    expect(prompt.querySelectorAll("p")[1]!.textContent).toBe(
      `The certificate of Edge Barn (${B}) was forgotten on this computer. It identifies itself with this certificate fingerprint:`,
    );
    fireEvent.click(within(prompt).getByRole("button", { name: /The fingerprints match/ }));
    await waitFor(() => expect(row("Barn").querySelector(".server-cert [data-fingerprint]")).not.toBeNull());
  });

  it("a certificate forgotten before is asked about as forgotten, not as one never met", async () => {
    renderApp({ fake: siteFake("forgotten").fake, path: "/edge/servers", session: testSession({ edge: edge(A) }) });
    await waitFor(() => expect(cardWords("Greenhouse A")).toContain("it was forgotten on this computer"));
    fireEvent.click(within(row("Greenhouse A")).getByRole("button", { name: "Check connection" }));
    const prompt = await within(row("Greenhouse A")).findByRole("group", { name: "Confirm the Edge certificate" });
    await waitFor(() =>
      expect(prompt.querySelectorAll("p")[1]!.textContent).toBe(
        `The certificate of Edge Greenhouse A (${A}) was forgotten on this computer. It identifies itself with this certificate fingerprint:`,
      ),
    );
  });
});

describe("Halvora sensors once the certificate a failure met is confirmed", () => {
  const CHANGED_WORDS =
    "The certificate of Edge Greenhouse A changed since it was confirmed on this computer, so nothing was sent to it. If the Edge was reinstalled or replaced, confirm its new certificate with Check connection on its card in Saved Edge servers.";
  // [the work, its button, the command, its failure, what shows once the new certificate is confirmed]
  const cases: [string, string, CommandName, string, string | null][] = [
    [
      "a sync whose readings wait on this computer",
      "Sync data",
      "ble_sync_device",
      `sensor data downloaded but storage write failed: ${CHANGED_WORDS}`,
      "The certificate of Edge Greenhouse A is confirmed. The readings of sensor A1000001 are kept on this computer, and the next Sync data saves them.",
    ],
    ["a sync that downloaded nothing", "Sync data", "ble_sync_device", CHANGED_WORDS, null],
    ["an erase", "Erase log", "ble_erase_logs", CHANGED_WORDS, null],
  ];
  it.each(cases)("%s: the failure is no longer the last word", async (_what, button, cmd, error, after) => {
    const { fake, site } = siteFake("trusted");
    fake.on(cmd, (() => {
      site.presented.set(A, NEW);
      site.changed.add(A);
      throw error;
    }) as never);
    const { services } = renderApp({ fake, path: "/sensors", session: testSession({ edge: edge(A) }) });
    await enterSerial("A1000001");
    await waitFor(() => expect(screen.getByRole("button", { name: button })).toHaveProperty("disabled", false));
    fireEvent.click(screen.getByRole("button", { name: button }));
    const failure = await screen.findByRole("alert");
    expect(failure.textContent).toContain(CHANGED_WORDS);
    await screen.findByLabelText("Why Sync data waits");

    // The new certificate is confirmed (on the card, say): the failure gives way.
    await services.native.invoke("trust_edge_certificate", { endpoint: A, fingerprint: NEW });
    await waitFor(() => expect(screen.queryByLabelText("Why Sync data waits")).toBeNull());
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
    expect(screen.queryByRole("status", { name: "Readings kept" })?.textContent ?? null).toBe(after);
    expect(screen.getByRole("button", { name: "Sync data" })).toHaveProperty("disabled", false);
  });
});
