import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { mixReaders, openReader, openReaders, type ChannelReader } from "../../src/lib/playback/channelStream";

// The meeting's channels mixed into one track: readers over samples held in
// memory (`reader`), and the real readers of a WAV file and of an MP3
// playback copy served by a stand-in `fetch`, the MP3 decoded by a stand-in
// decoder whose every sample tells which sample of the file it is.
const RATE = 16000;

/** A reader over interleaved samples; `short` makes every answer hold at most that many frames. */
function reader(samples: number[], channels = 1, short = Infinity, rate = RATE): ChannelReader & { asked: [number, number][] } {
  const asked: [number, number][] = [];
  return {
    rate, channels, frameBytes: 2 * channels, frames: samples.length / channels, block: 4096, asked,
    async read(first: number, count: number): Promise<Uint8Array> {
      asked.push([first, count]);
      const n = Math.min(count, short, samples.length / channels - first);
      const out = new Uint8Array(2 * channels * n);
      const view = new DataView(out.buffer);
      for (let i = 0; i < n * channels; i++) view.setInt16(2 * i, samples[first * channels + i]!, true);
      return out;
    },
  };
}
const values = (pcm: Uint8Array) => Array.from(new Int16Array(pcm.buffer, pcm.byteOffset, pcm.length / 2));

describe("mixing the channels", () => {
  it.each([
    ["both at full scale together: no clipping, no wrap", [32767, -32768], [32767, -32768], [32767, -32768]],
    ["each at a level of its own: the mean", [1000, -3000], [3000, 1000], [2000, -1000]],
    ["one side alone: half its level", [8000, 0], [0, -8000], [4000, -4000]],
    ["opposite samples cancel", [20000, -12], [-20000, 12], [0, 0]],
  ])("%s", async (_what, voce, outros, mixed) => {
    const mix = mixReaders([reader(voce), reader(outros)]);
    expect([mix.channels, mix.rate, values(await mix.read(0, 2))]).toEqual([1, RATE, mixed]);
  });

  it("is as long as the longest channel; a shorter one is silence past its end and is not read there", async () => {
    const voce = reader([100, 200, 300]);
    const outros = reader([10, 20, 30, 40, 50, 60]);
    const mix = mixReaders([voce, outros]);
    expect(mix.frames).toBe(6);
    expect(values(await mix.read(1, 10))).toEqual([110, 165, 20, 25, 30]);
    expect(values(await mix.read(4, 2))).toEqual([25, 30]);
    expect(voce.asked).toEqual([[1, 2]]);
    expect(outros.asked).toEqual([[1, 5], [4, 2]]);
  });

  it("answers only what every channel gave when one answers short", async () => {
    const mix = mixReaders([reader([2, 4, 6, 8], 1, 2), reader([2, 2, 2, 2])]);
    expect(values(await mix.read(0, 4))).toEqual([2, 3]);
  });

  it("averages a stereo channel's two sides before mixing", async () => {
    const mix = mixReaders([reader([1000, 3000, -100, -300], 2), reader([0, 200])]);
    expect(values(await mix.read(0, 2))).toEqual([1000, 0]);
  });

  it("plays a one-channel meeting as that channel", () => {
    const only = reader([1, 2, 3, 4], 2);
    expect(mixReaders([only])).toBe(only);
  });

  it("brings a channel at a lower rate to the highest, each sample between its two neighbours", async () => {
    const low = reader([0, 100, 200, -300], 1, Infinity, RATE / 2);
    const mix = mixReaders([low, reader(new Array(9).fill(0))]);
    expect([mix.rate, mix.frames]).toEqual([RATE, 9]);
    expect(values(await mix.read(0, 9))).toEqual([0, 25, 50, 75, 100, -25, -150, -150, 0]);
    // Read from any place: the same samples.
    expect(values(await mix.read(3, 3))).toEqual([75, 100, -25]);
  });

  it("brings a channel at a higher rate down to the mix's when the other is higher still", async () => {
    const mix = mixReaders([reader([0, 300, 600], 1, Infinity, 48000), reader([0, 0, 0, 0, 0, 0], 1, Infinity, 96000)]);
    expect([mix.rate, mix.frames]).toEqual([96000, 6]);
    expect(values(await mix.read(0, 6))).toEqual([0, 75, 150, 225, 300, 300]);
  });

  it("refuses to mix no channel at all", () => {
    expect(() => mixReaders([])).toThrow("no channel");
  });
});

// ---- an MP3 playback copy and a WAV file, as the audio scheme serves them ----

// MPEG-2 layer III, 16 kHz, mono, 64 kbit/s: 288 bytes and 576 samples a frame.
const FRAME_BYTES = 288;
const SPF = 576;
const MP3_FRAMES = 40;  // 1.44 s: shorter than the WAV
function mp3File(): Uint8Array {
  const file = new Uint8Array(FRAME_BYTES * MP3_FRAMES);
  for (let k = 0; k < MP3_FRAMES; k++) {
    file.set([0xff, 0xf3, 0x88, 0xc0], k * FRAME_BYTES);
    file[k * FRAME_BYTES + 40] = k;   // the stand-in decoder reads the frame's number here
  }
  return file;
}
const WAV_SECONDS = 2;
function wavFile(): Uint8Array {
  const n = RATE * WAV_SECONDS;
  const file = new Uint8Array(44 + 2 * n);
  const h = new DataView(file.buffer);
  file.set([82, 73, 70, 70], 0); h.setUint32(4, 36 + 2 * n, true);
  file.set([87, 65, 86, 69, 102, 109, 116, 32], 8);
  h.setUint32(16, 16, true); h.setUint16(20, 1, true); h.setUint16(22, 1, true);
  h.setUint32(24, RATE, true); h.setUint32(28, 2 * RATE, true); h.setUint16(32, 2, true); h.setUint16(34, 16, true);
  file.set([100, 97, 116, 97], 36); h.setUint32(40, 2 * n, true);
  for (let i = 0; i < n; i++) h.setInt16(44 + 2 * i, -(i % 1000), true);   // sample i: -(i mod 1000)
  return file;
}

