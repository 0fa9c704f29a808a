import { act, fireEvent, screen, waitFor, within } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import { FakeNative, Reject } from "../native/fake";
import type { RemovableDisk } from "../native";
import { renderApp } from "../test/harness";
import { diskLabel, rateWords } from "./GatewaySdPage";

const CARD: RemovableDisk = {
  id: "sdb",
  devicePath: "/dev/sdb",
  sizeBytes: 31_914_983_424,
  model: " Card Reader ",
  bus: "usb",
  partitions: [{ id: "sdb1", devicePath: "/dev/sdb1", sizeBytes: 1000, content: "vfat", label: "boot", mountPoint: null }],
  identity: "id-1",
};
const IMAGE = { version: "5.3.11", path: "/srv/op/.cache/app.halvora.desktop/gateway-os/os.wic.gz", sizeBytes: 145856798 };

function gatewayFake() {
  return new FakeNative()
    .on("list_removable_disks", [CARD])
    .on("ensure_gateway_image", IMAGE)
    .on("pick_gateway_image", "/srv/op/own.img")
    .on("flash_gateway_sd", { devicePath: "/dev/sdb", bytesWritten: 4_000_000_000, ejected: true });
}

const NO_ADDRESS = "This build has no download address for the gateway image. Use an image file of your own.";

describe("the gateway image download button", () => {
  it.each<[string, { downloadable: boolean; reason: string | null } | Reject, string | null]>([
    ["a build without a download address", { downloadable: false, reason: NO_ADDRESS }, NO_ADDRESS],
    ["a build that can download", { downloadable: true, reason: null }, null],
    // Not known (an older native side): the press says why, as before.
    ["a native side that cannot tell", new Reject("Command gateway_image_download_status not found"), null],
  ])("with %s says before any press whether it can work", async (_, status, reason) => {
    const fake = gatewayFake().on("gateway_image_download_status", status);
    renderApp({ fake, path: "/gateway/sd-card" });
    expect(await screen.findByText(/Card Reader, 31.9 GB/)).toBeTruthy();
    await waitFor(() => expect(fake.callsOf("gateway_image_download_status")).toHaveLength(1));
    const button = screen.getByRole("button", { name: "Download Halvora Gateway OS" }) as HTMLButtonElement;
    if (reason === null) {
      await act(async () => {});
      expect(button.disabled).toBe(false);
      expect(screen.queryByLabelText("Why the download is off")).toBeNull();
      return;
    }
    await waitFor(() => expect(button.disabled).toBe(true));
    const why = screen.getByLabelText("Why the download is off");
    expect(why.textContent).toBe(reason);
    expect(button.getAttribute("aria-describedby")).toBe(why.id);
    fireEvent.click(button);
    expect(fake.callsOf("ensure_gateway_image")).toHaveLength(0);
    // The way that works stays open.
    expect((screen.getByRole("button", { name: "Use an image file…" }) as HTMLButtonElement).disabled).toBe(false);
  });
});

