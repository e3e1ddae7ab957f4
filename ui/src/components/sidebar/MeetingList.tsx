// The sidebar column: header, search (Ctrl+K), folder navigation, the
// meetings grouped by day, footer, and the folder menu.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useTexts } from "../../i18n/texts";
import { EXIT_FAST_MS } from "../../lib/constants";
import { formatClock, formatDuration, formatTime, sessionStartFromId } from "../../lib/format";
import { useElapsedSeconds, useExitingValue } from "../../lib/hooks";
import { filterSessions, groupByDay } from "../../lib/meetings";
import { staggerStyle } from "../../lib/motion";
import { shortcutLabel, useIsMacos } from "../../lib/platform";
import { placePopoverAt, type PopoverPlacement } from "../../lib/popover";
import type { Folder, SessionRecord } from "../../lib/types";
import { IconSearch, IconWarning, RingSpinner } from "../icons";
import { FolderMenu } from "./FolderMenu";

export interface FolderView {
  nav: ReactNode;
  emptyHint: string | null;
  folders: Folder[];
}

function RecordingClock({ startedAt }: { startedAt: number }) {
  return <>{formatClock(useElapsedSeconds(startedAt))}</>;
}

export function MeetingStatusLine({ session }: { session: SessionRecord }) {
  const t = useTexts().sidebar.session;
  const time = formatTime(sessionStartFromId(session.id));
  let content: ReactNode;
  let color = "var(--color-muted-alt)";
  if (session.state === "recording") {
    color = "var(--color-recording-dark)";
    content = (
      <>
        <span className="sv-rec inline-block h-[7px] w-[7px] rounded-full" style={{ background: "#E2553A" }} />
        {t.recording} · <RecordingClock startedAt={session.started_at} />
      </>
    );
  } else if (session.state === "error") {
    color = "var(--color-recording-dark)";
    content = (
      <>
        <IconWarning size={13} />
        {time} · {t.failed}
      </>
    );
  } else if (session.state === "processing") {
    color = "var(--color-accent-strong)";
    content = (
      <>
        <RingSpinner />
        {time} · {t.transcribing}
      </>
    );
  } else {
    content = session.duration_seconds > 0 ? `${time} · ${formatDuration(session.duration_seconds)}` : time;
  }
  return (
    <span key={session.state} className="sv-fade mt-[3px] flex items-center gap-1.5 font-mono text-xs" style={{ color }}>
      {content}
    </span>
  );
}

interface MenuRequest {
  sessionId: string;
  position: PopoverPlacement;
}

