// The private notes beside a running recording.
import { useEffect, useId, useState, type CSSProperties } from "react";
import { useTexts } from "../../i18n/texts";
import { api } from "../../lib/api";
import { useNotesAutosave } from "../../lib/useNotesAutosave";

export const notesTextareaClass =
  "box-border resize-none rounded-[14px] border border-solid border-line bg-sheet px-4 py-3.5 text-[14.5px] leading-[1.7] text-ink outline-none focus:border-line-strong";

export function LiveNotesPanel({ sessionId }: { sessionId: string }) {
  const t = useTexts().session;
  const [loaded, setLoaded] = useState<string | null>(null);
  const [loadFailed, setLoadFailed] = useState(false);
  const headingId = useId();
  const helpId = useId();

  useEffect(() => {
    let live = true;
    setLoaded(null);
    setLoadFailed(false);
    api.getPrivateNotes(sessionId).then(
      (text) => {
        if (live) setLoaded(typeof text === "string" ? text : "");
      },
      (err: unknown) => {
        console.error("[notes] load failed:", err);
        if (live) setLoadFailed(true);
      },
    );
    return () => {
      live = false;
    };
  }, [sessionId]);

  const notes = useNotesAutosave(sessionId, loaded ?? "");
  const alert = loadFailed || notes.failed;
  return (
    <section
      aria-labelledby={headingId}
      className="sv-panel-in box-border flex flex-none flex-col border-0 border-l border-solid border-line-soft bg-panel"
      // 320 px while the main area (a size container) has room; in a small window the panel
      // narrows to 240 px so that the recording's own column keeps its pills and title readable.
      style={{ "--sv-delay": "140ms", width: "clamp(240px, calc(100cqw - 300px), 320px)" } as CSSProperties}
    >
      <div className="flex items-baseline justify-between gap-3 px-5 pb-1 pt-[22px]">
        <h2 id={headingId} className="m-0 font-serif text-xl font-normal tracking-[-0.01em] text-ink">
          {t.recording.notesTitle}
        </h2>
        <span aria-live="polite" className={`text-xs ${alert ? "text-recording-dark" : "text-muted-alt"}`}>
          {loadFailed ? t.notes.loadError : notes.saveLabel}
        </span>
      </div>
      <p id={helpId} className="m-0 px-5 pb-3.5 text-[13px] leading-normal text-muted-alt">
        {t.notes.help}
      </p>
      <textarea
        className={`${notesTextareaClass} mx-3 mb-3 min-h-[180px] flex-1`}
        aria-labelledby={headingId}
        aria-describedby={helpId}
        placeholder={t.notes.placeholder}
        spellCheck
        disabled={loaded === null || loadFailed}
        value={notes.shown}
        onChange={(e) => notes.handleChange(e.target.value)}
        onBlur={notes.flush}
      />
    </section>
  );
}
