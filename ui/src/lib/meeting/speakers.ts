// Who spoke: the speakers list of a meeting, their colours, initials and shown names.
import type { Texts } from "../../i18n/texts";
import type { Channel, Segment } from "../types";

export const SELF_SPEAKER = "Você";
export const UNKNOWN_SPEAKER = "Outros";

export interface SpeakerColors {
  avatar: string;
  text: string;
  chip: string;
}

const SELF: SpeakerColors = { avatar: "var(--color-brown-tint)", text: "var(--color-brown)", chip: "var(--color-brown-soft)" };
const NEUTRAL: SpeakerColors = { avatar: "var(--color-tone-neutral)", text: "var(--color-muted)", chip: "var(--color-line-soft)" };
const PALETTE: readonly SpeakerColors[] = [
  { avatar: "var(--color-tone-green)", text: "var(--color-accent-strong)", chip: "var(--color-accent-soft)" },
  { avatar: "var(--color-tone-blue)", text: "var(--color-tone-blue-text)", chip: "var(--color-tone-blue-chip)" },
  { avatar: "var(--color-tone-pink)", text: "var(--color-tone-pink-text)", chip: "var(--color-tone-pink-chip)" },
];

/** The participants in order, then "Outros" unless already there; no name twice. */
export function speakersList(participants: readonly string[]): string[] {
  const list: string[] = [];
  for (const name of [...participants, UNKNOWN_SPEAKER]) if (!list.includes(name)) list.push(name);
  return list;
}

export function speakerColors(name: string, list: readonly string[]): SpeakerColors {
  if (name === SELF_SPEAKER) return SELF;
  if (name === UNKNOWN_SPEAKER) return NEUTRAL;
  const others = list.filter((item) => item !== SELF_SPEAKER && item !== UNKNOWN_SPEAKER);
  const at = others.indexOf(name);
  return at < 0 ? NEUTRAL : (PALETTE[at % PALETTE.length] ?? NEUTRAL);
}

export function speakerInitials(name: string): string {
  return name
    .split(/\s+/u)
    .filter((piece) => piece !== "")
    .slice(0, 2)
    .map((piece) => Array.from(piece)[0] ?? "")
    .join("")
    .toUpperCase();
}

export function speakerDisplayName(name: string, t: Texts): string {
  if (name === SELF_SPEAKER) return t.common.selfSpeaker;
  if (name === UNKNOWN_SPEAKER) return t.common.unknownSpeaker;
  return name;
}

/** The segment's channel: its own, else the one the fixed labels imply, else none. */
export function segmentChannel(segment: Segment): Channel | null {
  if (segment.channel === "voce" || segment.channel === "outros") return segment.channel;
  if (segment.speaker === SELF_SPEAKER) return "voce";
  if (segment.speaker === UNKNOWN_SPEAKER) return "outros";
  return null;
}
