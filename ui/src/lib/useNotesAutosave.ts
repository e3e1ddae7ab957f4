// `useNotesAutosave`: the autosave rule of the private notes bound to one
// session's editor (a new instance per session).
import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "./api";
import { NotesAutosaver, type NotesSaveStatus } from "./notesAutosave";
import { useTexts } from "../i18n/texts";
import { setUnsavedWork } from "./unsavedWork";

export interface NotesAutosave {
  shown: string;
  handleChange(text: string): void;
  flush(): void;
  saveLabel: string;
  failed: boolean;
}

export function useNotesAutosave(sessionId: string, value: string): NotesAutosave {
  const t = useTexts().session.notes;
  const [shown, setShown] = useState(value);
  const [status, setStatus] = useState<NotesSaveStatus>("idle");
  const mounted = useRef(true);
  const saver = useRef<NotesAutosaver | null>(null);
  if (saver.current === null) {
    saver.current = new NotesAutosaver(value, {
      save: (text) => api.updatePrivateNotes(sessionId, text),
      onStatus: (s) => {
        if (mounted.current) setStatus(s);
        // Saved and nothing newer waiting: no longer unsaved (a failed save still is).
        if (s === "saved" && !saver.current?.pending) setUnsavedWork(`notes:${sessionId}`, false);
      },
      onError: (err) => console.error("[notes] save failed:", err),
    });
  }

  // A new stored value replaces the text only when nothing typed is unsaved.
  const firstValue = useRef(true);
  useEffect(() => {
    if (firstValue.current) {
      firstValue.current = false;
      return;
    }
    const next = saver.current?.setValue(value);
    if (next !== null && next !== undefined) setShown(next);
  }, [value]);

  // Leaving (the view closes, the meeting changes) never drops a pending save.
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      saver.current?.flush();
    };
  }, []);

  const handleChange = useCallback(
    (text: string) => {
      setShown(text);
      saver.current?.change(text);
      setUnsavedWork(`notes:${sessionId}`, true);
    },
    [sessionId],
  );
  const flush = useCallback(() => saver.current?.flush(), []);

  const saveLabel = status === "saving" ? t.saving : status === "saved" ? t.saved : status === "error" ? t.saveError : "";
  return { shown, handleChange, flush, saveLabel, failed: status === "error" };
}
