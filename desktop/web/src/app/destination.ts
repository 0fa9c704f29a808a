// Where sensor readings go, as native code keeps it while the program runs: the one source every
// screen reads. It is read when the page loads (so a reloaded page names the destination the sync
// uses) and again after every change of the storage target, whoever made it. Also the words the
// screens use for it, and whether the session can be used for work checked there.
import type { EdgeSession } from "./auth";
import type { EdgeConnection, EdgeServerRecord, NativeClient, StorageDestination } from "../native";
import { edgeOrigin } from "../edge/trust";
import { Store } from "./store";

/** The cloud projects that may receive sensor data; native code checks them again. */
export const CLOUD_PROJECTS = [
  { id: "halvora-prod", label: "Halvora cloud" },
  { id: "halvora-staging", label: "Halvora staging cloud (for testing)" },
] as const;

/**
 * The commands that change where readings go, or whether the certificate of the Edge they go to is
 * trusted (a connection may trust the Edge on this computer by itself), and every command that talks to
 * that Edge: the first to meet a certificate forgotten elsewhere, or one the Edge changed, is how the
 * screens learn that readings wait. Sync and erase, the checks of sensor and controller work, sensor
 * firmware, the sensor's Edge link and commissioning, and the controllers' work over Bluetooth (checked
 * there wherever readings go to the cloud).
 */
const CHANGES: ReadonlySet<string> = new Set([
  "set_storage_target",
  "set_cloud_storage_target",
  "clear_storage_target",
  "trust_edge_certificate",
  "edge_forget_certificate",
  "connect_to_edge",
  "ble_sync_device",
  "ble_erase_logs",
  "ble_calibrate_device",
  "ble_reset_device",
  "ble_set_lora_credentials",
  "ble_configure_lora",
  "ble_sensor_firmware_update",
  "edge_sensor_read_identity",
  "edge_sensor_write_network",
  "commission_device",
  "pair_qel_controller",
  "ble_qel_read_status",
  "ble_qel_output_command",
  "ble_qel_config_read",
  "ble_qel_config_push",
  "ble_qel_push_schedule_sync",
  "ble_qel_ota",
  "provision_qel_lora",
  "qel_usb_rs485_execute_command",
  "qel_usb_rs485_ota",
]);

/**
 * The page's own requests to Edges (sign-in, sessions, live channels): one of them that fails may have
 * met the changed certificate of the Edge readings go to. A success changes nothing there.
 */
const FAILURES_TELL: ReadonlySet<string> = new Set(["edge_fetch", "edge_ws_open"]);

/** The destination, or null until native code has answered. */
export type DestinationStore = Store<StorageDestination | null>;

/**
 * The Edge origins whose certificate was forgotten while this page lives and not confirmed since, so
 * that a screen names such a certificate as forgotten rather than as one never trusted; "changed" when
 * it was forgotten because the Edge presented a new one (the person replaced the Edge), so that its
 * card and its certificate question say the same.
 */
export type ForgottenStore = Store<ReadonlyMap<string, CertificateWait>>;

export function createDestination(native: NativeClient): { store: DestinationStore; forgotten: ForgottenStore; refresh(): Promise<void>; dispose(): void } {
  const store: DestinationStore = new Store<StorageDestination | null>(null);
  const forgotten: ForgottenStore = new Store<ReadonlyMap<string, CertificateWait>>(new Map());
  let asked = 0;
  const refresh = async () => {
    if (!native.available) return;
    // Answers can overtake each other: only the last question's answer counts.
    const mine = ++asked;
    try {
      const answer = await native.invoke("get_storage_target");
      if (mine === asked) store.set(answer);
    } catch {
      // Left as it was: a screen says nothing it does not know.
    }
  };
  // A change that failed may still have changed nothing or something: read again either way.
  const stop = native.watch((event) => {
    if (event.phase === "end" && (CHANGES.has(event.cmd) || (!event.ok && FAILURES_TELL.has(event.cmd)))) void refresh();
    if (event.phase !== "end" || !event.ok) return;
    if (event.cmd === "edge_forget_certificate" && typeof event.args.origin === "string")
      forgotten.update((map) => new Map(map).set(event.args.origin as string, "forgotten"));
    if (event.cmd === "trust_edge_certificate" && typeof event.args.endpoint === "string") {
      const origin = edgeOrigin(event.args.endpoint) ?? event.args.endpoint;
      forgotten.update((map) => new Map([...map].filter(([o]) => o !== origin)));
    }
  });
  void refresh();
  return { store, forgotten, refresh, dispose: stop };
}

