// A session lives with the certificate its Edge presented when it issued it: once that Edge's
// certificate is confirmed anew or forgotten, by whichever route, the session is over on every screen at
// once, the work it served is off with the reason before a press, the question of Where sensor data goes
// no longer speaks of sending it, and a new sign-in to that Edge takes its place.
import { act, fireEvent, screen, waitFor, within } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import type { AppServices } from "../app/context";
import type { CommandName, EdgeConnection, EdgeServerRecord, EdgeServersDoc, SerialPortEntry, StorageDestination } from "../native";
import { FakeNative } from "../native/fake";
import { destinationOf, renderApp, testSession } from "../test/harness";

const OLD = "0123456789abcdef".repeat(4);
const NEW = "fedcba9876543210".repeat(4);
const A = "https://10.0.0.2:8443";
const NAME = "Edge Greenhouse A";
const TOKEN = "session-of-a";
const ENDED = `your session was issued under a certificate of ${NAME} that is no longer confirmed on this computer`;
const edge = (origin: string): EdgeConnection => ({ supabaseUrl: origin, anonKey: "k", timescaleApiUrl: origin });
const PORT: SerialPortEntry = { name: "/dev/ttyUSB0", portType: "usb", vendorId: 0x0403, productId: 0x6001, serialNumber: null, manufacturer: null, product: null };

/**
 * Native code with one Edge A, saved, readings going to it, and the session TOKEN that A issued under its
 * certificate OLD: the pins, the certificate A presents, and the sessions a pin set anew or forgotten
 * ends (FakeNative does as native code does).
 */
function siteFake(presented: string) {
  const site = { pin: OLD as string | undefined, presented, changed: false };
  const servers: EdgeServerRecord[] = [{ id: "a", name: "Greenhouse A", origin: A }];
  const fake = new FakeNative()
    .on("get_ble_status", { status: "idle", syncing_serial: null })
    .on("get_discovered_devices", [])
    .on("qel_usb_rs485_list_ports", [PORT])
    .on("edge_servers_read", (): EdgeServersDoc => ({ version: 1, activeId: "a", servers: servers.map((s) => (site.pin ? { ...s, fingerprint: site.pin } : s)) }))
    .on("edge_pinned_origins", () => (site.pin ? [A] : []))
    .on("edge_forget_certificate", () => {
      site.pin = undefined;
      site.changed = false;
      return null;
    })
    .on("connect_to_edge", ({ endpoint }) => {
      if (site.pin === undefined) throw `edge-trust:needs-trust:${site.presented}`;
      if (site.pin !== site.presented) {
        site.changed = true;
        throw `edge-trust:changed:${site.pin}:${site.presented}`;
      }
      return edge(endpoint);
    })
    .on("trust_edge_certificate", ({ fingerprint }) => {
      site.pin = fingerprint;
      site.changed = false;
      return null;
    })
    .on("set_storage_target", null)
    .on("get_storage_target", (): StorageDestination => ({
      ...destinationOf(A),
      certificateTrusted: site.pin !== undefined && site.pin === site.presented && !site.changed,
      certificateChanged: site.changed,
    }))
    .issuedBy(TOKEN, A, OLD);
  return { fake, site };
}

const row = () => within(screen.getByRole("list", { name: "Saved Edge servers" })).getByRole("listitem", { name: "Greenhouse A" });
const badge = () => document.querySelector(".session-badge")!.textContent;

async function confirmOnCard() {
  const prompt = await within(row()).findByRole("group", { name: "Confirm the Edge certificate" });
  fireEvent.click(within(prompt).getByRole("button", { name: /The fingerprints match/ }));
}

