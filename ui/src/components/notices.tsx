// The main window's notices: the error toast, the update banner and the short
// status notice.
import { useTexts } from "../i18n/texts";
import type { UpdaterState } from "../lib/updater";
import { IconCheckDrawn, IconCloseSmall, IconRefresh, IconSpinner, IconWarning } from "./icons";

const closeButton =
  "inline-flex h-8 w-8 flex-none items-center justify-center rounded-lg border-0 bg-transparent p-0 text-on-inverse-muted hover:text-on-inverse";

export function ErrorToast({ message, closing, onClose }: { message: string; closing: boolean; onClose(): void }) {
  const t = useTexts();
  return (
    <div
      role="alert"
      data-closing={closing ? "" : undefined}
      className="sv-toast sv-vt-toast absolute left-1/2 top-4 z-20 flex -translate-x-1/2 items-start gap-3 rounded-2xl bg-inverse text-sm/normal text-on-inverse"
      style={{ width: "min(480px, 100% - 40px)", padding: "14px 8px 14px 16px", boxShadow: "var(--sv-shadow-toast)" }}
    >
      <IconWarning size={18} stroke="var(--color-on-inverse-alert)" style={{ marginTop: 1, flex: "none" }} />
      <div className="min-w-0 flex-1 break-words">{message}</div>
      <button type="button" className={closeButton} style={{ marginTop: -6 }} aria-label={t.common.dismissNotice} onClick={onClose}>
        <IconCloseSmall size={14} strokeWidth={2.2} />
      </button>
    </div>
  );
}

export function UpdateBanner({ update }: { update: UpdaterState }) {
  const t = useTexts().app.update;
  const common = useTexts().common;
  const installing = update.phase === "installing";
  const text = installing ? t.installing : update.phase === "failed" ? t.failed : t.available(update.version ?? "");
  return (
    <div
      role="status"
      className="sv-toast absolute bottom-4 left-1/2 z-20 flex -translate-x-1/2 items-center gap-3 rounded-full bg-inverse text-sm text-on-inverse"
      style={{ maxWidth: "calc(100% - 40px)", padding: "8px 8px 8px 16px", boxShadow: "var(--sv-shadow-toast)" }}
    >
      {installing ? (
        <IconSpinner size={16} stroke="var(--color-on-inverse-success)" />
      ) : (
        <IconRefresh size={16} stroke="var(--color-on-inverse-success)" />
      )}
      <span className="whitespace-nowrap">{text}</span>
      {!installing && (
        <>
          <button
            type="button"
            className="inline-flex min-h-8 items-center rounded-full border-0 bg-on-inverse px-3.5 text-[13px] font-semibold text-inverse"
            onClick={update.install}
          >
            {update.phase === "failed" ? t.retry : t.install}
          </button>
          <button type="button" className={closeButton + " rounded-full"} aria-label={common.dismissNotice} onClick={update.dismiss}>
            <IconCloseSmall size={14} strokeWidth={2.2} />
          </button>
        </>
      )}
    </div>
  );
}

export function StatusNotice({ message, closing }: { message: string; closing: boolean }) {
  return (
    <div
      role="status"
      data-closing={closing ? "" : undefined}
      className="sv-toast absolute left-1/2 top-4 z-20 inline-flex -translate-x-1/2 items-center gap-2.5 whitespace-nowrap rounded-full bg-inverse px-4 py-2.5 text-sm text-on-inverse"
      style={{ boxShadow: "var(--sv-shadow-toast)" }}
    >
      <IconCheckDrawn size={16} strokeWidth={2.4} stroke="var(--color-on-inverse-success)" />
      {message}
    </div>
  );
}
