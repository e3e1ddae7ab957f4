// The connecting spinner, or the failure message with its retry button.
import { useTexts } from "../i18n/texts";
import { IconSpinner, IconWarning } from "./icons";

export function StartupScreen({ failed, onRetry }: { failed: boolean; onRetry(): void }) {
  const t = useTexts().app;
  return (
    <div className="flex flex-1 items-center justify-center px-8 text-center text-muted">
      {failed ? (
        <div key="failed" className="sv-enter flex flex-col items-center gap-3">
          <div className="rounded-2xl p-4" style={{ background: "color-mix(in srgb, var(--color-red-500) 15%, transparent)", color: "var(--color-red-600)" }}>
            <IconWarning size={26} />
          </div>
          <p className="m-0 text-base font-semibold text-ink">{t.backendFailed.title}</p>
          <p className="m-0 max-w-md text-sm text-muted">{t.backendFailed.body}</p>
          <button
            type="button"
            className="mt-1 rounded-full border-0 bg-accent px-5 py-2.5 text-sm font-semibold text-on-accent hover:opacity-90"
            onClick={onRetry}
          >
            {t.backendFailed.retry}
          </button>
        </div>
      ) : (
        <div key="connecting" className="sv-delayed flex flex-col items-center gap-3">
          <IconSpinner size={28} style={{ color: "var(--color-accent-fg)" }} />
          <p className="m-0 text-sm">{t.connecting}</p>
        </div>
      )}
    </div>
  );
}