// Every route by which a certificate of A is confirmed anew or forgotten: [route, A's certificate now,
// the screen, the person's steps].
const ROUTES: [string, string, string, (services: AppServices, fake: FakeNative) => Promise<void>][] = [
  [
    "Check connection on the card, then I replaced the Edge, then trust",
    NEW,
    "/edge/servers",
    async () => {
      fireEvent.click(within(await waitFor(row)).getByRole("button", { name: "Check connection" }));
      fireEvent.click(await within(row()).findByRole("button", { name: "I replaced the Edge: forget the old certificate" }));
      await confirmOnCard();
    },
  ],
  [
    "Forget certificate on the card",
    OLD,
    "/edge/servers",
    async () => {
      fireEvent.click(await within(await waitFor(row)).findByRole("button", { name: "Forget certificate" }));
      fireEvent.click(within(within(row()).getByRole("group", { name: "Confirm" })).getByRole("button", { name: "Forget certificate" }));
    },
  ],
  [
    "Forget in the list of trusted certificates, then Check connection and trust",
    OLD,
    "/edge/servers",
    async () => {
      fireEvent.click(await screen.findByRole("button", { name: `Forget ${A}` }));
      fireEvent.click(within(screen.getByRole("list", { name: "Trusted origins" })).getByRole("button", { name: "Forget certificate" }));
      await waitFor(() => expect(within(row()).queryByRole("button", { name: "Forget certificate" })).toBeNull());
      fireEvent.click(within(row()).getByRole("button", { name: "Check connection" }));
      await confirmOnCard();
    },
  ],
  [
    "Send data to this Edge on Where sensor data goes, after the certificate changed",
    NEW,
    "/edge/storage",
    async (_services, fake) => {
      // Native code answers whose the session is only after the connection that follows the trust:
      // the question of where readings go waits for that answer.
      fake.on("get_session_issuer", (args) => new Promise((answer) => setTimeout(() => answer(fake.sessionIssuer(args)), 0)));
      const form = await screen.findByRole("form", { name: "Send data to a saved Edge" });
      fireEvent.click(within(form).getByRole("button", { name: "Send data to this Edge" }));
      fireEvent.click(await screen.findByRole("button", { name: "I replaced the Edge: forget the old certificate" }));
      fireEvent.click(await screen.findByRole("button", { name: /The fingerprints match/ }));
      await waitFor(() => expect(fake.callsOf("set_storage_target")).toHaveLength(1));
    },
  ],
];

describe("a session whose Edge's certificate is confirmed anew or forgotten", () => {
  it.each(ROUTES)("%s: the session is over on every screen at once", async (_route, presented, path, steps) => {
    const { fake } = siteFake(presented);
    const { services } = renderApp({ fake, path, session: testSession({ accessToken: TOKEN, edge: edge(A) }) });
    await waitFor(() => expect(badge()).toMatch(/^admin@halvora-edge\.local · until /));
    await steps(services, fake);
    await waitFor(() => expect(services.auth.state.get().s).toBe("replaced"));
    await waitFor(() => expect(badge()).toBe(`Session ended: sign in to ${NAME} again`));
    expect(services.auth.token()).toBeUndefined();
    // Overview and Halvora sensors say so too.
    act(() => services.router.navigate("/"));
    await waitFor(() => expect(document.querySelector(`main a.area-link[href="/edge/sign-in"] .area-desc`)!.textContent).toContain("Sign in to it again."));
    act(() => services.router.navigate("/sensors"));
    fireEvent.input(await screen.findByRole("textbox", { name: /Serial number/ }), { target: { value: "A1000001" } });
    expect(screen.getByRole("button", { name: "Sync data" })).toHaveProperty("disabled", true);
    // Where readings go is asked without the ended session: its question speaks of the sensor data alone.
    expect(fake.callsOf("set_storage_target")).toHaveLength(path === "/edge/storage" ? 1 : 0);
    for (const call of fake.callsOf("set_storage_target")) expect(call.args).toEqual({ timescaleApiUrl: A, supabaseUrl: A, supabaseAnonKey: "k" });
  });

  it("a new sign-in to that Edge ends it, and the work is on again", async () => {
    const { fake } = siteFake(OLD);
    const { services } = renderApp({ fake, path: "/sensors", session: testSession({ accessToken: TOKEN, edge: edge(A) }) });
    await services.native.invoke("edge_forget_certificate", { origin: A });
    await services.native.invoke("trust_edge_certificate", { endpoint: A, fingerprint: OLD });
    await waitFor(() => expect(services.auth.state.get().s).toBe("replaced"));
    fireEvent.input(await screen.findByRole("textbox", { name: /Serial number/ }), { target: { value: "A1000001" } });
    await screen.findByLabelText("Why Sync data waits");
    act(() => services.auth.signIn(testSession({ accessToken: "new-session", edge: edge(A) })));
    await waitFor(() => expect(screen.getByRole("button", { name: "Sync data" })).toHaveProperty("disabled", false));
    expect(screen.queryByLabelText("Why Sync data waits")).toBeNull();
  });
});

