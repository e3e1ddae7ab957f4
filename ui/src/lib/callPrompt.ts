// The call prompt's decisions and the floating windows' placement, in pixels
// as the shell gives them (monitors and outer sizes are physical pixels).
import type { Monitor, Position } from "./bridge";
import type { RecordingStatus } from "./types";

export type PromptMode = "call" | "callEnd" | "silence";

export const CALL_END_TOTAL_SECONDS = 10;
export const SILENCE_TOTAL_SECONDS = 120;
export const PROMPT_POLL_MS = 1000;
export const PROMPT_TOP_OFFSET = 16;
export const WIDGET_POLL_MS = 1500;
export const WIDGET_TOP_OFFSET = 12;
/** Failed pill polls in a row that count as "not recording": one failure alone never hides the pill. */
export const WIDGET_POLL_FAILURES_TO_HIDE = 2;

type PromptStatus = Pick<RecordingStatus, "state" | "call_active" | "silence_stop_in" | "call_end_stop_in">;

export interface PromptDecision {
  mode: PromptMode | null;
  /** The countdown to show, or null to keep the last one. */
  seconds: number | null;
  dismissed: boolean;
}

/** One poll of the prompt: the call-end countdown first, then silence, then an idle call not dismissed. */
export function decidePrompt(status: PromptStatus, dismissed: boolean): PromptDecision {
  const idleCall = status.call_active === true && status.state === "idle";
  if (!idleCall) dismissed = false;
  const callEnd = typeof status.call_end_stop_in === "number" ? status.call_end_stop_in : null;
  const silence = typeof status.silence_stop_in === "number" ? status.silence_stop_in : null;
  const seconds = callEnd ?? silence;
  const mode: PromptMode | null =
    callEnd !== null ? "callEnd" : silence !== null ? "silence" : idleCall && !dismissed ? "call" : null;
  return { mode, seconds, dismissed };
}

/** Whole minutes, ":", two-digit seconds (120 → "2:00", 9 → "0:09"). */
export function formatCountdown(seconds: number): string {
  const whole = Number.isFinite(seconds) ? Math.max(0, Math.trunc(seconds)) : 0;
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}

/** The countdown bar's width in percent, full when the countdown exceeds its total. */
export function countdownPercent(seconds: number, total: number): number {
  if (!(total > 0)) return 100;
  return Math.round(Math.min(100, (Math.max(0, seconds) / total) * 100));
}

/**
 * The prompt's logical position: the top right corner of its monitor (the
 * monitor's own x, not the desktop's origin, so a second monitor works).
 */
export function promptPosition(monitor: Monitor, outerWidth: number): Position {
  const scale = monitor.scale_factor > 0 ? monitor.scale_factor : 1;
  return {
    x: Math.round((monitor.position.x + monitor.size.width - outerWidth) / scale),
    y: Math.round(monitor.position.y / scale) + PROMPT_TOP_OFFSET,
  };
}

/** The pill's physical position: centred at the top of the monitor. */
export function widgetPosition(monitor: Monitor, outerWidth: number): Position {
  return {
    x: monitor.position.x + Math.round((monitor.size.width - outerWidth) / 2),
    y: monitor.position.y + Math.round(WIDGET_TOP_OFFSET * (monitor.scale_factor > 0 ? monitor.scale_factor : 1)),
  };
}
