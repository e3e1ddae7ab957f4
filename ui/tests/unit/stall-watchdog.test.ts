import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { watchStalls } from "../../src/lib/playback/channelStream";

// A media element as the desktop's engine behaves: it plays when told to
// (`playing`), and a seek to where it already is only fires the events, so
// only a seek to another position reaches the engine.
class FakeElement {
  paused = false;
  seeking = false;
  readyState = 4;
  duration = 7200;
  playing = false;
  engineSeeks: number[] = [];
  private time = 3600;
  get currentTime(): number { return this.time; }
  set currentTime(t: number) {
    if (t === this.time) return;
    this.time = t;
    this.engineSeeks.push(t);
  }
  tick(): void { if (this.playing) this.time += 1; }
}

describe("watchStalls", () => {
  let element: FakeElement;
  let stalls: ReturnType<typeof watchStalls>;
  const seconds = (n: number) => {
    for (let i = 0; i < n; i++) { element.tick(); vi.advanceTimersByTime(1000); }
  };
  beforeEach(() => {
    vi.useFakeTimers();
    element = new FakeElement();
    stalls = watchStalls(element as unknown as HTMLMediaElement);
  });
  afterEach(() => { stalls.stop(); vi.useRealTimers(); });

  it("restarts a stalled element with a seek the engine sees, then leaves it longer each time", () => {
    seconds(2);
    expect(element.engineSeeks).toEqual([]);                  // the first quiet second is only noted
    seconds(1);
    expect(element.engineSeeks).toEqual([3600.001]);          // two quiet seconds: a step to another position
    seconds(3);
    expect(element.engineSeeks).toEqual([3600.001]);
    seconds(1);
    expect(element.engineSeeks.map((t) => t.toFixed(3))).toEqual(["3600.001", "3600.002"]); // then four
    expect(stalls.restarts).toBe(2);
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
    expect(stalls.restarts).toBe(0);
  });

  it("is patient again once the element moves", () => {
    seconds(3);
    seconds(5);
    expect(stalls.restarts).toBe(2);
    element.playing = true;
    seconds(2);
    element.playing = false;
    seconds(3);
    expect(stalls.restarts).toBe(3);                          // two quiet seconds again, not eight
  });

  it("stops watching when stopped", () => {
    stalls.stop();
    seconds(20);
    expect(element.engineSeeks).toEqual([]);
  });
});
