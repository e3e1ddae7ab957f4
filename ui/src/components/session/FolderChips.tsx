// The meeting's folders as chips with a remove button, and the add-to-folder menu.
import { useCallback, useRef, useState } from "react";
import { useTexts } from "../../i18n/texts";
import { api } from "../../lib/api";
import { EXIT_FAST_MS } from "../../lib/constants";
import { errorText } from "../../lib/errors";
import { useExitingValue, useFollowTrigger } from "../../lib/hooks";
import { placePopoverBelow, samePlacement, type PopoverPlacement } from "../../lib/popover";
import type { Folder } from "../../lib/types";
import { IconCloseSmall, IconFolder, IconPlus } from "../icons";
import { FolderMenu } from "../sidebar/FolderMenu";

export function FolderChips({ sessionId, folders }: { sessionId: string; folders: Folder[] }) {
  const t = useTexts().session.folders;
  const [failure, setFailure] = useState<string | null>(null);
  const [menu, setMenu] = useState<PopoverPlacement | null>(null);
  const shownMenu = useExitingValue(menu, EXIT_FAST_MS);
  const addRef = useRef<HTMLButtonElement>(null);
  const pressedWhileOpen = useRef(false);
  // The event during which the menu last closed itself (its press-outside
  // listener runs, and the page re-renders, before the button sees the press).
  const closedDuring = useRef<Event | null>(null);
  const mine = folders.filter((folder) => folder.session_ids.includes(sessionId));

  const remove = (folder: Folder) => {
    api.removeSessionFromFolder(folder.id, sessionId).then(
      () => setFailure(null),
      (err: unknown) => setFailure(errorText(err)),
    );
  };
  const open = menu !== null;

  // Opened while the meeting view is still coming in, the button is still
  // sliding to its place: the menu follows it.
  useFollowTrigger(open, addRef, () => {
    if (!addRef.current) return;
    const next = placePopoverBelow(addRef.current);
    setMenu((shown) => (shown === null || samePlacement(shown, next) ? shown : next));
  });

  const closeMenu = useCallback(() => {
    closedDuring.current = window.event ?? null;
    setMenu(null);
    addRef.current?.focus();
  }, []);

  return (
    <>
      {mine.map((folder) => (
        <span key={folder.id} className="inline-flex h-[30px] items-center gap-1.5 rounded-full bg-fill pl-3 pr-1 text-[13px] text-body" data-folder-chip={folder.id}>
          <IconFolder size={14} />
          {folder.title}
          <button
            type="button"
            aria-label={t.removeFrom(folder.title)}
            title={t.removeFrom(folder.title)}
            onClick={() => remove(folder)}
            className="inline-flex h-6 w-6 items-center justify-center rounded-full border-0 bg-transparent p-0 text-muted hover:bg-hover"
          >
            <IconCloseSmall size={12} />
          </button>
        </span>
      ))}
      {failure !== null && <span className="text-xs text-recording-dark" role="alert">{failure}</span>}
      <button
        ref={addRef}
        type="button"
        aria-label={t.addTo}
        aria-haspopup="menu"
        aria-expanded={menu !== null}
        // The menu closes itself on any press outside it, this one included:
        // a press made while it was open must not open it again.
        onMouseDown={(e) => (pressedWhileOpen.current = menu !== null || closedDuring.current === e.nativeEvent)}
        onClick={() => {
          if (pressedWhileOpen.current || menu) {
            pressedWhileOpen.current = false;
            setMenu(null);
          } else if (addRef.current) {
            setMenu(placePopoverBelow(addRef.current));
          }
        }}
        className="inline-flex h-[30px] items-center gap-1.5 rounded-full border border-dashed border-line-strong bg-transparent px-3 text-[13px] text-muted"
      >
        <IconPlus size={14} />
        {t.addLabel}
      </button>
      {shownMenu.value && (
        <FolderMenu
          sessionId={sessionId}
          folders={folders}
          title={t.addTo}
          position={shownMenu.value}
          closing={shownMenu.exiting}
          onClose={closeMenu}
        />
      )}
    </>
  );
}
