// Streaming playback of recorded channels for a media element.
//
// WebKitGTK's media element cannot load the audio scheme itself, and a blob of
// a whole WAV file would keep hundreds of megabytes in the web process. So the
// audio plays through Media Source Extensions: ranged fetch() reads of each
// address (each answer at most 8 MiB), the PCM samples repacked without
// compression as FLAC frames inside WebM clusters ('audio/webm; codecs="flac"',
// which that engine accepts), and only a window around the playback position
// kept in the source buffer. MSE there takes no MP3, so an MP3 playback copy is
// decoded chunk by chunk (decodeAudioData) and repacked the same way. Only an
// engine without such a source buffer gets a blob URL of the whole audio.
//
// Several addresses make one stream: the channels mixed into one track
// (`mixReaders`), so that they play in one element and cannot drift apart.
//
//   const stream = await openChannelStream(audioElement, [address, ...]);
//   ... audioElement.play(), audioElement.currentTime = t ...
//   stream.close();
const kAheadS = 30;    // buffered ahead of the playback position
const kBehindS = 10;   // kept behind it (a short step back needs no fetch)
const kChunkS = 5;     // one fetch and one WebM cluster
const kFirstChunkS = 2;  // the first where playback starts: it is heard sooner
const kRetryReadMs = 500;      // a failed read is tried again after this, then twice as long …
const kRetryReadMaxMs = 4000;  // … up to this (a recording back is heard again within it)
const kErrorsKept = 100;       // failures kept in a stream's `errors`

async function fetchRange(address: string, start: number, end: number): Promise<{ bytes: Uint8Array; total: number; type: string }> {
  const response = await fetch(address, { headers: { Range: `bytes=${start}-${end}` } });
  if (response.status !== 206 && response.status !== 200) throw new Error(await response.text());
  const total = Number((response.headers.get("Content-Range") || "").split("/")[1]);
  return { bytes: new Uint8Array(await response.arrayBuffer()), total, type: response.headers.get("Content-Type") ?? "" };
}

// ---- WAV header ----

export interface WavFormat { format: number; channels: number; rate: number; bits: number; dataStart: number; frames: number; frameBytes: number }

// What the FLAC and WebM writers need of a channel.
export interface PcmFormat { rate: number; channels: number; frameBytes: number }

export function parseWav(bytes: Uint8Array, total: number): WavFormat {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const tag = (at: number) => String.fromCharCode(...bytes.subarray(at, at + 4));
  if (bytes.length < 12 || tag(0) !== "RIFF" || tag(8) !== "WAVE") throw new Error("not a WAV file");
  let fmt: { format: number; channels: number; rate: number; bits: number } | null = null;
  for (let at = 12; at + 8 <= bytes.length;) {
    const size = view.getUint32(at + 4, true);
    if (tag(at) === "fmt ") {
      fmt = { format: view.getUint16(at + 8, true), channels: view.getUint16(at + 10, true),
              rate: view.getUint32(at + 12, true), bits: view.getUint16(at + 22, true) };
    } else if (tag(at) === "data") {
      if (!fmt || fmt.format !== 1 || fmt.bits !== 16 || fmt.channels < 1 || fmt.channels > 2) {
        throw new Error("only 16-bit PCM WAV files stream");
      }
      const dataStart = at + 8;
      // A recording still open has no size yet; a truncated file holds less than its header says.
      const dataBytes = Math.min(size === 0 ? Infinity : size, total - dataStart);
      const frameBytes = 2 * fmt.channels;
      return { ...fmt, dataStart, frames: Math.floor(dataBytes / frameBytes), frameBytes };
    }
    at += 8 + size + (size & 1);
  }
  throw new Error("no data chunk in the first bytes of the WAV file");
}

// ---- FLAC frames (verbatim subframes) ----

function crc8(b: Uint8Array, n: number): number {
  let c = 0;
  for (let i = 0; i < n; i++) { c ^= b[i]!; for (let k = 0; k < 8; k++) c = c & 0x80 ? ((c << 1) ^ 0x07) & 0xff : (c << 1) & 0xff; }
  return c;
}
const kCrc16 = (() => {
  const t = new Uint16Array(256);
  for (let i = 0; i < 256; i++) { let c = i << 8; for (let k = 0; k < 8; k++) c = c & 0x8000 ? ((c << 1) ^ 0x8005) & 0xffff : (c << 1) & 0xffff; t[i] = c; }
  return t;
})();
function crc16(b: Uint8Array, n: number): number {
  let c = 0;
  for (let i = 0; i < n; i++) c = ((c << 8) & 0xffff) ^ kCrc16[(c >> 8) ^ b[i]!]!;
  return c;
}

function gcd(a: number, b: number): number { while (b) [a, b] = [b, a % b]; return a; }

// Samples per FLAC frame: a whole number of milliseconds, so that WebM's
// millisecond timecodes are exact.
export function frameSamples(rate: number): number {
  const perUnit = rate / gcd(rate, 1000);
  return perUnit * Math.max(1, Math.floor(4096 / perUnit));
}

export function streamInfo(wav: PcmFormat, block: number): Uint8Array {
  const s = new Uint8Array(38);
  s[0] = 0x80; s[3] = 34;  // last metadata block, STREAMINFO, 34 bytes
  s[4] = block >> 8; s[5] = block & 255; s[6] = block >> 8; s[7] = block & 255;
  const r = wav.rate;
  s[14] = (r >> 12) & 255; s[15] = (r >> 4) & 255;
  s[16] = ((r & 15) << 4) | ((wav.channels - 1) << 1) | (15 >> 4);
  s[17] = (15 & 15) << 4;  // bits per sample - 1, then an unknown total
  return s;
}

function utf8Number(n: number): number[] {
  if (n < 0x80) return [n];
  if (n < 0x800) return [0xc0 | (n >> 6), 0x80 | (n & 63)];
  if (n < 0x10000) return [0xe0 | (n >> 12), 0x80 | ((n >> 6) & 63), 0x80 | (n & 63)];
  if (n < 0x200000) return [0xf0 | (n >> 18), 0x80 | ((n >> 12) & 63), 0x80 | ((n >> 6) & 63), 0x80 | (n & 63)];
  return [0xf8 | (n >> 24), 0x80 | ((n >> 18) & 63), 0x80 | ((n >> 12) & 63), 0x80 | ((n >> 6) & 63), 0x80 | (n & 63)];
}

