// Turning failures into the texts the screens show.
import { currentTexts } from "../i18n/texts";
import type { StartResult } from "./types";

/** An error object's message, else the value itself as text (a command fails with a plain text). */
export function errorText(value: unknown): string {
  if (value instanceof Error) return value.message;
  if (typeof value === "object" && value !== null && typeof (value as { message?: unknown }).message === "string") {
    return (value as { message: string }).message;
  }
  return String(value);
}

/** The warning for a started recording whose microphone (first) or system audio did not start. */
export function startWarning(
  result: Pick<StartResult, "mic_started" | "mic_error" | "system_started" | "system_error">,
): string | undefined {
  const t = currentTexts().app.api;
  if (!result.mic_started && typeof result.mic_error === "string" && result.mic_error !== "") {
    return t.micNotStarted(result.mic_error);
  }
  if (!result.system_started && typeof result.system_error === "string" && result.system_error !== "") {
    return t.systemNotStarted(result.system_error);
  }
  return undefined;
}
