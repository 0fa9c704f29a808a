import { fireEvent, screen, waitFor } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import { FakeNative, Reject } from "../native/fake";
import type { EdgeStackStatus } from "../native/types";
import { renderApp } from "../test/harness";

const NONE: EdgeStackStatus = {
  installed: false,
  running: false,
  supported: true,
  composeDir: "",
  remoteInstalled: false,
  remoteHost: null,
  cloudEnrollmentPresent: false,
  cloudEnrollmentUnknown: false,
  bundleInstalled: false,
  bundleUpdateSupported: false,
  detail: "Edge Server is not installed",
};
const REMOTE: EdgeStackStatus = {
  ...NONE,
  remoteInstalled: true,
  remoteHost: "10.77.0.1",
  detail: "Remote Edge is configured on 10.77.0.1. The background daemon could not be restarted: missing",
};

/** The facts of the card "Edge in use", label to value. */
function inUse(): Record<string, string> {
  const card = screen.getByRole("heading", { name: "Edge in use" }).closest("section")!;
  return Object.fromEntries([...card.querySelectorAll(".fact")].map((f) => [f.querySelector("dt")!.textContent, f.querySelector("dd")!.textContent]));
}

describe("the Remote Edge screen", () => {
  // The Edge in use states a state from the status answer, never its instruction or a bare "None".
  it.each<[string, Partial<EdgeStackStatus>, Record<string, string>]>([
    ["nothing installed", { detail: "Install the local database, API, Modbus, and LoRa stack" }, { "Remote host": "Not set up", State: "Not installed" }],
    ["a local stack, stopped", { installed: true, detail: "Local Edge services are installed but stopped" }, { "Remote host": "Not set up", State: "Installed, stopped" }],
    ["a local stack, running", { installed: true, running: true, detail: "Local database, API, Modbus, and LoRa services are running" }, { "Remote host": "Not set up", State: "Running" }],
    ["a remote host", { remoteInstalled: true, remoteHost: "10.77.0.1", detail: "Remote Edge is configured on 10.77.0.1" }, { "Remote host": "10.77.0.1", State: "Remote, on 10.77.0.1" }],
    ["Edge Server on this computer", { bundleInstalled: true, detail: "This computer already runs Edge Server" }, { "Remote host": "Not set up", State: "Edge Server installed" }],
  ])("says the state of the Edge in use: %s", async (_, answer, facts) => {
    renderApp({ fake: new FakeNative().on("edge_stack_status", { ...NONE, ...answer }), path: "/edge/remote" });
    await waitFor(() => expect(inUse()).toEqual(facts));
    expect(screen.queryByText("None")).toBeNull();
    expect(screen.queryByText(/^Install the local/)).toBeNull();
  });

  it("says the state is not known, and why, when the Edge configuration cannot be read", async () => {
    const detail = "Cannot parse the Edge configuration at /d/config.toml: expected a value at line 3 column 1. Repair or remove that file first";
    renderApp({ fake: new FakeNative().on("edge_stack_status", { ...NONE, cloudEnrollmentUnknown: true, detail }), path: "/edge/remote" });
    await waitFor(() => expect(inUse()).toEqual({ "Remote host": "Not set up", State: "Unknown" }));
    expect(screen.getByText(detail).className).toBe("notice notice-warning");
  });


  it("shows the installer's steps as n of 8, then the host it installed on", async () => {
    let finish: (s: EdgeStackStatus) => void = () => {};
    const fake = new FakeNative()
      .on("edge_stack_status", NONE)
      .on("install_remote_edge_stack", () => new Promise<EdgeStackStatus>((resolve) => (finish = resolve)));
    renderApp({ fake, path: "/edge/remote" });
    await screen.findByText("Not set up");
    fireEvent.click(screen.getByRole("button", { name: "Install on a Linux host" }));
    await waitFor(() => expect(fake.callsOf("install_remote_edge_stack")).toHaveLength(1));
    // The dialogs ask first: the button shows as busy only once the installation reports a step.
    const button = screen.getByRole("button", { name: "Install on a Linux host" });
    expect(button.getAttribute("aria-busy")).toBeNull();
    fake.emit("edge-install-step", { step: 9, total: 9, text: "a local step" });
    expect(button.getAttribute("aria-busy")).toBeNull();
    fake.emit("edge-install-step", { step: 4, total: 8, text: "Uploading remote configuration..." });
    await screen.findByText("Step 4 of 8: Uploading remote configuration...");
    expect(button.getAttribute("aria-busy")).toBe("true");
    expect(screen.queryByText(/a local step/)).toBeNull();
    finish(REMOTE);
    await waitFor(() => expect(inUse()).toEqual({ "Remote host": "10.77.0.1", State: "Remote, on 10.77.0.1" }));
    expect(screen.getAllByText(REMOTE.detail).length).toBeGreaterThan(0);
  });

  const failures: [string, string, RegExp][] = [
    [
      "The SSH host key of 10.77.0.1 has changed since it was trusted. Nothing was sent. If the host was reinstalled, remove its line from /d/ssh-known-hosts and retry.",
      "The host's SSH key has changed",
      /intercepting/,
    ],
    [
      "Could not deploy the remote Edge Server stack: Docker Engine with its Compose plugin is missing on this host. Install it, then retry.",
      "Docker is not installed on the host",
      /Halvora does not install software on the host/,
    ],
    [
      "timescale-api is healthy on the remote host but is not reachable from this computer at http://10.77.0.1:3001/health. Open TCP ports 8000, 3001, and 8080 only on the trusted site network, then retry.",
      "The Edge runs, but this computer cannot reach it",
      /ports 8000, 3001 and 8080/,
    ],
  ];
  for (const [message, title, hint] of failures) {
    it(`explains: ${title}`, async () => {
      const fake = new FakeNative().on("edge_stack_status", NONE).on("install_remote_edge_stack", new Reject(message));
      renderApp({ fake, path: "/edge/remote" });
      fireEvent.click(await screen.findByRole("button", { name: "Install on a Linux host" }));
      await screen.findByText(title);
      expect(screen.getByText(message)).toBeTruthy();
      expect(screen.getByText(hint)).toBeTruthy();
    });
  }

  it("takes a cancelled dialog for a cancellation, not a failure", async () => {
    const fake = new FakeNative()
      .on("edge_stack_status", NONE)
      .on("install_remote_edge_stack", new Reject("Remote Edge installation was cancelled"));
    renderApp({ fake, path: "/edge/remote" });
    fireEvent.click(await screen.findByRole("button", { name: "Install on a Linux host" }));
    // In the words and the colour the other screens use for the same cancel.
    const notice = await screen.findByText("The remote Edge installation was cancelled; nothing was changed.");
    expect(notice.className).toBe("notice notice-info");
    expect(screen.queryByText("The remote installation did not finish.")).toBeNull();
  });
});