describe("gateway SD card page", () => {
  it("downloads the image with a bar, lists the card, and writes it with the settings", async () => {
    let answer!: (v: typeof IMAGE) => void;
    const fake = gatewayFake().on("ensure_gateway_image", () => new Promise((r) => (answer = r)));
    renderApp({ fake, path: "/gateway/sd-card" });
    expect(await screen.findByText(/Card Reader, 31.9 GB/)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Download Halvora Gateway OS" }));
    await act(async () =>
      fake.emit("gateway-image-progress", { phase: "downloading", bytesDownloaded: 14_585_680, bytesTotal: 145_856_798 }),
    );
    const bar = screen.getByRole("progressbar", { name: "Downloading" }) as HTMLProgressElement;
    expect(bar.value).toBe(10);
    await act(async () => answer(IMAGE));
    expect(await screen.findByText(IMAGE.path)).toBeTruthy();

    const form = screen.getByRole("form", { name: "Gateway settings" });
    const write = within(form).getByRole("button", { name: "Write the SD card" }) as HTMLButtonElement;
    expect(write.disabled).toBe(true);
    fireEvent.input(within(form).getByLabelText("Gateway EUI"), { target: { value: "0123456789ABCDEF" } });
    fireEvent.input(within(form).getByLabelText(/reset pin/), { target: { value: "5" } });
    expect(write.disabled).toBe(false);
    fireEvent.click(write);
    await waitFor(() => expect(fake.callsOf("flash_gateway_sd")).toHaveLength(1));
    expect(fake.callsOf("flash_gateway_sd")[0]!.args).toEqual({
      device: "/dev/sdb",
      identity: "id-1",
      imagePath: IMAGE.path,
      configJson: '{"version":1,"gatewayEui":"0123456789abcdef","target":{"kind":"edge"}}',
      resetPin: 5,
    });
    expect(await screen.findByText(/The card at \/dev\/sdb is written and checked .* It has been ejected/)).toBeTruthy();
  });

  it("shows writing and checking bars while the card is written", async () => {
    let done!: (v: { devicePath: string; bytesWritten: number; ejected: boolean }) => void;
    const fake = gatewayFake().on("flash_gateway_sd", () => new Promise((r) => (done = r)));
    renderApp({ fake, path: "/gateway/sd-card" });
    await screen.findByText(/Card Reader/);
    fireEvent.click(screen.getByRole("button", { name: "Use an image file…" }));
    expect(await screen.findByText("/srv/op/own.img")).toBeTruthy();
    fireEvent.input(screen.getByLabelText("Gateway EUI"), { target: { value: "0123456789abcdef" } });
    fireEvent.click(screen.getByRole("button", { name: "Write the SD card" }));
    await act(async () => fake.emit("gateway-sd-progress", { phase: "writing", bytesDone: 50, bytesTotal: 200 }));
    expect((screen.getByRole("progressbar", { name: "Writing" }) as HTMLProgressElement).value).toBe(25);
    await act(async () => fake.emit("gateway-sd-progress", { phase: "verifying", bytesDone: 100, bytesTotal: 200 }));
    expect((screen.getByRole("progressbar", { name: "Checking" }) as HTMLProgressElement).value).toBe(50);
    await act(async () => done({ devicePath: "/dev/sdb", bytesWritten: 200, ejected: false }));
    expect(await screen.findByText(/Eject it before you take it out/)).toBeTruthy();
  });

  it("tells every refusal in words and offers no card when none is there", async () => {
    const text = "/dev/sdb changed after you confirmed it. Nothing was written. Refresh the list, then try again.";
    const fake = gatewayFake().on("flash_gateway_sd", new Reject(text));
    renderApp({ fake, path: "/gateway/sd-card" });
    await screen.findByText(/Card Reader/);
    fireEvent.click(screen.getByRole("button", { name: "Use an image file…" }));
    await screen.findByText("/srv/op/own.img");
    fireEvent.input(screen.getByLabelText("Gateway EUI"), { target: { value: "0123456789abcdef" } });
    fireEvent.input(screen.getByLabelText(/reset pin/), { target: { value: "28" } });
    expect(screen.getByText("The reset pin must be a GPIO from 0 to 27.")).toBeTruthy();
    fireEvent.input(screen.getByLabelText(/reset pin/), { target: { value: "" } });
    fireEvent.click(screen.getByRole("button", { name: "Write the SD card" }));
    expect(await screen.findByText(text)).toBeTruthy();

    fake.on("list_removable_disks", []);
    fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
    expect(await screen.findByText(/No SD card found/)).toBeTruthy();
  });

  it("names disks and rates as people read them", () => {
    expect(diskLabel({ ...CARD, model: "   ", sizeBytes: 134_217_728 })).toBe("Unnamed disk, 0.1 GB");
    expect(rateWords({ at: 0, bytes: 0 }, 10_000, 100_000_000, 400_000_000)).toBe("10 MB/s, about 30 s left");
    expect(rateWords({ at: 0, bytes: 0 }, 100, 10, 100)).toBe("");
  });
});
