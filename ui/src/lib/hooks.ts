// Small state utilities shared by the screens.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore, type RefObject } from "react";
import { prefersReducedMotion } from "./motion";

/**
 * Keeps the last non-null value on screen for `delayMs` after `value` turns
 * null (0 under reduced motion), marked as exiting, so that its exit
 * animation can play. A new value during the delay cancels the clear.
 */
export function useExitingValue<T>(value: T | null, delayMs: number): { value: T | null; exiting: boolean } {
  const last = useRef<T | null>(value);
  if (value !== null) last.current = value;
  const [gone, setGone] = useState(value === null);

  useEffect(() => {
    if (value !== null) {
      setGone(false);
      return;
    }
    const timer = setTimeout(() => setGone(true), prefersReducedMotion() ? 0 : delayMs);
    return () => clearTimeout(timer);
  }, [value, delayMs]);

  if (value !== null) return { value, exiting: false };
  if (gone || last.current === null) return { value: null, exiting: false };
  return { value: last.current, exiting: true };
}

/** Seconds since `startedAt` (Unix seconds), updated every second; held while `startedAt` is null. */
export function useElapsedSeconds(startedAt: number | null): number {
  const [elapsed, setElapsed] = useState(0);
  useEffect(() => {
    if (startedAt === null) return;
    const tick = () => setElapsed(Date.now() / 1000 - startedAt);
    tick();
    const timer = setInterval(tick, 1000);
    return () => clearInterval(timer);
  }, [startedAt]);
  return elapsed;
}

/** Whether the media query matches, re-rendered when that changes. */
export function useMediaQuery(query: string): boolean {
  const subscribe = useCallback(
    (changed: () => void) => {
      const list = matchMedia(query);
      list.addEventListener("change", changed);
      return () => list.removeEventListener("change", changed);
    },
    [query],
  );
  return useSyncExternalStore(subscribe, () => matchMedia(query).matches);
}

/**
 * A popup opened while its trigger is still moving (the screen coming in):
 * `place` runs every frame while the finite animations that move the trigger
 * (its own and its ancestors') run, and once more when they end, so that the
 * popup follows the trigger to where it comes to rest.
 */
export function useFollowTrigger(open: boolean, trigger: RefObject<HTMLElement | null>, place: () => void): void {
  const placeRef = useRef(place);
  placeRef.current = place;
  useEffect(() => {
    const target = trigger.current;
    if (!open || !target) return;
    const moving = document
      .getAnimations()
      .filter(
        (a) =>
          a.playState !== "finished" &&
          a.effect instanceof KeyframeEffect &&
          a.effect.getTiming().iterations !== Infinity &&
          a.effect.target?.contains(target),
      );
    if (moving.length === 0) return;
    let live = true;
    let frame = 0;
    const follow = () => {
      placeRef.current();
      frame = requestAnimationFrame(follow);
    };
    frame = requestAnimationFrame(follow);
    void Promise.all(moving.map((a) => a.finished.catch(() => {}))).then(() => {
      cancelAnimationFrame(frame);
      if (live) placeRef.current();
    });
    return () => {
      live = false;
      cancelAnimationFrame(frame);
    };
  }, [open, trigger]);
}
