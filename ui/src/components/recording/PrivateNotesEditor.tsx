// The private notes of a finished meeting (the meeting view's notes tab).
import { useId } from "react";
import { useTexts } from "../../i18n/texts";
import { useNotesAutosave } from "../../lib/useNotesAutosave";
import { notesTextareaClass } from "./LiveNotesPanel";

export function PrivateNotesEditor({ sessionId, value }: { sessionId: string; value: string }) {
  const t = useTexts().session.notes;
  const notes = useNotesAutosave(sessionId, value);
  const helpId = useId();
  return (
    <div className="flex max-w-[680px] flex-col">
      <div className="mb-3 flex items-baseline justify-between gap-3 text-[13px] leading-normal text-muted-alt">
        <span id={helpId}>{t.help}</span>
        <span aria-live="polite" className={`text-xs ${notes.failed ? "text-recording-dark" : ""}`}>
          {notes.saveLabel}
        </span>
      </div>
      <textarea
        className={`${notesTextareaClass} min-h-80 w-full`}
        aria-label={t.label}
        aria-describedby={helpId}
        placeholder={t.placeholder}
        spellCheck
        value={notes.shown}
        onChange={(e) => notes.handleChange(e.target.value)}
        onBlur={notes.flush}
      />
    </div>
  );
}
