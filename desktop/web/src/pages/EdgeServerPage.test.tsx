import { fireEvent, screen, waitFor, within } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import { FakeNative } from "../native/fake";
import type { EdgeDaemonStatus, EdgeStackStatus } from "../native/types";
import { renderApp } from "../test/harness";

const STACK: EdgeStackStatus = {
  installed: true,
  running: false,
  supported: true,
  composeDir: "/srv/op/.local/share/app.halvora.desktop/compose",
  remoteInstalled: false,
  remoteHost: null,
  cloudEnrollmentPresent: false,
  cloudEnrollmentUnknown: false,
  bundleInstalled: false,
  bundleUpdateSupported: false,
  detail: "Local Edge services are installed but stopped",
};

const daemon = (over: Partial<EdgeDaemonStatus>): EdgeDaemonStatus => ({
  installed: false,
  running: false,
  platform: "linux",
  supported: true,
  approvalRequired: false,
  loginItemInstalled: true,
  loginItemApprovalRequired: false,
  adminCleanupRequired: false,
  detail: "Halvora starts at login; the edge daemon is not installed",
  ...over,
});

const card = (name: string) => screen.getByRole("region", { name });

describe("this computer's Edge Server page", () => {
  it("shows the stack's state, its sentence and the enrollment, and reads it again on Refresh", async () => {
    let reads = 0;
    const fake = new FakeNative()
      .on("edge_stack_status", () => (++reads === 1 ? STACK : { ...STACK, running: true, detail: "Local database, API, Modbus, and LoRa services are running" }))
      .on("edge_daemon_status", () => daemon({}));
    renderApp({ fake, path: "/edge/server" });
    await screen.findByText("Local Edge services are installed but stopped");
    const stack = card("Edge stack");
    expect(within(stack).getByText("Installed, stopped")).toBeTruthy();
    expect(within(stack).getByText("Not enrolled")).toBeTruthy();
    fireEvent.click(within(stack).getByRole("button", { name: "Refresh" }));
    await within(stack).findByText("Local database, API, Modbus, and LoRa services are running");
    expect(within(stack).getByText("Running")).toBeTruthy();
  });

  it("says when the configuration cannot be read", async () => {
    const detail = "Cannot parse the Edge configuration at /x/config.toml: bad. Repair or remove that file first";
    const fake = new FakeNative()
      .on("edge_stack_status", () => ({ ...STACK, cloudEnrollmentUnknown: true, detail }))
      .on("edge_daemon_status", () => daemon({}));
    renderApp({ fake, path: "/edge/server" });
    await screen.findByText(detail);
    expect(screen.getByText("Unknown: the Edge configuration could not be read")).toBeTruthy();
  });

  it("installs, repairs and disables the daemon, and shows each failure in words", async () => {
    const calls: string[] = [];
    let fail = false;
    const fake = new FakeNative()
      .on("edge_stack_status", () => STACK)
      .on("edge_daemon_status", () => daemon({}))
      .on("install_edge_daemon", () => {
        calls.push("install");
        if (fail) throw ("Edge daemon executable is missing at /usr/bin/halvora-edge-daemon: this installation of Halvora has no Edge daemon");
        return daemon({ installed: true, running: true, detail: "The app-owned edge daemon is running" });
      })
      .on("uninstall_edge_daemon", () => {
        calls.push("uninstall");
        return daemon({ detail: "The app-owned edge daemon is disabled" });
      })
      .on("open_login_items_settings", () => {
        calls.push("settings");
        return null;
      });
    renderApp({ fake, path: "/edge/server" });
    const services = await screen.findByRole("region", { name: "Background services" });
    await within(services).findByText("Not installed");
    fireEvent.click(within(services).getByRole("button", { name: "Install Edge daemon" }));
    await within(services).findByText("The app-owned edge daemon is running", { selector: ".notice" });
    expect(within(services).getByText("Running")).toBeTruthy();
    expect(within(services).getByRole("button", { name: "Repair Edge daemon" })).toBeTruthy();

    fireEvent.click(within(services).getByRole("button", { name: "Disable Edge daemon" }));
    await within(services).findByText("The app-owned edge daemon is disabled", { selector: ".notice" });

    fail = true;
    fireEvent.click(within(services).getByRole("button", { name: "Install Edge daemon" }));
    const alert = await within(services).findByRole("alert");
    expect(alert.textContent).toContain("The Edge daemon could not be installed.");
    expect(alert.textContent).toContain("this installation of Halvora has no Edge daemon");

    fireEvent.click(within(services).getByRole("button", { name: "Open startup applications" }));
    await waitFor(() => expect(calls).toEqual(["install", "uninstall", "install", "settings"]));
  });

  it("says that this build ships no Edge daemon and does not offer its install as the main action", async () => {
    const fake = new FakeNative().on("edge_stack_status", STACK).on("edge_daemon_status", daemon({}));
    renderApp({ fake, path: "/edge/server" });
    const services = await screen.findByRole("region", { name: "Background services" });
    await within(services).findByText("Not installed");
    expect(services.textContent).toContain("The Edge daemon is not part of this build");
    const install = within(services).getByRole("button", { name: "Install Edge daemon" });
    expect(install.classList.contains("btn-primary")).toBe(false);
    expect(services.querySelector(".btn-primary")).toBeNull();
  });

  it("is reached from the saved Edge servers page", async () => {
    const fake = new FakeNative()
      .on("edge_servers_read", () => null)
      .on("edge_pinned_origins", () => [])
      .on("edge_stack_status", () => STACK)
      .on("edge_daemon_status", () => daemon({}));
    renderApp({ fake, path: "/edge/servers" });
    fireEvent.click(await screen.findByRole("link", { name: "This computer's Edge Server" }));
    await screen.findByRole("heading", { name: "Edge Server on this computer" });
  });
});
