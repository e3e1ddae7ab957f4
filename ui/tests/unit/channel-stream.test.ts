import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { openChannelStream } from "../../src/lib/playback/channelStream";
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
  private time = 0;
  source: FakeMediaSource | null = null;
  get currentTime(): number { return this.time; }
  set currentTime(t: number) {
    this.time = t;
    this.seeking = true;
    this.dispatchEvent(new Event("seeking"));
    this.settle();
  }
  set src(url: string) {
    this.source = FakeMediaSource.byUrl.get(url) ?? null;
    const source = this.source;
    if (source) queueMicrotask(() => { source.readyState = "open"; source.dispatchEvent(new Event("sourceopen")); });
  }
  get duration(): number { return this.source?.duration ?? NaN; }
  removeAttribute(): void { this.source = null; }
  load(): void {}
  pause(): void { this.paused = true; }
  async play(): Promise<void> { this.paused = false; }
  /** A seek ends once its position is buffered. */
  settle(): void {
    const buffered = this.source?.buffer?.ranges.some(([a, b]) => a <= this.time && this.time < b) ?? false;
    this.readyState = buffered ? 4 : Math.min(this.readyState, 1) || 1;
    if (this.seeking && buffered) {
      this.seeking = false;
      this.dispatchEvent(new Event("seeked"));
    }
  }
}

let element: FakeElement;
let away = false;            // the recordings are moved away: every read fails
let reads: number[] = [];    // the first second of each read asked for

beforeEach(() => {
  vi.useFakeTimers();
  away = false;
  reads = [];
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

async function open(firstRead: "open" | "first use" = "first use") {
  const stream = await openChannelStream(element as unknown as HTMLMediaElement, "sorvalen-audio://localhost/20260314-093005/voce", { firstRead });
  await vi.advanceTimersByTimeAsync(100);
  return stream;
}

describe("a channel stream", () => {
  // The engine makes an element's sound stream when its first audio arrives;
  // played long after that, its sound comes late. So no audio is read until
  // the element is sent somewhere or played.
  it.each([
    ["sought", () => void (element.currentTime = 40)],
    ["played", () => void element.play().then(() => element.dispatchEvent(new Event("play")))],
  ])("with its first read at first use, reads no audio until its element is first %s", async (_what, act) => {
    const stream = await open();
    await vi.advanceTimersByTimeAsync(5000);
    expect([reads, element.duration]).toEqual([[], SECONDS]);
    act();
    await vi.advanceTimersByTimeAsync(100);
    expect(reads.length).toBeGreaterThan(0);
    stream.close();
  });

  it("with its first read at open, reads the first half minute at once", async () => {
    const stream = await open("open");
    expect(reads.slice(0, 6)).toEqual([0, 5, 10, 15, 20, 25]);
    stream.close();
  });
});

describe("a channel stream whose reads fail", () => {
  it("reads a position again until it can, and the element's seek then ends there", async () => {
    const stream = await open();
    expect(stream.kind).toBe("wav");
    away = true;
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
    element.currentTime = 1999.5;
    await vi.advanceTimersByTimeAsync(60_000);
    const tries = reads.filter((s) => s >= 1995).length;
    expect(tries).toBeGreaterThan(5);
    expect(tries).toBeLessThan(20);   // not every half second for a minute
    await vi.advanceTimersByTimeAsync(60 * 60_000);
    expect(stream.errors.length).toBeLessThanOrEqual(100);
    stream.close();
  });

  // What the transcript editor does with a stretch: it waits for the seek to
  // its start, with a limit; a press after the files came back plays.
  it("lets a stretch's wait for its seek end in a failure, and a later press plays once the files read again", async () => {
    const stream = await open();
    away = true;
    element.currentTime = 1999.5;
    const first = seekSettled(element as unknown as HTMLMediaElement, 10_000).then(() => "seeked", (e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(await first).toBe("the seek did not end within 10000 ms");
    away = false;
    element.currentTime = 1999.5;  // the press again, as soon as the files are back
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
