import { fireEvent, screen, within } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import { FakeNative, Reject } from "../native/fake";
import { renderApp, testSession } from "../test/harness";

// A settings file of no particular machine.
const FILE = "edge-config/Halvora Edge/config.toml";
const NOT_READ = `Cannot read Edge daemon config at ${FILE}. Start Edge Server, or set HALVORA_DAEMON_API_URL and HALVORA_DAEMON_API_TOKEN.`;
const REFUSED = "Edge daemon rejected the API token. Restart Edge Server so it can rotate an insecure api.token, or set HALVORA_DAEMON_API_TOKEN.";

function fake() {
  return new FakeNative().on("get_ble_status", { status: "idle", syncing_serial: null }).on("get_discovered_devices", []);
}

// The two commands that need the Edge daemon, each on its own screen.
const PAGES = [
  { name: "LoRaWAN", path: "/lorawan", command: "provision_qel_lora", serial: "F1000001", button: "Provision LoRa",
    title: "Controller F1000001 was not provisioned." },
  { name: "Sensor Edge link", path: "/sensors/edge-link", command: "commission_device", serial: "A1000001", button: "Commission",
    title: "Sensor A1000001 was not commissioned." },
] as const;

type State = [name: string, failure: Record<string, unknown>, says: string[], link: boolean];

// What native code sends beside its words, and what the window says of it.
const STATES: State[] = [
  ["no settings file, no daemon in this copy", { message: NOT_READ, daemon: "settings-file", settingsFile: FILE, daemonInstallable: false },
    [`its settings file ${FILE} does not exist`, "This copy of Halvora Desktop has no Edge daemon", "from the computer where the Edge daemon runs", `settings file is at ${FILE}`], false],
  ["no settings file, a daemon to install", { message: NOT_READ, daemon: "settings-file", settingsFile: FILE, daemonInstallable: true },
    [`its settings file ${FILE} does not exist`, "Install and start the Edge daemon under Background services on “Edge Server on this computer”"], true],
  ["no settings folder, no daemon in this copy", { message: "Cannot locate Edge Server config directory", daemon: "settings-folder", daemonInstallable: false },
    ["cannot tell where this computer keeps the Edge daemon's settings", "This copy of Halvora Desktop has no Edge daemon"], false],
  ["no settings folder, a daemon to install", { message: "Cannot locate Edge Server config directory", daemon: "settings-folder", daemonInstallable: true },
    ["Install the Edge daemon under Background services"], true],
  ["no API token", { message: "Edge daemon API token is empty in config.toml. Open Edge Server setup and ensure [api].token is set.",
    daemon: "api-token", settingsFile: FILE, daemonInstallable: false },
    [`settings file ${FILE} holds no API token`, "“token” under [api] in that file"], false],
  ["an address it cannot use, from the settings file", { message: "Non-loopback daemon API URL must use HTTPS (or use 127.0.0.1 for local Edge)",
    daemon: "address", settingsFile: FILE, address: "http://192.168.1.20:9090", daemonInstallable: false },
    [`address http://192.168.1.20:9090 that it was given in its settings file ${FILE}`, "Correct “bind” under [api] in that file"], false],
  ["an address it cannot use, given at the start", { message: "Non-loopback daemon API URL must use HTTPS (or use 127.0.0.1 for local Edge)",
    daemon: "address", address: "http://192.168.1.20:9090", daemonInstallable: false },
    ["address http://192.168.1.20:9090 that it was given when Halvora Desktop was started", "Start Halvora Desktop again with a corrected address"], false],
  ["a daemon that does not answer, a daemon to install", { message: "Cannot reach Edge daemon at http://127.0.0.1:9090. Is Edge Server running? (refused)",
    daemon: "not-answering", settingsFile: FILE, address: "http://127.0.0.1:9090", daemonInstallable: true },
    ["The Edge daemon at http://127.0.0.1:9090 does not answer", `Its address is set under [api] in ${FILE}`], true],
  ["a daemon that does not answer, given at the start", { message: "Cannot reach Edge daemon at https://edge.site:9443. Is Edge Server running? (refused)",
    daemon: "not-answering", address: "https://edge.site:9443", daemonInstallable: false },
    ["The Edge daemon at https://edge.site:9443 does not answer", "given this address when it was started"], false],
  ["a refused API token from the settings file", { message: REFUSED, daemon: "token-refused", settingsFile: FILE, address: "http://127.0.0.1:9090", daemonInstallable: false },
    [`refused the API token that Halvora was given in its settings file ${FILE}`, "Restart the Edge daemon so that it renews its API token"], false],
  ["a refused API token given at the start", { message: REFUSED, daemon: "token-refused", address: "http://127.0.0.1:9090", daemonInstallable: false },
    ["refused the API token that Halvora was given when Halvora Desktop was started", "Start Halvora Desktop again with the Edge daemon's current API token"], false],
];

describe.each(PAGES)("$name page without a usable Edge daemon", (page) => {
  async function fail(error: unknown) {
    const f = fake().on(page.command, new Reject(error));
    renderApp({ fake: f, path: page.path, session: testSession() });
    fireEvent.input(screen.getAllByLabelText(/Serial number/)[0]!, { target: { value: page.serial } });
    fireEvent.click(screen.getByRole("button", { name: page.button }));
    return screen.findByRole("alert");
  }

  it.each(STATES)("says what is missing and where it is set: %s", async (_name, failure, says, link) => {
    const alert = await fail(failure);
    const text = alert.textContent!;
    expect(text).toContain(page.title);
    for (const words of says) expect(text).toContain(words);
    // The native words name settings of the program's start: the window never shows them.
    expect(document.body.textContent).not.toContain("HALVORA_");
    const toEdgeServer = within(alert).queryByRole("link", { name: "Edge Server on this computer" });
    if (link) {
      expect(toEdgeServer?.getAttribute("href")).toBe("/edge/server");
    } else {
      expect(toEdgeServer).toBeNull();
      // Nothing advises installing what this copy cannot install.
      if (failure.daemonInstallable === false) expect(text).not.toMatch(/install/i);
    }
  });

  it("shows any other failure as it came", async () => {
    const alert = await fail("Edge Server did not accept your session: session expired");
    expect(alert.textContent).toContain("Edge Server did not accept your session: session expired");
    expect(within(alert).queryByRole("link", { name: "Edge Server on this computer" })).toBeNull();
  });
});
