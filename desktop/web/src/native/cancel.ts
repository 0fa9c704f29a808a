// A person who declines a confirmation gets the command's rejection back: these are the texts native
// code answers then. A cancel is no failure: screens show it in neutral words.

/** What `confirm_native_dialog` answers when the person presses Cancel; most commands pass it on unchanged. */
export const CONFIRMATION_DECLINED = "operation cancelled in the native confirmation dialog";

// The commands with dialogs of their own answer a text of their own.
const CANCEL_WORDS: Record<string, string> = {
  [CONFIRMATION_DECLINED]: "Cancelled in the confirmation dialog; nothing was changed.",
  "Local Edge installation was cancelled": "The local Edge installation was cancelled; nothing was changed.",
  "Edge installation confirmation was cancelled": "The local Edge installation was cancelled; nothing was changed.",
  "Remote Edge installation was cancelled": "The remote Edge installation was cancelled; nothing was changed.",
  "Remote Edge setup was cancelled": "The remote Edge installation was cancelled; nothing was changed.",
  "Cloud enrollment removal was cancelled": "The revocation was cancelled; the Cloud enrollment is kept.",
  "Cloud removal confirmation was cancelled": "The revocation was cancelled; the Cloud enrollment is kept.",
  "Legacy cleanup was cancelled": "The clean-up was cancelled; nothing was removed.",
  "Legacy cleanup confirmation was cancelled": "The clean-up was cancelled; nothing was removed.",
};

/** The neutral sentence for a command's rejection when the person cancelled it; undefined for real failures. */
export function cancelledWords(message: string): string | undefined {
  const t = message.trim();
  return CANCEL_WORDS[t] ?? (t.endsWith(CONFIRMATION_DECLINED) ? CANCEL_WORDS[CONFIRMATION_DECLINED] : undefined);
}
