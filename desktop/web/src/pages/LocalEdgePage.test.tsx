import { act, fireEvent, screen, waitFor } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import type { EdgeStackStatus } from "../native";
import { FakeNative, Reject } from "../native/fake";
import { renderApp } from "../test/harness";
import { elapsedWords } from "./LocalEdgePage";

const COMPOSE = "/var/lib/halvora-test/app.halvora.desktop/compose";

function status(over: Partial<EdgeStackStatus> = {}): EdgeStackStatus {
  return {
    installed: false,
    running: false,
    supported: true,
    composeDir: COMPOSE,
    remoteInstalled: false,
    remoteHost: null,
    cloudEnrollmentPresent: false,
    cloudEnrollmentUnknown: false,
    bundleInstalled: false,
    bundleUpdateSupported: false,
    detail: "Install the local database, API, Modbus, and LoRa stack",
    ...over,
  };
}

const RUNNING = status({
  installed: true,
  running: true,
  detail: "Local database, API, Modbus, and LoRa services are running",
});
const STOPPED = status({ installed: true, detail: "Local Edge services are installed but stopped" });

describe("local Edge page", () => {
  it("installs with a step bar, then offers Upgrade and Stop", async () => {
    let finish!: (v: EdgeStackStatus) => void;
    const fake = new FakeNative()
      .on("edge_stack_status", status())
      .on("install_edge_stack", () => new Promise((r) => (finish = r)));
    renderApp({ fake, path: "/edge/install" });
    fireEvent.click(await screen.findByRole("button", { name: "Install" }));
    // The native question is open: nothing runs yet, and the button does not show as busy.
    expect(await screen.findByText("Waiting for your answer in the confirmation window…")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Install" }).getAttribute("aria-busy")).toBeNull();
    await act(async () => fake.emit("edge-install-step", { step: 5, total: 9, text: "Loading Edge Server images..." }));
    expect(screen.getByText(/Step 5 of 9: Loading Edge Server images\.\.\./)).toBeTruthy();
    const bar = screen.getByRole("progressbar", { name: "Installation steps" }) as HTMLProgressElement;
    expect(bar.value).toBe(56);
    await act(async () =>
      finish({ ...RUNNING, detail: `${RUNNING.detail}. The background daemon could not be restarted: no daemon here` }),
    );
    expect(await screen.findByText(/The background daemon could not be restarted: no daemon here/, { selector: ".notice *, .notice" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Upgrade" })).toBeTruthy();
    expect((screen.getByRole("button", { name: "Start" }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole("button", { name: "Stop" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("stops and starts, and tells a failure in the engine's words", async () => {
    const fake = new FakeNative()
      .on("edge_stack_status", RUNNING)
      .on("stop_edge_stack", STOPPED)
      .on("start_edge_stack", new Reject("Docker Engine did not become ready within two minutes. Check it."));
    renderApp({ fake, path: "/edge/install" });
    fireEvent.click(await screen.findByRole("button", { name: "Stop" }));
    expect(await screen.findByText("Installed, stopped")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Start" }));
    expect(await screen.findByText("The Edge stack could not be started.")).toBeTruthy();
    expect(screen.getByText("Docker Engine did not become ready within two minutes. Check it.")).toBeTruthy();
  });

  it("shows the first password only on request and only while it must change", async () => {
    const fake = new FakeNative()
      .on("edge_stack_status", RUNNING)
      .on("edge_default_admin_credentials", {
        username: "admin",
        email: "admin@halvora-edge.local",
        password: "Abcdefghjkmnpqrstuvwxyz2",
        mustChange: true,
      });
    renderApp({ fake, path: "/edge/install" });
    expect(screen.queryByText("Abcdefghjkmnpqrstuvwxyz2")).toBeNull();
    fireEvent.click(await screen.findByRole("button", { name: "Show the administrator's sign-in" }));
    expect(await screen.findByText("Abcdefghjkmnpqrstuvwxyz2")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Hide" }));
    expect(screen.queryByText("Abcdefghjkmnpqrstuvwxyz2")).toBeNull();

    fake.on("edge_default_admin_credentials", {
      username: "admin",
      email: "admin@halvora-edge.local",
      password: null,
      mustChange: false,
    });
    fireEvent.click(screen.getByRole("button", { name: "Show the administrator's sign-in" }));
    expect(await screen.findByText(/no longer keeps the first one/)).toBeTruthy();
    expect(screen.queryByText("First password")).toBeNull();
  });

  it("revokes the Cloud enrollment and refuses installing over an unknown one", async () => {
    const fake = new FakeNative()
      .on("edge_stack_status", status({ cloudEnrollmentPresent: true }))
      .on("remove_cloud_edge_enrollment", status({ detail: "Cloud installation credential was revoked" }));
    renderApp({ fake, path: "/edge/install" });
    fireEvent.click(await screen.findByRole("button", { name: "Revoke Cloud enrollment" }));
    expect(await screen.findByText("Cloud installation credential was revoked", { selector: ".notice *, .notice" })).toBeTruthy();
    await waitFor(() => expect(screen.getByText("Not enrolled")).toBeTruthy());

    fake.on("edge_stack_status", status({ cloudEnrollmentUnknown: true, detail: "Cannot parse. Repair or remove that file first" }));
    fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
    await waitFor(() => expect((screen.getByRole("button", { name: "Install" }) as HTMLButtonElement).disabled).toBe(true));
  });

  it("takes a cancelled install for a cancel, not a failure", async () => {
    const fake = new FakeNative()
      .on("edge_stack_status", status())
      .on("install_edge_stack", new Reject("Local Edge installation was cancelled"));
    renderApp({ fake, path: "/edge/install" });
    fireEvent.click(await screen.findByRole("button", { name: "Install" }));
    expect(await screen.findByText("The local Edge installation was cancelled; nothing was changed.")).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(document.body.textContent).not.toContain("could not be installed");
  });

  it("offers no revocation while this computer is not enrolled", async () => {
    const fake = new FakeNative().on("edge_stack_status", status({ cloudEnrollmentPresent: false }));
    renderApp({ fake, path: "/edge/install" });
    await screen.findByText("Not enrolled");
    expect((screen.getByRole("button", { name: "Revoke Cloud enrollment" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText(/not enrolled with the Halvora Cloud, so there is nothing to revoke/)).toBeTruthy();
  });

  it("words the elapsed time", () => {
    expect(elapsedWords(0)).toBe("0 s");
    expect(elapsedWords(59_999)).toBe("59 s");
    expect(elapsedWords(65_000)).toBe("1 min 05 s");
  });
});
