// After a save: the replaced words offered for the correction list.
import { useId } from "react";
import { useTexts } from "../../i18n/texts";
import type { Correction } from "../../lib/meeting/transcript";

export function CorrectionsDialog({
  suggestions,
  ticked,
  closing,
  onToggle,
  onLater,
  onSave,
}: {
  suggestions: Correction[];
  ticked: ReadonlySet<number>;
  closing: boolean;
  onToggle(index: number): void;
  onLater(): void;
  onSave(): void;
}) {
  const t = useTexts().session.transcript.learn;
  const titleId = useId();
  const pill = "sv-press min-h-11 rounded-full px-5 text-[15px] font-semibold";
  return (
    <div className="sv-scrim fixed inset-0 z-50 flex items-center justify-center bg-scrim p-6" data-closing={closing ? "" : undefined}>
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        className="sv-dialog box-border w-full max-w-[560px] rounded-[22px] border border-solid border-line bg-raised p-7"
        style={{ boxShadow: "var(--sv-shadow-dialog)" }}
      >
        <h2 id={titleId} className="m-0 font-serif text-[26px] font-normal leading-[1.15] text-ink">{t.title}</h2>
        <p className="m-0 mb-5 mt-2 text-sm leading-[1.55] text-muted">{t.body}</p>
        <ul className="m-0 mb-6 max-h-[280px] list-none overflow-y-auto rounded-[14px] border border-solid border-line p-0">
          {suggestions.map((item, i) => (
            <li key={`${item.from}:${i}`} className={`flex h-12 items-center gap-3 px-4 ${i > 0 ? "border-0 border-t border-solid border-hairline" : ""}`}>
              <label className="flex flex-1 items-center gap-3">
                <input type="checkbox" checked={ticked.has(i)} onChange={() => onToggle(i)} className="h-[18px] w-[18px]" style={{ accentColor: "var(--color-accent)" }} />
                <span className="font-mono text-muted-alt line-through">{item.from}</span>
                <span aria-hidden="true">→</span>
                <span className="font-mono font-medium text-ink">{item.to}</span>
              </label>
            </li>
          ))}
        </ul>
        <div className="flex flex-wrap justify-end gap-2">
          <button type="button" className={`${pill} border border-solid border-line bg-transparent text-ink hover:bg-hover`} onClick={onLater}>
            {t.later}
          </button>
          <button type="button" disabled={ticked.size === 0} className={`${pill} border-0 bg-accent text-on-accent disabled:opacity-50`} onClick={onSave}>
            {t.save}
          </button>
        </div>
      </div>
    </div>
  );
}
