// The summary tab's status cards: steps under way, the queue and a failure.
import type { ReactNode } from "react";
import { useTexts } from "../../i18n/texts";
import { staggerStyle } from "../../lib/motion";
import { IconCheckDrawn, IconWarning } from "../icons";

const frame = "sv-enter max-w-[520px] rounded-[20px] border border-solid";

function StepSpinner() {
  return (
    <svg width="18" height="18" viewBox="0 0 24 24" aria-hidden="true" style={{ animation: "sv-spin 0.9s linear infinite", flex: "none" }}>
      <circle cx="12" cy="12" r="9" fill="none" stroke="var(--color-line)" strokeWidth="2.5" />
      <path d="M12 3a9 9 0 0 1 9 9" fill="none" stroke="var(--color-accent)" strokeWidth="2.5" strokeLinecap="round" />
    </svg>
  );
}

export function StepsCard({ done, current, children }: { done: string[]; current?: string; children?: ReactNode }) {
  return (
    <div className={`${frame} border-line bg-sheet p-7`} data-card="steps">
      <ul className="m-0 flex list-none flex-col gap-3 p-0 text-[15px]">
        {done.map((step, i) => (
          <li key={step} className="flex items-center gap-2.5 text-body">
            <IconCheckDrawn size={18} strokeWidth={2.2} stroke="var(--color-accent)" className="sv-draw" style={{ ...staggerStyle(i), "--sv-delay": "320ms" } as React.CSSProperties} />
            {step}
          </li>
        ))}
        {current !== undefined && (
          <li className="flex items-center gap-2.5 font-semibold text-ink">
            <StepSpinner />
            {current}
          </li>
        )}
      </ul>
      {children}
    </div>
  );
}

export function StepsNote({ text }: { text: string }) {
  return <p className="m-0 mt-5 border-0 border-t border-solid border-hairline pt-4 text-sm text-muted">{text}</p>;
}

export function QueueCard() {
  const t = useTexts().session.statusCards.queue;
  return (
    <div className={`${frame} border-line bg-sheet p-6`} data-card="queue">
      <div className="font-mono text-[11px] uppercase tracking-[0.08em] text-muted-alt">{t.label}</div>
      <div className="mt-2 font-serif text-[22px] text-ink">{t.title}</div>
      <p className="m-0 mt-2 text-sm text-muted">{t.body}</p>
    </div>
  );
}

export function ErrorCard({ title, body, onRetry, busy }: { title: string; body: string; onRetry?: () => void; busy: boolean }) {
  const t = useTexts().session.statusCards.errorCard;
  return (
    <div className={`${frame} border-recording-border bg-recording-tint p-6`} data-card="error" role="group">
      <div className="flex items-center gap-2 text-[15px] font-semibold text-recording-dark">
        <IconWarning size={18} />
        {title}
      </div>
      <p className="m-0 mt-2 whitespace-pre-wrap text-sm text-recording-deep">{body}</p>
      {onRetry && (
        <button
          type="button"
          disabled={busy}
          onClick={onRetry}
          className="mt-4 inline-flex min-h-9 items-center rounded-full border border-solid border-recording-dark bg-sheet px-4 text-[13px] font-semibold text-recording-dark disabled:opacity-60"
        >
          {busy ? t.retrying : t.retry}
        </button>
      )}
    </div>
  );
}