/** The server a session belongs to: the Edge that issued it, or the Halvora cloud. */
export type SessionServer = { kind: "edge"; origin: string } | { kind: "cloud" };

export function sessionServer(session: EdgeSession): SessionServer {
  if (!session.edge) return { kind: "cloud" };
  return { kind: "edge", origin: connectionOrigin(session.edge) };
}

/** The origin of an Edge's connection settings: the key its names, pins and sessions are found by. */
export function connectionOrigin(edge: EdgeConnection): string {
  return edgeOrigin(edge.supabaseUrl) ?? edge.supabaseUrl.replace(/\/+$/, "");
}

/**
 * An Edge's one name on every screen, as native code names it too: a saved name that begins with the
 * word "Edge" as it stands ("Edge A main greenhouse"), another saved name after "Edge " ("Edge
 * Greenhouse 2"), and an Edge saved without a name, or not saved, as "Edge <origin>".
 */
export function edgeName(origin: string, servers: readonly EdgeServerRecord[] | undefined): string {
  const name = servers?.find((s) => s.origin === origin)?.name.trim();
  if (!name) return `Edge ${origin}`;
  return /^edge( |$)/i.test(name) ? name : `Edge ${name}`;
}

/**
 * An Edge where it must be told apart from others (select options, lists of Edges): its name with its
 * origin, or the name alone when that is "Edge <origin>" already.
 */
export function edgePlace(origin: string, servers: readonly EdgeServerRecord[] | undefined): string {
  const name = edgeName(origin, servers);
  return name === `Edge ${origin}` ? name : `${name} (${origin})`;
}

/** How many characters an option of a select list of Edges holds at most, name and address together. */
export const OPTION_CHARS = 42;

/**
 * An Edge as an option of a select list, where a person tells the Edges apart: its name, then its
 * address whole ("Edge A main greenhouse (10.0.0.2:8443)"; the scheme only when it is not https). The
 * open list is as wide as the select, which at large text in a small window holds about OPTION_CHARS
 * characters: a long name is cut, never the address. "Edge <origin>" when the Edge has no saved name.
 */
export function edgeOption(origin: string, servers: readonly EdgeServerRecord[] | undefined): string {
  const name = edgeName(origin, servers);
  if (name === `Edge ${origin}`) return name;
  const address = origin.startsWith("https://") ? origin.slice("https://".length) : origin;
  const room = Math.max(12, OPTION_CHARS - address.length - 3);
  const chars = [...name];
  const short = chars.length > room ? `${chars.slice(0, room - 1).join("").trimEnd()}…` : name;
  return `${short} (${address})`;
}

/** The cloud project's words ("the Halvora cloud"). */
export function cloudWords(projectId: string | null): string {
  return `the ${CLOUD_PROJECTS.find((p) => p.id === projectId)?.label ?? "Halvora cloud"}`;
}

/**
 * Why readings wait for the certificate of the Edge they go to: it was forgotten on this computer, or
 * the Edge presented another certificate than the one trusted for it ("changed", met by a request in
 * this run). Either way nothing reaches that Edge until a certificate of it is confirmed.
 */
export type CertificateWait = "forgotten" | "changed";

export function certificateWait(d: StorageDestination | null | undefined, forgotten?: ReadonlyMap<string, CertificateWait>): CertificateWait | undefined {
  if (d?.kind !== "edge" || !d.origin) return undefined;
  if (d.certificateChanged === true) return "changed";
  // Native code knows only that no certificate is trusted; the page knows when that is because the
  // person replaced the Edge, and names it as the change it is.
  if (d.certificateTrusted === false) return forgotten?.get(d.origin) === "changed" ? "changed" : "forgotten";
  return undefined;
}

/** Whether readings wait for the certificate of the Edge they go to (see `certificateWait`). */
export function certificateWaits(d: StorageDestination | null | undefined): boolean {
  return certificateWait(d) !== undefined;
}

/**
 * The moment readings wait for: "its certificate is confirmed again", or with `edge` "the certificate of
 * Edge A is confirmed again"; "new certificate" and no "again" once it changed.
 */
export function confirmedWords(wait: CertificateWait, edge?: string): string {
  const which = wait === "changed" ? "new certificate" : "certificate";
  const again = wait === "changed" ? "" : " again";
  return edge === undefined ? `its ${which} is confirmed${again}` : `the ${which} of ${edge} is confirmed${again}`;
}

