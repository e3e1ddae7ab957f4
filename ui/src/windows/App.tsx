// The main window's root: the start-up handshake, polling and event reloads,
// the welcome screen or the shell (title bar, sidebar, content area), the
// start and stop flows, the package import and the update check.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type CSSProperties } from "react";
import { flushSync } from "react-dom";
import { EmptyState } from "../components/EmptyState";
import { ErrorToast, UpdateBanner } from "../components/notices";
import { PackagePreviewDetails } from "../components/PackagePreviewDetails";
import { RecordingView } from "../components/recording/RecordingView";
import { useConfirm } from "../components/sidebar/ConfirmDialog";
import { FolderNav } from "../components/sidebar/FolderNav";
import { MeetingList } from "../components/sidebar/MeetingList";
import { LiveRecordingCard, RecordControl, type RecordingControl } from "../components/sidebar/RecordControl";
import { SidebarRail } from "../components/sidebar/SidebarRail";
import { StartupScreen } from "../components/StartupScreen";
import { Titlebar } from "../components/Titlebar";
import { WelcomeScreen } from "../components/WelcomeScreen";
import { IconSpinner } from "../components/icons";
import { useTexts } from "../i18n/texts";
import { useAccount } from "../lib/account";
import { api } from "../lib/api";
import { EXIT_MS, MIN_MEETING_COLUMN, RAIL_WIDTH, SIDEBAR_WIDTH, TRANSCRIPT_PANEL_WIDTH } from "../lib/constants";
import { errorText } from "../lib/errors";
import { useExitingValue, useMediaQuery } from "../lib/hooks";
import { coalescedReads } from "../lib/meetings";
import { runViewTransition } from "../lib/motion";
import {
  afterStatusChange,
  IDLE_STATUS,
  pollInterval,
  POLL_FAILURES_TO_RECONNECT,
  runHandshake,
  type StatusBook,
} from "../lib/shellState";
import { readStored, writeStored } from "../lib/storage";
import type { Folder, RecordingStatus, SessionRecord } from "../lib/types";
import { useUpdater } from "../lib/updater";
import { everyWhileVisible } from "../lib/visibility";
import { AccountFooter } from "../screens/AccountFooter";
import { SessionView } from "../screens/SessionView";
import { SettingsPage } from "../screens/SettingsPage";

export const SIDEBAR_KEY = "sorvalen.sidebarCollapsed";

// A window narrower than this leaves the meeting column too little room beside
// the expanded sidebar and the transcript panel (the content area keeps 8 px at
// its right and a 1 px border each side).
const PANEL_FOLDS_SIDEBAR = `(width < ${SIDEBAR_WIDTH + 10 + TRANSCRIPT_PANEL_WIDTH + MIN_MEETING_COLUMN}px)`;

