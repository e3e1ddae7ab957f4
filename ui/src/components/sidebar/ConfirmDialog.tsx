// The main window's modal confirmation dialog and its hook.
import { useCallback, useEffect, useId, useRef, useState, type ReactNode } from "react";
import { useTexts } from "../../i18n/texts";
import { EXIT_MS } from "../../lib/constants";
import { useExitingValue } from "../../lib/hooks";

export interface ConfirmRequest {
  title: string;
  body: string;
  action: string;
  danger?: boolean;
  details?: ReactNode;
}

interface Pending extends ConfirmRequest {
  resolve(answer: boolean): void;
}

const FOCUSABLE = 'button:not(:disabled), [href], input:not(:disabled), select:not(:disabled), textarea:not(:disabled), [tabindex]:not([tabindex="-1"])';

/** The dialog is modal: Tab and Shift+Tab go round its own controls and never leave it. */
function keepTabInside(e: React.KeyboardEvent<HTMLElement>) {
  const items = [...e.currentTarget.querySelectorAll<HTMLElement>(FOCUSABLE)];
  if (items.length === 0) return;
  const at = items.indexOf(document.activeElement as HTMLElement);
  const next = e.shiftKey ? (at <= 0 ? items.length - 1 : null) : at === items.length - 1 || at < 0 ? 0 : null;
  if (next === null) return;
  e.preventDefault();
  items[next]!.focus();
}

export function ConfirmDialog({
  request,
  closing,
  onAnswer,
}: {
  request: ConfirmRequest;
  closing: boolean;
  onAnswer(answer: boolean): void;
}) {
  const t = useTexts().common;
  const titleId = useId();
  const bodyId = useId();
  const cancelRef = useRef<HTMLButtonElement>(null);
  const actionRef = useRef<HTMLButtonElement>(null);
  const danger = request.danger === true;

  useEffect(() => {
    (danger ? cancelRef : actionRef).current?.focus();
  }, [danger]);

  const pill = "sv-press min-h-11 rounded-full px-5 text-[15px] font-semibold";
  return (
    <div
      className="sv-scrim fixed inset-0 z-50 flex items-center justify-center bg-scrim p-6"
      data-closing={closing ? "" : undefined}
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onAnswer(false);
      }}
    >
      <div
        role="alertdialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={bodyId}
        className="sv-dialog box-border w-full max-w-[440px] rounded-[22px] border border-solid border-line bg-raised p-7"
        style={{ boxShadow: "var(--sv-shadow-dialog)" }}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.stopPropagation();
            e.preventDefault();
            onAnswer(false);
          } else if (e.key === "Tab") {
            keepTabInside(e);
          }
        }}
      >
        <h2 id={titleId} className="m-0 font-serif text-[26px] font-normal leading-[1.15] tracking-[-0.02em] text-ink">
          {request.title}
        </h2>
        <p id={bodyId} className="m-0 mb-6 mt-2 text-sm leading-[1.55] text-muted">
          {request.body}
        </p>
        {request.details}
        <div className="flex flex-wrap justify-end gap-2">
          <button ref={cancelRef} type="button" className={`${pill} border border-solid border-line bg-transparent text-ink hover:bg-hover`} onClick={() => onAnswer(false)}>
            {t.cancel}
          </button>
          <button
            ref={actionRef}
            type="button"
            className={
              danger
                ? `${pill} border border-solid border-danger-line bg-recording-tint text-recording-dark`
                : `${pill} border-0 bg-accent text-on-accent`
            }
            onClick={() => onAnswer(true)}
          >
            {request.action}
          </button>
        </div>
      </div>
    </div>
  );
}

/** confirm(request) shows the dialog and resolves with the answer; place `element` once in the page. */
export function useConfirm(): { confirm(request: ConfirmRequest): Promise<boolean>; element: ReactNode } {
  const [pending, setPending] = useState<Pending | null>(null);
  const shown = useExitingValue(pending, EXIT_MS);

  const confirm = useCallback(
    (request: ConfirmRequest) =>
      new Promise<boolean>((resolve) => {
        setPending((previous) => {
          previous?.resolve(false);  // a newer question answers the older one with "no"
          return { ...request, resolve };
        });
      }),
    [],
  );

  const answer = useCallback(
    (value: boolean) => {
      setPending((current) => {
        current?.resolve(value);
        return null;
      });
    },
    [],
  );

  const element = shown.value ? (
    <ConfirmDialog request={shown.value} closing={shown.exiting} onAnswer={shown.exiting ? () => {} : answer} />
  ) : null;
  return { confirm, element };
}
