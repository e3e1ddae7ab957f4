import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { APART_S, ChannelGroup } from "../../src/lib/playback/channelGroup";
import { PREPARE_EVENT } from "../../src/lib/playback/channelStream";

// A media element as the group sees it, on the test's clock: it has only
// its metadata until its owner prepares it to play, and its audio `readMs`
// later; a seek ends after `seekMs` (the time its audio takes to be read
// there); while it plays and has its audio, its position moves at `rate`;
// `starving` takes its audio away (it waits, "playing", where it stands).
class FakeElement extends EventTarget {
  paused = true;
  seeking = false;
  readyState = 1;
  readMs = 0;
  ended = false;
  duration = 600;
  rate = 1;
  seekMs = 0;
  starving = false;
  stuck = false;     // "playing" with its audio, its position standing still; a seek does not help
  refuses = false;
  seeks = 0;
  refillMs = 0;      // after a seek, how long it plays nothing once playing (its engine fills its queue)
  private sought = false;
  private filledAt = 0;
  private time = 0;
  private seekTimer: ReturnType<typeof setTimeout> | null = null;
  constructor() {
    super();
    this.addEventListener(PREPARE_EVENT, () => setTimeout(() => {
      if (this.seeking || this.readyState >= 3 || this.starving) return;
      this.readyState = 4;
      this.dispatchEvent(new Event("canplay"));
    }, this.readMs));
  }
  get currentTime(): number { return this.time; }
  set currentTime(t: number) {
    this.time = Math.min(t, this.duration);
    this.seeks++;
    this.sought = true;
    this.ended = false;
    this.seeking = true;
    this.readyState = 1;
    this.dispatchEvent(new Event("seeking"));
    if (this.seekTimer !== null) clearTimeout(this.seekTimer);
    this.seekTimer = setTimeout(() => {
      this.seekTimer = null;
      this.seeking = false;
      this.readyState = this.starving ? 2 : 4;
      this.dispatchEvent(new Event("seeked"));
      if (!this.starving) this.dispatchEvent(new Event("canplay"));
    }, this.seekMs);
  }
  starve(starving: boolean): void {
    this.starving = starving;
    if (!this.seeking) this.readyState = starving ? 2 : 4;
    if (!starving && !this.seeking) this.dispatchEvent(new Event("canplay"));
  }
  async play(): Promise<void> {
    if (this.refuses) throw new DOMException("not allowed", "NotAllowedError");
    if (this.paused && this.sought) this.filledAt = Date.now() + this.refillMs;
    this.sought = false;
    this.paused = false;
  }
  pause(): void { this.paused = true; }
  /** One millisecond of the clock. */
  advance(): void {
    if (this.paused || this.seeking || this.readyState < 3 || this.ended || this.stuck || Date.now() < this.filledAt) return;
    this.time += this.rate / 1000;
    if (this.time >= this.duration) {
      this.time = this.duration;
      this.ended = true;
    }
  }
}

let group: ChannelGroup<FakeElement>;
let voce: FakeElement;
let outros: FakeElement;
let widest = 0;  // the widest gap seen between two channels that both played

// Runs the clock `ms` milliseconds, one at a time, noting how far apart the
// channels were whenever both were playing.
async function run(ms: number): Promise<void> {
  for (let i = 0; i < ms; i++) {
    voce.advance();
    outros.advance();
    await vi.advanceTimersByTimeAsync(1);
    const playing = [voce, outros].filter((e) => !e.paused && !e.ended);
    if (playing.length === 2) widest = Math.max(widest, Math.abs(voce.currentTime - outros.currentTime));
  }
}

beforeEach(() => {
  vi.useFakeTimers();
  group = new ChannelGroup<FakeElement>();
  voce = new FakeElement();
  outros = new FakeElement();
  group.register("voce", voce);
  group.register("outros", outros);
  widest = 0;
});
afterEach(() => {
  group.pause();
  vi.useRealTimers();
});

async function playFrom(seconds: number): Promise<void> {
  void group.seek(seconds);
  const started = group.play();
  await run(10);
  await started;
}

