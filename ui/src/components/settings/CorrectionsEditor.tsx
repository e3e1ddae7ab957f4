// The corrections dictionary: rows of "as transcribed" → "correct", saved
// 600 ms after the user's last change once the stored dictionary is in, and
// at once when the page closes with a save still waiting.
import { useEffect, useRef, useState } from "react";
import { useTexts } from "../../i18n/texts";
import { api } from "../../lib/api";
import { CorrectionsAutosaver, type CorrectionRow } from "../../lib/corrections";
import { errorText } from "../../lib/errors";
import { IconPlus, IconTrash } from "../icons";

interface KeyedRow extends CorrectionRow {
  key: number;
}

export function CorrectionsEditor() {
  const t = useTexts().settings.transcription.corrections;
  const [rows, setRows] = useState<KeyedRow[]>([]);
  const [error, setError] = useState<string | null>(null);
  const nextKey = useRef(0);
  const rowsRef = useRef<KeyedRow[]>([]);
  const live = useRef(true);
  const saver = useRef<CorrectionsAutosaver | null>(null);

  const keyed = (list: CorrectionRow[]): KeyedRow[] =>
    list.map((row) => ("key" in row ? (row as KeyedRow) : { ...row, key: nextKey.current++ }));

  const show = (list: KeyedRow[]) => {
    rowsRef.current = list;
    setRows(list);
  };

  useEffect(() => {
    live.current = true;
    const current = new CorrectionsAutosaver({
      save: (payload) => api.updateCorrections(payload),
      onSaved: (err) => {
        if (live.current) setError(err === null ? null : errorText(err));
      },
    });
    saver.current = current;
    api.getCorrections().then(
      (stored) => {
        if (!live.current) return;
        show(keyed(current.load(stored ?? {})));
      },
      (err: unknown) => {
        if (live.current) setError(errorText(err));
      },
    );
    // Closing the page never drops a change that is still waiting; neither does the window going away.
    const flush = () => current.flush();
    window.addEventListener("pagehide", flush);
    return () => {
      live.current = false;
      window.removeEventListener("pagehide", flush);
      current.close();
    };
  }, []);

  const change = (list: KeyedRow[]) => {
    show(list);
    saver.current?.change(list);
  };
  const edit = (index: number, side: "from" | "to", text: string) =>
    change(rowsRef.current.map((row, i) => (i === index ? { ...row, [side]: text } : row)));

  return (
    <div className="flex flex-col gap-3">
      <div className="rounded-[18px] border border-solid border-line bg-sheet p-2" data-corrections="">
        <div
          className="grid gap-2 px-2 pb-1 pt-1.5 font-mono text-[11px] uppercase tracking-[0.08em] text-faint"
          style={{ gridTemplateColumns: "minmax(0, 1fr) 24px minmax(0, 1fr) 36px" }}
        >
          <span>{t.colFrom}</span>
          <span />
          <span>{t.colTo}</span>
          <span />
        </div>
        {rows.map((row, i) => (
          <div
            key={row.key}
            className="sv-enter grid items-center gap-2 px-1 py-1"
            style={{ gridTemplateColumns: "minmax(0, 1fr) 24px minmax(0, 1fr) 36px", "--sv-blur": "0px" } as React.CSSProperties}
          >
            <input
              type="text"
              spellCheck={false}
              aria-label={t.fromLabel(i + 1)}
              value={row.from}
              className="h-9 min-w-0 rounded-lg border border-solid border-line bg-panel px-2.5 text-sm text-ink outline-none focus:border-accent-fg"
              onChange={(e) => edit(i, "from", e.target.value)}
            />
            <span aria-hidden="true" className="text-center text-faint">
              →
            </span>
            <input
              type="text"
              spellCheck={false}
              aria-label={t.toLabel(i + 1)}
              value={row.to}
              className="h-9 min-w-0 rounded-lg border border-solid border-line bg-sheet px-2.5 text-sm text-ink outline-none focus:border-accent-fg"
              onChange={(e) => edit(i, "to", e.target.value)}
            />
            <button
              type="button"
              className="sv-icon h-9 w-9"
              aria-label={t.removeLabel(i + 1)}
              title={t.removeLabel(i + 1)}
              onClick={() => change(rowsRef.current.filter((_, j) => j !== i))}
            >
              <IconTrash size={16} />
            </button>
          </div>
        ))}
      </div>
      <button
        type="button"
        className="sv-press inline-flex cursor-pointer items-center justify-center gap-2 rounded-xl border border-dashed border-line-strong bg-transparent px-3 py-2.5 text-sm font-medium text-muted hover:bg-fill hover:text-ink"
        onClick={() => change([...rowsRef.current, { from: "", to: "", key: nextKey.current++ }])}
      >
        <IconPlus size={16} />
        {t.add}
      </button>
      {error !== null && (
        <p role="alert" className="m-0 text-[13px] text-recording-dark">
          {error}
        </p>
      )}
    </div>
  );
}
