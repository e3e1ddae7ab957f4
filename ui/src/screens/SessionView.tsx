// The main window's page for one stored meeting: title and actions, chips,
// the Summary and My notes tabs, the floating player and the transcript panel.
// App creates one instance per meeting id, so nothing here carries over.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useConfirm } from "../components/sidebar/ConfirmDialog";
import { ErrorToast, StatusNotice } from "../components/notices";
import { PrivateNotesEditor } from "../components/recording/PrivateNotesEditor";
import { FolderChips } from "../components/session/FolderChips";
import { ErrorCard, QueueCard, StepsCard, StepsNote } from "../components/session/StatusCards";
import { NextStepsCard, ParticipantsCard } from "../components/session/SummaryAside";
import { SummaryMarkdown } from "../components/session/SummaryMarkdown";
import { AudioPlayer } from "../components/player/AudioPlayer";
import { TranscriptPanel } from "../components/transcript/TranscriptPanel";
import { StateSwap } from "../components/StateSwap";
import { chipStyle } from "../components/chipStyle";
import {
  IconCalendar,
  IconClock,
  IconCopy,
  IconPencil,
  IconPeople,
  IconRefresh,
  IconShare,
  IconSparkle,
  IconSpinner,
  IconTrash,
  IconWarning,
  IconWaveform,
} from "../components/icons";
import { useTexts } from "../i18n/texts";
import { progressText } from "../lib/meeting/progress";
import { api } from "../lib/api";
import { saveDialog } from "../lib/bridge";
import { EXIT_MS } from "../lib/constants";
import { errorText } from "../lib/errors";
import { formatDayLabel, formatDuration, formatTime, sessionStartFromId } from "../lib/format";
import { useExitingValue } from "../lib/hooks";
import { exportFileName, parseSummary, readTicks, toggleTick, writeTicks } from "../lib/meeting/summary";
import { sameSegments } from "../lib/meeting/transcript";
import { runViewTransition, staggerStyle } from "../lib/motion";
import type { Channel, Folder, SessionDetail } from "../lib/types";

export interface SessionViewProps {
  sessionId: string;
  folders: Folder[];
  /** The transcript panel; App holds it because on a narrow window it folds the sidebar. */
  transcriptOpen: boolean;
  onTranscriptOpenChange(open: boolean): void;
  onDeleted(): void;
  onTitleChanged(): void;
}

export const POLL_MS = 4000;
const NOTICE_MS = 2000;


/** The participants' names: the back end sends its participants file ({roster, speaking}) or null. */
export function participantNames(value: unknown): string[] {
  const list = Array.isArray(value)
    ? value
    : value !== null && typeof value === "object" && Array.isArray((value as { roster?: unknown }).roster)
      ? (value as { roster: unknown[] }).roster
      : [];
  return list.filter((name): name is string => typeof name === "string" && name !== "");
}

/** A detail with its lists and texts present even when the answer left them out. */
export function completeDetail(answer: SessionDetail): SessionDetail {
  return {
    ...answer,
    title: answer.title ?? "",
    progress: answer.progress ?? "",
    summary: answer.summary ?? null,
    segments: answer.segments ?? [],
    audio_channels: answer.audio_channels ?? [],
    participants: participantNames(answer.participants),
    private_notes: answer.private_notes ?? "",
    duration_seconds: answer.duration_seconds ?? 0,
  };
}

/** The new detail, keeping the current segment list itself when the new one is equal. */
export function mergeDetail(current: SessionDetail | null, incoming: SessionDetail): SessionDetail {
  const next = completeDetail(incoming);
  if (current && sameSegments(current.segments, next.segments)) return { ...next, segments: current.segments };
  return next;
}

type Tab = "resumo" | "notas";

/** The line under the selected tab; it measures the tab list it sits in. */
function TabIndicator({ tab }: { tab: Tab }) {
  const [box, setBox] = useState<{ left: number; width: number } | null>(null);
  const [animate, setAnimate] = useState(false);
  const ref = useRef<HTMLSpanElement>(null);
  useLayoutEffect(() => {
    const list = ref.current?.parentElement;
    if (!list) return;
    const measure = () => {
      const selected = list.querySelector<HTMLElement>('[role="tab"][aria-selected="true"]');
      if (selected) setBox({ left: selected.offsetLeft, width: selected.offsetWidth });
    };
    measure();
    const observer = typeof ResizeObserver !== "undefined" ? new ResizeObserver(measure) : null;
    observer?.observe(list);
    return () => observer?.disconnect();
  }, [tab]);
  useEffect(() => {
    if (box === null || animate) return;
    const frame = requestAnimationFrame(() => setAnimate(true));
    return () => cancelAnimationFrame(frame);
  }, [box, animate]);
  return (
    <span
      ref={ref}
      aria-hidden="true"
      data-tab-indicator=""
      className="absolute bottom-0 h-0.5 bg-accent"
      style={{
        left: box?.left ?? 0,
        width: box?.width ?? 0,
        visibility: box ? "visible" : "hidden",
        transition: animate ? "left 320ms var(--sv-ease), width 320ms var(--sv-ease)" : "none",
      }}
    />
  );
}

