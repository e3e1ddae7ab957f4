// The transcript editor's pure rules: accent-free search with highlight
// ranges, the suggested word corrections, the stretch a row plays and times.
import type { Segment } from "../types";

const DIACRITIC = /\p{Diacritic}/gu;

/** Canonical decomposition, diacritics removed, lower case: 'Ação' folds to 'acao'. */
export function foldText(text: string): string {
  return text.normalize("NFD").replace(DIACRITIC, "").toLowerCase();
}

/** The trimmed folded search needle. */
export function searchNeedle(query: string): string {
  return foldText(query).trim();
}

/**
 * The [start, end) ranges, in code units of `text`, that the needle marks:
 * the text is folded character by character, each folded character
 * remembering the character it came from; hits do not overlap.
 */
export function highlightRanges(text: string, needle: string): [number, number][] {
  if (needle === "") return [];
  let folded = "";
  const origin: [number, number][] = []; // per folded code unit: the source character's range
  let at = 0;
  for (const ch of text) {
    const piece = foldText(ch);
    for (let i = 0; i < piece.length; i++) origin.push([at, at + ch.length]);
    folded += piece;
    at += ch.length;
  }
  const ranges: [number, number][] = [];
  for (let from = folded.indexOf(needle); from >= 0; from = folded.indexOf(needle, from + needle.length)) {
    const first = origin[from];
    const last = origin[from + needle.length - 1];
    if (first && last) ranges.push([first[0], last[1]]);
  }
  return ranges;
}

/** Indices in transcript order of the segments the needle and filter keep; null lists all. */
export function findMatches(segments: readonly Segment[], needle: string, speaker: string | null): number[] | null {
  if (needle === "" && speaker === null) return null;
  const out: number[] = [];
  segments.forEach((segment, index) => {
    if (speaker !== null && segment.speaker !== speaker) return;
    if (needle !== "" && !foldText(segment.text).includes(needle)) return;
    out.push(index);
  });
  return out;
}

export interface Correction {
  from: string;
  to: string;
}

const EDGE = /^[^\p{L}\p{N}]+|[^\p{L}\p{N}]+$/gu;

/** Words replaced one for one between two versions of a text (case and punctuation alone do not count). */
export function suggestCorrections(before: string, after: string): Correction[] {
  const a = before.trim().split(/\s+/u).filter((w) => w !== "");
  const b = after.trim().split(/\s+/u).filter((w) => w !== "");
  if (a.length === 0 || b.length === 0 || a.length !== b.length) return [];
  const out: Correction[] = [];
  a.forEach((wordBefore, i) => {
    const wordAfter = b[i] ?? "";
    if (wordBefore.toLowerCase() === wordAfter.toLowerCase()) return;
    const from = wordBefore.replace(EDGE, "");
    const to = wordAfter.replace(EDGE, "");
    if (from === "" || to === "" || from.toLowerCase() === to.toLowerCase()) return;
    out.push({ from, to });
  });
  return firstPerWord(out);
}

/** Keeps only the first suggestion for each `from`, compared without regard to case. */
export function firstPerWord(list: readonly Correction[]): Correction[] {
  const seen = new Set<string>();
  return list.filter((item) => {
    const key = item.from.toLowerCase();
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
}

/** The suggestions of every segment whose text differs from the loaded one at its position. */
export function gatherCorrections(loaded: readonly Segment[], edited: readonly Segment[]): Correction[] {
  const all: Correction[] = [];
  edited.forEach((segment, i) => {
    const before = loaded[i]?.text;
    if (before !== undefined && before !== segment.text) all.push(...suggestCorrections(before, segment.text));
  });
  return firstPerWord(all);
}

/** The stretch a row plays: half a second around the segment, at least 1.8 s. */
export function segmentStretch(start: number, end: number): { from: number; to: number } {
  const from = Math.max(0, start - 0.5);
  return { from, to: Math.max(end + 0.5, from + 1.8) };
}

/** Whole minutes (at least two digits, never wrapped into hours), ":", two-digit seconds. */
export function formatMinutes(seconds: number): string {
  const whole = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  return `${String(Math.floor(whole / 60)).padStart(2, "0")}:${String(whole % 60).padStart(2, "0")}`;
}

export function segmentEdited(segment: Segment, loaded: Segment | undefined): boolean {
  return !loaded || segment.text !== loaded.text || segment.speaker !== loaded.speaker;
}

export function transcriptDirty(segments: readonly Segment[], loaded: readonly Segment[]): boolean {
  return segments.length !== loaded.length || segments.some((segment, i) => segmentEdited(segment, loaded[i]));
}

/** The same list when both hold equal segments, so that holders of the old list keep it. */
export function sameSegments(a: readonly Segment[], b: readonly Segment[]): boolean {
  return a === b || (a.length === b.length && JSON.stringify(a) === JSON.stringify(b));
}
