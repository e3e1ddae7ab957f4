// The settings page's pure rules: its sections, the section being read while
// scrolling, the MCP status badge, the storage presets and the agent command.
import type { McpStatus } from "./types";

export const SECTION_IDS = ["conta", "aparencia", "audio", "transcricao", "integracoes", "armazenamento"] as const;
export type SectionId = (typeof SECTION_IDS)[number];

/** How far below the scrolling layer's top edge the reading line lies. */
export const READING_LINE_PX = 120;

/**
 * The section being read: the last one, in page order, whose top edge is at or
 * above the reading line (the layer's top plus 120 px); the first when none is.
 */
export function activeSection(tops: readonly number[], layerTop: number): SectionId {
  const line = layerTop + READING_LINE_PX;
  let active: SectionId = SECTION_IDS[0];
  SECTION_IDS.forEach((id, i) => {
    const top = tops[i];
    if (top !== undefined && top <= line) active = id;
  });
  return active;
}

export type McpBadge = "disabled" | "active" | "error" | "starting";

/** The first matching row wins: disabled, then running, then an error, else starting. */
export function mcpBadge(status: Pick<McpStatus, "enabled" | "running" | "error">): McpBadge {
  if (status.enabled === false) return "disabled";
  if (status.running === true) return "active";
  if (typeof status.error === "string" && status.error !== "") return "error";
  return "starting";
}

/** Badge colours: background, text, dot. */
export const MCP_BADGE_COLOURS: Record<McpBadge, readonly [string, string, string]> = {
  disabled: ["var(--color-line-soft)", "var(--color-muted)", "var(--color-faint)"],
  active: ["var(--color-accent-soft)", "var(--color-accent-strong)", "var(--color-accent-fg)"],
  error: ["var(--color-recording-tint)", "var(--color-recording-dark)", "var(--color-recording)"],
  starting: ["var(--color-line-soft)", "var(--color-muted)", "var(--color-faint)"],
};

export function mcpAddCommand(url: string): string {
  return `claude mcp add --transport http sorvalen ${url}`;
}

export const PRUNE_PRESETS = [
  { id: "day", olderThanDays: 1 },
  { id: "week", olderThanDays: 7 },
  { id: "month", olderThanDays: 30 },
  { id: "all", olderThanDays: null },
] as const;
export type PrunePresetId = (typeof PRUNE_PRESETS)[number]["id"];

/** An armed preset disarms by itself this long after it was armed. */
export const PRUNE_ARM_MS = 4000;
/** How long a copy row shows its check mark. */
export const COPIED_MARK_MS = 1500;

/** The first character of the e-mail in lower case (nothing for an empty one). */
export function avatarInitial(email: string | null | undefined): string {
  const first = [...(email ?? "")][0];
  return first === undefined ? "" : first.toLowerCase();
}