describe("the channel group", () => {
  it("starts no channel before every one can play where it stands", async () => {
    outros.readMs = 1500;
    void group.seek(0);
    const started = group.play();
    await run(1400);
    expect([voce.paused, outros.paused, voce.currentTime]).toEqual([true, true, 0]);
    await run(200);
    await started;
    expect([voce.paused, outros.paused]).toEqual([false, false]);
    // Neither was sent where it stood: the engine fails an element sought
    // where it stands before its first audio.
    expect([voce.seeks, outros.seeks]).toEqual([0, 0]);
    await run(3000);
    expect(widest).toBeLessThan(0.002);
  });

  // The seek of one channel takes seconds (its audio is read and decoded
  // there), the other's ends at once: while playing, neither goes on alone.
  it.each([
    ["the user's channel", "voce"],
    ["the call's channel", "outros"],
  ] as const)("seeks while playing with %s slow to get there, and both go on together from where the seek went", async (_name, slow) => {
    await playFrom(10);
    await run(2000);
    (slow === "voce" ? voce : outros).seekMs = 2300;
    const sought = group.seek(241);
    await run(2000);
    expect([voce.paused, outros.paused]).toEqual([true, true]);
    expect([voce.currentTime, outros.currentTime]).toEqual([241, 241]);
    await run(400);
    await sought;
    await run(5000);
    expect([voce.paused, outros.paused]).toEqual([false, false]);
    expect(voce.currentTime).toBeGreaterThan(245.9);
    expect(voce.currentTime).toBeLessThan(246.2);
    expect(widest).toBeLessThan(APART_S);
  });

  it("lets the latest of several seeks while playing win", async () => {
    await playFrom(10);
    voce.seekMs = 1000;
    void group.seek(100);
    await run(500);
    void group.seek(300);
    await run(1100);
    await run(1000);
    expect([voce.paused, outros.paused]).toEqual([false, false]);
    expect(Math.min(voce.currentTime, outros.currentTime)).toBeGreaterThan(300);
    expect(widest).toBeLessThan(APART_S);
  });

  // While playing: a channel that waits for its audio (a read that failed, a
  // slow one) holds the other where it stood, and both go on from there.
  it("holds every channel while one waits for its audio, and goes on with all together from where it stood", async () => {
    await playFrom(30);
    await run(2000);
    voce.starve(true);
    const stood = voce.currentTime;
    await run(20_000);
    expect(outros.paused).toBe(true);
    expect(outros.currentTime).toBeCloseTo(stood, 2);
    widest = 0;  // what went on before the look that found it waiting
    voce.starve(false);
    await run(2000);
    expect([voce.paused, outros.paused]).toEqual([false, false]);
    expect(outros.currentTime).toBeGreaterThan(stood + 1.5);
    expect(widest).toBeLessThan(APART_S);
  });

  // A channel whose clock runs slow, or that started a little late, drifts
  // from the other: once more than 50 ms apart, the one ahead pauses for as
  // long as it leads, while the one behind plays on unbroken (a start of
  // both would silence both while their engines start), never ahead of
  // what was heard.
  it.each([
    ["whose clock runs slow", 0.97, 0],
    ["that started 80 ms late", 1, 80],
  ] as const)("keeps a channel %s within 50 ms of the other, the one behind playing on unbroken", async (_name, rate, lateMs) => {
    outros.refillMs = lateMs;   // it plays nothing that long after each start
    await playFrom(50);
    await run(1000);
    outros.rate = rate;
    const seeks = [voce.seeks, outros.seeks];
    let behindPaused = false;
    for (let i = 0; i < 200; i++) {
      await run(50);
      behindPaused ||= outros.paused;
      const apart = voce.currentTime - outros.currentTime;
      expect(apart).toBeLessThan(APART_S + WATCH_SLACK_S);
      expect(apart).toBeGreaterThan(-0.002);   // the other never behind the slow one: nothing skipped
    }
    expect(behindPaused).toBe(false);
    expect([voce.seeks, outros.seeks]).toEqual(seeks);
    expect(voce.currentTime).toBeGreaterThan(58.5);  // and it plays on
  });

  // An element that resumes without a seek plays what its engine queued at
  // once; one that was sought first fills its queue. Every start seeks every
  // element (the one already where they start, a millisecond on), so that
  // they start together: here a channel that stands still a moment, again
  // and again, has both start again each time.
  it("starts every channel through a seek, so that none plays its old queue while the other fills its own", async () => {
    voce.refillMs = outros.refillMs = 120;
    await playFrom(50);
    await run(1000);
    const [voceSeeks, outrosSeeks] = [voce.seeks, outros.seeks];
    for (let n = 0; n < 4; n++) {
      outros.rate = 0;
      await run(600);
      outros.rate = 1;
      for (let i = 0; i < 40; i++) {
        await run(50);
        expect(Math.abs(voce.currentTime - outros.currentTime)).toBeLessThan(0.6 + WATCH_SLACK_S);
      }
      expect(Math.abs(voce.currentTime - outros.currentTime)).toBeLessThan(APART_S);
    }
    expect(voce.seeks - voceSeeks).toBeGreaterThanOrEqual(4);
    expect(voce.seeks - voceSeeks).toBe(outros.seeks - outrosSeeks);
  });

  it("brings a channel that stood still for a moment back together with the other, from where it stood", async () => {
    await playFrom(50);
    await run(1000);
    outros.rate = 0;
    const stood = outros.currentTime;
    await run(600);
    outros.rate = 1;
    await run(1000);
    const apart = voce.currentTime - outros.currentTime;
    expect(Math.abs(apart)).toBeLessThan(0.002);
    // Both went back to where it stood: what it did not play is heard.
    expect(voce.currentTime).toBeLessThan(stood + 1.2);
    expect([voce.paused, outros.paused]).toEqual([false, false]);
  });

  // An element whose engine stalled stays still, "playing" with its audio:
  // its stream's own recovery (a step, then a new source, seconds later)
  // gets it moving. Meanwhile the other waits paused where it is, and the
  // stalled one is left alone (a seek or a pause would start its recovery
  // over).
  it("leaves a channel whose engine stalled to its own recovery while the other waits, then goes on with both", async () => {
    await playFrom(80);
    await run(1000);
    outros.stuck = true;
    const stood = outros.currentTime;
    await run(1500);
    const seeks = [voce.seeks, outros.seeks];
    await run(6000);
    expect([voce.seeks, outros.seeks]).toEqual(seeks);   // nothing sent back meanwhile
    expect([voce.paused, outros.paused]).toEqual([true, false]);
    expect(voce.currentTime).toBeLessThan(stood + 0.6);
    outros.stuck = false;                                 // its recovery got it moving
    widest = 0;
    await run(3000);
    expect([voce.paused, outros.paused]).toEqual([false, false]);
    expect(voce.currentTime).toBeGreaterThan(stood + 2);
    expect(widest).toBeLessThan(APART_S);
  });

  it("leaves a channel that reached its end alone while the other plays on", async () => {
    outros.duration = 62;
    await playFrom(60);
    await run(5000);
    expect([voce.paused, outros.ended]).toEqual([false, true]);
    expect(voce.currentTime).toBeCloseTo(65, 1);
  });

  it("starts nothing once a pause came while it waited", async () => {
    voce.readMs = 1000;
    void group.seek(0);
    const started = group.play();
    await run(500);
    group.pause();
    await run(2000);
    await started;
    expect([voce.paused, outros.paused, group.playing]).toEqual([true, true, false]);
  });

  it("pauses every channel and passes the failure on when one refuses to start", async () => {
    outros.refuses = true;
    const started = group.play().then(() => "started", (e: DOMException) => e.name);
    await run(10);
    expect(await started).toBe("NotAllowedError");
    expect([voce.paused, outros.paused, group.playing]).toEqual([true, true, false]);
  });

  it("seeks without starting while paused, and skips an element that refuses the position", async () => {
    Object.defineProperty(outros, "currentTime", { get: () => 0, set: () => { throw new DOMException("no media", "InvalidStateError"); } });
    await group.seek(42);
    await run(100);
    expect([voce.currentTime, voce.paused, outros.paused]).toEqual([42, true, true]);
  });
});

// How much further than the limit two looks a quarter second apart let the
// channels get before they are brought back.
const WATCH_SLACK_S = 0.03;
