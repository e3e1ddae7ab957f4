// The content area while a recording runs: status, stop, source chips, the
// live-transcription pill and the private-notes panel.
import type { CSSProperties } from "react";
import { useTexts } from "../../i18n/texts";
import { formatClock } from "../../lib/format";
import { useElapsedSeconds } from "../../lib/hooks";
import { staggerStyle } from "../../lib/motion";
import type { SessionRecord } from "../../lib/types";
import { IconMic, IconSpeaker, IconStopSquare } from "../icons";
import { LiveNotesPanel } from "./LiveNotesPanel";

/** A row of decorative bars moving out of step (not audio levels). */
export function ActivityBars({ offsets, gap }: { offsets: number[]; gap: number }) {
  return (
    <span aria-hidden="true" className="inline-flex h-3.5 items-end" style={{ gap }}>
      {offsets.map((offset, i) => (
        <span
          key={i}
          className="sv-bar inline-block h-3.5 w-[3px] rounded-sm bg-accent"
          style={{ animationDelay: `${offset}s` }}
        />
      ))}
    </span>
  );
}

const chip =
  "inline-flex min-h-[34px] items-center gap-2.5 whitespace-nowrap rounded-full border border-solid border-line pl-3 pr-3.5 text-[13px] text-muted";

export function RecordingView({
  session,
  onStop,
  stopping,
}: {
  session: Pick<SessionRecord, "id" | "title" | "started_at">;
  onStop(): void;
  stopping: boolean;
}) {
  const t = useTexts().session.recording;
  const elapsed = useElapsedSeconds(session.started_at);
  return (
    <div className="flex h-full min-h-0">
      <div className="relative flex min-w-0 flex-col" style={{ flex: "1 1 440px" }}>
        <div className="min-h-0 flex-1 overflow-y-auto">
          {/* The sides narrow with the main area (a size container) from 40 px down to 24 px. */}
          <div className="mx-auto box-border max-w-[760px]" style={{ padding: "26px clamp(24px, calc((100cqw - 540px) / 4 + 24px), 40px) 112px" }}>
            <div className="sv-enter sv-screen mb-[18px] flex flex-wrap items-center justify-between gap-3" style={staggerStyle(0)}>
              <span className="inline-flex min-h-[30px] items-center gap-2 whitespace-nowrap rounded-full border border-solid border-recording-border bg-recording-tint px-3 font-mono text-[13px] text-recording-dark">
                <span className="sv-rec h-2 w-2 rounded-full bg-recording" />
                {t.status} · {formatClock(elapsed)}
              </span>
              <button
                type="button"
                className="sv-press inline-flex min-h-11 items-center gap-2 whitespace-nowrap rounded-full border-0 bg-inverse text-[15px] font-semibold text-on-inverse disabled:opacity-60"
                style={{ padding: "0 20px 0 16px" }}
                disabled={stopping}
                onClick={onStop}
              >
                <IconStopSquare size={16} />
                {stopping ? t.stopping : t.stop}
              </button>
            </div>
            <h1
              className="sv-enter sv-screen m-0 font-serif text-[32px] font-normal leading-[1.15] tracking-[-0.02em] text-ink"
              style={staggerStyle(1)}
            >
              {session.title}
            </h1>
            <p className="sv-enter sv-screen m-0 mt-1.5 text-[13px] text-muted-alt" style={staggerStyle(2)}>
              {t.titleHint}
            </p>
            <div className="sv-enter sv-screen mb-7 mt-[18px] flex flex-wrap gap-2" style={staggerStyle(3)}>
              <span className={chip}>
                <IconMic size={15} />
                {t.microphone}
                <ActivityBars offsets={[0, -0.4, -0.75, -0.2]} gap={2} />
              </span>
              <span className={chip}>
                <IconSpeaker size={15} />
                {t.callAudio}
                <ActivityBars offsets={[-0.6, -0.1, -0.9, -0.45]} gap={2} />
              </span>
            </div>
          </div>
        </div>
        <div
          className="sv-enter absolute bottom-[18px] left-1/2 flex -translate-x-1/2 items-center gap-2.5 whitespace-nowrap rounded-full border border-solid border-line bg-panel px-[18px] py-[9px] text-[13px] text-muted"
          style={{ boxShadow: "var(--sv-shadow-card)", "--sv-delay": "380ms", "--sv-y": "16px" } as CSSProperties}
        >
          <ActivityBars offsets={[0, -0.35, -0.7, -0.2]} gap={3} />
          {t.liveTranscription}
        </div>
      </div>
      <LiveNotesPanel key={session.id} sessionId={session.id} />
    </div>
  );
}