// One FLAC frame of `count` interleaved little-endian 16-bit frames at `pcm`.
// The frame header's rate: a code of its own, else in 16 bits after the block size.
const kRateCodes: Record<number, number> = { 88200: 1, 176400: 2, 192000: 3, 8000: 4, 16000: 5, 22050: 6, 24000: 7, 32000: 8, 44100: 9,
                     48000: 10, 96000: 11 };
function rateField(rate: number): { code: number; extra: number[] } {
  if (kRateCodes[rate]) return { code: kRateCodes[rate]!, extra: [] };
  if (rate <= 0xffff) return { code: 13, extra: [rate >> 8, rate & 255] };
  if (rate % 10 === 0 && rate / 10 <= 0xffff) return { code: 14, extra: [(rate / 10) >> 8, (rate / 10) & 255] };
  return { code: 0, extra: [] };  // from STREAMINFO
}

export function flacFrame(pcm: Uint8Array, offset: number, count: number, channels: number, rate: number, frameNumber: number): Uint8Array {
  const out = new Uint8Array(24 + 2 * count * channels + channels);
  const r = rateField(rate);
  let p = 0;
  out[p++] = 0xff; out[p++] = 0xf8;                   // sync, fixed block size
  out[p++] = 0x70 | r.code;                           // block size in 16 bits below
  out[p++] = ((channels - 1) << 4) | (4 << 1);        // independent channels, 16 bits
  for (const b of utf8Number(frameNumber)) out[p++] = b;
  out[p++] = (count - 1) >> 8; out[p++] = (count - 1) & 255;
  for (const b of r.extra) out[p++] = b;
  out[p] = crc8(out, p); p++;
  for (let ch = 0; ch < channels; ch++) {
    out[p++] = 0x02;                                  // verbatim subframe
    for (let i = 0; i < count; i++) {
      const at = offset + 2 * (i * channels + ch);
      out[p++] = pcm[at + 1]!; out[p++] = pcm[at]!;     // little-endian to big-endian
    }
  }
  const c = crc16(out, p);
  out[p++] = c >> 8; out[p++] = c & 255;
  return out.subarray(0, p);
}

// ---- WebM ----

function ebml(id: number[], payload: Uint8Array): Uint8Array {
  const size = payload.length;
  const head = [...id, 0x01, 0, (size / 2 ** 40) & 255, (size / 2 ** 32) & 255, (size >>> 24) & 255,
                (size >>> 16) & 255, (size >>> 8) & 255, size & 255];
  const out = new Uint8Array(head.length + size);
  out.set(head, 0);
  out.set(payload, head.length);
  return out;
}
export function concat(parts: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
}
const uintBytes = (v: number) => { const b: number[] = []; do { b.unshift(v & 255); v = Math.floor(v / 256); } while (v > 0); return new Uint8Array(b); };
const floatBytes = (v: number) => { const b = new Uint8Array(8); new DataView(b.buffer).setFloat64(0, v); return b; };
const textBytes = (s: string) => new TextEncoder().encode(s);

export function webmInit(wav: PcmFormat, block: number): Uint8Array {
  const header = ebml([0x1a, 0x45, 0xdf, 0xa3], concat([
    ebml([0x42, 0x86], uintBytes(1)), ebml([0x42, 0xf7], uintBytes(1)), ebml([0x42, 0xf2], uintBytes(4)),
    ebml([0x42, 0xf3], uintBytes(8)), ebml([0x42, 0x82], textBytes("webm")), ebml([0x42, 0x87], uintBytes(4)),
    ebml([0x42, 0x85], uintBytes(2))]));
  const info = ebml([0x15, 0x49, 0xa9, 0x66], concat([
    ebml([0x2a, 0xd7, 0xb1], uintBytes(1000000)), ebml([0x4d, 0x80], textBytes("sorvalen")),
    ebml([0x57, 0x41], textBytes("sorvalen"))]));
  const codecPrivate = concat([textBytes("fLaC"), streamInfo(wav, block)]);
  const track = ebml([0xae], concat([
    ebml([0xd7], uintBytes(1)), ebml([0x73, 0xc5], uintBytes(1)), ebml([0x83], uintBytes(2)),
    // Each block's duration, which the demuxer does not always work out itself.
    ebml([0x23, 0xe3, 0x83], uintBytes(Math.round((block * 1e9) / wav.rate))),
    ebml([0x86], textBytes("A_FLAC")), ebml([0x63, 0xa2], codecPrivate),
    ebml([0xe1], concat([ebml([0xb5], floatBytes(wav.rate)), ebml([0x9f], uintBytes(wav.channels)),
                         ebml([0x62, 0x64], uintBytes(16))]))]));
  const tracks = ebml([0x16, 0x54, 0xae, 0x6b], track);
  const segment = new Uint8Array([0x18, 0x53, 0x80, 0x67, 0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff]);
  return concat([header, segment, info, tracks]);
}

// One cluster of FLAC frames from the PCM bytes of whole frames starting at `firstFrame`.
export function webmCluster(wav: PcmFormat, block: number, pcm: Uint8Array, firstFrame: number): Uint8Array {
  const msPerFrame = (block * 1000) / wav.rate;
  const firstBlock = firstFrame / block;
  const clusterMs = firstBlock * msPerFrame;
  const blocks = [ebml([0xe7], uintBytes(clusterMs))];
  const frames = Math.floor(pcm.length / wav.frameBytes);
  for (let i = 0, n = 0; i < frames; i += block, n++) {
    const count = Math.min(block, frames - i);
    const frame = flacFrame(pcm, i * wav.frameBytes, count, wav.channels, wav.rate, firstBlock + n);
    const rel = Math.round(n * msPerFrame);
    blocks.push(ebml([0xa3], concat([new Uint8Array([0x81, (rel >> 8) & 255, rel & 255, 0x80]), frame])));
  }
  return ebml([0x1f, 0x43, 0xb6, 0x75], concat(blocks));
}


// ---- MP3 ----

interface Mp3Frame { mpeg1: boolean; rate: number; channels: number; kbps: number; samples: number; perByte: number; length: number }