export function MeetingList({
  sessions,
  selectedId,
  onSelect,
  folderView,
  header,
  footer,
  revealSearch,
}: {
  sessions: SessionRecord[];
  selectedId: string | null;
  onSelect(id: string): void;
  folderView: FolderView;
  header?: ReactNode;
  footer?: ReactNode;
  /** Makes the list visible (the drawer) before the search shortcut focuses its box. */
  revealSearch?: () => void;
}) {
  const texts = useTexts();
  const t = texts.sidebar;
  const mac = useIsMacos();
  const [query, setQuery] = useState("");
  const search = useRef<HTMLInputElement>(null);
  const [menu, setMenu] = useState<MenuRequest | null>(null);
  const shownMenu = useExitingValue(menu, EXIT_FAST_MS);
  const closeMenu = useCallback(() => setMenu(null), []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && (e.key === "k" || e.key === "K")) {
        e.preventDefault();
        revealSearch?.();
        search.current?.focus();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [revealSearch]);

  const matching = useMemo(() => filterSessions(sessions, query), [sessions, query]);
  // The day labels are texts of the current language: made anew when it changes.
  const groups = useMemo(() => groupByDay(matching), [matching, texts]);
  const folderSelected = folderView.emptyHint !== null;
  const queryEmpty = query.trim() === "";

  return (
    <nav aria-label={t.nav} className="box-border flex h-full w-[272px] flex-none flex-col gap-3.5 px-3 pt-1">
      {header && (
        <div className="sv-enter sv-from-left" style={staggerStyle(0)}>
          {header}
        </div>
      )}
      <label
        className="sv-enter sv-from-left sv-field flex min-h-10 items-center gap-2 rounded-xl border border-solid border-line bg-panel pl-3 pr-2 text-muted"
        style={staggerStyle(1)}
      >
        <IconSearch size={16} />
        <input
          ref={search}
          type="search"
          className="min-w-0 flex-1 border-0 bg-transparent text-sm text-ink outline-none"
          aria-label={t.search.label}
          placeholder={t.search.placeholder}
          value={query}
          onChange={(e) => setQuery(e.target.value)}
        />
        <kbd className="rounded-md border border-solid border-line bg-sheet px-1.5 py-0.5 font-mono text-[11px] text-muted">
          {shortcutLabel(mac, "K", " ")}
        </kbd>
      </label>
      <div className="sv-enter sv-from-left" style={staggerStyle(2)}>
        {folderView.nav}
      </div>
      <div className="sv-enter sv-from-left min-h-0 flex-1 overflow-y-auto pb-3" style={staggerStyle(3)}>
        {matching.length === 0 ? (
          <div className="rounded-xl border border-dashed border-line px-4 py-5 text-center text-[13px] text-muted">
            <p className="m-0">{!queryEmpty ? t.empty.noResults : folderSelected ? folderView.emptyHint : t.empty.noMeetings}</p>
            {queryEmpty && !folderSelected && <p className="m-0 mt-1 text-muted-alt">{t.empty.startFirst}</p>}
          </div>
        ) : (
          <div className="flex flex-col gap-3.5">
            {groups.map((group) => (
              <section key={group.key} aria-label={group.label}>
                <h3 className="m-0 mb-1.5 ml-2.5 font-mono text-[11px] font-medium uppercase tracking-[0.08em] text-muted-alt">
                  {group.label}
                </h3>
                <ul className="m-0 flex list-none flex-col gap-0.5 p-0">
                  {group.sessions.map((session) => {
                    const selected = session.id === selectedId;
                    const menuOpen = menu?.sessionId === session.id;
                    return (
                      <li key={session.id} className="sv-list-item">
                        <button
                          type="button"
                          className={`flex w-full flex-col items-stretch rounded-[10px] border-0 px-2.5 py-2 text-left transition-[background-color,box-shadow] duration-150 ${
                            selected ? "" : "sv-row bg-transparent"
                          }`}
                          style={{
                            background: selected ? "var(--color-sheet)" : undefined,
                            boxShadow: menuOpen
                              ? "inset 0 0 0 1px var(--color-accent-fg)"
                              : selected
                                ? "var(--sv-shadow-row)"
                                : undefined,
                          }}
                          aria-current={selected ? "page" : undefined}
                          data-session-id={session.id}
                          onClick={() => onSelect(session.id)}
                          onContextMenu={(e) => {
                            e.preventDefault();
                            setMenu({ sessionId: session.id, position: placePopoverAt(e.clientX, e.clientY) });
                          }}
                        >
                          <span className={`truncate text-sm text-ink ${selected ? "font-semibold" : "font-medium"}`}>
                            {session.title}
                          </span>
                          <MeetingStatusLine session={session} />
                        </button>
                      </li>
                    );
                  })}
                </ul>
              </section>
            ))}
          </div>
        )}
      </div>
      {footer && (
        <div className="sv-enter sv-from-left pb-3" style={staggerStyle(4)}>
          {footer}
        </div>
      )}
      {shownMenu.value && (
        <FolderMenu
          key={`${shownMenu.value.sessionId}:${shownMenu.value.position.left}:${shownMenu.value.position.top ?? ""}:${shownMenu.value.position.bottom ?? ""}`}
          sessionId={shownMenu.value.sessionId}
          folders={folderView.folders}
          title={t.folderMenu.moveTitle}
          position={shownMenu.value.position}
          closing={shownMenu.exiting}
          onClose={closeMenu}
        />
      )}
    </nav>
  );
}
