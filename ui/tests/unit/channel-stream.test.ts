import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  openChannelStream,
  prepareToPlay,
  READ_FAILED_EVENT,
  READ_RECOVERED_EVENT,
  releaseFromPlay,
  STALL_UNRECOVERED_EVENT,
  STRETCH_PLAYED_EVENT,
} from "../../src/lib/playback/channelStream";
import { seekSettled } from "../../src/lib/playback/seek";

// The stream against stand-ins for what the page gives it: the audio address
// answered by `fetch` (a long 16 kHz mono WAV whose reads can be made to
// fail, as when the recordings are moved away), a media source whose buffer
// holds the time ranges of the clusters appended, and an element that seeks
// until the position it was sent to is buffered.
const RATE = 16000;
const SECONDS = 3000;
const DATA_START = 44;

function wavHeader(): Uint8Array {
  const header = new Uint8Array(DATA_START);
  const h = new DataView(header.buffer);
  const data = RATE * SECONDS * 2;
  header.set([82, 73, 70, 70], 0); h.setUint32(4, 36 + data, true);
  header.set([87, 65, 86, 69, 102, 109, 116, 32], 8);
  h.setUint32(16, 16, true); h.setUint16(20, 1, true); h.setUint16(22, 1, true);
  h.setUint32(24, RATE, true); h.setUint32(28, RATE * 2, true); h.setUint16(32, 2, true); h.setUint16(34, 16, true);
  header.set([100, 97, 116, 97], 36); h.setUint32(40, data, true);
  return header;
}

class Ranges {
  constructor(readonly list: [number, number][]) {}
  get length(): number { return this.list.length; }
  start(i: number): number { return this.list[i]![0]; }
  end(i: number): number { return this.list[i]![1]; }
}

let served = 0;  // seconds of audio in the last answer: what the next cluster holds

class FakeSourceBuffer extends EventTarget {
  updating = false;
  ranges: [number, number][] = [];
  get buffered(): Ranges { return new Ranges(this.ranges); }
  appendBuffer(bytes: Uint8Array): void {
    // A cluster (1F 43 B6 75) starts with its timecode in milliseconds; the init segment adds no time.
    if (bytes[0] === 0x1f && bytes[1] === 0x43) {
      let ms = 0;
      for (let i = 0; i < bytes[20]!; i++) ms = ms * 256 + bytes[21 + i]!;
      this.ranges.push([ms / 1000, ms / 1000 + served]);
      this.ranges.sort((a, b) => a[0] - b[0]);
      // Touching ranges are one, as in a real buffer.
      this.ranges = this.ranges.reduce<[number, number][]>((out, r) => {
        const last = out[out.length - 1];
        if (last && r[0] <= last[1] + 1e-6) last[1] = Math.max(last[1], r[1]);
        else out.push([r[0], r[1]]);
        return out;
      }, []);
    }
    this.update();
  }
  remove(from: number, to: number): void {
    this.ranges = this.ranges.flatMap(([a, b]): [number, number][] =>
      b <= from || a >= to ? [[a, b]] : ([[a, Math.min(b, from)], [Math.max(a, to), b]] as [number, number][]).filter(([x, y]) => y > x));
    this.update();
  }
  private update(): void {
    this.updating = true;
    queueMicrotask(() => {
      this.updating = false;
      this.dispatchEvent(new Event("updateend"));
      element.settle();
    });
  }
}

class FakeMediaSource extends EventTarget {
  static isTypeSupported(): boolean { return true; }
  static byUrl = new Map<string, FakeMediaSource>();
  readyState = "closed";
  duration = NaN;
  buffer: FakeSourceBuffer | null = null;
  addSourceBuffer(): FakeSourceBuffer { return (this.buffer = new FakeSourceBuffer()); }
  endOfStream(): void { this.readyState = "ended"; }
}