// The MPEG audio frame header at `at`, or null.
function mp3Header(b: Uint8Array, at: number): Mp3Frame | null {
  if (at + 4 > b.length || b[at] !== 0xff || (b[at + 1]! & 0xe0) !== 0xe0) return null;
  const version = (b[at + 1]! >> 3) & 3;       // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
  const layer = (b[at + 1]! >> 1) & 3;         // 1: layer III
  const bitrateIndex = b[at + 2]! >> 4;
  const rateIndex = (b[at + 2]! >> 2) & 3;
  if (version === 1 || layer !== 1 || bitrateIndex === 0 || bitrateIndex === 15 || rateIndex === 3) return null;
  const mpeg1 = version === 3;
  const kbps = (mpeg1 ? [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320]
                      : [0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160])[bitrateIndex]!;
  const rate = [[11025, 12000, 8000], null, [22050, 24000, 16000], [44100, 48000, 32000]][version]![rateIndex]!;
  const channels = (b[at + 3]! >> 6) === 3 ? 1 : 2;
  const perByte = mpeg1 ? 144000 : 72000;
  return { mpeg1, rate, channels, kbps, samples: mpeg1 ? 1152 : 576, perByte,
           length: Math.floor((perByte * kbps) / rate) + ((b[at + 2]! >> 1) & 1) };
}

// A header at `at` that the next frame's header confirms.
function mp3FrameAt(b: Uint8Array, at: number): Mp3Frame | null {
  const h = mp3Header(b, at);
  if (!h) return null;
  const next = at + h.length;
  if (next + 4 > b.length) return h;  // the end of the bytes at hand
  const n = mp3Header(b, next);
  return n && n.rate === h.rate && n.channels === h.channels ? h : null;
}

// What the stream reads a channel through: interleaved little-endian 16-bit
// PCM of whole frames, `count` of them from `first` on (an answer may come short).
// The answer starts at `first` exactly and holds at most `count` frames.
export interface ChannelReader extends PcmFormat {
  frames: number;
  block: number;
  read(first: number, count: number): Promise<Uint8Array>;
}

// A channel's MP3 playback copy (constant bit rate, as the app writes them),
// decoded chunk by chunk. A chunk is decoded with a few frames before it, whose
// bit reservoir it may use, and the samples of those frames are dropped. The
// timeline starts at the first audio frame (the encoder's delay, some tens of
// milliseconds, is not taken off).
async function mp3Reader(address: string, head: { bytes: Uint8Array; total: number }): Promise<ChannelReader> {
  let bytes = head.bytes;
  let base = 0;
  if (bytes.length >= 10 && bytes[0] === 0x49 && bytes[1] === 0x44 && bytes[2] === 0x33) {  // "ID3"
    base = 10 + ((bytes[6]! & 127) << 21 | (bytes[7]! & 127) << 14 | (bytes[8]! & 127) << 7 | (bytes[9]! & 127)) +
           (bytes[5]! & 0x10 ? 10 : 0);
    bytes = (await fetchRange(address, base, base + 65535)).bytes;
  }
  let at = 0;
  while (at + 4 <= bytes.length && !mp3FrameAt(bytes, at)) at++;
  const first = mp3FrameAt(bytes, at);
  if (!first) throw new Error("no MP3 frame in the first bytes of the file");
  let audioStart = base + at;
  let frames: number | null = null;
  // A Xing or Info frame first: it holds no audio, and may give the frame count.
  const sideInfo = first.mpeg1 ? (first.channels === 1 ? 17 : 32) : (first.channels === 1 ? 9 : 17);
  const tagAt = at + 4 + sideInfo;
  const tag = String.fromCharCode(...bytes.subarray(tagAt, tagAt + 4));
  if (tag === "Xing" || tag === "Info") {
    audioStart += first.length;
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    if (tagAt + 12 <= bytes.length && view.getUint32(tagAt + 4) & 1) frames = view.getUint32(tagAt + 8);
  }
  const frameBytes = (first.perByte * first.kbps) / first.rate;  // average, with padding
  if (frames === null) frames = Math.floor((head.total - audioStart) / frameBytes);
  const spf = first.samples;
  // FLAC blocks of whole MP3 frames and whole milliseconds.
  const perMs = first.rate / gcd(first.rate, 1000);
  const unit = (spf * perMs) / gcd(spf, perMs);
  const block = unit * Math.max(1, Math.floor(4096 / unit));
  const context = new OfflineAudioContext(first.channels, 1, first.rate);
  const kLead = 8;  // frames decoded before a chunk for its bit reservoir
  return {
    rate: first.rate, channels: first.channels, frameBytes: 2 * first.channels, frames: frames * spf, block,
    async read(firstSample: number, count: number): Promise<Uint8Array> {
      const f = Math.floor(firstSample / spf);
      const skip = firstSample - f * spf;  // samples of the first frame before `firstSample`
      const n = Math.ceil((skip + count) / spf);
      const lead = Math.min(kLead, f);
      const from = audioStart + Math.floor((f - lead) * frameBytes);
      const to = Math.min(head.total - 1, audioStart + Math.ceil((f + n) * frameBytes) + 3);
      const offset = Math.max(0, from - 4);
      const got = (await fetchRange(address, offset, to)).bytes;
      // Whole frames from the first confirmed header on, by their own lengths.
      let p = 0;
      while (p + 4 <= got.length && !mp3FrameAt(got, p)) p++;
      const index = Math.round((offset + p - audioStart) / frameBytes);
      const wanted: Uint8Array[] = [];
      let kept = 0;
      for (let i = index; p + 4 <= got.length && i < f + n; i++) {
        const h = mp3Header(got, p);
        if (!h || p + h.length > got.length) break;
        if (i >= f - lead) wanted.push(got.subarray(p, p + h.length));
        if (i >= f) kept++;
        p += h.length;
      }
      if (kept === 0) return new Uint8Array(0);
      const decoded = await context.decodeAudioData(concat(wanted).buffer as ArrayBuffer);
      const whole = Math.min(kept * spf, decoded.length);
      const length = Math.max(0, Math.min(whole - skip, count));
      const out = new Uint8Array(length * 2 * first.channels);
      const view = new DataView(out.buffer);
      for (let ch = 0; ch < first.channels; ch++) {
        const data = decoded.getChannelData(Math.min(ch, decoded.numberOfChannels - 1));
        for (let i = 0, j = decoded.length - whole + skip; i < length; i++, j++) {
          const v = Math.max(-1, Math.min(1, data[j]!));
          view.setInt16(2 * (i * first.channels + ch), v < 0 ? v * 32768 : v * 32767, true);
        }
      }
      return out;
    },
  };
}

