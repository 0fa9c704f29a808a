// A command that needs the Edge daemon (controller provisioning, sensor commissioning) and could not
// use it: native code sends what stood in the way beside its words, and the window says what is
// missing and where a person sets it, in its own words. The native words are not shown: they name
// settings of the program's start that a person in the field does not set.
import { useEffect, useState } from "preact/hooks";
import { useNative } from "../app/context";
import { Link } from "../app/Link";
import { NativeError } from "../native";
import { EDGE_SERVER_PATH } from "../pages/EdgeServerPage";
import { ErrorPanel } from "./components";

export const DAEMON_PROBLEMS = ["settings-folder", "settings-file", "api-token", "address", "not-answering", "token-refused"] as const;
export type DaemonProblem = (typeof DAEMON_PROBLEMS)[number];

export interface DaemonFailure {
  problem: DaemonProblem;
  /** The daemon's settings file; absent when Halvora Desktop was started with the daemon's address and token. */
  settingsFile?: string | undefined;
  /** The daemon's address, when one was given. */
  address?: string | undefined;
  /** Whether this copy of Halvora Desktop can install an Edge daemon on this computer. */
  installable: boolean;
}

/** The Edge daemon's part of a command's failure, when native code sent one. */
export function daemonFailure(err: unknown): DaemonFailure | undefined {
  const value = err instanceof NativeError ? err.value : err;
  if (typeof value !== "object" || value === null) return undefined;
  const v = value as Record<string, unknown>;
  const problem = DAEMON_PROBLEMS.find((p) => p === v.daemon);
  if (!problem) return undefined;
  return {
    problem,
    settingsFile: typeof v.settingsFile === "string" && v.settingsFile !== "" ? v.settingsFile : undefined,
    address: typeof v.address === "string" && v.address !== "" ? v.address : undefined,
    installable: v.daemonInstallable === true,
  };
}

/**
 * What keeps this computer from reaching an Edge daemon, as native code reads it before any press
 * (`edge_daemon_settings_status`); undefined while the settings can be read, or while not known.
 */
export function useDaemonSettingsProblem(): DaemonFailure | undefined {
  const native = useNative();
  const [problem, setProblem] = useState<DaemonFailure | undefined>();
  useEffect(() => {
    let live = true;
    native.invoke("edge_daemon_settings_status").then(
      (s) => live && setProblem(s.readable || s.failure === null ? undefined : daemonFailure(s.failure)),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [native]);
  return problem;
}

/** What the command was doing, for the words: "provision" the controller, "commission" the sensor. */
export interface DaemonWork {
  verb: "provision" | "commission";
  device: "controller" | "sensor";
}

const BACKGROUND_SERVICES = "under Background services on “Edge Server on this computer”";

/** What is missing and where it is set, in the window's words. */
export function daemonWords(f: DaemonFailure, work: DaemonWork): { message: string; hint: string } {
  const { verb, device } = work;
  const Verb = verb[0]!.toUpperCase() + verb.slice(1);
  const address = f.address ?? "its address";
  // Where the daemon's address and token come from.
  const given = f.settingsFile ? `in its settings file ${f.settingsFile}` : "when Halvora Desktop was started";
  const none = "This copy of Halvora Desktop has no Edge daemon.";
  const elsewhere = `${Verb} from the computer where the Edge daemon runs`;
  switch (f.problem) {
    case "settings-folder":
      return {
        message: "No Edge daemon was found: Halvora cannot tell where this computer keeps the Edge daemon's settings.",
        hint: f.installable ? `Install the Edge daemon ${BACKGROUND_SERVICES}, then ${verb} again.` : `${none} ${elsewhere}.`,
      };
    case "settings-file":
      return {
        message: `No Edge daemon was found on this computer: its settings file ${f.settingsFile ?? ""} does not exist or cannot be read.`,
        hint: f.installable
          ? `Install and start the Edge daemon ${BACKGROUND_SERVICES}, then ${verb} again.`
          : `${none} ${elsewhere}, or from this one once the Edge daemon's settings file is at ${f.settingsFile ?? "the place named above"}.`,
      };
    case "api-token":
      return {
        message: `The Edge daemon's settings file ${f.settingsFile ?? ""} holds no API token, so Halvora cannot register the ${device} with it.`,
        hint: `Set the Edge daemon's API token as “token” under [api] in that file, then ${verb} again.`,
      };
    case "address":
      return {
        message: `Halvora cannot use the Edge daemon address ${address} that it was given ${given}.`,
        hint:
          "An Edge daemon on another computer is reached with an https:// address; plain http:// only reaches one on this computer " +
          `(127.0.0.1 or localhost). ${f.settingsFile ? "Correct “bind” under [api] in that file" : "Start Halvora Desktop again with a corrected address"}, then ${verb} again.`,
      };
    case "not-answering":
      return {
        message: `The Edge daemon at ${address} does not answer. Nothing was registered and the ${device} was not changed.`,
        hint:
          `Check that the Edge daemon at ${address} is running and that this computer can reach it, then ${verb} again. ` +
          (f.settingsFile ? `Its address is set under [api] in ${f.settingsFile}.` : "Halvora Desktop was given this address when it was started."),
      };
    case "token-refused":
      return {
        message: `The Edge daemon at ${address} refused the API token that Halvora was given ${given}.`,
        hint: f.settingsFile
          ? `Restart the Edge daemon so that it renews its API token in that file, then ${verb} again.`
          : `Start Halvora Desktop again with the Edge daemon's current API token, then ${verb} again.`,
      };
  }
}

/** The failure's panel: the window's words, and the way to the Edge daemon on this computer where there is one to install. */
export function DaemonFailurePanel(props: { title: string; failure: DaemonFailure; work: DaemonWork }) {
  const words = daemonWords(props.failure, props.work);
  const local = props.failure.problem === "settings-folder" || props.failure.problem === "settings-file" || props.failure.problem === "not-answering";
  return (
    <ErrorPanel
      title={props.title}
      message={words.message}
      hint={words.hint}
      action={
        props.failure.installable && local ? (
          <Link href={EDGE_SERVER_PATH} class="btn btn-quiet">Edge Server on this computer</Link>
        ) : undefined
      }
    />
  );
}