class FakeElement extends EventTarget {
  paused = true;
  seeking = false;
  readyState = 0;
  failed = false;  // sent where it stood before its first audio: the engine fails it
  private time = 0;
  source: FakeMediaSource | null = null;
  get currentTime(): number { return this.time; }
  set currentTime(t: number) {
    if (t === this.time && !(this.source?.buffer?.ranges.length)) this.failed = true;
    this.time = t;
    this.seeking = true;
    this.dispatchEvent(new Event("seeking"));
    this.settle();
  }
  set src(url: string) {
    this.source = FakeMediaSource.byUrl.get(url) ?? null;
    this.readyState = 1;
    const source = this.source;
    if (source) queueMicrotask(() => { source.readyState = "open"; source.dispatchEvent(new Event("sourceopen")); });
  }
  get duration(): number { return this.source?.duration ?? NaN; }
  removeAttribute(): void { this.source = null; }
  load(): void {}
  pause(): void {
    if (this.paused) return;
    this.paused = true;
    this.dispatchEvent(new Event("pause"));
  }
  /** Its position moves on, as playing moves it (the stand-in's stands still otherwise). */
  playOn(seconds: number): void { this.time += seconds; }
  async play(): Promise<void> {
    if (!this.paused) return;
    this.paused = false;
    this.dispatchEvent(new Event("play"));
    if (this.readyState >= 3) this.dispatchEvent(new Event("playing"));
  }
  /** A seek ends once its position is buffered. */
  settle(): void {
    const buffered = this.source?.buffer?.ranges.some(([a, b]) => a <= this.time && this.time < b) ?? false;
    const could = this.readyState >= 3;
    this.readyState = buffered ? 4 : Math.min(this.readyState, 1) || 1;
    if (buffered && !could) this.dispatchEvent(new Event("canplay"));
    if (this.seeking && buffered) {
      this.seeking = false;
      this.dispatchEvent(new Event("seeked"));
    }
  }
}

let element: FakeElement;
let away = false;            // the recordings are moved away: every read fails
let reads: number[] = [];    // the first second of each read asked for
let readMs = 0;              // how long a read of audio takes