// ---- the stream ----

// A WAV channel read straight from its samples.
function wavReader(address: string, head: { bytes: Uint8Array; total: number }): ChannelReader {
  const wav = parseWav(head.bytes, head.total);
  const block = frameSamples(wav.rate);
  return {
    rate: wav.rate, channels: wav.channels, frameBytes: wav.frameBytes, frames: wav.frames, block,
    async read(first: number, count: number): Promise<Uint8Array> {
      const start = wav.dataStart + first * wav.frameBytes;
      const part = await fetchRange(address, start, start + count * wav.frameBytes - 1);
      return part.bytes.subarray(0, Math.floor(part.bytes.length / wav.frameBytes) * wav.frameBytes);
    },
  };
}

const isRiff = (bytes: Uint8Array) => bytes.length >= 4 && String.fromCharCode(...bytes.subarray(0, 4)) === "RIFF";

/** The reader of one address: its WAV samples, or its MP3 playback copy decoded. */
export async function openReader(address: string): Promise<ChannelReader & { kind: "wav" | "mp3" }> {
  const head = await fetchRange(address, 0, 65535);
  const riff = isRiff(head.bytes);
  return Object.assign(riff ? wavReader(address, head) : await mp3Reader(address, head), { kind: riff ? "wav" as const : "mp3" as const });
}

/**
 * The readers of a meeting's channels, all of one kind: an MP3 playback copy
 * starts some tens of milliseconds later than its WAV file (the encoder's
 * delay), so while a meeting's copies are not all made yet its channels play
 * from their WAV files ("?file=wav" in place of "?file=mp3"), each one that
 * has one.
 */
export async function openReaders(addresses: readonly string[]): Promise<(ChannelReader & { kind: "wav" | "mp3" })[]> {
  const readers = await Promise.all(addresses.map(openReader));
  if (readers.every((reader) => reader.kind === readers[0]!.kind)) return readers;
  return Promise.all(readers.map((reader, i) => reader.kind === "wav" ? reader
    : openReader(addresses[i]!.replace(/([?&]file=)mp3\b/, "$1wav")).catch(() => reader)));
}

/**
 * A reader's samples at another rate, each one placed between the two
 * samples around it (linear interpolation): a channel recorded at the
 * device's rate joins a mix at the rate of the others. Plain, but the mix
 * mostly reads the MP3 playback copies, all at one rate; only WAV files
 * recorded at different rates pass through here.
 */
function atRate(reader: ChannelReader, rate: number): ChannelReader {
  if (reader.rate === rate) return reader;
  const step = reader.rate / rate;  // source frames per frame
  const { channels, frameBytes } = reader;
  return {
    rate, channels, frameBytes, frames: Math.floor((reader.frames * rate) / reader.rate), block: frameSamples(rate),
    async read(first: number, count: number): Promise<Uint8Array> {
      const from = Math.floor(first * step);
      const to = Math.min(reader.frames - 1, Math.floor((first + count - 1) * step) + 1);
      const pcm = await reader.read(from, to - from + 1);
      const got = Math.floor(pcm.length / frameBytes);
      const view = new DataView(pcm.buffer, pcm.byteOffset, pcm.byteLength);
      const out = new Uint8Array(count * frameBytes);
      const outView = new DataView(out.buffer);
      let n = 0;
      for (; n < count; n++) {
        const at = (first + n) * step;
        const i = Math.floor(at) - from;
        // The sample after is needed, except past the reader's last one.
        const j = from + i + 1 < reader.frames ? i + 1 : i;
        if (j >= got) break;
        const frac = at - Math.floor(at);
        for (let ch = 0; ch < channels; ch++) {
          const a = view.getInt16(i * frameBytes + 2 * ch, true);
          const b = view.getInt16(j * frameBytes + 2 * ch, true);
          outView.setInt16(n * frameBytes + 2 * ch, Math.round(a + (b - a) * frac), true);
        }
      }
      return out.subarray(0, n * frameBytes);
    },
  };
}

/**
 * One reader for several channels: their samples mixed into one mono track.
 * Each channel's frames (a stereo one's two sides averaged) are summed and
 * the sum divided by the number of channels, so that loud moments on every
 * channel at once cannot clip; a channel that ends earlier is silence from
 * there, and the mix is as long as the longest. A channel whose answer came
 * short shortens the mix's answer to what every channel gave. The mix runs
 * at the highest rate among the channels (`atRate`). One reader is its own
 * mix.
 */
export function mixReaders(sources: readonly ChannelReader[]): ChannelReader {
  if (sources.length === 0) throw new Error("no channel to play");
  if (sources.length === 1) return sources[0]!;
  const rate = Math.max(...sources.map((reader) => reader.rate));
  const readers = sources.map((reader) => atRate(reader, rate));
  const frames = Math.max(...readers.map((reader) => reader.frames));
  return {
    rate, channels: 1, frameBytes: 2, frames, block: frameSamples(rate),
    async read(first: number, count: number): Promise<Uint8Array> {
      const wanted = Math.max(0, Math.min(count, frames - first));
      const parts = await Promise.all(readers.map((reader) => {
        const own = Math.min(wanted, reader.frames - first);  // past its end: silence
        return own > 0 ? reader.read(first, own).then((pcm) => ({ reader, pcm, own })) : null;
      }));
      let length = wanted;
      for (const part of parts) {
        if (!part) continue;
        const got = Math.floor(part.pcm.length / part.reader.frameBytes);
        if (got < part.own) length = Math.min(length, got);
      }
      const sum = new Float64Array(length);
      for (const part of parts) {
        if (!part) continue;
        const { reader, pcm } = part;
        const view = new DataView(pcm.buffer, pcm.byteOffset, pcm.byteLength);
        const n = Math.min(length, Math.floor(pcm.length / reader.frameBytes));
        for (let i = 0; i < n; i++) {
          let v = 0;
          for (let ch = 0; ch < reader.channels; ch++) v += view.getInt16(i * reader.frameBytes + 2 * ch, true);
          sum[i]! += v / reader.channels;
        }
      }
      const out = new Uint8Array(2 * length);
      const view = new DataView(out.buffer);
      for (let i = 0; i < length; i++) {
        view.setInt16(2 * i, Math.max(-32768, Math.min(32767, Math.round(sum[i]! / readers.length))), true);
      }
      return out;
    },
  };
}