// Each decoded sample of MP3 frame k, position s: (k × 576 + s) mod 1000, as a float.
class FakeOfflineAudioContext {
  async decodeAudioData(bytes: ArrayBuffer): Promise<{ length: number; numberOfChannels: number; getChannelData(): Float32Array }> {
    const b = new Uint8Array(bytes);
    const data = new Float32Array((b.length / FRAME_BYTES) * SPF);
    for (let f = 0; f < b.length / FRAME_BYTES; f++) {
      const k = b[f * FRAME_BYTES + 40]!;
      for (let s = 0; s < SPF; s++) data[f * SPF + s] = ((k * SPF + s) % 1000) / 32767;
    }
    return { length: data.length, numberOfChannels: 1, getChannelData: () => data };
  }
}

describe("mixing an MP3 playback copy with a WAV channel", () => {
  const files: Record<string, Uint8Array> = {};
  beforeEach(() => {
    files.voce = mp3File();
    files.outros = wavFile();
    vi.stubGlobal("OfflineAudioContext", FakeOfflineAudioContext);
    vi.stubGlobal("fetch", async (address: string, init: { headers: { Range: string } }) => {
      const file = files[address.split("/").pop()!]!;
      const [from, to] = init.headers.Range.slice("bytes=".length).split("-").map(Number) as [number, number];
      const end = Math.min(to, file.length - 1);
      return {
        status: 206,
        text: async () => "",
        headers: new Headers({ "Content-Range": `bytes ${from}-${end}/${file.length}`, "Content-Type": "audio/mpeg" }),
        arrayBuffer: async () => file.slice(from, end + 1).buffer,
      };
    });
  });
  afterEach(() => vi.unstubAllGlobals());

  it("reads the copy from the very sample asked for, in step with the WAV, at any place", async () => {
    const voce = await openReader("sorvalen-audio://localhost/20260314-090000/voce");
    const outros = await openReader("sorvalen-audio://localhost/20260314-090000/outros");
    expect([voce.kind, voce.rate, voce.frames, outros.kind, outros.frames]).toEqual(["mp3", RATE, MP3_FRAMES * SPF, "wav", RATE * WAV_SECONDS]);
    const mix = mixReaders([voce, outros]);
    expect(mix.frames).toBe(RATE * WAV_SECONDS);
    // Places inside a frame, at a frame's start, over several frames, over the copy's end, and where only the WAV goes on.
    for (const [first, count] of [[1000, 700], [1152, 576], [20_001, 3000], [22_900, 400], [30_000, 2000]] as const) {
      const got = values(await mix.read(first, count));
      const want = Array.from({ length: count }, (_, i) => {
        const at = first + i;
        const mp3 = at < MP3_FRAMES * SPF ? at % 1000 : 0;
        return Math.round((mp3 - (at % 1000)) / 2);
      });
      expect(got.length).toBe(count);
      expect(got.every((v, i) => Math.abs(v - want[i]!) <= 1)).toBe(true);
    }
  });

  it("reads the copy alone from any sample, no more than asked", async () => {
    const voce = await openReader("sorvalen-audio://localhost/20260314-090000/voce");
    const got = values(await voce.read(1234, 10));
    expect(got.length).toBe(10);
    expect(got.every((v, i) => Math.abs(v - ((1234 + i) % 1000)) <= 1)).toBe(true);
  });
});

describe("opening a meeting's channels", () => {
  // Served: the user's channel as an MP3 copy ("voce?file=mp3") and, when
  // `wav` holds it, as its WAV file too; the call's channel as WAV or MP3.
  const serve = (files: Record<string, Uint8Array>) => vi.stubGlobal("fetch", async (address: string, init: { headers: { Range: string } }) => {
    const file = files[address.split("/").pop()!];
    if (!file) return { status: 404, text: async () => "Áudio não encontrado.", headers: new Headers() };
    const [from, to] = init.headers.Range.slice("bytes=".length).split("-").map(Number) as [number, number];
    const end = Math.min(to, file.length - 1);
    return {
      status: 206,
      text: async () => "",
      headers: new Headers({ "Content-Range": `bytes ${from}-${end}/${file.length}` }),
      arrayBuffer: async () => file.slice(from, end + 1).buffer,
    };
  });
  beforeEach(() => vi.stubGlobal("OfflineAudioContext", FakeOfflineAudioContext));
  afterEach(() => vi.unstubAllGlobals());
  const base = "sorvalen-audio://localhost/20260314-090000/";

  it.each([
    ["a copy made and one not yet: both from their WAV files", { "voce?file=mp3": mp3File(), "voce?file=wav": wavFile(), "outros?file=wav": wavFile() },
      ["voce?file=mp3", "outros?file=wav"], ["wav", "wav"]],
    ["both copies made: both from them", { "voce?file=mp3": mp3File(), "outros?file=mp3": mp3File() },
      ["voce?file=mp3", "outros?file=mp3"], ["mp3", "mp3"]],
    ["a copy whose WAV file is gone: the copy", { "voce?file=mp3": mp3File(), "outros?file=wav": wavFile() },
      ["voce?file=mp3", "outros?file=wav"], ["mp3", "wav"]],
  ] as const)("%s", async (_what, files, addresses, kinds) => {
    serve(files);
    const readers = await openReaders(addresses.map((a) => base + a));
    expect(readers.map((reader) => reader.kind)).toEqual(kinds);
  });
});
