// The sidebar's record control: the new-recording button, or the live card
// while a recording runs.
import { useLayoutEffect, useRef, type CSSProperties } from "react";
import { useTexts } from "../../i18n/texts";
import { REPLACED_STOP_GUARD_MS } from "../../lib/constants";
import { formatClock } from "../../lib/format";
import { useElapsedSeconds } from "../../lib/hooks";
import { StateSwap } from "../StateSwap";
import { IconMic, IconSpinner, IconStopSquare } from "../icons";

export type RecordingPhase = "idle" | "starting" | "recording";

export interface RecordingControl {
  phase: RecordingPhase;
  startedAt: number | null;
  /** A stop request is under way: the stop button waits for it. */
  stopping: boolean;
  onStart(): void;
  onStop(): void;
}

export function RecordControl({ control }: { control: RecordingControl }) {
  const t = useTexts().sidebar.record;
  const recording = control.phase === "recording";
  const wasRecording = useRef(recording);
  const replacedAt = useRef<number | null>(null);
  useLayoutEffect(() => {
    if (wasRecording.current && !recording) replacedAt.current = performance.now();
    wasRecording.current = recording;
  }, [recording]);
  if (recording) return <LiveRecordingCard control={control} />;
  const starting = control.phase === "starting";
  const start = () => {
    if (replacedAt.current !== null && performance.now() - replacedAt.current < REPLACED_STOP_GUARD_MS) return;
    control.onStart();
  };
  return (
    <button
      type="button"
      className="sv-press sv-vt-record inline-flex min-h-11 w-full items-center justify-center gap-2 rounded-full border-0 bg-accent px-[18px] text-[15px] font-semibold text-on-accent disabled:opacity-80"
      style={{ boxShadow: "0 10px 22px -14px var(--color-accent-glow)" }}
      disabled={starting}
      aria-busy={starting}
      onClick={start}
    >
      <StateSwap active={starting} on={<IconSpinner size={18} />} off={<IconMic size={18} />} />
      {starting ? t.starting : t.newRecording}
    </button>
  );
}

export function LiveRecordingCard({ control }: { control: RecordingControl }) {
  const t = useTexts().sidebar;
  const elapsed = useElapsedSeconds(control.startedAt);
  return (
    <div
      className="sv-vt-record flex min-h-[52px] items-center gap-3 rounded-full bg-inverse text-on-inverse"
      style={{ padding: "6px 6px 6px 18px" } as CSSProperties}
    >
      <span className="sv-rec h-2.5 w-2.5 flex-none rounded-full" style={{ background: "#E2553A" }} />
      <div className="flex min-w-0 flex-1 flex-col">
        <span className="text-[13px] font-semibold">{t.session.recording}</span>
        <span className="font-mono text-xs text-on-inverse-muted">{formatClock(elapsed)}</span>
      </div>
      <button
        type="button"
        className="sv-press inline-flex h-10 w-10 flex-none items-center justify-center rounded-full border-0 bg-inverse-raised text-on-inverse disabled:opacity-60"
        aria-label={t.liveCard.stopLabel}
        title={t.liveCard.stopLabel}
        disabled={control.stopping}
        aria-busy={control.stopping}
        onClick={control.onStop}
      >
        <IconStopSquare size={14} />
      </button>
    </div>
  );
}