const iconButton =
  "inline-flex h-9 w-9 flex-none items-center justify-center rounded-[10px] border-0 bg-transparent p-0 text-muted hover:bg-hover hover:text-ink disabled:cursor-default";

export function SessionView({ sessionId, folders, transcriptOpen, onTranscriptOpenChange, onDeleted, onTitleChanged }: SessionViewProps) {
  const t = useTexts();
  const tv = t.session.view;
  const [detail, setDetail] = useState<SessionDetail | null>(null);
  const [loading, setLoading] = useState(true);
  const [loadFailure, setLoadFailure] = useState<string | null>(null);
  const [tab, setTab] = useState<Tab>("resumo");
  const [titleText, setTitleText] = useState("");
  const [summarizing, setSummarizing] = useState(false);
  const [summaryError, setSummaryError] = useState<string | null>(null);
  const [retranscribing, setRetranscribing] = useState(false);
  const [summaryCount, setSummaryCount] = useState(0);
  const [notice, setNotice] = useState<string | null>(null);
  const [errorNotice, setErrorNotice] = useState<string | null>(null);
  const [ticks, setTicks] = useState<string[]>(() => readTicks(sessionId));
  const shownNotice = useExitingValue(notice, EXIT_MS);
  const shownError = useExitingValue(errorNotice, EXIT_MS);
  const { confirm, element: confirmElement } = useConfirm();
  const titleRef = useRef<HTMLTextAreaElement>(null);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const replace = useCallback((next: SessionDetail) => {
    if (alive.current) setDetail((current) => mergeDetail(current, next));
  }, []);

  // First load.
  useEffect(() => {
    api.getSession(sessionId).then(
      (answer) => {
        if (!alive.current) return;
        setDetail(completeDetail(answer));
        setTitleText(answer.title);
        setLoading(false);
      },
      (err: unknown) => {
        if (!alive.current) return;
        setLoadFailure(errorText(err));
        setLoading(false);
      },
    );
  }, [sessionId]);

  // Poll while processing.
  const processing = detail?.state === "processing";
  useEffect(() => {
    if (!processing) return;
    const timer = setInterval(() => {
      api.getSession(sessionId).then(replace, () => {});
    }, POLL_MS);
    return () => clearInterval(timer);
  }, [processing, sessionId, replace]);

  // Reload when the back end says this meeting changed.
  useEffect(() => {
    let unlisten: (() => void) | null = null;
    let gone = false;
    void api
      .onSessionChanged((changed) => {
        if (changed !== sessionId) return;
        api.getSession(sessionId).then(
          (answer) => {
            replace(answer);
            if (alive.current && document.activeElement !== titleRef.current) setTitleText(answer.title);
          },
          (err: unknown) => console.error("[session:changed]", err),
        );
      })
      .then((off) => (gone ? off() : (unlisten = off)));
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [sessionId, replace]);

  // The success notice leaves after two seconds.
  useEffect(() => {
    if (notice === null) return;
    const timer = setTimeout(() => setNotice(null), NOTICE_MS);
    return () => clearTimeout(timer);
  }, [notice]);

  // Keeps the title field as tall as its text, also when its width changes
  // (a window resized, the sidebar folding or unfolding beside the panel).
  useLayoutEffect(() => {
    const field = titleRef.current;
    if (!field) return;
    const fit = () => {
      field.style.height = "auto";
      field.style.height = `${field.scrollHeight}px`;
    };
    fit();
    if (typeof ResizeObserver === "undefined") return;
    let width = field.offsetWidth;
    const observer = new ResizeObserver(() => {
      if (field.offsetWidth === width) return;  // its own height change
      width = field.offsetWidth;
      fit();
    });
    observer.observe(field);
    return () => observer.disconnect();
  }, [titleText, transcriptOpen, detail !== null]);

  const channelsKey = detail?.audio_channels.join(",") ?? "";
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const channels = useMemo<Channel[]>(() => (channelsKey === "" ? [] : (channelsKey.split(",") as Channel[])), [channelsKey]);

  const parsed = useMemo(() => (detail?.summary ? parseSummary(detail.summary) : null), [detail?.summary]);

  if (loading) {
    return (
      <div className="flex h-full items-center justify-center">
        <span className="sv-delayed text-muted">
          <IconSpinner size={24} />
        </span>
      </div>
    );
  }
  if (!detail) {
    return (
      <div className="flex h-full flex-col items-center justify-center gap-3 text-sm text-muted" role="alert">
        <IconWarning size={24} stroke="var(--color-recording-dark)" />
        {loadFailure ?? tv.notFound}
      </div>
    );
  }

  const saveTitle = () => {
    const trimmed = titleText.trim();
    if (trimmed === detail.title) return;
    const title = trimmed === "" ? detail.title : trimmed;
    api.updateTitle(sessionId, title).then(
      () => {
        // The saved title is the one a later rename, a cleared field and Export start from.
        if (alive.current) setDetail((current) => (current ? { ...current, title } : current));
        onTitleChanged();
      },
      (err: unknown) => alive.current && setErrorNotice(t.session.errors.rename(errorText(err))),
    );
  };

  const copySummary = () => {
    navigator.clipboard.writeText(detail.summary ?? "").then(
      () => alive.current && setNotice(tv.summaryCopied),
      (err: unknown) => alive.current && setErrorNotice(t.session.errors.copyResume(errorText(err))),
    );
  };

  const retranscribe = async () => {
    const t2 = t.session.confirmRetranscribe;
    if (!(await confirm({ title: t2.title, body: t2.body, action: t2.action }))) return;
    if (!alive.current) return;
    setRetranscribing(true);
    setErrorNotice(null);
    try {
      replace(await api.retranscribeSession(sessionId));
    } catch (err) {
      if (alive.current) setErrorNotice(t.session.errors.retranscribe(errorText(err)));
    } finally {
      if (alive.current) setRetranscribing(false);
    }
  };

  const exportMeeting = async () => {
    try {
      const path = await saveDialog({
        defaultPath: `${exportFileName(detail.title)}.sorv`,
        filters: [{ name: "Sorvalen", extensions: ["sorv"] }],
      });
      if (path === null || path === undefined) return;
      await api.exportMeeting(sessionId, path);
      if (alive.current) setNotice(tv.exported);
    } catch (err) {
      if (alive.current) setErrorNotice(t.session.errors.export(errorText(err)));
    }
  };

  const deleteMeeting = async () => {
    const c = t.session.confirmDelete;
    if (!(await confirm({ title: c.title, body: c.body, action: c.action, danger: true }))) return;
    try {
      await api.deleteSession(sessionId);
      onDeleted();
    } catch (err) {
      if (alive.current) setErrorNotice(t.session.errors.delete(errorText(err)));
    }
  };

  const summarize = async () => {
    setSummarizing(true);
    setSummaryError(null);
    try {
      const answer = await api.summarizeSession(sessionId);
      if (!alive.current) return;
      replace(answer);
      setTitleText(answer.title);
      setSummaryCount((n) => n + 1);
      onTitleChanged();
    } catch (err) {
      if (alive.current) setSummaryError(errorText(err));
    } finally {
      if (alive.current) setSummarizing(false);
    }
  };

  const toggleStep = (action: string) => {
    setTicks((current) => {
      const next = toggleTick(current, action);
      writeTicks(sessionId, next);
      return next;
    });
  };

  const toggleTranscript = () => runViewTransition("panel", () => onTranscriptOpenChange(!transcriptOpen));
  const hasAudio = detail.audio_channels.length > 0;
  const finished = detail.state === "done" || detail.state === "error";
  const sc = t.session.statusCards;
  const start = sessionStartFromId(detail.id);

  const summaryTab = () => {
    if (detail.state === "processing" && detail.progress.startsWith("Na fila")) return <QueueCard />;
    if (detail.state === "processing") {
      return (
        <StepsCard done={[sc.recordingSaved]} current={detail.progress === "" ? sc.processingFallback : progressText(detail.progress, t)}>
          <StepsNote text={sc.canStartAnother} />
        </StepsCard>
      );
    }
    if (detail.state === "error") {
      return (
        <ErrorCard
          title={sc.transcriptFailed}
          body={detail.error ?? sc.transcriptFailedBody}
          {...(hasAudio ? { onRetry: () => void retranscribe() } : {})}
          busy={retranscribing}
        />
      );
    }
    if (summarizing) {
      return (
        <StepsCard done={[sc.recordingSaved, sc.transcriptReady]} current={sc.writingSummary}>
          <StepsNote text={sc.canStartAnother} />
        </StepsCard>
      );
    }
    if (summaryError !== null) {
      return <ErrorCard title={sc.summaryFailed} body={summaryError} onRetry={() => void summarize()} busy={summarizing} />;
    }
    if (!detail.summary || !parsed) {
      return (
        <StepsCard done={[sc.recordingSaved, sc.transcriptReady]}>
          <button
            type="button"
            onClick={() => void summarize()}
            className="mt-5 inline-flex min-h-10 items-center gap-2 rounded-full border-0 bg-accent px-5 text-sm font-semibold text-on-accent hover:bg-accent-hover"
          >
            <IconSparkle size={16} />
            {sc.generateSummary}
          </button>
        </StepsCard>
      );
    }
    const aside = !transcriptOpen && (parsed.steps !== null || parsed.stepsNote !== null || detail.participants.length > 0);
    return (
      <div className={summaryCount > 0 ? "sv-cascade" : ""} data-summary="">
        <div className="flex flex-wrap" style={{ rowGap: 36, columnGap: 48 }}>
          <article className={`min-w-0 text-[15.5px] leading-[1.7] text-body ${summaryCount > 0 ? "sv-cascade" : ""}`} style={{ flex: "1 1 420px" }}>
            <SummaryMarkdown text={parsed.body} />
            {!transcriptOpen && (
              <div className="mt-8 border-0 border-t border-solid border-hairline pt-6">
                <button
                  type="button"
                  onClick={() => void summarize()}
                  className="inline-flex min-h-9 items-center gap-2 rounded-full border border-solid border-line-strong bg-transparent px-4 text-[13px] font-semibold text-muted hover:text-ink"
                >
                  <IconRefresh size={15} />
                  {sc.regenerateSummary}
                </button>
              </div>
            )}
          </article>
          {aside && (
            <aside className="flex flex-col gap-4" style={{ flex: "1 1 280px", maxWidth: 340 }}>
              {(parsed.steps !== null || parsed.stepsNote !== null) && (
                <NextStepsCard steps={parsed.steps} note={parsed.stepsNote} participants={detail.participants} ticks={ticks} onToggle={toggleStep} />
              )}
              {detail.participants.length > 0 && <ParticipantsCard participants={detail.participants} />}
            </aside>
          )}
        </div>
      </div>
    );
  };

  const tabButton = (id: Tab, label: string, icon: React.ReactNode) => (
    <button
      type="button"
      role="tab"
      aria-selected={tab === id}
      onClick={() => setTab(id)}
      className="inline-flex h-10 items-center gap-2 whitespace-nowrap border-0 bg-transparent px-0.5 text-sm"
      style={{
        color: tab === id ? "var(--color-ink)" : "var(--color-muted-alt)",
        fontWeight: tab === id ? 600 : 500,
        transition: "color 160ms",
      }}
    >
      <span style={{ color: tab === id ? "var(--color-accent-fg)" : "inherit", display: "inline-flex" }}>{icon}</span>
      {label}
    </button>
  );

  return (
    <div className="flex h-full" data-session-view={sessionId}>
      <div className="relative flex min-w-0 flex-col" style={{ flex: "1 1 420px" }}>
        {shownNotice.value !== null && <StatusNotice message={shownNotice.value} closing={shownNotice.exiting} />}
        {shownError.value !== null && (
          <ErrorToast message={shownError.value} closing={shownError.exiting} onClose={() => setErrorNotice(null)} />
        )}
        <div className="min-h-0 flex-1 overflow-y-auto" data-session-column="">
          <div
            className="mx-auto"
            style={{
              maxWidth: transcriptOpen ? 760 : 980,
              padding: `30px ${transcriptOpen ? 32 : 40}px 120px`,
            }}
          >
            <div className="sv-enter sv-screen flex flex-wrap items-start justify-end gap-x-3" style={staggerStyle(0)}>
              <textarea
                ref={titleRef}
                rows={1}
                aria-label={tv.titleLabel}
                value={titleText}
                onChange={(event) => setTitleText(event.target.value)}
                onKeyDown={(event) => {
                  if (event.key === "Enter") {
                    event.preventDefault();
                    event.currentTarget.blur();
                  }
                }}
                onBlur={saveTitle}
                className="min-w-[min(100%,300px)] flex-1 resize-none overflow-hidden rounded-xl border-0 bg-transparent px-2 py-1 font-serif font-normal leading-[1.15] tracking-[-0.02em] text-ink outline-none focus:bg-panel"
                style={{ fontSize: transcriptOpen ? 34 : 36, marginLeft: -8 }}
              />
              <div className="flex flex-none items-center gap-1 pt-1.5">
                {detail.summary && (
                  <button type="button" className={iconButton} aria-label={tv.copyResume} title={tv.copyResume} onClick={copySummary}>
                    <IconCopy size={18} />
                  </button>
                )}
                {finished &&
                  (hasAudio ? (
                    <button
                      type="button"
                      className={iconButton}
                      aria-label={tv.retranscribe}
                      title={tv.retranscribeTitle}
                      disabled={retranscribing}
                      onClick={() => void retranscribe()}
                    >
                      <StateSwap active={retranscribing} on={<IconSpinner size={18} />} off={<IconRefresh size={18} />} />
                    </button>
                  ) : (
                    <button type="button" className={iconButton} style={{ opacity: 0.4 }} aria-label={tv.retranscribeUnavailable} title={tv.audioNotHere} disabled>
                      <IconRefresh size={18} />
                    </button>
                  ))}
                <button type="button" className={iconButton} aria-label={tv.export} title={tv.exportTitle} onClick={() => void exportMeeting()}>
                  <IconShare size={18} />
                </button>
                <button type="button" className={iconButton} aria-label={tv.deleteSession} title={tv.deleteSession} onClick={() => void deleteMeeting()}>
                  <IconTrash size={18} />
                </button>
              </div>
            </div>
            <div className="sv-enter sv-screen mt-3 flex flex-wrap items-center gap-2 text-[13px] text-muted" style={staggerStyle(1)} data-chips="">
              <span style={chipStyle}>
                <IconCalendar size={14} />
                {`${formatDayLabel(start)}, ${formatTime(start)}`}
              </span>
              {detail.duration_seconds > 0 && (
                <span style={chipStyle}>
                  <IconClock size={14} />
                  {formatDuration(detail.duration_seconds)}
                </span>
              )}
              {detail.participants.length > 0 && (
                <span style={chipStyle}>
                  <IconPeople size={14} />
                  {tv.participants(detail.participants.length)}
                </span>
              )}
              <FolderChips sessionId={sessionId} folders={folders} />
            </div>
            {/* The row is its own size container: when it is too narrow for the tabs and the toggle's
                label, the label is dropped (the icon stays, and the name for assistive technology);
                narrower still, the toggle moves above the tabs, which keep the row's bottom line. */}
            <div
              className="sv-enter sv-screen @container relative mt-7 flex flex-wrap-reverse items-center justify-between gap-x-4 border-0 border-b border-solid border-hairline"
              style={staggerStyle(2)}
            >
              <div role="tablist" aria-label={tv.contentTabList} className="relative flex gap-6">
                {tabButton("resumo", tv.summaryTab, <IconSparkle size={16} />)}
                {tabButton("notas", tv.notesTab, <IconPencil size={16} />)}
                <TabIndicator tab={tab} />
              </div>
              <button
                type="button"
                aria-pressed={transcriptOpen}
                title={tv.transcriptToggle}
                onClick={toggleTranscript}
                className="mb-1.5 ml-auto inline-flex min-h-8 items-center gap-1.5 whitespace-nowrap rounded-full border border-solid px-3 text-[13px] @max-[370px]:gap-0 @max-[370px]:px-2.5"
                style={
                  transcriptOpen
                    ? { background: "var(--color-accent-soft)", borderColor: "var(--color-accent-line)", color: "var(--color-accent-strong)", fontWeight: 600 }
                    : { background: "transparent", borderColor: "var(--color-line)", color: "var(--color-muted)" }
                }
              >
                <IconWaveform size={15} />
                <span className="@max-[370px]:sr-only">{tv.transcriptToggle}</span>
              </button>
            </div>
            <div key={tab} role="tabpanel" className="sv-enter sv-screen sv-fade mt-7" style={staggerStyle(3)}>
              {tab === "resumo" ? summaryTab() : <PrivateNotesEditor sessionId={sessionId} value={detail.private_notes} />}
            </div>
          </div>
        </div>
        {finished && channels.length > 0 && (
          <AudioPlayer sessionId={sessionId} channels={channels} initialDuration={detail.duration_seconds} />
        )}
      </div>
      {transcriptOpen && (
        <TranscriptPanel detail={detail} onClose={toggleTranscript} onSaved={(next) => replace(next)} />
      )}
      {confirmElement}
    </div>
  );
}