/** Until when the work waits, after "wait": "until its certificate is confirmed again" (see `confirmedWords`). */
export function waitUntil(wait: CertificateWait, edge?: string): string {
  return `until ${confirmedWords(wait, edge)}`;
}

/** What became of the certificate, as the clause after the wait: "it was forgotten on this computer". */
export function waitReason(wait: CertificateWait): string {
  return wait === "changed" ? "its certificate changed" : "it was forgotten on this computer";
}

/**
 * Where a certificate of the Edge ORIGIN is confirmed, as every notice names it (native code's words say
 * the same): Check connection on its card in Saved Edge servers; for an Edge that is not saved, which has
 * no card, Send data to this Edge on Where sensor data goes.
 */
export function confirmPlace(
  origin: string,
  servers: readonly EdgeServerRecord[] | undefined,
): { button: string; before: string; page: string; href: string } {
  if (servers === undefined || servers.some((s) => s.origin === origin))
    return { button: "Check connection", before: "on its card in", page: "Saved Edge servers", href: "/edge/servers" };
  return { button: "Send data to this Edge", before: "on", page: "Where sensor data goes", href: "/edge/storage" };
}

/** `confirmPlace` as one sentence's end: "Check connection on its card in Saved Edge servers". */
export function confirmPlaceWords(origin: string, servers: readonly EdgeServerRecord[] | undefined): string {
  const place = confirmPlace(origin, servers);
  return `${place.button} ${place.before} ${place.page}`;
}

/** What a wait for the certificate keeps, in the words of every screen that names it. */
export const KEPT_WHILE_WAITING = "Readings already downloaded stay on this computer until then.";

/** Where readings go, as a sentence ends with it; undefined while none is chosen. */
export function destinationWords(d: StorageDestination, servers: readonly EdgeServerRecord[] | undefined): string | undefined {
  if (d.kind === "edge" && d.origin) return edgeName(d.origin, servers);
  if (d.kind === "cloud") return cloudWords(d.projectId);
  return undefined;
}

/**
 * What the work is that the session is checked for: the sync of readings, a change of a device (checked
 * by the Edge or the cloud readings go to), or work on a Qel controller over Bluetooth, whose session is
 * checked only when readings go to the cloud (on an Edge's site the controller's own bond is enough and
 * no session is sent).
 */
export type SessionUse = "sync" | "device" | "controller";

/** Why the session cannot be used where the destination checks it, and whose sign-in would do. */
export interface SessionMismatch {
  words: string;
  /** The server to sign in to. */
  signIn: SessionServer;
}

/**
 * Whether the session's server is the one the work goes to, in the words native code refuses with:
 * "Readings go to Edge A; you are signed in to Edge B. Sign in to Edge A to sync." Undefined when it is,
 * or when no destination is chosen (the work then says itself what it misses). Signed out (no
 * `session`), only work on a controller with readings going to the cloud is named here: the cloud links
 * a controller for the signed-in account alone, so nothing of it can go on without a session, while
 * the other work asks for its sign-in itself.
 */
export function sessionMismatch(
  destination: StorageDestination | null,
  session: EdgeSession | undefined,
  use: SessionUse,
  servers: readonly EdgeServerRecord[] | undefined,
): SessionMismatch | undefined {
  if (!destination || destination.kind === "none") return undefined;
  if (use === "controller" && destination.kind !== "cloud") return undefined;
  const lead = use === "sync" ? "Readings go to" : "Device changes are checked by";
  const end = use === "sync" ? "to sync" : "to go on";
  if (!session) {
    if (use !== "controller") return undefined;
    return { words: `${lead} the Halvora cloud; you are not signed in. Use an access token of the Halvora cloud ${end}.`, signIn: { kind: "cloud" } };
  }
  const server = sessionServer(session);
  if (destination.kind === "cloud") {
    if (server.kind === "cloud") return undefined;
    return {
      words: `${lead} the Halvora cloud; you are signed in to ${edgeName(server.origin, servers)}. Use an access token of the Halvora cloud ${end}.`,
      signIn: { kind: "cloud" },
    };
  }
  const origin = destination.origin ?? "";
  if (server.kind === "edge" && server.origin === origin) return undefined;
  const target = edgeName(origin, servers);
  const who = server.kind === "edge" ? `you are signed in to ${edgeName(server.origin, servers)}` : "your session was not issued by it";
  return { words: `${lead} ${target}; ${who}. Sign in to ${target} ${end}.`, signIn: { kind: "edge", origin } };
}