beforeEach(() => {
  vi.useFakeTimers();
  away = false;
  reads = [];
  readMs = 0;
  element = new FakeElement();
  let urls = 0;
  vi.stubGlobal("MediaSource", FakeMediaSource);
  vi.stubGlobal("URL", Object.assign(Object.create(URL), {
    createObjectURL: (source: FakeMediaSource) => {
      const url = `blob:source-${++urls}`;
      FakeMediaSource.byUrl.set(url, source);
      return url;
    },
    revokeObjectURL: () => {},
  }));
  vi.stubGlobal("fetch", async (_address: string, init: { headers: { Range: string } }) => {
    const [from, to] = init.headers.Range.slice("bytes=".length).split("-").map(Number) as [number, number];
    const total = DATA_START + RATE * SECONDS * 2;
    if (from > 0) reads.push(Math.floor((from - DATA_START) / 2 / RATE));
    if (from > 0 && readMs > 0) await new Promise((resolve) => setTimeout(resolve, readMs));
    if (away) {
      return { status: 404, text: async () => "Áudio 'voce' da sessão '20260314-093005' não encontrado.", headers: new Headers() };
    }
    const end = Math.min(to, total - 1);
    const bytes = new Uint8Array(end - from + 1);
    if (from === 0) bytes.set(wavHeader().subarray(0, Math.min(DATA_START, bytes.length)));
    else served = bytes.length / 2 / RATE;
    return {
      status: 206,
      text: async () => "",
      headers: new Headers({ "Content-Range": `bytes ${from}-${end}/${total}`, "Content-Type": "audio/wav" }),
      arrayBuffer: async () => bytes.buffer,
    };
  });
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

async function open() {
  const stream = await openChannelStream(element as unknown as HTMLMediaElement, ["sorvalen-audio://localhost/20260314-093005/voce"]);
  await vi.advanceTimersByTimeAsync(100);
  return stream;
}
const prepare = (at: number) => prepareToPlay(element, at);

describe("a channel stream", () => {
  // The engine makes an element's sound stream when its first audio arrives;
  // played long after that, its sound comes late. So no audio is given to
  // the element until it is played or its owner is about to play it: not at
  // open, and not for a seek while paused. Only the first seconds where it
  // stands are read meanwhile, and held: a press then starts without reading.
  it.each([
    ["played", () => void element.play(), [0, 39, 41, 47]],
    ["prepared to play", () => prepare(40), [0, 39]],
  ])("gives no audio to its element until it is %s, holding the first seconds where it stands", async (_what, act, then) => {
    const stream = await open();
    await vi.advanceTimersByTimeAsync(5000);
    element.currentTime = 40;
    await vi.advanceTimersByTimeAsync(5000);
    expect([reads, element.source!.buffer!.ranges, element.duration, element.seeking]).toEqual([[0, 39], [], SECONDS, true]);
    act();
    await vi.advanceTimersByTimeAsync(100);
    // The held seconds, from the block that holds 40 s, without another read:
    // more is read once it plays (until then the engine starts sooner without the work).
    expect([reads.slice(0, 4), element.seeking]).toEqual([then, false]);
    await element.play();
    await vi.advanceTimersByTimeAsync(100);
    expect(reads.slice(0, 4)).toEqual([0, 39, 41, 47]);
    stream.close();
  });

  // A press that comes while the first seconds are still being read (a
  // loaded machine) finds the stream busy, and the element sends nothing
  // more while it waits: the seconds read go to it once they arrive.
  it.each([
    ["played", () => void element.play()],
    ["prepared to play", () => prepare(0)],
  ])("gives its element the held seconds when it is %s while they are still being read", async (_what, act) => {
    readMs = 400;
    const stream = await open();
    expect([reads, element.source!.buffer!.ranges]).toEqual([[0], []]);
    act();
    await vi.advanceTimersByTimeAsync(1000);
    // The seconds held, not read again.
    expect([reads.filter((second) => second === 0).length, element.readyState, element.seeking]).toEqual([1, 4, false]);
    stream.close();
  });

  // The element could play on its source (its sound stream was made) more
  // than a second before it plays (its owner stopped waiting for it, or
  // waited for another channel): the source is made again where the element
  // stands, and its audio read again, before it plays. Never by sending the
  // element where it stands: the engine fails an element sent there before
  // its first audio.
  it.each([
    ["prepared to play again", 40, async () => {
      prepare(40);
      await vi.advanceTimersByTimeAsync(100);
      await element.play();
    }],
    ["played", 40, () => element.play()],
    ["prepared to play again at the start", 0, async () => {
      prepare(0);
      await vi.advanceTimersByTimeAsync(100);
      await element.play();
    }],
  ] as const)("gives an element whose first play waited a new source when it is %s", async (_what, at, act) => {
    const stream = await open();
    prepare(at);
    if (at !== 0) element.currentTime = at;
    await vi.advanceTimersByTimeAsync(5000);
    expect(element.readyState).toBe(4);
    const first = element.source;
    const before = reads.length;
    await act();
    await vi.advanceTimersByTimeAsync(100);
    expect(element.source).not.toBe(first);
    expect(reads[before]).toBe(at === 0 ? 0 : 39);
    expect([element.currentTime, element.seeking, element.paused, element.failed, stream.rebuilds]).toEqual([at, false, false, false, 1]);
    stream.close();
  });

  it.each([
    ["plays within the second", async () => {
      await vi.advanceTimersByTimeAsync(900);
      await element.play();
    }],
    ["has played, and plays again after a long pause", async () => {
      await element.play();
      await vi.advanceTimersByTimeAsync(2000);
      element.pause();
      await vi.advanceTimersByTimeAsync(30_000);
      await element.play();
    }],
  ])("keeps the source of an element that %s", async (_what, act) => {
    const stream = await open();
    prepare(40);
    element.currentTime = 40;
    await vi.advanceTimersByTimeAsync(50);
    const first = element.source;
    await act();
    await vi.advanceTimersByTimeAsync(100);
    expect([element.source === first, stream.rebuilds, element.paused]).toEqual([true, 0, false]);
    stream.close();
  });
});

describe("a channel stream's read window", () => {
  // It plays on, the window trimmed behind it; a seek back to where its
  // first read began finds that read gone from the buffer, and reads it again.
  it.each([0, 3])("reads again a place the window let go of (a seek back to %i s after 20 s of play)", async (from) => {
    const stream = await open();
    if (from > 0) element.currentTime = from;
    prepare(from);
    await vi.advanceTimersByTimeAsync(100);
    await element.play();
    for (let t = 0; t < 20; t++) {
      element.playOn(1);
      element.dispatchEvent(new Event("timeupdate"));
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(element.source!.buffer!.ranges[0]![0]).toBeGreaterThan(from + 5);
    element.currentTime = from;
    await vi.advanceTimersByTimeAsync(100);
    expect([element.seeking, element.readyState]).toEqual([false, 4]);
    expect(element.source!.buffer!.ranges[0]![0]).toBeLessThanOrEqual(from);
    stream.close();
  });

  // A stretch's audio is all in the buffer before its seek ends, so that it
  // plays with no read under way.
  it("reads a whole stretch before its element can play it", async () => {
    const stream = await open();
    prepareToPlay(element, 40, 52);
    element.currentTime = 40;
    await vi.advanceTimersByTimeAsync(100);
    expect([element.seeking, element.paused]).toEqual([false, true]);
    const [start, end] = element.source!.buffer!.ranges[0]!;
    expect(start).toBeLessThanOrEqual(40);
    expect(end).toBeGreaterThanOrEqual(52);
    stream.close();
  });
});

// The engine now and then plays a transcript stretch while its position
// stands where the stretch was sought to, for good (the stand-in's position
// stands still unless moved): the stall watchdog steps it, and its new
// source at the start would play the stretch a second time.
describe("a channel stream playing a stretch whose position stands still", () => {
  let said: string[];
  let steps: number[];
  async function press(from: number, until: number | null, before = 0) {
    prepareToPlay(element, from, until);
    element.currentTime = from;
    await vi.advanceTimersByTimeAsync(100);
    element.playOn(before);
    await element.play();
  }
  async function opened() {
    const stream = await open();
    said = [];
    steps = [];
    element.addEventListener(STRETCH_PLAYED_EVENT, () => said.push("played"));
    element.addEventListener(STALL_UNRECOVERED_EVENT, () => said.push("unrecovered"));
    element.addEventListener("seeking", () => steps.push(element.currentTime));
    return stream;
  }

  // Stretches of 3 s from 40 s; the new source is due 7 s after the press.
  // The position moves on before `playing` (a loaded engine starts late) or
  // after it, then stands.
  it.each([
    ["a short stretch that never left its start: ended, not played again", 43, 0, 0, [true, 0, ["played"]]],
    ["a short stretch that began to play past its start and stood there: ended", 43, 0.3, 0, [true, 0, ["played"]]],
    ["a stretch longer than the clock has run: a new source at its start", 60, 0, 0, [false, 1, []]],
    ["a stretch that stalls past where it began to play: a new source where it stood", 43, 0, 0.5, [false, 1, []]],
    ["a play with no end of its own (the player's): a new source", null, 0, 0, [false, 1, []]],
  ] as const)("%s", async (_what, until, before, after, outcome) => {
    const stream = await opened();
    await press(40, until, before);
    element.playOn(after);
    await vi.advanceTimersByTimeAsync(10_000);
    expect([element.paused, stream.rebuilds, said]).toEqual(outcome);
    // the press's seek, then the watchdog's step
    expect(steps.slice(0, 2).map((t) => t.toFixed(3))).toEqual(["40.000", (40.001 + before + after).toFixed(3)]);
    stream.close();
  });

  // The player's play (no end of its own) whose position stood at its start
  // while the engine played what was buffered there: the new source starts
  // where the clock says the sound got (6.8 s since it began to play, all of
  // it buffered), not at the start again; one that stalled past its start
  // gets it where it stands.
  it.each([
    ["stood at its start", 0, 46.8],
    ["stalled past its start", 0.5, 40.5],
  ] as const)("gives the player's play whose position %s a new source where the sound got", async (_what, after, at) => {
    const stream = await opened();
    await press(40, null);
    element.playOn(after);
    await vi.advanceTimersByTimeAsync(10_000);
    expect([stream.rebuilds, element.paused, +element.currentTime.toFixed(3)]).toEqual([1, false, at]);
    stream.close();
  });

  // Ended by the clock, the next press gets the whole recovery again: the
  // step first, and no failure.
  it("gives the next press of a stretch it ended a fresh watchdog", async () => {
    const stream = await opened();
    for (let i = 0; i < 2; i++) {
      await press(40, 43);
      await vi.advanceTimersByTimeAsync(10_000);
    }
    expect([said, stream.rebuilds, steps]).toEqual([["played", "played"], 0, [40, 40.001, 40, 40.001]]);
    stream.close();
  });
});

describe("a channel stream whose reads fail", () => {
  it("reads a position again until it can, and the element's seek then ends there", async () => {
    const stream = await open();
    expect(stream.kind).toBe("wav");
    away = true;
    prepare(1999.5);
    element.currentTime = 1999.5;
    await vi.advanceTimersByTimeAsync(100);
    const at = reads.filter((s) => s >= 1995).length;
    expect(at).toBe(1);
    await vi.advanceTimersByTimeAsync(3000);
    expect(reads.filter((s) => s >= 1995).length).toBeGreaterThan(at + 1);  // tried again, and again
    expect(element.seeking).toBe(true);
    away = false;
    await vi.advanceTimersByTimeAsync(8000);
    expect(element.seeking).toBe(false);
    expect(element.readyState).toBe(4);
    stream.close();
  });

  it("tries less often while the reads keep failing, and keeps a bounded list of what failed", async () => {
    const stream = await open();
    away = true;
    prepare(1999.5);
    element.currentTime = 1999.5;
    await vi.advanceTimersByTimeAsync(60_000);
    const tries = reads.filter((s) => s >= 1995).length;
    expect(tries).toBeGreaterThan(5);
    expect(tries).toBeLessThan(20);   // not every half second for a minute
    await vi.advanceTimersByTimeAsync(60 * 60_000);
    expect(stream.errors.length).toBeLessThanOrEqual(100);
    stream.close();
  });

  it("says when its reads fail and when they succeed again, and reads at once when prepared to play", async () => {
    const stream = await open();
    const said: string[] = [];
    element.addEventListener(READ_FAILED_EVENT, () => said.push("failed"));
    element.addEventListener(READ_RECOVERED_EVENT, () => said.push("recovered"));
    away = true;
    prepare(1999.5);
    element.currentTime = 1999.5;
    await vi.advanceTimersByTimeAsync(20_000);   // tried again and again: said once
    expect(said).toEqual(["failed"]);
    away = false;
    const tries = reads.length;
    prepare(1999.5);                             // the next retry would be seconds away
    await vi.advanceTimersByTimeAsync(10);
    expect(reads.length).toBeGreaterThan(tries);
    expect([said, element.seeking]).toEqual([["failed", "recovered"], false]);
    stream.close();
  });

  // A stretch whose start could not be read ends in the error line and its
  // element is let go: read later, in the background, its audio would wait
  // for the next press (and be heard that much later). It is read at that
  // press instead.
  it("reads nothing more once let go before it played, and reads at once when prepared again", async () => {
    const stream = await open();
    away = true;
    prepare(1999.5);
    element.currentTime = 1999.5;
    await vi.advanceTimersByTimeAsync(3000);
    element.pause();
    releaseFromPlay(element);
    away = false;
    const tries = reads.length;
    await vi.advanceTimersByTimeAsync(60_000);
    expect([reads.length, element.seeking]).toEqual([tries, true]);
    prepare(1999.5);
    await vi.advanceTimersByTimeAsync(10);
    expect(reads.length).toBeGreaterThan(tries);
    expect([element.seeking, stream.rebuilds]).toEqual([false, 0]);
    stream.close();
  });

  // What the transcript editor does with a stretch: it waits for the seek to
  // its start, with a limit; a press after the files came back plays.
  it("lets a stretch's wait for its seek end in a failure, and a later press plays once the files read again", async () => {
    const stream = await open();
    away = true;
    prepare(1999.5);
    element.currentTime = 1999.5;
    const first = seekSettled(element as unknown as HTMLMediaElement, 10_000).then(() => "seeked", (e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(await first).toBe("the seek did not end within 10000 ms");
    away = false;
    prepare(1999.5);               // the press again, as soon as the files are back
    element.currentTime = 1999.5;
    const second = seekSettled(element as unknown as HTMLMediaElement, 10_000).then(() => "seeked", (e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(200);
    expect(await second).toBe("seeked");
    stream.close();
  });
});

describe("seekSettled", () => {
  it.each([
    ["not seeking", false, null, "seeked"],
    ["seeked", true, "seeked", "seeked"],
    ["failing", true, "error", "the element failed while seeking"],
    ["never seeked", true, null, "the seek did not end within 5000 ms"],
  ] as const)("ends for an element %s", async (_what, seeking, event, outcome) => {
    const target = Object.assign(new EventTarget(), { seeking });
    const settled = seekSettled(target as unknown as HTMLMediaElement, 5000).then(() => "seeked", (e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(4999);
    if (event) target.dispatchEvent(new Event(event));
    await vi.advanceTimersByTimeAsync(1);
    expect(await settled).toBe(outcome);
  });
});
