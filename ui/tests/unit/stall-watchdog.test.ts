import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { watchStalls } from "../../src/lib/playback/channelStream";

// A media element as the desktop's engine behaves: it plays when told to
// (`playing`), and a seek fires its events even to where it already is, while
// only a seek to another position reaches the engine. A stall whose sink
// clock stopped stays stalled through any seek: only a new engine (a rebuild,
// counted by the watchdog's callback) ends it.
class FakeElement extends EventTarget {
  paused = false;
  seeking = false;
  readyState = 4;
  duration = 7200;
  playbackRate = 1;
  playing = false;
  engineSeeks: number[] = [];
  private time = 3600;
  get currentTime(): number { return this.time; }
  set currentTime(t: number) {
    if (t !== this.time) {
      this.time = t;
      this.engineSeeks.push(t);
    }
    this.dispatchEvent(new Event("seeking"));
    this.dispatchEvent(new Event("seeked"));
  }
  pause(): void {
    if (this.paused) return;
    this.paused = true;
    this.dispatchEvent(new Event("pause"));
  }
  play(): void { this.paused = false; }
  tick(): void { if (this.playing) this.time += 1; }
}

describe("watchStalls", () => {
  let element: FakeElement;
  let stalls: ReturnType<typeof watchStalls>;
  let rebuilds: number;
  let rebuiltAt: string[];
  let failures: number;
  const seconds = (n: number) => {
    for (let i = 0; i < n; i++) { element.tick(); vi.advanceTimersByTime(1000); }
  };
  beforeEach(() => {
    vi.useFakeTimers();
    element = new FakeElement();
    rebuilds = 0;
    rebuiltAt = [];
    failures = 0;
    stalls = watchStalls(
      element as unknown as HTMLMediaElement,
      (at) => { rebuilds++; rebuiltAt.push(at.toFixed(3)); },
      () => failures++,
    );
  });
  afterEach(() => { stalls.stop(); vi.useRealTimers(); });

  it("restarts a stall with a step the engine sees, then with a new engine, leaving it longer each time", () => {
    seconds(2);
    expect(element.engineSeeks).toEqual([]);                  // the first quiet second is only noted
    seconds(1);
    expect(element.engineSeeks).toEqual([3600.001]);          // two quiet seconds: a step to another position
    seconds(3);
    expect([element.engineSeeks.length, rebuilds]).toEqual([1, 0]);
    seconds(1);
    // Four more: the step did not help, a new engine where the element stood.
    expect([element.engineSeeks.length, rebuilds]).toEqual([1, 1]);
    expect(rebuiltAt).toEqual(["3600.000"]);
    seconds(8);
    expect(rebuilds).toBe(1);
    seconds(1);
    expect(rebuiltAt).toEqual(["3600.000", "3600.001"]);     // then eight, and no step in between
    expect([element.engineSeeks.length, stalls.restarts]).toEqual([1, 3]);
  });

  it("stays patient through the pause a rebuild makes, so that a slow new engine is not rebuilt again and again", () => {
    seconds(7);
    expect(rebuilds).toBe(1);
    element.paused = true;                                    // the new source loads
    element.readyState = 1;
    seconds(2);
    element.paused = false;
    element.readyState = 4;
    seconds(8);
    expect(rebuilds).toBe(1);                                 // eight quiet seconds, not two
    seconds(1);
    expect([rebuilds, element.engineSeeks.length]).toEqual([2, 1]);
  });

  it("leaves a playing, paused, seeking or starving element alone", () => {
    element.playing = true;
    seconds(10);
    element.playing = false;
    element.paused = true;
    seconds(5);
    element.paused = false;
    element.seeking = true;
    seconds(5);
    element.seeking = false;
    element.readyState = 2;
    seconds(5);
    expect(element.engineSeeks).toEqual([]);
    expect(rebuilds).toBe(0);
    expect(stalls.restarts).toBe(0);
  });

  it("is patient again once the element moves, and steps first again", () => {
    seconds(3);
    seconds(4);
    expect([stalls.restarts, rebuilds]).toEqual([2, 1]);
    element.playing = true;
    seconds(2);
    element.playing = false;
    seconds(3);
    expect(stalls.restarts).toBe(3);                          // two quiet seconds again, not eight
    expect([element.engineSeeks.length, rebuilds]).toEqual([2, 1]);  // and a step, not another rebuild
  });

  // What a caller that gives up on a stall waits for (a stretch of the
  // transcript): not the stall, but its recovery failing.
  it("says the recovery failed only once the element stood still through the step and a new source", () => {
    seconds(7);
    expect([element.engineSeeks.length, rebuilds, failures]).toEqual([1, 1, 0]);  // stepped, rebuilt, not failed
    seconds(8);
    expect([rebuilds, failures]).toEqual([1, 0]);
    seconds(1);
    expect([rebuilds, failures]).toEqual([2, 1]);                                 // failed, and tries again
    seconds(16);
    expect([rebuilds, failures]).toEqual([2, 1]);
    seconds(1);
    expect([rebuilds, failures]).toEqual([3, 2]);
  });

  it.each([
    ["the step", 3],
    ["the new source", 7],
  ])("says nothing when %s gets the element moving, and a later stall starts over", (_what, quiet) => {
    seconds(quiet);
    element.playing = true;
    seconds(10);
    element.playing = false;
    seconds(7);                                                                    // a new stall: a step, then a new source
    expect([element.engineSeeks.length, failures]).toEqual([2, 0]);
    seconds(7);
    expect(failures).toBe(0);
    seconds(1);
    expect(failures).toBe(1);
  });

  // Each stretch of a transcript pauses its element and seeks it: the watchdog
  // a stall after that gets is a fresh one, not the last stall's.
  it.each([
    ["a new stretch (a pause, then a seek)", () => { element.pause(); element.currentTime = 120; element.play(); }],
    ["a seek while playing", () => { element.currentTime = 120; }],
    ["a pause and play again", () => { element.pause(); element.play(); }],
  ] as const)("starts over after %s: a step after two quiet seconds, then a new source after four", (_what, act) => {
    seconds(7);
    expect([element.engineSeeks.length, rebuilds]).toEqual([1, 1]);
    act();
    const seeks = element.engineSeeks.length;
    const at = element.currentTime;
    seconds(2);
    expect(element.engineSeeks.length).toBe(seeks);
    seconds(1);
    expect(element.engineSeeks.slice(seeks)).toEqual([at + 0.001]);              // its own step first
    seconds(3);
    expect(rebuilds).toBe(1);
    seconds(1);
    expect([rebuilds, failures]).toEqual([2, 0]);                                // then its own first new source
    seconds(8);
    expect([rebuilds, failures]).toEqual([2, 0]);
    seconds(1);
    expect([rebuilds, failures]).toEqual([3, 1]);                                // and it fails after eight more, not sixteen
  });

  it("takes neither its own step nor what its rebuild does to the element for the user's doing", async () => {
    stalls.stop();
    let release = () => {};
    stalls = watchStalls(
      element as unknown as HTMLMediaElement,
      (at) => {
        rebuilds++;
        // A new source: the element pauses, comes back at `at` and plays again, later.
        element.pause();
        element.currentTime = at;
        return new Promise<void>((resolve) => (release = () => { element.play(); resolve(); }));
      },
      () => failures++,
    );
    seconds(7);
    expect([element.engineSeeks.length, rebuilds]).toEqual([2, 1]);
    release();
    await Promise.resolve();
    await Promise.resolve();
    seconds(8);
    expect([rebuilds, failures]).toEqual([1, 0]);                                // still eight seconds of patience
    seconds(1);
    expect([rebuilds, failures]).toEqual([2, 1]);
  });

  it("stops watching when stopped", () => {
    stalls.stop();
    seconds(20);
    expect(element.engineSeeks).toEqual([]);
    expect(rebuilds).toBe(0);
  });
});
