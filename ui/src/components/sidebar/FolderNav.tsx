// Folder navigation: all meetings, one row per folder, creating, renaming and
// deleting folders. The folder list itself changes only through the main
// window's reload on `folders:update`.
import { useRef, useState } from "react";
import { useTexts } from "../../i18n/texts";
import { api } from "../../lib/api";
import { errorText } from "../../lib/errors";
import type { Folder } from "../../lib/types";
import { IconFolder, IconLines, IconPlus, IconTrash } from "../icons";
import type { ConfirmRequest } from "./ConfirmDialog";

export const FOLDER_TITLE_MAX = 100;

const rowClass =
  "group flex min-h-9 w-full items-center gap-2 rounded-[10px] border-0 px-2.5 text-left text-sm transition-[background-color,box-shadow] duration-150";
const inputClass =
  "box-border h-9 w-full rounded-[10px] border border-solid border-accent bg-sheet px-2.5 text-sm text-ink outline-none";

export function FolderNav({
  folders,
  totalCount,
  selectedId,
  onSelect,
  confirm,
}: {
  folders: Folder[];
  totalCount: number;
  selectedId: string | null;
  /** `created`: a folder just made here, kept selected until the refreshed list holds it. */
  onSelect(id: string | null, created?: boolean): void;
  confirm(request: ConfirmRequest): Promise<boolean>;
}) {
  const t = useTexts().sidebar.folderNav;
  const [newName, setNewName] = useState<string | null>(null);
  const [renaming, setRenaming] = useState<{ id: string; title: string } | null>(null);
  const [error, setError] = useState<string | null>(null);
  // Escape discards: the blur that follows must not commit.
  const discarded = useRef(false);

  const fail = (err: unknown) => setError(errorText(err));

  const commitNew = () => {
    const typed = newName;
    setNewName(null);
    if (discarded.current) {
      discarded.current = false;
      return;
    }
    const title = (typed ?? "").trim();
    if (title === "") return;
    api.createFolder(title).then((folder) => {
      setError(null);
      onSelect(folder.id, true);
    }, fail);
  };

  const commitRename = () => {
    const current = renaming;
    setRenaming(null);
    if (discarded.current) {
      discarded.current = false;
      return;
    }
    if (!current) return;
    const folder = folders.find((f) => f.id === current.id);
    const trimmed = current.title.trim();
    if (trimmed === "" || (folder && trimmed === folder.title)) return;
    api.renameFolder(current.id, current.title).then(() => setError(null), fail);
  };

  const remove = async (folder: Folder) => {
    const yes = await confirm({
      title: t.deleteTitle(folder.title),
      body: t.deleteBody,
      action: t.deleteAction,
      danger: true,
    });
    if (!yes) return;
    try {
      await api.deleteFolder(folder.id);
      setError(null);
      if (selectedId === folder.id) onSelect(null);
    } catch (err) {
      fail(err);
    }
  };

  const keys = (e: React.KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") e.currentTarget.blur();
    else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      discarded.current = true;
      e.currentTarget.blur();
    }
  };

  const selectedStyle = { background: "var(--color-sheet)", boxShadow: "inset 0 0 0 1px var(--color-line)" };

  return (
    <div className="flex min-h-0 flex-col">
      <div className="mb-0.5 flex items-center justify-between">
        <h2 className="m-0 ml-2.5 font-mono text-[11px] font-medium uppercase tracking-[0.08em] text-muted-alt">{t.heading}</h2>
        <button
          type="button"
          className="sv-icon h-8 w-8"
          aria-label={t.newFolder}
          title={t.newFolder}
          onClick={() => {
            discarded.current = false;
            setNewName("");
          }}
        >
          <IconPlus size={16} />
        </button>
      </div>
      <div className="flex max-h-[176px] flex-col gap-0.5 overflow-y-auto">
        <button
          type="button"
          className={`${rowClass} sv-row text-ink`}
          style={selectedId === null ? selectedStyle : undefined}
          aria-current={selectedId === null ? "page" : undefined}
          onClick={() => onSelect(null)}
        >
          <IconLines size={16} />
          <span className="min-w-0 flex-1 truncate">{t.allMeetings}</span>
          <span className="font-mono text-xs text-muted-alt">{totalCount}</span>
        </button>
        {folders.map((folder) =>
          renaming?.id === folder.id ? (
            <input
              key={folder.id}
              autoFocus
              className={inputClass}
              maxLength={FOLDER_TITLE_MAX}
              aria-label={t.folderNameLabel}
              value={renaming.title}
              onChange={(e) => setRenaming({ id: folder.id, title: e.target.value })}
              onKeyDown={keys}
              onBlur={commitRename}
            />
          ) : (
            <div key={folder.id} className="group relative">
              <button
                type="button"
                className={`${rowClass} sv-row text-ink`}
                style={selectedId === folder.id ? selectedStyle : undefined}
                aria-current={selectedId === folder.id ? "page" : undefined}
                title={t.doubleClickRename}
                onClick={() => onSelect(folder.id)}
                onDoubleClick={() => {
                  discarded.current = false;
                  setRenaming({ id: folder.id, title: folder.title });
                }}
              >
                <IconFolder size={16} />
                <span className="min-w-0 flex-1 truncate">{folder.title}</span>
                <span className="font-mono text-xs text-muted-alt transition-opacity group-hover:opacity-0">
                  {folder.session_ids.length}
                </span>
              </button>
              <button
                type="button"
                className="sv-icon absolute right-1.5 top-1/2 h-6 w-6 -translate-y-1/2 opacity-0 focus-visible:opacity-100 group-hover:opacity-100"
                aria-label={t.deleteLabel(folder.title)}
                title={t.deleteLabel(folder.title)}
                onClick={() => void remove(folder)}
              >
                <IconTrash size={14} />
              </button>
            </div>
          ),
        )}
        {newName !== null && (
          <input
            autoFocus
            className={inputClass}
            maxLength={FOLDER_TITLE_MAX}
            placeholder={t.folderNamePlaceholder}
            aria-label={t.newFolderLabel}
            value={newName}
            onChange={(e) => setNewName(e.target.value)}
            onKeyDown={keys}
            onBlur={commitNew}
          />
        )}
      </div>
      {error !== null && <p className="sv-fade m-0 mt-1 px-2.5 text-xs text-recording-dark">{error}</p>}
    </div>
  );
}
