// The "who spoke" picker of a call segment: a pill that opens a list box of the meeting's speakers.
// The list is drawn in a layer of its own on the page's body: the transcript's
// virtual rows are moved with a transform, which would make a row the frame of
// a fixed-position list and put it far from its trigger.
import { useEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { useTexts } from "../../i18n/texts";
import { EXIT_FAST_MS } from "../../lib/constants";
import { useExitingValue } from "../../lib/hooks";
import { popoverOrigin } from "../../lib/popover";
import { speakerColors, speakerDisplayName, speakerInitials, UNKNOWN_SPEAKER } from "../../lib/meeting/speakers";
import { IconCheckDrawn, IconChevronDown } from "../icons";

function PickerAvatar({ name, list, size }: { name: string; list: readonly string[]; size: number }) {
  const colors = speakerColors(name, list);
  const unknown = name === UNKNOWN_SPEAKER;
  return (
    <span
      aria-hidden="true"
      className="inline-flex flex-none items-center justify-center rounded-full font-bold"
      style={{ width: size, height: size, fontSize: unknown ? 11 : 9, background: colors.avatar, color: colors.text }}
    >
      {unknown ? "?" : speakerInitials(name)}
    </span>
  );
}

const MENU_WIDTH_PX = 230;

export function SpeakerPicker({ speaker, speakers, onPick }: { speaker: string; speakers: readonly string[]; onPick(name: string): void }) {
  const t = useTexts();
  const [open, setOpen] = useState<{ top?: number; bottom?: number; left: number } | null>(null);
  const shown = useExitingValue(open, EXIT_FAST_MS);
  const [highlight, setHighlight] = useState(0);
  const trigger = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLUListElement>(null);
  const name = speakerDisplayName(speaker, t);

  const openMenu = () => {
    const box = trigger.current?.getBoundingClientRect();
    if (!box) return;
    const at = speakers.indexOf(speaker);
    setHighlight(at < 0 ? 0 : at);
    const left = Math.max(4, Math.min(box.left, window.innerWidth - MENU_WIDTH_PX - 4));
    setOpen(window.innerHeight - box.bottom >= 244 ? { left, top: box.bottom + 4 } : { left, bottom: window.innerHeight - box.top + 4 });
  };
  const close = () => {
    setOpen(null);
    trigger.current?.focus();
  };
  const choose = (index: number) => {
    const pick = speakers[index];
    close();
    if (pick !== undefined && pick !== speaker) onPick(pick);
  };

  useEffect(() => {
    if (!open) return;
    menu.current?.focus({ preventScroll: true });
    const outside = (e: Event) => {
      const target = e.target as Node | null;
      if (target && (menu.current?.contains(target) || trigger.current?.contains(target))) return;
      setOpen(null);
    };
    const resize = () => setOpen(null);
    window.addEventListener("mousedown", outside, true);
    window.addEventListener("scroll", outside, true);
    window.addEventListener("resize", resize);
    return () => {
      window.removeEventListener("mousedown", outside, true);
      window.removeEventListener("scroll", outside, true);
      window.removeEventListener("resize", resize);
    };
  }, [open]);

  // The highlighted option scrolled into the menu's view (the menu's own scrolling only:
  // a scroll of anything around it closes the menu).
  useEffect(() => {
    const list = menu.current;
    const option = list?.querySelector<HTMLElement>(`[data-index="${highlight}"]`);
    if (!list || !option) return;
    if (option.offsetTop < list.scrollTop) list.scrollTop = option.offsetTop;
    else if (option.offsetTop + option.offsetHeight > list.scrollTop + list.clientHeight) {
      list.scrollTop = option.offsetTop + option.offsetHeight - list.clientHeight;
    }
  }, [highlight, open]);

  return (
    <>
      <button
        ref={trigger}
        type="button"
        aria-haspopup="listbox"
        aria-expanded={open !== null}
        aria-label={t.session.speakerPicker.triggerLabel(name)}
        onClick={() => (open ? setOpen(null) : openMenu())}
        onKeyDown={(e) => {
          if (!open && (e.key === "ArrowDown" || e.key === "ArrowUp")) {
            e.preventDefault();
            openMenu();
          }
        }}
        className="inline-flex h-7 items-center gap-1.5 rounded-full border border-solid border-line-strong bg-sheet pl-1 pr-2 text-[13px] font-semibold text-muted"
      >
        <PickerAvatar name={speaker} list={speakers} size={20} />
        {name}
        <IconChevronDown size={14} />
      </button>
      {shown.value &&
        createPortal(
          <ul
            ref={menu}
            role="listbox"
            tabIndex={-1}
            aria-label={t.session.speakerPicker.menuLabel}
            aria-activedescendant={`speaker-option-${highlight}`}
            data-closing={shown.exiting ? "" : undefined}
            className="sv-menu fixed z-50 m-0 box-border list-none overflow-y-auto rounded-[14px] border border-solid border-line bg-raised p-1 outline-none"
            style={{ ...shown.value, width: MENU_WIDTH_PX, maxHeight: 240, transformOrigin: popoverOrigin(shown.value), boxShadow: "var(--sv-shadow-menu)" }}
            onKeyDown={(e) => {
              if (e.key === "ArrowDown" || e.key === "ArrowUp") {
                e.preventDefault();
                const step = e.key === "ArrowDown" ? 1 : -1;
                setHighlight((h) => (h + step + speakers.length) % speakers.length);
              } else if (e.key === "Enter" || e.key === " ") {
                e.preventDefault();
                choose(highlight);
              } else if (e.key === "Escape" || e.key === "Tab") {
                e.preventDefault();
                e.stopPropagation();
                close();
              }
            }}
          >
            {speakers.map((option, i) => (
              <li
                key={option}
                id={`speaker-option-${i}`}
                data-index={i}
                role="option"
                aria-selected={option === speaker}
                onMouseEnter={() => setHighlight(i)}
                onClick={() => choose(i)}
                className="flex h-9 cursor-pointer items-center gap-2 rounded-lg px-2 text-sm text-ink"
                style={{ background: i === highlight ? "var(--color-fill)" : "transparent", transition: "background 120ms" }}
              >
                <PickerAvatar name={option} list={speakers} size={22} />
                <span className="min-w-0 flex-1 truncate">{speakerDisplayName(option, t)}</span>
                {option === speaker && <IconCheckDrawn size={16} stroke="var(--color-accent)" />}
              </li>
            ))}
          </ul>,
          document.body,
        )}
    </>
  );
}