describe("readings a sync kept for a changed certificate, once it is confirmed with the session ended", () => {
  const CHANGED =
    "The certificate of Edge Greenhouse A changed since it was confirmed on this computer, so nothing was sent to it. If the Edge was reinstalled or replaced, confirm its new certificate with Check connection on its card in Saved Edge servers.";
  const KEPT = "The certificate of Edge Greenhouse A is confirmed. The readings of sensor A1000001 are kept on this computer, and ";
  const note = () => screen.queryByRole("status", { name: "Readings kept" })?.textContent ?? null;

  it("the note that takes the failure's place says they wait for the new sign-in, until it is made", async () => {
    const { fake, site } = siteFake(OLD);
    // The Edge is reinstalled while the sync downloads: its upload meets the new certificate.
    fake.on("ble_sync_device", () => {
      site.presented = NEW;
      site.changed = true;
      throw `sensor data downloaded but storage write failed: ${CHANGED}`;
    });
    const { services } = renderApp({ fake, path: "/sensors", session: testSession({ accessToken: TOKEN, edge: edge(A) }) });
    fireEvent.input(await screen.findByRole("textbox", { name: /Serial number/ }), { target: { value: "A1000001" } });
    await waitFor(() => expect(screen.getByRole("button", { name: "Sync data" })).toHaveProperty("disabled", false));
    fireEvent.click(screen.getByRole("button", { name: "Sync data" }));
    expect((await screen.findByRole("alert")).textContent).toContain(CHANGED);

    // Confirmed on the card: forgotten, then the new certificate trusted. The session ended with the old one.
    await services.native.invoke("edge_forget_certificate", { origin: A });
    await services.native.invoke("trust_edge_certificate", { endpoint: A, fingerprint: NEW });
    await waitFor(() => expect(services.auth.state.get().s).toBe("replaced"));
    await waitFor(() => expect(note()).toBe(`${KEPT}Sync data saves them after the new sign-in to ${NAME}.`));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByLabelText("Why Sync data waits").textContent).toContain(ENDED);

    act(() => services.auth.signIn(testSession({ accessToken: "new-session", edge: edge(A) })));
    await waitFor(() => expect(note()).toBe(`${KEPT}the next Sync data saves them.`));
    expect(screen.getByRole("button", { name: "Sync data" })).toHaveProperty("disabled", false);
  });
});

/** A screen with work checked by the Edge readings go to, made ready to press but for the session. */
const WORK: [string, string, () => Promise<void>, [string, CommandName][]][] = [
  ["Sensor maintenance", "/sensors/maintenance", () => serial("A1000001"), [["Calibrate", "ble_calibrate_device"], ["Reset sensor", "ble_reset_device"]]],
  [
    "the sensor's LoRaWAN",
    "/lorawan",
    async () => {
      const serials = await screen.findAllByRole("textbox", { name: /Serial number/ });
      fireEvent.input(serials[serials.length - 1]!, { target: { value: "A1000001" } });
    },
    [["Update LoRaWAN", "ble_configure_lora"]],
  ],
  [
    "Wired commands",
    "/controllers/wired/commands",
    async () => {
      await screen.findByRole("option", { name: "/dev/ttyUSB0 (usb)" });
      await serial("F1001234");
      fireEvent.input(screen.getByRole("textbox", { name: /Payload/ }), { target: { value: '{"ch": 2}' } });
    },
    [["Send", "qel_usb_rs485_execute_command"]],
  ],
  [
    "Wired firmware",
    "/controllers/wired/firmware",
    async () => {
      await screen.findByRole("option", { name: "/dev/ttyUSB0" });
      await serial("F1001234");
      fireEvent.input(screen.getByRole("textbox", { name: /Firmware image/ }), { target: { value: "/tmp/qel-2.5.0.gbl" } });
    },
    [["Update firmware", "qel_usb_rs485_ota"]],
  ],
  ["Sensor Edge link", "/sensors/edge-link", () => serial("A1000001"), [["Commission", "commission_device"]]],
];

