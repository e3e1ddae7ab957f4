// The call prompt: one card at a time at the top right of the screen. The
// call card offers to record a Teams call; the auto-stop cards count down to
// the back end's call-end and silence stops.
import { useCallback, useEffect, useId, useRef, useState } from "react";
import { AppMark, IconClock, IconCloseSmall } from "../components/icons";
import { currentTexts, useTexts } from "../i18n/texts";
import { api } from "../lib/api";
import { currentWindow } from "../lib/bridge";
import {
  CALL_END_TOTAL_SECONDS,
  countdownPercent,
  decidePrompt,
  formatCountdown,
  PROMPT_POLL_MS,
  promptPosition,
  SILENCE_TOTAL_SECONDS,
  type PromptMode,
} from "../lib/callPrompt";
import { EXIT_MS } from "../lib/constants";
import { errorText } from "../lib/errors";
import { prefersReducedMotion } from "../lib/motion";

const ignore = () => {};

async function placePrompt(): Promise<void> {
  try {
    const win = currentWindow();
    const monitor = await win.currentMonitor();
    if (!monitor) return;
    const size = await win.outerSize();
    const { x, y } = promptPosition(monitor, size.width);
    await win.setPosition(x, y, true);
  } catch {
    // The prompt stays where it is.
  }
}

const secondaryButton =
  "min-h-9 rounded-full border-0 bg-transparent px-3 text-sm font-semibold text-ink transition-[scale,background-color] duration-150 hover:bg-panel active:scale-[0.96]";

export function CallCard({
  onRecord,
  onDismiss,
  busy,
  error,
}: {
  onRecord(): void;
  onDismiss(): void;
  busy: boolean;
  error: string | null;
}) {
  const t = useTexts().windows.callPrompt;
  const titleId = useId();
  const bodyId = useId();
  return (
    <div
      role="dialog"
      aria-labelledby={titleId}
      aria-describedby={bodyId}
      className="call-prompt relative box-border flex w-80 flex-col justify-between gap-3.5 rounded-[18px] border border-solid border-line bg-sheet p-4"
      style={{ boxShadow: "var(--sv-shadow-float)" }}
    >
      <div className="flex gap-3 pr-7">
        <AppMark width={28} height={28} className="flex-none" />
        {/* A long failure (a device name, a path) wraps anywhere rather than squeezing the mark. */}
        <div className="flex min-w-0 flex-col gap-0.5 [overflow-wrap:anywhere]">
          <p id={titleId} className="m-0 text-[15px] font-semibold leading-[1.3] text-ink">
            {t.title}
          </p>
          <p id={bodyId} className="m-0 text-[13px] leading-[1.45] text-muted">
            {error ?? t.body}
          </p>
        </div>
      </div>
      <button type="button" className="sv-icon absolute right-2.5 top-2.5 h-7 w-7" aria-label={t.close} title={t.close} onClick={onDismiss}>
        <IconCloseSmall size={14} />
      </button>
      <div className="flex justify-between gap-2">
        <button
          type="button"
          className="sv-press inline-flex min-h-9 items-center gap-2 rounded-full border-0 bg-accent pl-3 pr-4 text-sm font-semibold text-on-accent disabled:opacity-60"
          disabled={busy}
          onClick={onRecord}
        >
          <span className="h-2 w-2 rounded-full" style={{ background: "#F6B2A0" }} />
          {t.record}
        </button>
        <button type="button" className={secondaryButton} onClick={onDismiss}>
          {t.dismiss}
        </button>
      </div>
    </div>
  );
}

