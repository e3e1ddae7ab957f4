import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { watchStalls } from "../../src/lib/playback/channelStream";
import { endStretchByClock, STRETCH_CLOCK_SLACK_S } from "../../src/lib/playback/stretchEnd";

// A stretch's element as the engine was seen to behave under load: it plays,
// and its position either moves (`moving`) or stays where it was sought to,
// while the audio goes on. A seek sets the position and fires its events.
class FakeElement extends EventTarget {
  paused = true;
  seeking = false;
  readyState = 4;
  duration = 180;
  playbackRate = 1;
  moving = true;
  currentTime = 69.5;
  pause(): void {
    if (this.paused) return;
    this.paused = true;
    this.dispatchEvent(new Event("pause"));
  }
  play(): void {
    this.paused = false;
    this.dispatchEvent(new Event("playing"));
  }
  tick(ms: number): void { if (this.moving && !this.paused) this.currentTime += ms / 1000; }
}

describe("a transcript stretch whose position stands still", () => {
  const from = 69.5;
  const to = 72.5;  // three seconds
  let element: FakeElement;
  let ended: number[];
  let rebuilds: number[];
  let cancel: () => void;
  let stalls: ReturnType<typeof watchStalls>;
  let now: number;
  const run = (ms: number) => {
    for (let i = 0; i < ms / 50; i++) { element.tick(50); now += 50; vi.advanceTimersByTime(50); }
  };
  beforeEach(() => {
    vi.useFakeTimers();
    element = new FakeElement();
    ended = [];
    rebuilds = [];
    now = 0;
    // The stream's stall watchdog: a new source where the element stood plays the stretch again from there.
    stalls = watchStalls(element as unknown as HTMLMediaElement, (at) => rebuilds.push(at));
    cancel = endStretchByClock(element as unknown as HTMLMediaElement, from, to, () => {
      ended.push(now);
      element.pause();
    });
  });
  afterEach(() => { cancel(); stalls.stop(); vi.useRealTimers(); });

  const due = (to - from + STRETCH_CLOCK_SLACK_S) * 1000;

  it.each([
    ["where it was sought to", () => {}],
    ["where the watchdog's step sent it", () => { run(3000); expect(element.currentTime).toBeCloseTo(from + 0.001, 6); }],
  ])("ends once its length has played by the clock, standing %s, before the watchdog gives it a new source", (_where, step) => {
    element.moving = false;
    element.play();
    step();
    run(10_000);
    expect(ended).toEqual([due]);
    expect(rebuilds).toEqual([]);                     // nothing plays the stretch a second time
  });

  it.each([
    ["plays with its position moving", 0],
    ["stands still at first and moves once stepped", 3000],
  ])("is left to the time updates when it %s", (_what, stillMs) => {
    element.moving = false;
    element.play();
    run(stillMs);
    element.moving = true;
    run(10_000);
    expect(ended).toEqual([]);
  });

  it("counts from when it plays, not from the press, and does nothing once cancelled or paused", () => {
    element.moving = false;
    run(5000);                                        // still waiting for its audio: no clock yet
    element.play();
    run(due - 50);
    expect(ended).toEqual([]);
    run(50);
    expect(ended).toEqual([5000 + due]);
    ended = [];
    cancel();
    element.currentTime = from;
    element.play();
    run(10_000);
    element.pause();
    expect(ended).toEqual([]);
    cancel = endStretchByClock(element as unknown as HTMLMediaElement, from, to, () => ended.push(now));
    element.play();
    element.pause();                                  // the user's pause comes first
    run(10_000);
    expect(ended).toEqual([]);
  });
});
