// The Gateway SD card screen: get the gateway OS image (the pinned download or a file of one's own),
// pick the card, fill in the gateway's settings, and write: the card is checked by reading it back.
import { useEffect, useRef, useState } from "preact/hooks";
import { ASKING } from "../app/askedWork";
import { useNative } from "../app/context";
import { formatBytes, percentOf } from "../app/format";
import { errorText, type GatewayImage, type RemovableDisk } from "../native";
import { Button, Card, ErrorPanel, Fact, Facts, Loading, Notice, PageHeader, ProgressBar } from "../ui/components";

export const MAX_RESET_PIN = 27;

/** Rate and time left of a transfer, from the first sample of its phase to now. */
export function rateWords(first: { at: number; bytes: number }, now: number, bytes: number, total: number): string {
  const seconds = (now - first.at) / 1000;
  if (seconds < 0.5 || bytes <= first.bytes) return "";
  const rate = (bytes - first.bytes) / seconds;
  const left = Math.max(0, (total - bytes) / rate);
  const eta = left < 60 ? `${Math.ceil(left)} s` : `${Math.floor(left / 60)} min ${Math.ceil(left % 60)} s`;
  return `${formatBytes(rate)}/s, about ${eta} left`;
}

/** "Card Reader, 31.9 GB" as the confirmation names the card. */
export function diskLabel(disk: RemovableDisk): string {
  return `${disk.model.trim() || "Unnamed disk"}, ${(disk.sizeBytes / 1e9).toFixed(1)} GB`;
}

interface Progress {
  phase: string;
  done: number;
  total: number;
  first: { at: number; bytes: number };
  now: number;
}

function track(prev: Progress | undefined, phase: string, done: number, total: number): Progress {
  const now = Date.now();
  const first = prev && prev.phase === phase ? prev.first : { at: now, bytes: done };
  return { phase, done, total, first, now };
}

function Bar(props: { label: string; progress: Progress | undefined; phase: string; counts?: string }) {
  const p = props.progress?.phase === props.phase ? props.progress : undefined;
  if (!p) return null;
  const rate = rateWords(p.first, p.now, p.done, p.total);
  return (
    <div class="flow">
      <ProgressBar label={props.label} percent={percentOf(p.done, p.total)} />
      <span>
        {props.label}: {formatBytes(p.done)} of {formatBytes(p.total)}
        {props.counts ?? ""}
        {rate && ` (${rate})`}
      </span>
    </div>
  );
}

type Image = { path: string; source: "download" | "file"; version?: string; sizeBytes?: number };

