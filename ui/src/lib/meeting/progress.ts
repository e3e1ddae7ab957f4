import type { Texts } from "../../i18n/texts";

/** A back-end progress text as shown in the current language (unknown texts unchanged). */
export function progressText(progress: string, t: Texts): string {
  const table = t.session.progress as Record<string, string>;
  return table[progress] ?? progress;
}
