// A hidden window keeps still. The desktop's windows are hidden most of the
// time (the pill and the call prompt until they are needed, the main window
// when closed to the tray or started at login); their pages see it as
// `document.hidden`.

/** Keeps `data-hidden` on the root while the page is hidden: the style sheet pauses every animation there. */
export function markHiddenRoot(): void {
  const apply = () => {
    if (document.hidden) document.documentElement.dataset.hidden = "";
    else delete document.documentElement.dataset.hidden;
  };
  apply();
  document.addEventListener("visibilitychange", apply);
}

/**
 * Runs `tick` every `ms` while the page is visible. While it is hidden nothing
 * runs; when it shows again, `tick` runs at once and the interval starts anew.
 * Returns the function that stops it all.
 */
export function everyWhileVisible(tick: () => void, ms: number): () => void {
  let timer: ReturnType<typeof setInterval> | null = null;
  const start = () => {
    if (timer === null) timer = setInterval(tick, ms);
  };
  const pause = () => {
    if (timer !== null) clearInterval(timer);
    timer = null;
  };
  const onChange = () => {
    if (document.hidden) {
      pause();
    } else if (timer === null) {
      tick();
      start();
    }
  };
  if (!document.hidden) start();
  document.addEventListener("visibilitychange", onChange);
  return () => {
    pause();
    document.removeEventListener("visibilitychange", onChange);
  };
}
