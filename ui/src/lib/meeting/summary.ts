// Reading a meeting's Markdown summary: the body, the next steps and their
// owners, plus the file name an exported meeting is offered under.
import { readStored, writeStored } from "../storage";

export interface NextStep {
  action: string;
  owner: string | null;
  context: string;
}

export interface ParsedSummary {
  body: string;
  steps: NextStep[] | null;
  stepsNote: string | null;
}

const STEPS_HEADING = /^##\s+(pr[óo]ximos passos|next steps)\s*$/iu;
const STEP_LINE = /^-\s+\*\*(.+?)\*\*\s*(?:\(([^)]+)\))?\s*(.*)$/u;

export function parseNextSteps(rest: string): NextStep[] {
  const steps: NextStep[] = [];
  for (const line of rest.split("\n")) {
    const m = STEP_LINE.exec(line);
    if (m) {
      const owner = (m[2] ?? "").trim();
      steps.push({ action: (m[1] ?? "").trim(), owner: owner === "" ? null : owner, context: (m[3] ?? "").trim() });
      continue;
    }
    const last = steps[steps.length - 1];
    const text = line.trim();
    if (!last || text === "" || text.startsWith("- ")) continue;
    last.context = last.context === "" ? text : `${last.context} ${text}`;
  }
  return steps;
}

export function parseSummary(summary: string): ParsedSummary {
  const lines = summary.split("\n");
  const at = lines.findIndex((line) => STEPS_HEADING.test(line.replace(/\r$/, "")));
  if (at < 0) return { body: summary, steps: null, stepsNote: null };
  const body = lines.slice(0, at).join("\n").trimEnd();
  const rest = lines.slice(at + 1).join("\n").trim();
  const steps = parseNextSteps(rest);
  if (steps.length > 0) return { body, steps, stepsNote: null };
  const note = rest.replace(/[*_]/g, "").trim();
  return { body, steps, stepsNote: note === "" ? null : note };
}

/** The participant that an owner written in a summary stands for (the owner itself when none). */
export function ownerSpeaker(owner: string, participants: readonly string[]): string {
  if (owner === "Você") return owner;
  const lower = owner.toLowerCase();
  return participants.find((name) => name.toLowerCase().startsWith(lower)) ?? owner;
}

/** A title made safe as a file name: path and control characters replaced, blanks collapsed. */
export function exportFileName(title: string): string {
  const name = title
    // eslint-disable-next-line no-control-regex
    .replace(/[\\/:*?"<>|\u0000-\u001f]/g, "-")
    .replace(/\s+/g, " ")
    .trim()
    .replace(/[. ]+$/, "");
  return name === "" ? "reuniao" : name;
}

// Ticked next steps are kept per meeting under this prefix, as the list of the
// ticked steps' action texts: a new summary with other steps in other places
// then ticks only the steps that are still there.
export const STEPS_KEY_PREFIX = "sorvalen.steps.";

export function readTicks(sessionId: string): string[] {
  const raw = readStored(STEPS_KEY_PREFIX + sessionId);
  if (raw === null) return [];
  try {
    const value: unknown = JSON.parse(raw);
    return Array.isArray(value) ? value.filter((item): item is string => typeof item === "string") : [];
  } catch {
    return [];
  }
}

export function writeTicks(sessionId: string, ticks: readonly string[]): void {
  writeStored(STEPS_KEY_PREFIX + sessionId, JSON.stringify(ticks), "steps");
}

/** The ticked list after one step's box is switched. */
export function toggleTick(ticks: readonly string[], action: string): string[] {
  return ticks.includes(action) ? ticks.filter((item) => item !== action) : [...ticks, action];
}
