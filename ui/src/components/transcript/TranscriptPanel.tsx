// The meeting view's side panel holding the transcript editor.
import { useRef } from "react";
import { TRANSCRIPT_PANEL_WIDTH } from "../../lib/constants";
import { useTexts } from "../../i18n/texts";
import type { SessionDetail } from "../../lib/types";
import { IconCloseSmall, RingSpinner } from "../icons";
import { progressText } from "../../lib/meeting/progress";
import { TranscriptEditor } from "./TranscriptEditor";

export function TranscriptPanel({ detail, onClose, onSaved }: { detail: SessionDetail; onClose(): void; onSaved(detail: SessionDetail): void }) {
  const t = useTexts();
  const tt = t.session.transcript;
  const scrollRef = useRef<HTMLDivElement>(null);
  return (
    <aside
      className="sv-panel-in sv-vt-panel flex h-full flex-none flex-col border-0 border-l border-solid border-line-soft bg-panel"
      style={{ width: TRANSCRIPT_PANEL_WIDTH }}
      data-transcript-panel=""
    >
      <div className="flex items-center gap-2 px-5 pb-3 pt-5">
        <h2 className="m-0 font-serif text-xl font-normal text-ink">{tt.title}</h2>
        {detail.segments.length > 0 && <span className="font-mono text-xs text-muted-alt">{tt.segments(detail.segments.length)}</span>}
        <button type="button" aria-label={tt.close} onClick={onClose} className="ml-auto inline-flex h-9 w-9 items-center justify-center rounded-[10px] border-0 bg-transparent p-0 text-muted hover:bg-hover">
          <IconCloseSmall size={16} />
        </button>
      </div>
      {detail.state === "processing" ? (
        <p className="m-0 flex items-center gap-2 px-5 text-sm text-accent-strong">
          <RingSpinner size={14} />
          {detail.progress === "" ? tt.processingFallback : progressText(detail.progress, t)}
        </p>
      ) : (
        <div ref={scrollRef} className="min-h-0 flex-1 overflow-y-auto" data-transcript-scroll="">
          <TranscriptEditor
            sessionId={detail.id}
            segments={detail.segments}
            audioChannels={detail.audio_channels}
            participants={detail.participants}
            scrollRef={scrollRef}
            onSaved={onSaved}
          />
        </div>
      )}
    </aside>
  );
}
