// The recorded audio's size and its pruning by age. A preset deletes only on
// a second click within 4 s of the first (the first one arms it).
import { useEffect, useRef, useState } from "react";
import { useTexts } from "../../i18n/texts";
import { api } from "../../lib/api";
import { errorText } from "../../lib/errors";
import { formatFileSize } from "../../lib/format";
import { PRUNE_ARM_MS, PRUNE_PRESETS, type PrunePresetId } from "../../lib/settings";
import type { RecordingsUsage } from "../../lib/types";
import { IconSpinner } from "../icons";

export function StorageCard() {
  const t = useTexts().settings.storage.recordings;
  const [usage, setUsage] = useState<RecordingsUsage | null>(null);
  const [armed, setArmed] = useState<PrunePresetId | null>(null);
  const [running, setRunning] = useState<PrunePresetId | null>(null);
  const [notice, setNotice] = useState<{ freed: RecordingsUsage } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const live = useRef(true);

  const loadUsage = () =>
    api.recordingsUsage().then(
      (answer) => {
        if (live.current) setUsage(answer);
      },
      (err: unknown) => {
        if (live.current) setError(errorText(err));
      },
    );

  useEffect(() => {
    live.current = true;
    void loadUsage();
    return () => {
      live.current = false;
    };
  }, []);

  // An armed preset disarms by itself.
  useEffect(() => {
    if (armed === null) return;
    const timer = setTimeout(() => setArmed(null), PRUNE_ARM_MS);
    return () => clearTimeout(timer);
  }, [armed]);

  const click = (id: PrunePresetId, olderThanDays: number | null) => {
    if (armed !== id) {
      setArmed(id);
      return;
    }
    setArmed(null);
    setRunning(id);
    setError(null);
    api.pruneRecordings(olderThanDays).then(
      (freed) => {
        if (!live.current) return;
        setNotice({ freed });
        void loadUsage().finally(() => live.current && setRunning(null));
      },
      (err: unknown) => {
        if (!live.current) return;
        setError(errorText(err));
        setRunning(null);
      },
    );
  };

  const disabled = usage === null || usage.files === 0 || running !== null;
  const noticeText = notice === null ? null : notice.freed.files === 0 ? t.noneFreed : t.freed(formatFileSize(notice.freed.bytes));

  return (
    <div className="flex flex-col gap-4 rounded-[18px] border border-solid border-line bg-sheet p-5" data-storage-card="">
      <div>
        <div className="font-mono text-[11px] uppercase tracking-[0.08em] text-faint">{t.eyebrow}</div>
        <div className="mt-1.5 flex flex-wrap items-baseline gap-x-2.5">
          <span className="font-serif text-[34px] leading-tight text-ink" data-usage-size="">
            {usage === null ? "…" : formatFileSize(usage.bytes)}
          </span>
          {usage !== null && <span className="text-sm text-muted">{t.inFiles(usage.files)}</span>}
        </div>
      </div>
      <p className="m-0 text-sm leading-normal text-body">{t.description}</p>
      <div>
        <div id="settings-prune-title" className="mb-2 text-[13px] font-medium text-muted">
          {t.pruneTitle}
        </div>
        <div role="group" aria-labelledby="settings-prune-title" className="flex flex-wrap gap-2">
          {PRUNE_PRESETS.map((preset) => {
            const isArmed = armed === preset.id;
            const label = t.pruneLabels[preset.id];
            return (
              <button
                key={preset.id}
                type="button"
                disabled={disabled}
                data-armed={isArmed ? "" : undefined}
                className="sv-press inline-flex min-h-9 cursor-pointer items-center gap-2 rounded-full border border-solid px-3.5 text-[13px] transition-colors disabled:cursor-default disabled:opacity-50"
                style={
                  isArmed
                    ? {
                        borderColor: "var(--color-danger-line)",
                        background: "var(--color-recording-tint)",
                        color: "var(--color-recording-dark)",
                        fontWeight: 600,
                      }
                    : { borderColor: "var(--color-line-strong)", background: "var(--color-sheet)", color: "var(--color-ink)", fontWeight: 500 }
                }
                onClick={() => click(preset.id, preset.olderThanDays)}
              >
                {running === preset.id && <IconSpinner size={14} />}
                {isArmed ? `${label}: ${t.confirmSuffix}` : label}
              </button>
            );
          })}
        </div>
      </div>
      {noticeText !== null && (
        <p key={noticeText} role="status" className="sv-fade m-0 text-sm text-accent-fg">
          {noticeText}
        </p>
      )}
      {error !== null && (
        <div role="alert" className="rounded-xl bg-recording-tint px-3.5 py-2.5 text-[13px] text-recording-dark">
          {error}
        </div>
      )}
    </div>
  );
}