export function App() {
  const t = useTexts();
  const [collapsed, setCollapsed] = useState(() => readStored(SIDEBAR_KEY) === "1");
  const [drawerOpen, setDrawerOpen] = useState(false);
  /** The meeting whose transcript panel is open. */
  const [transcriptFor, setTranscriptFor] = useState<string | null>(null);
  const narrowWindow = useMediaQuery(PANEL_FOLDS_SIDEBAR);
  const [ready, setReady] = useState(false);
  const [failed, setFailed] = useState(false);
  const [retryCount, setRetryCount] = useState(0);
  const [reconnecting, setReconnecting] = useState(false);
  const [status, setStatusState] = useState<RecordingStatus>(IDLE_STATUS);
  const [sessions, setSessions] = useState<SessionRecord[]>([]);
  const [folders, setFolders] = useState<Folder[]>([]);
  const [selectedFolderId, setSelectedFolderId] = useState<string | null>(null);
  const [selectedSessionId, setSelectedSessionId] = useState<string | null>(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [starting, setStarting] = useState(false);
  const [stopping, setStopping] = useState(false);
  const [toast, setToast] = useState<string | null>(null);
  const shownToast = useExitingValue(toast, EXIT_MS);
  const book = useRef<Omit<StatusBook, "selectedSessionId">>({ previousState: "idle", lastRecordingId: null });
  const createdFolder = useRef<string | null>(null);
  const account = useAccount();
  const update = useUpdater();
  const { confirm, element: confirmElement } = useConfirm();

  // Every status change goes through here: the bookkeeping of a recording that ended elsewhere.
  const selectedRef = useRef(selectedSessionId);
  selectedRef.current = selectedSessionId;
  const applyStatus = useCallback((next: RecordingStatus) => {
    setStatusState(next);
    const after = afterStatusChange({ ...book.current, selectedSessionId: selectedRef.current }, next);
    book.current = { previousState: after.previousState, lastRecordingId: after.lastRecordingId };
    if (after.selectedSessionId !== selectedRef.current) {
      selectedRef.current = after.selectedSessionId;
      setSelectedSessionId(after.selectedSessionId);
    }
  }, []);

  // Change events come in bursts (a sync page sends one per meeting): the
  // reads of the list they ask for are coalesced.
  const reloadSessions = useMemo(() => coalescedReads(() => api.listSessions().then((list) => setSessions(list))), []);

  // ---- start-up handshake: on mount, whenever ready turns false, on every retry ----
  useEffect(() => {
    if (ready) return;
    let current = true;
    setFailed(false);
    void runHandshake(api_handshake, () => current).then((result) => {
      if (!result || !current) return;
      if (!result.ok) {
        setFailed(true);
        return;
      }
      applyStatus(result.status);
      setSessions(result.sessions);
      setReconnecting(false);
      setReady(true);
    });
    return () => {
      current = false;
    };
  }, [ready, retryCount, applyStatus]);

  // ---- polling ----
  const anyProcessing = sessions.some((s) => s.state === "processing");
  const pollFailures = useRef(0);
  const statusRef = useRef(status);
  statusRef.current = status;
  // A hidden main window skips the polls and catches up as soon as it shows.
  useEffect(() => {
    if (!ready) return;
    return everyWhileVisible(() => {
      api.status().then(
        (next) => {
          pollFailures.current = 0;
          setReconnecting(false);
          if (next.state === statusRef.current.state) applyStatus(next);
          else runViewTransition("screen", () => applyStatus(next));
          void reloadSessions();
        },
        (err: unknown) => {
          // One failed poll keeps everything mounted (and any unsaved edit with it).
          pollFailures.current += 1;
          console.warn("[status] poll failed:", err);
          if (pollFailures.current >= POLL_FAILURES_TO_RECONNECT) {
            pollFailures.current = 0;
            setReconnecting(false);
            setReady(false);
          } else {
            setReconnecting(true);
          }
        },
      );
    }, pollInterval(status.state, anyProcessing));
  }, [ready, status.state, anyProcessing, applyStatus, reloadSessions]);

  // ---- folders and events while ready ----
  const reloadFolders = useCallback(() => {
    api.listFolders().then(setFolders, (err: unknown) => console.error("[folders] reload failed:", err));
  }, []);
  useEffect(() => {
    if (!ready) return;
    reloadFolders();
    const offs = [api.onFoldersUpdate(reloadFolders), api.onSessionChanged(() => void reloadSessions())];
    return () => {
      for (const off of offs) void off.then((unlisten) => unlisten());
    };
  }, [ready, reloadFolders, reloadSessions]);

  useEffect(() => {
    const off = api.onOpenSettingsRequest(() => runViewTransition("page", () => setSettingsOpen(true)));
    return () => void off.then((unlisten) => unlisten());
  }, []);

  // ---- selection upkeep ----
  useEffect(() => {
    if (selectedFolderId === null) return;
    if (folders.some((f) => f.id === selectedFolderId)) {
      if (createdFolder.current === selectedFolderId) createdFolder.current = null;
      return;
    }
    if (createdFolder.current === selectedFolderId) return;
    setSelectedFolderId(null);
  }, [folders, selectedFolderId]);
  useEffect(() => {
    if (ready && selectedSessionId !== null && !sessions.some((s) => s.id === selectedSessionId)) {
      setSelectedSessionId(null);
    }
  }, [ready, sessions, selectedSessionId]);

  // ---- sidebar toggle, drawer ----
  // On a narrow window an open transcript panel folds the sidebar to its rail
  // (the stored choice stays); expanding it there closes the panel instead.
  const recordingId = status.state === "recording" && status.session ? status.session.id : null;
  const showRecording = recordingId !== null && (selectedSessionId === null || selectedSessionId === recordingId);
  const shownMeeting = showRecording ? null : selectedSessionId;
  const transcriptOpen = transcriptFor !== null && transcriptFor === shownMeeting;
  const folded = transcriptOpen && narrowWindow;
  const railed = collapsed || folded;
  useEffect(() => {
    if (transcriptFor !== null && transcriptFor !== shownMeeting) setTranscriptFor(null);
  }, [transcriptFor, shownMeeting]);
  useEffect(() => setDrawerOpen(false), [railed]);
  const toggleSidebar = useCallback(() => {
    setDrawerOpen(false);
    if (!railed) {
      writeStored(SIDEBAR_KEY, "1", "sidebar");
      setCollapsed(true);
      return;
    }
    if (collapsed) {
      writeStored(SIDEBAR_KEY, "0", "sidebar");
      setCollapsed(false);
    }
    if (folded) runViewTransition("panel", () => setTranscriptFor(null));
  }, [railed, collapsed, folded]);
  // The shortcuts belong to the shell: the start-up and welcome screens have no sidebar to toggle.
  const signedIn = typeof account.state?.email === "string" && account.state.email !== "";
  const shellShown = ready && signedIn;
  useEffect(() => {
    if (!shellShown) return;
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && (e.key === "b" || e.key === "B")) {
        e.preventDefault();
        toggleSidebar();
      } else if (e.key === "Escape") {
        setDrawerOpen(false);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [shellShown, toggleSidebar]);
  // The drawer's search box is the only one while collapsed: its shortcut opens the drawer first.
  const openDrawerNow = useCallback(() => flushSync(() => setDrawerOpen(true)), []);
  // A closed drawer is out of reach (inert); the focus it held, or that it
  // left on nothing, goes to the rail's meetings button, so that keys typed
  // after closing it never reach its hidden search box.
  const drawerRef = useRef<HTMLDivElement>(null);
  const railMeetingsRef = useRef<HTMLButtonElement>(null);
  const drawerWasOpen = useRef(false);
  useLayoutEffect(() => {
    const closed = drawerWasOpen.current && !drawerOpen;
    drawerWasOpen.current = drawerOpen;
    if (!closed) return;
    const active = document.activeElement;
    if (active === null || active === document.body || drawerRef.current?.contains(active)) railMeetingsRef.current?.focus();
  }, [drawerOpen]);

  // ---- start and stop flows ----
  const startFlow = useCallback(() => {
    if (starting || statusRef.current.state === "recording") return;
    setToast(null);
    setStarting(true);
    api.startRecording().then(
      (result) => {
        runViewTransition("screen", () => {
          setStarting(false);
          const { warning, ...record } = result;
          applyStatus({ ...statusRef.current, state: "recording", session: record });
          setSelectedSessionId(null);
        });
        void reloadSessions();
        if (result.warning) setToast(result.warning);
      },
      (err: unknown) => {
        setStarting(false);
        setToast(t.app.recording.startError(errorText(err)));
      },
    );
  }, [starting, applyStatus, reloadSessions, t]);

  // One stop at a time: a second press (the live card after the recording
  // view's button, or a double click) would ask a capture that is already
  // stopping and report its "nothing to stop" as a failure.
  const stoppingRef = useRef(false);
  const stopFlow = useCallback(() => {
    if (stoppingRef.current) return;
    stoppingRef.current = true;
    setStopping(true);
    setToast(null);
    api.stopRecording().then(
      (record) => {
        stoppingRef.current = false;
        runViewTransition("screen", () => {
          setStopping(false);
          applyStatus({ ...IDLE_STATUS, call_active: statusRef.current.call_active });
          setSelectedSessionId(record.id);
        });
        void reloadSessions();
      },
      (err: unknown) => {
        stoppingRef.current = false;
        setStopping(false);
        setToast(t.app.recording.stopError(errorText(err)));
      },
    );
  }, [applyStatus, reloadSessions, t]);

  // ---- package import (ready and signed in) ----
  const importPath = useCallback(
    async (path: string) => {
      setToast(null);
      try {
        const preview = await api.previewMeetingPackage(path);
        const yes = await confirm({
          title: preview.title,
          body: t.app.importConfirm.body,
          action: t.app.importConfirm.action,
          details: <PackagePreviewDetails preview={preview} />,
        });
        if (!yes) {
          void api.declineMeetingPackage(path).catch(() => {});
          return;
        }
        const record = await api.importMeeting(path);
        await reloadSessions();
        runViewTransition("screen", () => setSelectedSessionId(record.id));
      } catch (err) {
        setToast(t.app.importError(errorText(err)));
      }
    },
    [confirm, reloadSessions, t],
  );
  useEffect(() => {
    if (!ready || !signedIn) return;
    const check = () => {
      api.takePendingPackage().then(
        (path) => {
          if (typeof path === "string" && path !== "") void importPath(path);
        },
        () => {},
      );
    };
    check();
    const off = api.onPackageOpenRequest(check);
    return () => void off.then((unlisten) => unlisten());
  }, [ready, signedIn, importPath]);

  // ---- derived values ----
  const selectedFolder = folders.find((f) => f.id === selectedFolderId) ?? null;
  const visibleSessions = useMemo(
    () => (selectedFolder ? sessions.filter((s) => selectedFolder.session_ids.includes(s.id)) : sessions),
    [sessions, selectedFolder],
  );
  const recordPhase = starting ? "starting" : status.state === "recording" ? "recording" : "idle";
  const control: RecordingControl = {
    phase: recordPhase,
    startedAt: status.state === "recording" && status.session ? status.session.started_at : null,
    stopping,
    onStart: startFlow,
    onStop: stopFlow,
  };
  const openSettings = useCallback(() => runViewTransition("page", () => setSettingsOpen(true)), []);
  const closeSettings = useCallback(() => runViewTransition("page", () => setSettingsOpen(false)), []);

  const chooseMeeting = useCallback(
    (id: string) => {
      const wasOpen = drawerOpen;
      setDrawerOpen(false);
      if (id === selectedSessionId) return;
      if (wasOpen) setSelectedSessionId(id);
      else runViewTransition("screen", () => setSelectedSessionId(id));
    },
    [drawerOpen, selectedSessionId],
  );

  // ---- screens ----
  if (!ready || account.state === null) {
    return (
      <div className="flex h-full flex-col bg-frame">
        <Titlebar />
        <StartupScreen key={failed ? "failed" : "connecting"} failed={failed} onRetry={() => setRetryCount((n) => n + 1)} />
      </div>
    );
  }
  if (!signedIn) {
    return (
      <div className="flex h-full flex-col bg-frame">
        <Titlebar />
        <WelcomeScreen account={account} />
        {confirmElement}
      </div>
    );
  }

  const folderView = {
    nav: (
      <FolderNav
        folders={folders}
        totalCount={sessions.length}
        selectedId={selectedFolderId}
        onSelect={(id, created) => {
          if (created) createdFolder.current = id;
          setSelectedFolderId(id);
        }}
        confirm={confirm}
      />
    ),
    emptyHint: selectedFolderId !== null ? t.app.emptyFolder : null,
    folders,
  };
  const listSelection = showRecording ? recordingId : selectedSessionId;
  const selectedSession = selectedSessionId;

  return (
    <div className="relative flex h-full flex-col bg-frame">
      <Titlebar sidebar={{ collapsed: railed, onToggle: toggleSidebar }} />
      <div className="relative flex min-h-0 flex-1 overflow-hidden pb-2 pr-2">
        <div
          className="relative flex-none transition-[width] duration-300 motion-reduce:transition-none"
          style={{ width: railed ? RAIL_WIDTH : SIDEBAR_WIDTH, transitionTimingFunction: "var(--sv-ease)" }}
        >
          {railed ? (
            <SidebarRail
              key="rail"
              recordPhase={recordPhase}
              drawerOpen={drawerOpen}
              onNewRecording={startFlow}
              onToggleDrawer={() => setDrawerOpen((open) => !open)}
              onOpenSettings={openSettings}
              meetingsRef={railMeetingsRef}
            />
          ) : (
            <MeetingList
              key="list"
              sessions={visibleSessions}
              selectedId={listSelection}
              onSelect={chooseMeeting}
              folderView={folderView}
              header={<RecordControl control={control} />}
              footer={<AccountFooter account={account} onOpenSettings={openSettings} />}
            />
          )}
        </div>
        {railed && (
          <>
            <div
              data-drawer-scrim=""
              className="absolute bottom-0 left-12 right-0 top-0 z-30 bg-black/20 transition-opacity duration-[260ms] motion-reduce:transition-none"
              style={{ opacity: drawerOpen ? 1 : 0, pointerEvents: drawerOpen ? "auto" : "none" }}
              onClick={() => setDrawerOpen(false)}
            />
            <div
              ref={drawerRef}
              aria-hidden={!drawerOpen}
              inert={!drawerOpen}
              data-drawer={drawerOpen ? "open" : "closed"}
              // Visible at once when it opens, so that the search shortcut's focus
              // lands in its box; hidden only once it has faded out.
              className={`absolute bottom-2 left-12 top-0 z-40 box-border overflow-hidden rounded-xl border border-solid border-line bg-panel pt-2 ${drawerOpen ? "transition-[opacity,translate,scale]" : "transition-[opacity,translate,scale,visibility]"} duration-[260ms] motion-reduce:transition-none`}
              style={{
                boxShadow: "var(--sv-shadow-drawer)",
                opacity: drawerOpen ? 1 : 0,
                translate: drawerOpen ? "0 0" : "-12px 0",
                scale: drawerOpen ? "1" : "0.98",
                visibility: drawerOpen ? "visible" : "hidden",
              }}
            >
              <MeetingList
                sessions={visibleSessions}
                selectedId={listSelection}
                onSelect={chooseMeeting}
                folderView={folderView}
                header={recordPhase === "recording" ? <LiveRecordingCard control={control} /> : undefined}
                revealSearch={openDrawerNow}
              />
            </div>
          </>
        )}
        <main
          className="sv-enter relative min-w-0 flex-1 overflow-hidden rounded-2xl border border-solid border-line bg-sheet"
          style={{ "--sv-delay": "60ms", "--sv-y": "14px", boxShadow: "var(--sv-shadow-sheet)", containerType: "size" } as CSSProperties}
        >
          {shownToast.value !== null && (
            <ErrorToast message={shownToast.value} closing={shownToast.exiting} onClose={() => setToast(null)} />
          )}
          {reconnecting && (
            <div
              role="status"
              className="sv-toast absolute left-1/2 top-4 z-20 inline-flex -translate-x-1/2 items-center gap-2.5 whitespace-nowrap rounded-full bg-inverse px-4 py-2.5 text-sm text-on-inverse"
              style={{ boxShadow: "var(--sv-shadow-toast)", top: shownToast.value !== null ? 96 : 16 }}
            >
              <IconSpinner size={16} stroke="var(--color-on-inverse-success)" />
              {t.app.reconnecting}
            </div>
          )}
          {update.phase !== null && recordingId === null && <UpdateBanner update={update} />}
          <div className="sv-vt-main h-full overflow-hidden rounded-[15px]">
            {showRecording && status.session ? (
              <RecordingView key={status.session.id} session={status.session} onStop={stopFlow} stopping={stopping} />
            ) : selectedSession !== null ? (
              <SessionView
                key={selectedSession}
                sessionId={selectedSession}
                folders={folders}
                transcriptOpen={transcriptOpen}
                onTranscriptOpenChange={(open) => setTranscriptFor(open ? selectedSession : null)}
                onDeleted={() => {
                  runViewTransition("screen", () => setSelectedSessionId(null));
                  void reloadSessions();
                }}
                onTitleChanged={() => void reloadSessions()}
              />
            ) : (
              <EmptyState starting={starting} onStart={startFlow} />
            )}
          </div>
        </main>
      </div>
      {settingsOpen && (
        <div className="absolute inset-x-0 bottom-0 top-10 z-40">
          <SettingsPage account={account} onClose={closeSettings} />
        </div>
      )}
      {confirmElement}
    </div>
  );
}

const api_handshake = {
  health: () => api.health(),
  status: () => api.status(),
  listSessions: () => api.listSessions(),
};