export function AutoStopCard({
  title,
  reason,
  stopInSeconds,
  totalSeconds,
  onKeep,
  onStop,
}: {
  title: string;
  reason: string;
  stopInSeconds: number;
  totalSeconds: number;
  onKeep(): void;
  onStop(): void;
}) {
  const t = useTexts().windows.autoStop;
  const titleId = useId();
  const bodyId = useId();
  return (
    <div
      role="alertdialog"
      aria-labelledby={titleId}
      aria-describedby={bodyId}
      className="call-prompt box-border flex h-[150px] w-80 flex-col justify-between rounded-[18px] border border-solid border-line bg-sheet px-4 pb-3.5 pt-4"
      style={{ boxShadow: "var(--sv-shadow-float)" }}
    >
      <div className="flex gap-3">
        <span className="inline-flex h-8 w-8 flex-none items-center justify-center rounded-full bg-frame text-brown">
          <IconClock size={16} />
        </span>
        <div className="flex flex-col gap-0.5">
          <p id={titleId} className="m-0 text-[15px] font-semibold leading-[1.3] text-ink">
            {title}
          </p>
          <p id={bodyId} className="m-0 text-[13px] leading-[1.45] text-muted">
            {reason} {t.stopsIn} <span className="font-mono text-recording-dark">{formatCountdown(stopInSeconds)}</span>.
          </p>
        </div>
      </div>
      <div className="h-1 overflow-hidden rounded-full bg-track">
        <div
          data-countdown-bar=""
          className="h-full rounded-full bg-recording"
          style={{ width: `${countdownPercent(stopInSeconds, totalSeconds)}%`, transition: "width 1000ms linear" }}
        />
      </div>
      <div className="flex gap-1.5">
        <button
          type="button"
          className="min-h-9 rounded-full border-0 bg-accent px-4 text-sm font-semibold text-on-accent transition-[scale,opacity] duration-150 hover:opacity-90 active:scale-[0.96]"
          onClick={onKeep}
        >
          {t.keep}
        </button>
        <button type="button" className={secondaryButton} onClick={onStop}>
          {t.stop}
        </button>
      </div>
    </div>
  );
}

export function CallPrompt() {
  const t = useTexts().windows;
  const mode = useRef<PromptMode | null>(null);
  const dismissed = useRef(false);
  const [card, setCard] = useState<PromptMode | null>(null);
  const [leaving, setLeaving] = useState(false);
  const [seconds, setSeconds] = useState(0);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const applyMode = useCallback((next: PromptMode | null) => {
    if (next === mode.current) return;
    const wasShown = mode.current !== null;
    mode.current = next;
    const win = currentWindow();
    if (next === null) {
      setLeaving(true);
      setTimeout(() => {
        if (mode.current !== null) return;  // a new card came during the exit: the window stays up
        setLeaving(false);
        setCard(null);
        if (wasShown) win.hide().catch(ignore);
      }, prefersReducedMotion() ? 0 : EXIT_MS);
      return;
    }
    setLeaving(false);
    setCard(next);
    // A failed start belongs to the card it was made from: a card shown anew (a new call) starts clean.
    if (next !== "call" || !wasShown) setError(null);
    if (!wasShown) win.show().catch(ignore);
  }, []);

  useEffect(() => {
    void placePrompt();
    let live = true;
    const poll = () => {
      api.status().then(
        (status) => {
          if (!live) return;
          const decision = decidePrompt(status, dismissed.current);
          dismissed.current = decision.dismissed;
          if (decision.seconds !== null) setSeconds(decision.seconds);
          applyMode(decision.mode);
        },
        ignore,  // a failed poll changes nothing
      );
    };
    poll();
    const timer = setInterval(poll, PROMPT_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [applyMode]);

  const record = () => {
    setBusy(true);
    setError(null);
    api.startRecording().then(
      () => {
        setBusy(false);
        dismissed.current = true;
        applyMode(null);
      },
      (err: unknown) => {
        // The card stays, saying why, so that the user can try again or dismiss it.
        setBusy(false);
        setError(currentTexts().app.recording.startError(errorText(err)));
      },
    );
  };
  const dismiss = () => {
    dismissed.current = true;
    setError(null);
    applyMode(null);
  };

  return (
    <div
      className={`box-border flex h-full items-start justify-end ${leaving ? "call-prompt-leave" : ""}`}
      style={{ padding: "8px 24px 44px 24px" }}
    >
      {card === "call" && <CallCard onRecord={record} onDismiss={dismiss} busy={busy} error={error} />}
      {(card === "callEnd" || card === "silence") && (
        <AutoStopCard
          key={card}
          title={card === "callEnd" ? t.callEnd.title : t.silence.title}
          reason={card === "callEnd" ? t.callEnd.reason : t.silence.reason}
          stopInSeconds={seconds}
          totalSeconds={card === "callEnd" ? CALL_END_TOTAL_SECONDS : SILENCE_TOTAL_SECONDS}
          onKeep={() => {
            api.keepRecording().catch(ignore);
            applyMode(null);
          }}
          onStop={() => {
            api.stopRecording().catch(ignore);
            applyMode(null);
          }}
        />
      )}
    </div>
  );
}
