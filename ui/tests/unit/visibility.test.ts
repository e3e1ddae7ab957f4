import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { everyWhileVisible, markHiddenRoot } from "../../src/lib/visibility";

/** A document whose visibility the test turns, with its "visibilitychange" listeners. */
function stubDocument(hidden: boolean) {
  const listeners = new Set<() => void>();
  const doc = {
    hidden,
    documentElement: { dataset: {} as Record<string, string> },
    addEventListener: (type: string, fn: () => void) => type === "visibilitychange" && listeners.add(fn),
    removeEventListener: (type: string, fn: () => void) => type === "visibilitychange" && listeners.delete(fn),
  };
  vi.stubGlobal("document", doc);
  const turn = (nowHidden: boolean) => {
    doc.hidden = nowHidden;
    for (const fn of [...listeners]) fn();
  };
  return { doc, listeners, turn };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("everyWhileVisible", () => {
  it("ticks on its interval while visible, not at all while hidden, and at once on showing again", () => {
    const { turn } = stubDocument(false);
    const tick = vi.fn();
    everyWhileVisible(tick, 1000);
    expect(tick).toHaveBeenCalledTimes(0);
    vi.advanceTimersByTime(2500);
    expect(tick).toHaveBeenCalledTimes(2);

    turn(true);
    vi.advanceTimersByTime(60_000);
    expect(tick).toHaveBeenCalledTimes(2);
    expect(vi.getTimerCount()).toBe(0);

    turn(false);
    expect(tick).toHaveBeenCalledTimes(3);
    vi.advanceTimersByTime(999);
    expect(tick).toHaveBeenCalledTimes(3);
    vi.advanceTimersByTime(1);
    expect(tick).toHaveBeenCalledTimes(4);
  });

  it("starts without a timer in a window that was never shown", () => {
    const { turn } = stubDocument(true);
    const tick = vi.fn();
    everyWhileVisible(tick, 1000);
    expect(vi.getTimerCount()).toBe(0);
    turn(false);
    expect(tick).toHaveBeenCalledTimes(1);
    expect(vi.getTimerCount()).toBe(1);
  });

  it("a repeated visible notice keeps one timer; stopping removes timer and listener", () => {
    const { turn, listeners } = stubDocument(false);
    const tick = vi.fn();
    const stop = everyWhileVisible(tick, 1000);
    turn(false);
    expect(tick).toHaveBeenCalledTimes(0);
    expect(vi.getTimerCount()).toBe(1);
    stop();
    expect(vi.getTimerCount()).toBe(0);
    expect(listeners.size).toBe(0);
    turn(false);
    vi.advanceTimersByTime(5000);
    expect(tick).toHaveBeenCalledTimes(0);
  });
});

describe("markHiddenRoot", () => {
  it("marks the root while the page is hidden", () => {
    const { doc, turn } = stubDocument(true);
    markHiddenRoot();
    expect(doc.documentElement.dataset.hidden).toBe("");
    turn(false);
    expect("hidden" in doc.documentElement.dataset).toBe(false);
    turn(true);
    expect(doc.documentElement.dataset.hidden).toBe("");
  });
});