async function serial(text: string) {
  fireEvent.input(await screen.findByRole("textbox", { name: /Serial number/ }), { target: { value: text } });
}

describe("work that needs the session, once it ended with its Edge's certificate", () => {
  it.each(WORK)("%s: off with the reason before any press", async (_screen, path, ready, buttons) => {
    const { fake } = siteFake(OLD);
    const { services } = renderApp({ fake, path, session: testSession({ accessToken: TOKEN, edge: edge(A) }) });
    await ready();
    await services.native.invoke("edge_forget_certificate", { origin: A });
    await services.native.invoke("trust_edge_certificate", { endpoint: A, fingerprint: OLD });
    // Once the certificate is confirmed again the certificate's notice gives way to the session's.
    const notice = await waitFor(() => {
      const n = screen.getByRole("status", { name: "Why the work waits" });
      expect(n.textContent).toContain(`waits for a new sign-in to ${NAME}`);
      return n;
    });
    expect(notice.textContent).toContain(ENDED);
    for (const [name, cmd] of buttons) {
      const button = screen.getByRole("button", { name });
      expect(button).toHaveProperty("disabled", true);
      const why = document.getElementById(button.getAttribute("aria-describedby") ?? "")!;
      // Said beside the button (Commission's notice stands beside it already).
      expect(why === notice || why.previousElementSibling?.contains(button)).toBe(true);
      expect(why.textContent).toContain(ENDED);
      fireEvent.click(button);
      expect(fake.callsOf(cmd)).toHaveLength(0);
    }
  });
});

describe("Sensor maintenance says why Calibrate and Reset sensor are off beside each of them", () => {
  const B = "https://10.0.0.3:8443";
  // [the state, the session held, whether it ended with A's certificate, the reason (null: on)]
  const cases: [string, ReturnType<typeof testSession> | undefined, boolean, string | null][] = [
    ["signed in to A", testSession({ accessToken: TOKEN, edge: edge(A) }), false, null],
    ["signed out", undefined, false, `Waits for a sign-in to ${NAME}: sign in under Session above.`],
    ["signed in to another Edge", testSession({ edge: edge(B) }), false, `Device changes are checked by ${NAME}; you are signed in to Edge ${B}. Sign in to ${NAME} to go on.`],
    ["a session that ended with A's certificate", testSession({ accessToken: TOKEN, edge: edge(A) }), true, `Waits for a new sign-in to ${NAME}: ${ENDED}.`],
  ];
  it.each(cases)("%s", async (_state, session, ended, reason) => {
    const { fake } = siteFake(OLD);
    const { services } = renderApp({ fake, path: "/sensors/maintenance", ...(session ? { session } : {}) });
    await serial("A1000001");
    if (ended) act(() => services.auth.replace(TOKEN));
    for (const [name, card] of [
      ["Calibrate", "Calibration"],
      ["Reset sensor", "Restart"],
    ] as const) {
      const button = screen.getByRole("button", { name });
      await waitFor(() => expect(button).toHaveProperty("disabled", reason !== null));
      const described = button.getAttribute("aria-describedby");
      if (reason === null) {
        expect(described).toBeNull();
        continue;
      }
      const why = document.getElementById(described ?? "")!;
      await waitFor(() => expect(why.textContent).toBe(reason));
      // In the button's own card, right after its row.
      expect(why.closest("section")).toBe(screen.getByRole("region", { name: card }));
      expect(why.previousElementSibling?.contains(button)).toBe(true);
    }
  });
});
