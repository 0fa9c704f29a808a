// How the Edge commands report certificate trust, and the text forms the Edge screens share.

/** What an "edge-trust:" error text says; undefined for any other text. */
export type EdgeTrustProblem =
  /** The Edge's certificate is not trusted yet: the person must compare and confirm this fingerprint. */
  | { kind: "needs-trust"; presented: string }
  /** The Edge presents another certificate than the one trusted (or confirmed) before. */
  | { kind: "changed"; pinned: string; presented: string }
  /** A proxied request met a changed certificate; the fingerprints are not part of the answer. */
  | { kind: "changed-unknown" };

const PREFIX = "edge-trust:";

export function parseEdgeTrust(text: string): EdgeTrustProblem | undefined {
  if (!text.startsWith(PREFIX)) return undefined;
  const rest = text.slice(PREFIX.length);
  if (rest === "changed") return { kind: "changed-unknown" };
  if (rest.startsWith("needs-trust:")) {
    const presented = rest.slice("needs-trust:".length);
    return presented ? { kind: "needs-trust", presented } : undefined;
  }
  if (rest.startsWith("changed:")) {
    const [pinned, presented, ...extra] = rest.slice("changed:".length).split(":");
    if (pinned && presented && extra.length === 0) return { kind: "changed", pinned, presented };
  }
  return undefined;
}

/** A fingerprint in groups of four characters, so that a person can compare it group by group. */
export function fingerprintGroups(fingerprint: string): string[] {
  const clean = fingerprint.replace(/[\s:]/g, "").toLowerCase();
  const groups: string[] = [];
  for (let i = 0; i < clean.length; i += 4) groups.push(clean.slice(i, i + 4));
  return groups;
}

/**
 * The address a person typed, in the form the Edge commands take: blanks around it removed, and
 * https:// added when no scheme was written (an Edge on another computer always uses https).
 */
export function edgeAddress(typed: string): string {
  const text = typed.trim();
  if (text === "" || /^[a-z][a-z0-9+.-]*:\/\//i.test(text)) return text;
  return `https://${text}`;
}

/**
 * The origin of an address in the exact form the saved list and the pin store key on (lower-case
 * host, no default port, no final "/"), or undefined when the address is more than an origin.
 */
export function edgeOrigin(address: string): string | undefined {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return undefined;
  }
  if (url.protocol !== "https:" && url.protocol !== "http:") return undefined;
  if (url.username || url.password || url.search || url.hash || (url.pathname !== "/" && url.pathname !== "")) return undefined;
  // A bare "?" or "#" leaves search and hash empty but still makes the address more than an origin.
  if (/[?#]/.test(address)) return undefined;
  return url.origin;
}

/** What a person can do about a failure of the Edge commands; undefined when the text says it all. */
export function edgeErrorHint(message: string): string | undefined {
  if (message.startsWith("Cannot reach edge server at"))
    return "Check that the Edge server is switched on and running, and that this computer is on the same network as the Edge.";
  if (message.startsWith("Edge must use "))
    return "Edge servers are reached on this computer, on the site's local network or over Tailscale, never over the public internet.";
  if (message === "Remote Edge connections require HTTPS")
    return "Write the address with https://. Plain http is only used for an Edge on this computer.";
  if (message === "Edge endpoint must be a valid HTTP(S) origin" || message.startsWith("Edge endpoint must be an origin"))
    return "Write only the Edge's address, for example https://192.168.1.20:8443, without a path.";
  if (message.startsWith("Edge address must be an origin"))
    return "Write only the scheme, the host and the port, in lower case and without a final \"/\".";
  if (message === "Edge returned an invalid public authentication key")
    return "A public key holds only letters, digits and the characters - . _ ~. Copy it again from the Edge, or leave the field empty to read it from the Edge.";
  if (message.startsWith("Edge server at ") && message.endsWith("Please provide the anon key manually."))
    return "Enter the Edge's public (anon) key in the field above; it is shown on the Edge's setup page.";
  if (message.startsWith("anonKey not found"))
    return "Enter the Edge's public (anon) key in the field above; it is shown on the Edge's setup page.";
  if (message === "This Edge has no trusted certificate")
    return "Connect to this Edge first and confirm its certificate.";
  if (message === "Edge certificate fingerprint is not valid")
    return "A fingerprint is 64 hexadecimal digits (0-9, a-f).";
  if (message.startsWith("Cannot read the saved Edge Server list "))
    return "Open the saved Edge servers to start a new list; the file that cannot be read is kept beside it.";
  if (message === "service not initialized yet")
    return "Halvora Desktop is still starting. Wait a few seconds and try again.";
  return undefined;
}

/** The sentence shown for a changed certificate, whoever met it. */
export const CERTIFICATE_CHANGED_TEXT =
  "The Edge presents a different certificate from the one you trusted. Halvora stops talking to it until you check the new certificate.";