export function GatewaySdPage() {
  const native = useNative();
  const [image, setImage] = useState<Image | undefined>();
  const [imageBusy, setImageBusy] = useState<"download" | "pick" | undefined>();
  const [imageError, setImageError] = useState<string | undefined>();
  const [download, setDownload] = useState<Progress | undefined>();
  const [disks, setDisks] = useState<RemovableDisk[] | undefined>();
  const [listing, setListing] = useState(false);
  const [listError, setListError] = useState<string | undefined>();
  const [chosen, setChosen] = useState<string | undefined>();
  const [eui, setEui] = useState("");
  const [kind, setKind] = useState<"edge" | "cloud">("edge");
  const [pin, setPin] = useState("");
  const [writing, setWriting] = useState(false);
  const [write, setWrite] = useState<Progress | undefined>();
  const [outcome, setOutcome] = useState<{ ok: true; text: string } | { ok: false; text: string } | undefined>();
  // Why this build cannot download the image, as native code says before anything is pressed.
  const [noDownload, setNoDownload] = useState<string | undefined>();
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    const offImage = native.listen("gateway-image-progress", (p) => {
      if (p.phase === "downloading") setDownload((prev) => track(prev, "downloading", p.bytesDownloaded, p.bytesTotal));
      else setDownload({ phase: p.phase, done: p.bytesDownloaded, total: p.bytesTotal, first: { at: Date.now(), bytes: 0 }, now: Date.now() });
    });
    const offCard = native.listen("gateway-sd-progress", (p) =>
      setWrite((prev) => track(prev, p.phase, p.bytesDone, p.bytesTotal)),
    );
    return () => {
      mounted.current = false;
      offImage();
      offCard();
    };
  }, [native]);

  const refresh = async () => {
    setListing(true);
    setListError(undefined);
    try {
      const list = await native.invoke("list_removable_disks");
      if (!mounted.current) return;
      setDisks(list);
      setChosen((c) => (list.some((d) => d.devicePath === c) ? c : list.length === 1 ? list[0]!.devicePath : undefined));
    } catch (err) {
      if (mounted.current) setListError(errorText(err));
    } finally {
      if (mounted.current) setListing(false);
    }
  };
  useEffect(() => {
    void refresh();
    void (async () => {
      try {
        const status = await native.invoke("gateway_image_download_status");
        if (mounted.current) setNoDownload(status.downloadable ? undefined : (status.reason ?? "This build cannot download the gateway image."));
      } catch {
        // Not known: the download says itself why it cannot run.
      }
    })();
  }, []);

  const downloadImage = async () => {
    setImageBusy("download");
    setImageError(undefined);
    setDownload(undefined);
    try {
      const got: GatewayImage = await native.invoke("ensure_gateway_image");
      if (mounted.current) setImage({ path: got.path, source: "download", version: got.version, sizeBytes: got.sizeBytes });
    } catch (err) {
      if (mounted.current) setImageError(errorText(err));
    } finally {
      if (mounted.current) setImageBusy(undefined);
    }
  };
  const pickImage = async () => {
    setImageBusy("pick");
    setImageError(undefined);
    try {
      const path = await native.invoke("pick_gateway_image");
      if (mounted.current && path !== null) setImage({ path, source: "file" });
    } catch (err) {
      if (mounted.current) setImageError(errorText(err));
    } finally {
      if (mounted.current) setImageBusy(undefined);
    }
  };

  const disk = disks?.find((d) => d.devicePath === chosen);
  const pinNumber = pin.trim() === "" ? undefined : Number(pin);
  const pinProblem =
    pinNumber !== undefined && !(Number.isInteger(pinNumber) && pinNumber >= 0 && pinNumber <= MAX_RESET_PIN)
      ? `The reset pin must be a GPIO from 0 to ${MAX_RESET_PIN}.`
      : undefined;
  const euiText = eui.trim().toLowerCase();
  const euiProblem = euiText !== "" && !/^[0-9a-f]{16}$/.test(euiText) ? "The gateway EUI must be 16 hex characters." : undefined;
  const ready = !!image && !!disk && /^[0-9a-f]{16}$/.test(euiText) && !pinProblem && !writing;

  const writeCard = async (event?: Event) => {
    event?.preventDefault();
    if (!image || !disk) return;
    setWriting(true);
    setOutcome(undefined);
    setWrite(undefined);
    try {
      const configJson = JSON.stringify({ version: 1, gatewayEui: euiText, target: { kind } });
      const result = await native.invoke("flash_gateway_sd", {
        device: disk.devicePath,
        identity: disk.identity,
        imagePath: image.path,
        configJson,
        resetPin: pinNumber ?? null,
      });
      if (!mounted.current) return;
      setOutcome({
        ok: true,
        text:
          `The card at ${result.devicePath} is written and checked (${formatBytes(result.bytesWritten)}), with the gateway settings. ` +
          (result.ejected ? "It has been ejected: you can take it out." : "Eject it before you take it out."),
      });
    } catch (err) {
      if (mounted.current) setOutcome({ ok: false, text: errorText(err) });
    } finally {
      if (mounted.current) setWriting(false);
    }
  };

  return (
    <div class="page">
      <PageHeader title="Gateway SD card" subtitle="Write Halvora Gateway OS and the gateway's settings to an SD card." />
      <Card title="1. Gateway OS image">
        {image ? (
          <Facts>
            <Fact label="Image">
              <code>{image.path}</code>
            </Fact>
            {image.version && <Fact label="Version">{image.version}</Fact>}
            {image.sizeBytes !== undefined && <Fact label="Size">{formatBytes(image.sizeBytes)}</Fact>}
          </Facts>
        ) : (
          <p class="card-lead">Download the released image (it is kept for the next card) or use an image file of your own.</p>
        )}
        {imageBusy === "download" && (
          <div class="flow" aria-live="polite" aria-label="Image download">
            {download?.phase === "checking" && <Loading label="Checking the downloaded image…" />}
            <Bar label="Downloading" progress={download} phase="downloading" />
            {download?.phase === "verifying" && <Loading label="Checking the download…" />}
          </div>
        )}
        {imageError && <ErrorPanel title="No image" message={imageError} />}
        <div class="form-actions">
          <Button
            variant={noDownload === undefined ? "primary" : "secondary"}
            busy={imageBusy === "download"}
            disabled={!!imageBusy || writing || noDownload !== undefined}
            aria-describedby={noDownload !== undefined ? "image-download-unavailable" : undefined}
            onClick={downloadImage}
          >
            Download Halvora Gateway OS
          </Button>
          <Button variant={noDownload === undefined ? "secondary" : "primary"} busy={imageBusy === "pick"} disabled={!!imageBusy || writing} onClick={pickImage}>
            Use an image file…
          </Button>
        </div>
        {noDownload !== undefined && (
          <p class="field-help" id="image-download-unavailable" aria-label="Why the download is off">
            {noDownload}
          </p>
        )}
      </Card>

      <Card title="2. SD card" aside={<Button busy={listing} disabled={listing || writing} onClick={refresh}>Refresh</Button>}>
        {listError && <ErrorPanel title="Cannot list the cards" message={listError} />}
        {disks && disks.length === 0 && (
          <p class="empty">No SD card found. Put the card in a card reader, then refresh. Internal and system disks are never listed.</p>
        )}
        {disks && disks.length > 0 && (
          <fieldset aria-label="Cards">
            {disks.map((d) => (
              <label class="field" key={d.devicePath}>
                <input
                  type="radio"
                  name="card"
                  checked={chosen === d.devicePath}
                  disabled={writing}
                  onChange={() => setChosen(d.devicePath)}
                />{" "}
                {diskLabel(d)} at <code>{d.devicePath}</code>
                {d.bus ? ` (${d.bus})` : ""}
                {d.partitions.length > 0 &&
                  `: ${d.partitions
                    .map((p) => [p.label ?? p.id, p.content, p.mountPoint && `mounted at ${p.mountPoint}`].filter(Boolean).join(", "))
                    .join("; ")}`}
              </label>
            ))}
          </fieldset>
        )}
      </Card>

      <Card title="3. Gateway settings">
        <form class="form" aria-label="Gateway settings" onSubmit={writeCard}>
          <label class="field">
            <span class="field-label">Gateway EUI</span>
            <input
              class="input"
              value={eui}
              placeholder="16 hex characters"
              maxLength={16}
              spellcheck={false}
              onInput={(e) => setEui((e.target as HTMLInputElement).value)}
            />
          </label>
          {euiProblem && <p role="alert">{euiProblem}</p>}
          <label class="field">
            <span class="field-label">Where the gateway sends its data</span>
            <select class="input" value={kind} onChange={(e) => setKind((e.target as HTMLSelectElement).value as "edge" | "cloud")}>
              <option value="edge">The site's Edge server</option>
              <option value="cloud">The Halvora cloud</option>
            </select>
          </label>
          <label class="field">
            <span class="field-label">Concentrator reset pin (GPIO, optional)</span>
            <input class="input" value={pin} inputMode="numeric" onInput={(e) => setPin((e.target as HTMLInputElement).value)} />
          </label>
          {pinProblem && <p role="alert">{pinProblem}</p>}
          <div class="form-actions">
            <Button type="submit" variant="primary" busy={writing && write !== undefined} disabled={!ready}>
              Write the SD card
            </Button>
          </div>
        </form>
        {writing && !write && <Loading label={ASKING} />}
        {writing && (
          <div class="flow" aria-live="polite" aria-label="Card write">
            <Bar label="Writing" progress={write} phase="writing" counts={image?.path.toLowerCase().endsWith(".gz") ? " of the compressed image" : ""} />
            <Bar label="Checking" progress={write} phase="verifying" />
            {write?.phase === "settings" && <Loading label="Writing the gateway settings…" />}
          </div>
        )}
        {outcome?.ok && <Notice>{outcome.text}</Notice>}
        {outcome && !outcome.ok && <ErrorPanel title="The card was not written" message={outcome.text} />}
      </Card>
    </div>
  );
}