/** A WAV file (16-bit PCM) of a reader's samples. */
function wavFile(format: PcmFormat, pcm: Uint8Array): Uint8Array {
  const header = new Uint8Array(44);
  const h = new DataView(header.buffer);
  header.set([82, 73, 70, 70], 0); h.setUint32(4, 36 + pcm.length, true);
  header.set([87, 65, 86, 69, 102, 109, 116, 32], 8);
  h.setUint32(16, 16, true); h.setUint16(20, 1, true); h.setUint16(22, format.channels, true);
  h.setUint32(24, format.rate, true); h.setUint32(28, format.rate * format.frameBytes, true);
  h.setUint16(32, format.frameBytes, true); h.setUint16(34, 16, true);
  header.set([100, 97, 116, 97], 36); h.setUint32(40, pcm.length, true);
  return concat([header, pcm]);
}

/**
 * Sent to a streamed element when its stall recovery has failed (see
 * `watchStalls`): a caller that gives up on a stall listens for it, and the
 * stream goes on trying.
 */
export const STALL_UNRECOVERED_EVENT = "sorvalen-stall-unrecovered";

export interface ChannelStream {
  readonly kind: "blob" | "wav" | "mp3" | "mix";
  readonly errors: string[];   // what failed on the way (retried)
  readonly restarts: number;   // stalls the watchdog ended
  readonly rebuilds: number;   // of them, those that took a new media source
  close(): void;
}

const MSE_TYPE = 'audio/webm; codecs="flac"';
// What an update ends with when its media source went away under it.
const kSourceGone = new Error("media source replaced");

// On a busy machine an element now and then stays where it started or was
// seeked to, "playing" with its data buffered while its position stands still.
// A step of a millisecond (a seek to the very same position the element
// answers with the events alone) ends a stall of a slow start; one it does not
// end needs a new engine: `rebuild(at)` gives the element a new media source,
// with a new sink and clock, where the element stood: what it did not play is
// heard, not skipped (the meeting's player brings its other channels back to
// it). The watchdog steps after two quiet seconds, then rebuilds after four,
// then eight (a restart itself takes a while to play). When a rebuild is due
// again, the recovery has failed once: the element stood still through the
// step and a new source; `failed` hears it, and the watchdog goes on trying.
//
// Each thing the user does to the element (a seek, a pause, and so each new
// stretch, which pauses and seeks) starts a fresh watchdog: a stall after it
// gets its step and its short waits again. The watchdog's own step and the
// seek its rebuild makes are not the user's; while a rebuild it asked for is
// under way (it may return a promise), what the new source does to the
// element is not the user's either.
export function watchStalls(
  audio: HTMLMediaElement,
  rebuild: (at: number) => unknown,
  failed: () => void = () => {},
): { readonly restarts: number; stop(): void } {
  let restarts = 0;
  let lastTime = -1;      // the position at the last tick (-1: not watched)
  let restartedTo = -1;   // where the last step went (not progress)
  let quiet = 0;          // ticks without progress
  let patience = 2;       // ticks without progress before the next restart
  let stepped = false;    // this stall had its step: the next restart rebuilds
  let rebuilt = false;    // this stall had a new source: the next restart means it failed
  let rebuilding = false; // a rebuild asked for is under way
  const own: number[] = [];  // where the watchdog sent the element: those seeks are not the user's
  const fresh = () => {
    lastTime = -1; restartedTo = -1; quiet = 0; patience = 2; stepped = false; rebuilt = false; own.length = 0;
  };
  const onSeeking = () => {
    if (rebuilding) return;
    const mine = own.findIndex((t) => Math.abs(t - audio.currentTime) < 0.0005);
    if (mine >= 0) own.splice(mine, 1);
    else fresh();
  };
  const onPause = () => { if (!rebuilding) fresh(); };
  audio.addEventListener("seeking", onSeeking);
  audio.addEventListener("pause", onPause);
  const timer = setInterval(() => {
    if (audio.paused || audio.readyState < 3) { lastTime = -1; restartedTo = -1; quiet = 0; return; }
    if (audio.seeking) return;  // a seek under way, the user's or a restart's
    const t = audio.currentTime;
    if (t !== lastTime && Math.abs(t - restartedTo) > 0.0005) {
      // It moved (seen at two ticks, not only where a pause or a rebuild left it):
      // a later stall starts with a step and two quiet seconds again.
      if (lastTime >= 0) { stepped = false; rebuilt = false; patience = 2; }
      lastTime = t; restartedTo = -1; quiet = 0;
      return;
    }
    if (++quiet < patience) return;
    restarts++;
    quiet = 0;
    patience *= 2;
    if (stepped) {
      if (rebuilt) failed();
      rebuilt = true;
      const at = lastTime >= 0 ? lastTime : t;
      lastTime = -1;
      restartedTo = -1;
      own.push(at);
      rebuilding = true;
      const pending = rebuild(at);
      const done = () => { rebuilding = false; };
      if (pending instanceof Promise) pending.then(done, done);
      else done();
      return;
    }
    stepped = true;
    restartedTo = Math.min(t + 0.001, audio.duration);
    own.push(restartedTo);
    audio.currentTime = restartedTo;
  }, 1000);
  return {
    get restarts() { return restarts; },
    stop() {
      clearInterval(timer);
      audio.removeEventListener("seeking", onSeeking);
      audio.removeEventListener("pause", onPause);
    },
  };
}

function mseAvailable(): boolean {
  return typeof MediaSource !== "undefined" && MediaSource.isTypeSupported(MSE_TYPE);
}

/**
 * Sent by the owner of a streamed element that is about to play it, with the
 * position it will play from and, for a stretch the owner stops itself, the
 * position it stops at (`prepareToPlay`): the stream reads its audio now (see
 * the end of `openChannelStream`), at once even while a failed read waits to
 * be tried again.
 */
export const PREPARE_EVENT = "sorvalen-prepare";
export interface PrepareDetail { at: number; until: number | null }
/**
 * Sent to a streamed element, paused, whose stretch the stream ended because
 * the clock says it has been played while its position stood at the start
 * (see `playedByClock` in `openChannelStream`): its owner ends the stretch as
 * at its stop point.
 */
export const STRETCH_PLAYED_EVENT = "sorvalen-stretch-played";
/** Sent to a streamed element when a read of its audio fails, and when one succeeds again. */
export const READ_FAILED_EVENT = "sorvalen-read-failed";
export const READ_RECOVERED_EVENT = "sorvalen-read-recovered";

