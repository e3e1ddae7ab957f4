// The recording pill: shown at the top centre of the main window's monitor
// while a recording runs. A click opens the main window, a press and move
// drags the pill, the stop button stops the recording.
import { useEffect, useRef, useState } from "react";
import { IconStopSquare } from "../components/icons";
import { useTexts } from "../i18n/texts";
import { api } from "../lib/api";
import { currentWindow, windowByLabel, type Monitor } from "../lib/bridge";
import { WIDGET_POLL_FAILURES_TO_HIDE, WIDGET_POLL_MS, widgetPosition } from "../lib/callPrompt";
import { EXIT_MS } from "../lib/constants";
import { formatClock } from "../lib/format";
import { prefersReducedMotion } from "../lib/motion";

/** Moves the pill to the top centre of the monitor that holds the main window (else the primary one). */
export async function placeWidget(): Promise<void> {
  try {
    const self = currentWindow();
    const main = windowByLabel("main");
    let monitor: Monitor | null = null;
    try {
      const [pos, size] = await Promise.all([main.outerPosition(), main.outerSize()]);
      monitor = await self.monitorFromPoint(pos.x + size.width / 2, pos.y + size.height / 2);
    } catch {
      monitor = null;
    }
    monitor ??= await self.primaryMonitor();
    if (!monitor) return;
    const size = await self.outerSize();
    const { x, y } = widgetPosition(monitor, size.width);
    await self.setPosition(x, y);
  } catch {
    // The pill keeps its position.
  }
}

const ignore = () => {};

export function Widget() {
  const t = useTexts().windows.widget;
  const [startedAt, setStartedAt] = useState<number | null>(null);
  const [elapsed, setElapsed] = useState(0);
  const [leaving, setLeaving] = useState(false);
  const [identity, setIdentity] = useState(0);
  const known = useRef<boolean | null>(null);
  const failures = useRef(0);
  const hideTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    let live = true;
    const apply = (recording: boolean, started: number | null) => {
      setStartedAt(started);
      if (recording === known.current) return;
      known.current = recording;
      const win = currentWindow();
      if (hideTimer.current !== null) clearTimeout(hideTimer.current);
      hideTimer.current = null;
      if (recording) {
        void placeWidget().then(() => win.show().catch(ignore));
        setLeaving(false);
        setIdentity((n) => n + 1);
      } else {
        setLeaving(true);
        hideTimer.current = setTimeout(() => {
          hideTimer.current = null;
          win.hide().catch(ignore);
        }, prefersReducedMotion() ? 0 : EXIT_MS);
      }
    };
    const poll = () => {
      api.status().then(
        (status) => {
          if (!live) return;
          failures.current = 0;
          const recording = status.state === "recording";
          const started = recording && typeof status.session?.started_at === "number" ? status.session.started_at : null;
          apply(recording, started);
        },
        () => {
          if (!live) return;
          // A single failed poll keeps the pill; several in a row count as no recording.
          failures.current += 1;
          if (failures.current >= WIDGET_POLL_FAILURES_TO_HIDE || known.current === null) apply(false, null);
        },
      );
    };
    poll();
    const timer = setInterval(poll, WIDGET_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
      if (hideTimer.current !== null) clearTimeout(hideTimer.current);
    };
  }, []);

  useEffect(() => {
    if (startedAt === null) return;
    const tick = () => setElapsed(Date.now() / 1000 - startedAt);
    tick();
    const timer = setInterval(tick, 1000);
    return () => clearInterval(timer);
  }, [startedAt]);

  // Press then move: a native drag. Press then release without moving: open the main window.
  const watching = useRef(false);
  const onPointerDown = (e: React.PointerEvent) => {
    if (e.button !== 0 || (e.target instanceof Element && e.target.closest("button"))) return;
    watching.current = true;
  };
  const onPointerMove = () => {
    if (!watching.current) return;
    watching.current = false;
    currentWindow().startDragging().catch(ignore);
  };
  const onPointerUp = () => {
    if (!watching.current) return;
    watching.current = false;
    const main = windowByLabel("main");
    void (async () => {
      await main.show().catch(ignore);
      await main.unminimize().catch(ignore);
      await main.setFocus().catch(ignore);
    })();
  };

  return (
    <div className="widget-wrap">
      <div
        key={identity}
        className={`widget ${leaving ? "widget-leave" : "widget-in"}`}
        title={t.open}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerUp}
      >
        <span className="widget-dot sv-rec" />
        <span className="widget-time">{formatClock(elapsed)}</span>
        <button
          type="button"
          className="widget-stop"
          aria-label={t.stop}
          title={t.stop}
          onClick={() => api.stopRecording().catch(ignore)}
        >
          <IconStopSquare size={12} />
        </button>
      </div>
    </div>
  );
}
