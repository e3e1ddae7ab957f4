// The menu that files a meeting into folders (check items, keyboard driven).
import { useEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { useTexts } from "../../i18n/texts";
import { api } from "../../lib/api";
import { errorText } from "../../lib/errors";
import { POPOVER_HEIGHT, POPOVER_WIDTH, popoverOrigin, type PopoverPlacement } from "../../lib/popover";
import type { Folder } from "../../lib/types";
import { IconCheck, IconFolder } from "../icons";

/** The highlight after an arrow key: one step, wrapping around. */
export function moveHighlight(index: number, step: number, count: number): number {
  return count === 0 ? 0 : (index + step + count) % count;
}

export function FolderMenu({
  sessionId,
  folders,
  title,
  position,
  closing,
  onClose,
}: {
  sessionId: string;
  folders: Folder[];
  title: string;
  position: PopoverPlacement;
  closing: boolean;
  onClose(): void;
}) {
  const t = useTexts().sidebar.folderMenu;
  const [highlight, setHighlight] = useState(0);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const ref = useRef<HTMLDivElement>(null);

  useEffect(() => {
    ref.current?.focus();
  }, []);

  // A press or scroll outside, a resize or the window losing focus closes the menu.
  useEffect(() => {
    if (closing) return;
    const outside = (e: Event) => {
      if (!(e.target instanceof Node) || !ref.current?.contains(e.target)) onClose();
    };
    window.addEventListener("mousedown", outside, true);
    window.addEventListener("scroll", outside, true);
    window.addEventListener("resize", onClose);
    window.addEventListener("blur", onClose);
    return () => {
      window.removeEventListener("mousedown", outside, true);
      window.removeEventListener("scroll", outside, true);
      window.removeEventListener("resize", onClose);
      window.removeEventListener("blur", onClose);
    };
  }, [closing, onClose]);

  const toggle = (folder: Folder | undefined) => {
    if (!folder || busy) return;
    setBusy(true);
    const member = folder.session_ids.includes(sessionId);
    const call = member
      ? api.removeSessionFromFolder(folder.id, sessionId)
      : api.addSessionToFolder(folder.id, sessionId);
    call.then(
      () => {
        setBusy(false);
        onClose();
      },
      (err: unknown) => {
        setBusy(false);
        setError(errorText(err));
      },
    );
  };

  const onKeyDown = (e: React.KeyboardEvent) => {
    const count = folders.length;
    if (e.key === "Escape" || e.key === "Tab") {
      // The key closes the menu and goes no further (not the drawer the menu was opened from).
      e.preventDefault();
      e.stopPropagation();
      e.nativeEvent.stopImmediatePropagation();
      onClose();
    } else if (count === 0) {
      return;
    } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      setHighlight((i) => moveHighlight(i, e.key === "ArrowDown" ? 1 : -1, count));
    } else if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      toggle(folders[highlight]);
    }
  };

  return createPortal(
    <div
      ref={ref}
      role="menu"
      aria-label={title}
      tabIndex={-1}
      data-closing={closing ? "" : undefined}
      className="sv-menu fixed z-50 box-border flex flex-col rounded-lg border border-solid border-line bg-raised p-1 text-sm outline-none"
      style={{
        left: position.left,
        top: position.top,
        bottom: position.bottom,
        width: POPOVER_WIDTH,
        maxHeight: POPOVER_HEIGHT,
        transformOrigin: popoverOrigin(position),
        boxShadow: "var(--sv-shadow-menu)",
      }}
      onKeyDown={onKeyDown}
      onContextMenu={(e) => e.preventDefault()}
    >
      <p className="m-0 px-2.5 pb-1 pt-1.5 text-xs text-muted">{title}</p>
      {folders.length === 0 ? (
        <p className="m-0 px-2.5 py-2 text-[13px] leading-normal text-muted">{t.empty}</p>
      ) : (
        <div className="min-h-0 overflow-y-auto">
          {folders.map((folder, i) => {
            const checked = folder.session_ids.includes(sessionId);
            return (
              <button
                key={folder.id}
                type="button"
                role="menuitemcheckbox"
                aria-checked={checked}
                tabIndex={-1}
                disabled={busy}
                data-highlighted={i === highlight ? "" : undefined}
                className={`flex w-full items-center gap-2 rounded-md border-0 px-2.5 py-2 text-left text-sm disabled:opacity-60 ${
                  checked ? "text-ink" : "text-muted"
                }`}
                style={{ background: i === highlight ? "light-dark(#23211a12, #ffffff12)" : "transparent" }}
                onMouseEnter={() => setHighlight(i)}
                onClick={() => toggle(folder)}
              >
                <IconFolder size={14} />
                <span className="min-w-0 flex-1 truncate">{folder.title}</span>
                {checked && <IconCheck size={14} style={{ color: "var(--color-accent-fg)" }} />}
              </button>
            );
          })}
        </div>
      )}
      {error !== null && <p className="m-0 px-2.5 py-1.5 text-xs text-recording-dark">{error}</p>}
    </div>,
    document.body,
  );
}
