// Changes to the saved Edge server list document, made in the page before `edge_servers_write`.

import type { EdgeServerRecord, EdgeServersDoc } from "../native/types";

export const MAX_SAVED_SERVERS = 32;

export const emptyServersDoc = (): EdgeServersDoc => ({ version: 1, activeId: null, servers: [] });

/** A fresh id: letters, digits and "-", well under the 64-byte limit. */
export function newServerId(now: number = Date.now()): string {
  const random = Math.floor(Math.random() * 36 ** 6).toString(36).padStart(6, "0");
  return `edge-${now.toString(36)}-${random}`;
}

/**
 * The document to write: what was read, without the fingerprints (they live with the certificate
 * pins and are never saved with the list), and with `change` applied.
 */
export function nextServersDoc(doc: EdgeServersDoc | null, change: (servers: EdgeServerRecord[]) => EdgeServerRecord[], activeId?: string | null): EdgeServersDoc {
  const base = doc ?? emptyServersDoc();
  const servers = change(base.servers.map(({ fingerprint: _drop, ...rest }) => ({ ...rest })));
  let active = activeId === undefined ? (base.activeId ?? null) : activeId;
  if (active !== null && !servers.some((s) => s.id === active)) active = null;
  return { version: 1, activeId: active, servers };
}
