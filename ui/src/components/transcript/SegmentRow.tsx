// One row of the transcript: play its stretch, who spoke and when, the
// editable text (highlighted while searching) and a copy button.
import { memo, useEffect, useLayoutEffect, useRef, useState, type CSSProperties } from "react";
import type { Texts } from "../../i18n/texts";
import { speakerColors, speakerDisplayName, speakerInitials, segmentChannel } from "../../lib/meeting/speakers";
import { formatMinutes, highlightRanges } from "../../lib/meeting/transcript";
import type { Segment } from "../../lib/types";
import { StateSwap } from "../StateSwap";
import { IconCheck, IconCopy, IconPause, IconPlay } from "../icons";
import { SpeakerPicker } from "./SpeakerPicker";

export interface RowHandlers {
  play(index: number): void;
  copy(index: number): Promise<boolean>;
  editText(index: number, text: string): void;
  editSpeaker(index: number, speaker: string): void;
}

function Highlighted({ text, needle }: { text: string; needle: string }) {
  const ranges = highlightRanges(text, needle);
  const parts: React.ReactNode[] = [];
  let at = 0;
  ranges.forEach(([from, to], i) => {
    if (from > at) parts.push(text.slice(at, from));
    parts.push(
      <mark key={i} className="rounded-[3px] px-0.5 text-inherit" style={{ background: "var(--color-mark)" }}>
        {text.slice(from, to)}
      </mark>,
    );
    at = to;
  });
  if (at < text.length) parts.push(text.slice(at));
  return <>{parts}</>;
}

function GrowingText({ value, label, autoFocus, onChange, onBlur }: { value: string; label: string; autoFocus: boolean; onChange(v: string): void; onBlur?: () => void }) {
  const ref = useRef<HTMLTextAreaElement>(null);
  useLayoutEffect(() => {
    const field = ref.current;
    if (!field) return;
    field.style.height = "auto";
    field.style.height = `${field.scrollHeight}px`;
  }, [value]);
  useEffect(() => {
    if (autoFocus) ref.current?.focus();
  }, [autoFocus]);
  return (
    <textarea
      ref={ref}
      rows={1}
      aria-label={label}
      value={value}
      onChange={(e) => onChange(e.target.value)}
      onBlur={onBlur}
      className="block w-full resize-none overflow-hidden border-0 bg-transparent p-0 text-[14.5px] leading-[1.6] text-ink outline-none"
    />
  );
}

export const SegmentRow = memo(function SegmentRow({
  segment,
  index,
  needle,
  speakers,
  handlers,
  t,
  playable,
  playing,
  stretch,
  edited,
  last,
}: {
  segment: Segment;
  index: number;
  needle: string;
  speakers: readonly string[];
  handlers: RowHandlers;
  t: Texts;
  playable: boolean;
  playing: boolean;
  stretch: number;
  edited: boolean;
  last: boolean;
}) {
  const tt = t.session.transcript;
  const [editing, setEditing] = useState(false);
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 1600);
    return () => clearTimeout(timer);
  }, [copied]);
  const name = speakerDisplayName(segment.speaker, t);
  const colors = speakerColors(segment.speaker, speakers);
  const time = formatMinutes(segment.start);
  const picker = segmentChannel(segment) === "outros" && speakers.length > 1;
  const showMarks = needle !== "" && !editing;
  const rowStyle: CSSProperties = {
    gridTemplateColumns: "30px 1fr",
    columnGap: 10,
    padding: "14px 20px 14px 16px",
    borderTop: "1px solid var(--color-line-soft)",
    borderBottom: last ? "1px solid var(--color-line-soft)" : undefined,
    background: edited || playing ? "var(--color-sheet)" : "transparent",
    transition: "background 200ms",
  };
  return (
    <div className="group relative grid" style={rowStyle} data-segment={index} data-playing={playing ? "" : undefined}>
      <button
        type="button"
        disabled={!playable}
        aria-label={playing ? tt.pauseSegment : tt.playSegment}
        title={playable ? undefined : tt.audioUnavailable}
        onClick={() => handlers.play(index)}
        className="inline-flex h-[30px] w-[30px] items-center justify-center rounded-full border border-solid p-0"
        style={
          playing
            ? { background: "var(--color-accent)", borderColor: "var(--color-accent)", color: "var(--color-on-accent)" }
            : playable
              ? { background: "var(--color-sheet)", borderColor: "var(--color-accent-line)", color: "var(--color-accent-fg)" }
              : { background: "transparent", borderColor: "var(--color-line)", color: "var(--color-line-strong)" }
        }
      >
        <StateSwap active={playing} on={<IconPause size={13} />} off={<IconPlay size={13} />} />
      </button>
      <div className="min-w-0 pr-8">
        <div className="mb-1 flex items-center gap-2">
          {picker ? (
            <SpeakerPicker speaker={segment.speaker} speakers={speakers} onPick={(pick) => handlers.editSpeaker(index, pick)} />
          ) : (
            <span className="inline-flex items-center gap-1.5 text-[13px] font-semibold" style={{ color: colors.text }}>
              <span aria-hidden="true" className="inline-flex h-5 w-5 items-center justify-center rounded-full text-[9px] font-bold" style={{ background: colors.avatar, color: colors.text }}>
                {speakerInitials(segment.speaker)}
              </span>
              {name}
            </span>
          )}
          <span className="font-mono text-xs text-muted-alt">{time}</span>
          {edited && <span className="sv-pop rounded-full bg-accent-soft px-1.5 font-mono text-[11px] text-accent-strong">{tt.edited}</span>}
        </div>
        {showMarks ? (
          <p tabIndex={0} onClick={() => setEditing(true)} onFocus={() => setEditing(true)} className="m-0 cursor-text text-[14.5px] leading-[1.6] text-ink">
            <Highlighted text={segment.text} needle={needle} />
          </p>
        ) : (
          <GrowingText
            value={segment.text}
            label={tt.segmentLabel(name, time)}
            autoFocus={editing}
            onChange={(text) => handlers.editText(index, text)}
            onBlur={() => setEditing(false)}
          />
        )}
      </div>
      <button
        type="button"
        aria-label={copied ? tt.copied : tt.copy}
        title={copied ? tt.copied : tt.copy}
        onClick={() => void handlers.copy(index).then((ok) => ok && setCopied(true))}
        className={`absolute right-3 top-3 inline-flex h-7 w-7 items-center justify-center rounded-lg border-0 bg-transparent p-0 opacity-0 group-focus-within:opacity-100 group-hover:opacity-100 [@media(hover:none)]:opacity-100 ${copied ? "opacity-100" : ""}`}
        style={{ color: copied ? "var(--color-accent-strong)" : "var(--color-muted)" }}
      >
        {copied ? <IconCheck size={14} /> : <IconCopy size={14} />}
      </button>
      {playing && stretch > 0 && (
        <span aria-hidden="true" className="absolute bottom-0 left-0 h-0.5 bg-accent" style={{ animation: `sv-grow-x ${stretch}s linear both`, width: "100%", transformOrigin: "left" }} />
      )}
    </div>
  );
});
