// Whether the window's page was loaded before: a reload (by a script, or by the shell after the page's
// web process ended) starts the page anew, without the session it held. The mark lives in the page's
// session storage, which the window keeps across both kinds of reload and drops when it closes; it
// holds nothing but the fact that the page has loaded before.

const LOADED_KEY = "halvora.page-loaded";

/**
 * Marks the page as loaded and says whether it had been loaded before in this window. A storage that
 * cannot be read or written counts as a first load: no word of a reload is better than a wrong one.
 */
export function markPageLoaded(storage?: Pick<Storage, "getItem" | "setItem"> | null): boolean {
  try {
    // Reading the window's storage can itself be refused.
    const s = storage === undefined ? globalThis.sessionStorage : storage;
    if (!s) return false;
    const before = s.getItem(LOADED_KEY) !== null;
    s.setItem(LOADED_KEY, "1");
    return before;
  } catch {
    return false;
  }
}

/** What the page says where the session is shown after it was loaded again. */
export const RELOAD_ENDED_SESSION = "Signed out: the page was loaded again, which ends its session.";
export const RELOAD_SIGNED_OUT = `${RELOAD_ENDED_SESSION} Sign in again.`;