/**
 * Sent by the owner that no longer means to play the element soon (it paused
 * it, or stopped waiting for it): until it is played or prepared again, the
 * stream reads nothing more, unless the element has played since its source
 * was made (`releaseFromPlay`).
 */
export const RELEASE_EVENT = "sorvalen-release";

export function prepareToPlay(audio: EventTarget, at: number, until: number | null = null): void {
  audio.dispatchEvent(new CustomEvent<PrepareDetail>(PREPARE_EVENT, { detail: { at, until } }));
}

export function releaseFromPlay(audio: EventTarget): void {
  audio.dispatchEvent(new Event(RELEASE_EVENT));
}

// How long an element that could play may wait for its first play: longer,
// and its media source is made again before it plays (see the end of
// `openChannelStream`).
const kFirstPlayWaitMs = 1000;
// A stretch's position no further than this from where it began to play has
// not left it (the watchdog's step moves it by a millisecond) …
const kLeftStartS = 0.05;
// … and past its length by the clock since `playing`, this much more (its
// sound comes out some hundreds of milliseconds later), it has had its time.
const kPlayedSlackMs = 1000;

// The whole of one address's file, fetched in 8 MiB answers, for an engine
// without a usable source buffer.
async function wholeFile(address: string): Promise<Blob> {
  const head = await fetchRange(address, 0, 65535);
  const riff = isRiff(head.bytes);
  const parts = [head.bytes];
  for (let at = head.bytes.length; at < head.total;) {
    const part = await fetchRange(address, at, head.total - 1);
    parts.push(part.bytes);
    at += part.bytes.length;
  }
  return new Blob(parts as BlobPart[], { type: riff ? "audio/wav" : head.type || "audio/mpeg" });
}

// The whole mix of a reader as one WAV file, read kChunkS at a time.
async function wholeMix(input: ChannelReader): Promise<Blob> {
  const parts: Uint8Array[] = [];
  const step = Math.round(kChunkS * input.rate);
  for (let at = 0; at < input.frames;) {
    const pcm = await input.read(at, Math.min(step, input.frames - at));
    const got = Math.floor(pcm.length / input.frameBytes);
    if (got === 0) throw new Error("the audio ended before its length");
    parts.push(pcm);
    at += got;
  }
  return new Blob([wavFile(input, concat(parts))] as BlobPart[], { type: "audio/wav" });
}

/**
 * Opens the stream of one or more addresses for `audio`: one address plays
 * as it is, several mixed into one track (`mixReaders`).
 */
