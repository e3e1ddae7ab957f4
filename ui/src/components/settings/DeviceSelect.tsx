// A drop-down list of audio devices with its own placement (below the trigger,
// or above it when 326 px are not left below) and keyboard handling. The keys
// it handles in the open list go no further: Escape closes the list, not the
// settings page.
import { useCallback, useEffect, useId, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { EXIT_FAST_MS } from "../../lib/constants";
import { placeDeviceList, selectedIndex, wrapHighlight, DEVICE_LIST_MAX_PX, type DeviceChoice, type DeviceListPlacement } from "../../lib/devices";
import { useExitingValue, useFollowTrigger } from "../../lib/hooks";
import { popoverOrigin, samePlacement } from "../../lib/popover";
import { IconCheckDrawn, IconChevronDown } from "../icons";

export function DeviceSelect({
  labelledBy,
  icon,
  choices,
  value,
  onPick,
}: {
  labelledBy: string;
  icon: ReactNode;
  choices: DeviceChoice[];
  value: string | null;
  onPick(value: string | null): void;
}) {
  const listId = useId();
  const [placement, setPlacement] = useState<DeviceListPlacement | null>(null);
  const [highlight, setHighlight] = useState(0);
  const shown = useExitingValue(placement, EXIT_FAST_MS);
  const trigger = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const selected = selectedIndex(choices, value);
  const current = choices[selected];
  const open = placement !== null;

  // Where the list goes against the trigger as it is now.
  const placeByTrigger = () => {
    const box = trigger.current?.getBoundingClientRect();
    return box ? placeDeviceList(box, window.innerHeight) : null;
  };
  const openList = () => {
    const next = placeByTrigger();
    if (!next) return;
    setHighlight(selected);
    setPlacement(next);
  };
  // Opened while the settings screen is still coming in, the trigger is
  // still sliding to its place: the list follows it.
  useFollowTrigger(open, trigger, () => {
    const next = placeByTrigger();
    if (next) setPlacement((shown) => (shown === null || samePlacement(shown, next) ? shown : next));
  });
  const close = useCallback((refocus: boolean) => {
    setPlacement(null);
    if (refocus) trigger.current?.focus();
  }, []);
  const pick = (index: number) => {
    const choice = choices[index];
    close(true);
    if (choice && choice.value !== value) onPick(choice.value);
  };

  // Focus moves into the list once it is drawn.
  useEffect(() => {
    if (open) list.current?.focus();
  }, [open]);

  // The highlighted option stays in view.
  useLayoutEffect(() => {
    if (!open) return;
    list.current?.querySelector(`[data-index="${highlight}"]`)?.scrollIntoView?.({ block: "nearest" });
  }, [open, highlight]);

  // A press outside list and trigger, a scroll outside the list, a resize: closed without a pick.
  useEffect(() => {
    if (!open) return;
    const inside = (target: EventTarget | null, ...nodes: (Node | null)[]) =>
      target instanceof Node && nodes.some((node) => node?.contains(target));
    const press = (e: Event) => {
      if (!inside(e.target, list.current, trigger.current)) close(false);
    };
    const scroll = (e: Event) => {
      if (!inside(e.target, list.current)) close(false);
    };
    const resize = () => close(false);
    window.addEventListener("pointerdown", press, true);
    window.addEventListener("scroll", scroll, true);
    window.addEventListener("resize", resize);
    return () => {
      window.removeEventListener("pointerdown", press, true);
      window.removeEventListener("scroll", scroll, true);
      window.removeEventListener("resize", resize);
    };
  }, [open, close]);

  const onTriggerKey = (e: React.KeyboardEvent) => {
    if (!open && (e.key === "ArrowDown" || e.key === "ArrowUp")) {
      e.preventDefault();
      openList();
    }
  };

  const onListKey = (e: React.KeyboardEvent) => {
    const handled = ["ArrowDown", "ArrowUp", "Enter", " ", "Escape", "Tab"];
    if (!handled.includes(e.key)) return;
    e.preventDefault();
    e.stopPropagation();
    e.nativeEvent.stopImmediatePropagation();
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      setHighlight((i) => wrapHighlight(i, e.key === "ArrowDown" ? 1 : -1, choices.length));
    } else if (e.key === "Enter" || e.key === " ") {
      pick(highlight);
    } else {
      close(true);
    }
  };

  const optionId = (i: number) => `${listId}-${i}`;
  const layer = shown.value;

  return (
    <>
      <button
        ref={trigger}
        type="button"
        aria-labelledby={labelledBy}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        data-device-trigger=""
        className="flex min-h-11 w-full cursor-pointer items-center gap-2.5 rounded-xl border border-solid px-3 py-2 text-left text-sm text-ink transition-[background-color,border-color] duration-[140ms] focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-accent-fg"
        style={{
          borderColor: open ? "var(--color-line-strong)" : "var(--color-line)",
          background: open ? "var(--color-fill)" : "var(--color-panel)",
        }}
        onClick={() => (open ? close(false) : openList())}
        onKeyDown={onTriggerKey}
      >
        <span className="flex flex-none text-muted">{icon}</span>
        <span className="min-w-0 flex-1 truncate">
          <span className="font-medium">{current?.title}</span>
          {current?.detail && <span className="text-muted">{` · ${current.detail}`}</span>}
        </span>
        <IconChevronDown
          size={16}
          className="flex-none text-muted transition-transform duration-[180ms] motion-reduce:transition-none"
          style={{ transform: open ? "rotate(180deg)" : "none" }}
        />
      </button>
      {layer !== null &&
        createPortal(
          <div
            ref={list}
            id={listId}
            role="listbox"
            tabIndex={-1}
            aria-labelledby={labelledBy}
            aria-activedescendant={open ? optionId(highlight) : undefined}
            data-closing={shown.exiting ? "" : undefined}
            data-device-list=""
            className="sv-menu fixed z-50 box-border overflow-y-auto rounded-[14px] border border-solid border-line bg-raised p-1.5 outline-none"
            style={{
              left: layer.left,
              width: layer.width,
              top: layer.top,
              bottom: layer.bottom,
              maxHeight: DEVICE_LIST_MAX_PX,
              transformOrigin: popoverOrigin(layer),
              boxShadow: "var(--sv-shadow-menu)",
            }}
            onKeyDown={onListKey}
          >
            {choices.map((choice, i) => (
              <div key={`${i}:${choice.value ?? ""}`} role="none">
                {i === 1 && <div className="mx-1 my-1 h-px bg-line" role="separator" />}
                <div
                  id={optionId(i)}
                  role="option"
                  aria-selected={i === selected}
                  data-index={i}
                  className="flex min-h-11 cursor-pointer items-center gap-3 rounded-[10px] px-2.5 py-1.5"
                  style={{ background: i === highlight ? "var(--color-fill)" : "transparent" }}
                  onMouseEnter={() => setHighlight(i)}
                  onClick={() => pick(i)}
                >
                  <span className="flex min-w-0 flex-1 flex-col">
                    <span className="truncate text-sm font-medium text-ink">{choice.title}</span>
                    {choice.detail && <span className="truncate text-xs text-muted">{choice.detail}</span>}
                  </span>
                  {choice.badge && (
                    <span className="flex-none rounded-full bg-accent-soft px-2 py-0.5 text-[11px] font-semibold text-accent-strong">
                      {choice.badge}
                    </span>
                  )}
                  <span className="flex w-4 flex-none">
                    {i === selected && <IconCheckDrawn size={16} stroke="var(--color-accent-fg)" />}
                  </span>
                </div>
              </div>
            ))}
          </div>,
          document.body,
        )}
    </>
  );
}
