// @vitest-environment node
// The client's command table must agree with the native dispatcher's: a name, mode, key, type or
// optional flag that differs would make a screen's call fail with an argument error in the field.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { COMMAND_NAMES, COMMAND_TABLE, type ArgKind } from "./commands";

const dispatcherPath = fileURLToPath(new URL("../../../dispatcher.cpp", import.meta.url));

const kindOf: Record<string, ArgKind> = {
  I64: "i64",
  U64: "u64",
  U32: "u32",
  U16: "u16",
  U8: "u8",
  Bool: "bool",
  String: "string",
  StringArray: "string[]",
  Array: "array",
  Object: "object",
  Json: "json",
  Channel: "channel",
};

interface NativeSpec {
  mode: "sync" | "async";
  args: { key: string; kind: ArgKind; optional: boolean }[];
}

// Reads the dispatcher's table: `{"name", S|As, <args>[, handler]}` entries, where <args> is an inline
// list of `{"key", A::Type[, kOpt]}` or one of the shared lists defined above the table.
function nativeTable(source: string): Map<string, NativeSpec> {
  const argList = (text: string) =>
    [...text.matchAll(/\{"([A-Za-z0-9]+)", A::(\w+)(, kOpt)?\}/g)].map((m) => ({
      key: m[1]!,
      kind: kindOf[m[2]!]!,
      optional: m[3] !== undefined,
    }));
  const shared = new Map<string, NativeSpec["args"]>();
  for (const m of source.matchAll(/const std::vector<ArgSpec> (k\w+)\{([^;]*)\};/g)) shared.set(m[1]!, argList(m[2]!));

  const body = source.slice(source.indexOf("build_table()"));
  const entries = [...body.matchAll(/\{"([a-z0-9_]+)", (S|As),/g)];
  const table = new Map<string, NativeSpec>();
  entries.forEach((m, i) => {
    const end = i + 1 < entries.length ? entries[i + 1]!.index : body.indexOf("};", m.index);
    const rest = body.slice(m.index! + m[0].length, end);
    const sharedName = /^\s*(k[A-Z]\w*)/.exec(rest)?.[1];
    const args = sharedName ? shared.get(sharedName) : argList(rest);
    if (!args) throw new Error(`unknown argument list ${sharedName} of ${m[1]}`);
    table.set(m[1]!, { mode: m[2] === "S" ? "sync" : "async", args });
  });
  return table;
}

describe("command table", () => {
  const native = nativeTable(readFileSync(dispatcherPath, "utf8"));

  it("has the 79 commands, twelve of them answered synchronously", () => {
    expect(COMMAND_NAMES).toHaveLength(79);
    expect(new Set(COMMAND_NAMES).size).toBe(79);
    expect(COMMAND_NAMES.filter((n) => COMMAND_TABLE[n].mode === "sync")).toEqual([
      "read_edge_config",
      "discover_edge_servers",
      "lan_ipv4_addresses",
      "edge_ws_send",
      "edge_ws_close",
      "edge_pinned_origins",
      "edge_servers_read",
      "edge_servers_write",
      "edge_forget_certificate",
      "get_session_issuer",
      "qel_usb_rs485_list_ports",
      "gateway_image_download_status",
    ]);
  });

  it("names the same commands as the native dispatcher", () => {
    expect(native.size).toBe(79);
    expect([...native.keys()].sort()).toEqual([...COMMAND_NAMES].sort());
  });

  it.each(COMMAND_NAMES)("%s: same mode and arguments as the native dispatcher", (name) => {
    const ours = COMMAND_TABLE[name];
    expect({ mode: ours.mode, args: ours.args.map((a) => ({ ...a })) }).toEqual(native.get(name));
  });
});