export async function openChannelStream(audio: HTMLMediaElement, addresses: readonly string[]): Promise<ChannelStream> {
  const unrecovered = () => audio.dispatchEvent(new Event(STALL_UNRECOVERED_EVENT));
  if (!mseAvailable()) {
    const blob = addresses.length === 1
      ? await wholeFile(addresses[0]!)
      : await wholeMix(mixReaders(await openReaders(addresses)));
    const url = URL.createObjectURL(blob);
    audio.src = url;
    // Its stalls get the step; with no source of its own to rebuild, the recovery has failed when that did not help.
    const stalls = watchStalls(audio, unrecovered);
    return {
      kind: "blob",
      errors: [],
      get restarts() { return stalls.restarts; },
      rebuilds: 0,
      close() { stalls.stop(); audio.removeAttribute("src"); audio.load(); URL.revokeObjectURL(url); },
    };
  }

  const readers = await openReaders(addresses);
  const input = mixReaders(readers);
  const kind = readers.length === 1 ? readers[0]!.kind : "mix";
  const block = input.block;
  const chunkFrames = block * Math.max(1, Math.round((kChunkS * input.rate) / block));
  const firstChunkFrames = block * Math.max(1, Math.round((kFirstChunkS * input.rate) / block));
  // The element's media source; `attach` makes a new one (at the start, and
  // for a rebuild), with the stream's header appended.
  let source: MediaSource;
  let buffer: SourceBuffer;
  let url = "";
  // An update ends, fails, or its source goes (replaced by a rebuild, or closed).
  const settle = () => new Promise<void>((resolve, reject) => {
    const b = buffer;
    const m = source;
    const done = (error: unknown) => {
      b.removeEventListener("updateend", ended);
      b.removeEventListener("error", failed);
      m.removeEventListener("sourceclose", gone);
      if (error === null) resolve(); else reject(error);
    };
    const ended = () => done(null);
    const failed = () => done(new Error("source buffer error"));
    const gone = () => done(kSourceGone);
    b.addEventListener("updateend", ended);
    b.addEventListener("error", failed);
    m.addEventListener("sourceclose", gone);
  });
  const append = async (bytes: Uint8Array) => { buffer.appendBuffer(bytes as BufferSource); await settle(); };
  // What the source buffer holds, block by block (the first frame of each),
  // as appended and removed here: a position it does not hold is read again.
  const inBuffer = new Set<number>();
  const remove = async (from: number, to: number) => {
    if (to <= from) return;
    // The engine drops every block that starts within the range.
    for (const first of inBuffer) if (first / input.rate >= from && first / input.rate < to) inBuffer.delete(first);
    buffer.remove(from, to);
    await settle();
  };
  // When the element could first play on the current source (Date.now(),
  // null: not yet) and whether it has played since: see the end of
  // `openChannelStream`.
  let readySince: number | null = null;
  let playedHere = false;
  async function attach(): Promise<void> {
    inBuffer.clear();
    readySince = null;
    playedHere = false;
    const old = url;
    source = new MediaSource();
    url = URL.createObjectURL(source);
    audio.src = url;
    await new Promise<void>((resolve) => source.addEventListener("sourceopen", () => resolve(), { once: true }));
    if (old) URL.revokeObjectURL(old);
    buffer = source.addSourceBuffer(MSE_TYPE);
    source.duration = input.frames / input.rate;
    await append(webmInit(input, block));
  }
  await attach();

  const errors: string[] = [];
  let next = 0;         // the first frame not yet appended
  let generation = 0;   // bumped by a seek outside what is buffered
  let lastFrom = -1;    // where the last such seek started fetching
  let closed = false;
  let running = false;
  let retry: ReturnType<typeof setTimeout> | null = null;
  let rebuilding = false;
  let rebuilds = 0;
  let retryReadMs = kRetryReadMs;
  let wanted = false;   // asked to play, or to get ready to, and not released since
  let failing = false;  // the last read failed

  // Whether the engine's buffer holds the block that starts at `frame`.
  const engineHolds = (frame: number): boolean => {
    const at = frame / input.rate;
    for (let i = 0; i < buffer.buffered.length; i++) {
      if (buffer.buffered.start(i) <= at + 0.001 && at < buffer.buffered.end(i)) return true;
    }
    return false;
  };
  const bufferedEnd = (t: number): number | null => {
    for (let i = 0; i < buffer.buffered.length; i++) {
      if (buffer.buffered.start(i) <= t + 0.05 && t < buffer.buffered.end(i)) return buffer.buffered.end(i);
    }
    return null;
  };

  // The first second where the element stands, read before it is wanted
  // and held until it is (see the end of `openChannelStream`).
  let held: { first: number; pcm: Uint8Array; last: boolean } | null = null;
  // What is read first where the element starts: the first seconds, or a
  // whole stretch (up to kAheadS), so that a stretch has all of its audio
  // before it plays.
  const startFrames = (from: number): number => {
    if (!stretch) return firstChunkFrames;
    const rest = Math.ceil((stretch.until * input.rate - from) / block) * block;
    return Math.max(firstChunkFrames, Math.min(rest, block * Math.round((kAheadS * input.rate) / block)));
  };
  async function read(first: number, count: number): Promise<Uint8Array> {
    const pcm = await input.read(first, Math.min(count, input.frames - first));
    if (failing) {
      failing = false;
      audio.dispatchEvent(new Event(READ_RECOVERED_EVENT));
    }
    return pcm;
  }

  async function pump(): Promise<void> {
    if (running || closed || rebuilding) return;
    running = true;
    let appendedNow = -1;  // where this pump's last append began
    try {
      for (;;) {
        // A rebuild pumps again once its source is open; a source the engine
        // dropped takes nothing until the next rebuild.
        if (closed || rebuilding || source.readyState === "closed") return;
        const appending = wanted || playedHere;
        const t = audio.currentTime;
        const end = bufferedEnd(t);
        if (end === null) {
          const from = Math.floor((t * input.rate) / block) * block;  // a seek outside the buffer
          if (!appending) {
            if (held?.first === from || from >= input.frames) break;
            const count = startFrames(from);
            const pcm = await read(from, count);
            held = { first: from, pcm, last: from + count >= input.frames };
            // Looked at again: a play or a prepare that came during the read
            // found this pump running, and no other event may follow.
            continue;
          }
          // Appended already (and neither the trim nor the engine let it go)
          // and still not playable: wait for the next event.
          if ((inBuffer.has(from) && engineHolds(from)) || from === appendedNow) break;
          lastFrom = from;
          next = from;
          generation++;
        } else if (!appending || end - t >= kAheadS || next >= input.frames || audio.paused || audio.readyState < 3) {
          // Read ahead only once it plays: until then what lies where it
          // stands is enough, and the engine starts sooner without the work.
          break;
        }
        if (next >= input.frames) break;
        const mine = generation;
        const first = next;
        let pcm: Uint8Array;
        const count = first === lastFrom ? startFrames(first) : chunkFrames;
        if (first === lastFrom && held?.first === first && (held.pcm.length >= count * input.frameBytes || held.last)) {
          pcm = held.pcm;
          held = null;
        } else {
          pcm = await read(first, count);
        }
        if (closed || mine !== generation) continue;
        // An answer may come short; clusters start on whole blocks except at the end.
        const got = Math.floor(pcm.length / input.frameBytes);
        const whole = first + got >= input.frames ? got : Math.floor(got / block) * block;
        if (whole === 0) break;
        // Keep the window: drop what lies well behind and far ahead of the position.
        const now = audio.currentTime;
        if (buffer.buffered.length > 0) {
          await remove(0, Math.max(0, Math.min(now - kBehindS, first / input.rate)));
          await remove(Math.max(now + 2 * kAheadS, (first + whole) / input.rate), source.duration);
        }
        await append(webmCluster(input, block, pcm.subarray(0, whole * input.frameBytes), first));
        for (let at = first; at < first + whole; at += block) inBuffer.add(at);
        appendedNow = first;
        next = first + whole;
        retryReadMs = kRetryReadMs;
        // The last frame is in: the element may end there (a later append reopens the source).
        if (next >= input.frames && source.readyState === "open" && !buffer.updating) source.endOfStream();
      }
    } catch (e) {
      // A failed fetch or decode: the position it was for is not loaded, so the
      // retry reads it again; it comes shortly, then less often while the
      // reads keep failing (a stalled or seeking element sends no events; the
      // next seek or press reads at once). An update cut short by a rebuild
      // goes on at once with the new source.
      lastFrom = -1;
      let delay = 0;
      if (e !== kSourceGone) {
        console.error("[audio]", e);
        if (errors.length < kErrorsKept) errors.push(String(e));
        if (!failing) {
          failing = true;
          audio.dispatchEvent(new Event(READ_FAILED_EVENT));
        }
        delay = retryReadMs;
        retryReadMs = Math.min(2 * retryReadMs, kRetryReadMaxMs);
      }
      // Nothing is retried for an element nobody means to play yet.
      if (!closed && retry === null && (wanted || playedHere)) retry = setTimeout(() => { retry = null; void pump(); }, delay);
    } finally {
      running = false;
    }
  }

  const onTime = () => { void pump(); };
  const events = ["timeupdate", "seeking", "waiting", "playing"] as const;
  for (const e of events) audio.addEventListener(e, onTime);

  // A new media source at `at`, playing again if the element was. The engine
  // may refuse the new source too (seen under load): then another one follows,
  // a second later, then two, four … up to half a minute.
  let retryDelay = 1000;
  let again: ReturnType<typeof setTimeout> | null = null;
  async function rebuild(at: number, playing = !audio.paused): Promise<void> {
    if (closed || rebuilding) return;
    rebuilding = true;
    rebuilds++;
    try {
      generation++;   // what a pump under way fetched is for the old source
      lastFrom = -1;
      await attach();
      if (audio.readyState < 1) await new Promise((resolve) => audio.addEventListener("loadedmetadata", resolve, { once: true }));
      if (closed) return;
      // Not where it stands: the engine fails an element sent where it stands before its first audio.
      if (audio.currentTime !== at) audio.currentTime = at;
      rebuilding = false;
      void pump();  // what plays there
      if (playing) await audio.play();
      retryDelay = 1000;
    } catch (e) {
      console.error("[audio]", e);
      errors.push(String(e));
      // A play() cut short by a pause is the user's choice, not a refusal.
      if (!closed && !(e instanceof DOMException && e.name === "AbortError")) {
        again = setTimeout(() => { again = null; void rebuild(at, playing); }, retryDelay);
        retryDelay = Math.min(2 * retryDelay, 30000);
      }
    } finally {
      rebuilding = false;
    }
  }

  // On a busy machine the engine now and then plays a stretch while its
  // position stands where the stretch was sought to (after the watchdog's
  // step, where the step sent it): the stretch is heard whole while the page
  // sees a stall at its start, and nothing the element shows tells the two
  // apart. A new source there would play the stretch a second time. So when
  // the watchdog's new source is due for a stretch (its owner gave its end,
  // `prepareToPlay`) whose position never left where it began to play, and
  // the clock has run the rest of the stretch from there and more since
  // `playing`, the stretch ends there instead (STRETCH_PLAYED_EVENT). A real stall of a short stretch then ends
  // silent, and a press plays it again; a longer stretch gets the new source
  // where it stands. The player's plays get it, for the same reason, not
  // where the position stands but where the clock says the sound has got
  // since `playing`, within what was buffered there (`heardTo`): the
  // meeting's player, resumed under load after its audio could not be read,
  // was heard playing its first seconds twice. (A stretch is not moved so: a
  // stall of a stretch that really stood silent would lose its middle.) One
  // that stalls past its start gets it where it stands.
  let stretch: { until: number } | null = null;
  // Where and when the element began to play (the first `playing` since it
  // was prepared, paused or sent elsewhere: the step's seek may bring another).
  let began: { at: number; since: number } | null = null;
  const playedByClock = (at: number) =>
    !!stretch && !!began && Math.abs(at - began.at) < kLeftStartS &&
    Date.now() - began.since >= (stretch.until - began.at) * 1000 + kPlayedSlackMs;
  const heardTo = (at: number): number => {
    if (stretch || !began || Math.abs(at - began.at) >= kLeftStartS) return at;
    const end = bufferedEnd(at);
    return end === null ? at : Math.max(at, Math.min(end, began.at + (Date.now() - began.since) / 1000));
  };
  const endStretch = () => {
    // Once the watchdog is done with this restart: it takes the pause for the
    // owner's, and the next play gets a fresh watchdog.
    queueMicrotask(() => {
      audio.pause();
      audio.dispatchEvent(new Event(STRETCH_PLAYED_EVENT));
    });
  };
  const stalls = watchStalls(audio, (at) => (playedByClock(at) ? endStretch() : rebuild(heardTo(at))), unrecovered);

  // No audio is given to the element until it is played or its owner says
  // it is about to play it (PREPARE_EVENT), nor after the owner let it go
  // (RELEASE_EVENT), until the element has played once on its source: the
  // web view's engine makes an element's sound stream when its media source
  // gets its first audio, and when the element first plays long after that,
  // the sound server gets the audio behind a stretch of silence about as long
  // as the stream waited (seen on both sound servers: seconds queued in the
  // server, the position standing still meanwhile, while the sink ran; once
  // it has played, a pause of any length does not do it). The header alone
  // gives the element its duration. Meanwhile the first second where the
  // element stands is read and held (`held`), so that a press needs neither
  // its fetch nor its decoding (a loaded machine takes hundreds of
  // milliseconds for them). A source on which the element could
  // play (its sound stream made) more than kFirstPlayWaitMs before it first
  // plays (one channel ready long before the others, a read that came back
  // after its owner let go) is made again, where the element stands, before
  // it plays.
  const stale = () => !playedHere && readySince !== null && Date.now() - readySince > kFirstPlayWaitMs;
  const stopRetrying = () => {
    if (retry !== null) clearTimeout(retry);
    retry = null;
  };
  const onPrepare = (event: Event) => {
    wanted = true;
    const { at, until } = (event as CustomEvent<PrepareDetail>).detail;
    stretch = until === null ? null : { until };
    began = null;
    if (stale()) {
      void rebuild(at, false);
      return;
    }
    stopRetrying();
    // Once the owner's seek that follows has set the position.
    queueMicrotask(() => void pump());
  };
  const onRelease = () => {
    wanted = false;
    stretch = null;
    if (!playedHere) stopRetrying();
  };
  const onPlay = () => {
    wanted = true;
    if (stale()) void rebuild(audio.currentTime, true);
    else void pump();
  };
  const onPlaying = () => {
    if (rebuilding) return;
    playedHere = true;
    began ??= { at: audio.currentTime, since: Date.now() };
  };
  const onPause = () => { if (!rebuilding) began = null; };
  const onSeeking = () => {
    if (!rebuilding && began && Math.abs(audio.currentTime - began.at) >= kLeftStartS) began = null;
  };
  const onCanPlay = () => { if (!rebuilding) readySince ??= Date.now(); };
  void pump();  // the first second where it stands, held
  audio.addEventListener(PREPARE_EVENT, onPrepare);
  audio.addEventListener(RELEASE_EVENT, onRelease);
  audio.addEventListener("play", onPlay);
  audio.addEventListener("playing", onPlaying);
  audio.addEventListener("pause", onPause);
  audio.addEventListener("seeking", onSeeking);
  audio.addEventListener("canplay", onCanPlay);
  return {
    kind,
    errors,
    get restarts() { return stalls.restarts; },
    get rebuilds() { return rebuilds; },
    close() {
      closed = true;
      stalls.stop();
      if (retry !== null) clearTimeout(retry);
      if (again !== null) clearTimeout(again);
      for (const e of events) audio.removeEventListener(e, onTime);
      audio.removeEventListener(PREPARE_EVENT, onPrepare);
      audio.removeEventListener(RELEASE_EVENT, onRelease);
      audio.removeEventListener("play", onPlay);
      audio.removeEventListener("playing", onPlaying);
      audio.removeEventListener("pause", onPause);
      audio.removeEventListener("seeking", onSeeking);
      audio.removeEventListener("canplay", onCanPlay);
      audio.removeAttribute("src");
      audio.load();
      URL.revokeObjectURL(url);
    },
  };
}
