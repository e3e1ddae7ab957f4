// Streaming playback of a recorded channel in WebKitGTK, for a media element.
//
// The media element cannot load the audio scheme itself, and a blob of a
// whole WAV file would keep hundreds of megabytes in the web process. So a
// WAV channel plays through Media Source Extensions: ranged fetch() reads of
// the scheme (each answer at most 8 MiB), the PCM samples repacked without
// compression as FLAC frames inside WebM clusters ('audio/webm; codecs="flac"',
// which this WebKit accepts), and only a window around the playback position
// kept in the source buffer. MSE here takes no MP3, so an MP3 playback copy
// is decoded chunk by chunk (decodeAudioData) and repacked the same way.
//
//   const stream = await openChannelStream(audioElement, address);
//   ... audioElement.play(), audioElement.currentTime = t ...
//   stream.close();
//
// Plain script (no modules) so that the shell test can prepend it to its probe.

const kAheadS = 30;    // buffered ahead of the playback position
const kBehindS = 10;   // kept behind it (a short step back needs no fetch)
const kChunkS = 5;     // one fetch and one WebM cluster

async function fetchRange(address, start, end) {
  const response = await fetch(address, { headers: { Range: `bytes=${start}-${end}` } });
  if (response.status !== 206 && response.status !== 200) throw new Error(await response.text());
  const total = Number((response.headers.get("Content-Range") || "").split("/")[1]);
  return { bytes: new Uint8Array(await response.arrayBuffer()), total };
}

// ---- WAV header ----

function parseWav(bytes, total) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const tag = (at) => String.fromCharCode(...bytes.subarray(at, at + 4));
  if (bytes.length < 12 || tag(0) !== "RIFF" || tag(8) !== "WAVE") throw new Error("not a WAV file");
  let fmt = null;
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

function crc8(b, n) {
  let c = 0;
  for (let i = 0; i < n; i++) { c ^= b[i]; for (let k = 0; k < 8; k++) c = c & 0x80 ? ((c << 1) ^ 0x07) & 0xff : (c << 1) & 0xff; }
  return c;
}
const kCrc16 = (() => {
  const t = new Uint16Array(256);
  for (let i = 0; i < 256; i++) { let c = i << 8; for (let k = 0; k < 8; k++) c = c & 0x8000 ? ((c << 1) ^ 0x8005) & 0xffff : (c << 1) & 0xffff; t[i] = c; }
  return t;
})();
function crc16(b, n) {
  let c = 0;
  for (let i = 0; i < n; i++) c = ((c << 8) & 0xffff) ^ kCrc16[(c >> 8) ^ b[i]];
  return c;
}

function gcd(a, b) { while (b) [a, b] = [b, a % b]; return a; }

// Samples per FLAC frame: a whole number of milliseconds, so that WebM's
// millisecond timecodes are exact.
function frameSamples(rate) {
  const perUnit = rate / gcd(rate, 1000);
  return perUnit * Math.max(1, Math.floor(4096 / perUnit));
}

function streamInfo(wav, block) {
  const s = new Uint8Array(38);
  s[0] = 0x80; s[3] = 34;  // last metadata block, STREAMINFO, 34 bytes
  s[4] = block >> 8; s[5] = block & 255; s[6] = block >> 8; s[7] = block & 255;
  const r = wav.rate;
  s[14] = (r >> 12) & 255; s[15] = (r >> 4) & 255;
  s[16] = ((r & 15) << 4) | ((wav.channels - 1) << 1) | (15 >> 4);
  s[17] = (15 & 15) << 4;  // bits per sample - 1, then an unknown total
  return s;
}

function utf8Number(n) {
  if (n < 0x80) return [n];
  if (n < 0x800) return [0xc0 | (n >> 6), 0x80 | (n & 63)];
  if (n < 0x10000) return [0xe0 | (n >> 12), 0x80 | ((n >> 6) & 63), 0x80 | (n & 63)];
  if (n < 0x200000) return [0xf0 | (n >> 18), 0x80 | ((n >> 12) & 63), 0x80 | ((n >> 6) & 63), 0x80 | (n & 63)];
  return [0xf8 | (n >> 24), 0x80 | ((n >> 18) & 63), 0x80 | ((n >> 12) & 63), 0x80 | ((n >> 6) & 63), 0x80 | (n & 63)];
}

// One FLAC frame of `count` interleaved little-endian 16-bit frames at `pcm`.
// The frame header's rate: a code of its own, else in 16 bits after the block size.
const kRateCodes = { 88200: 1, 176400: 2, 192000: 3, 8000: 4, 16000: 5, 22050: 6, 24000: 7, 32000: 8, 44100: 9,
                     48000: 10, 96000: 11 };
function rateField(rate) {
  if (kRateCodes[rate]) return { code: kRateCodes[rate], extra: [] };
  if (rate <= 0xffff) return { code: 13, extra: [rate >> 8, rate & 255] };
  if (rate % 10 === 0 && rate / 10 <= 0xffff) return { code: 14, extra: [(rate / 10) >> 8, (rate / 10) & 255] };
  return { code: 0, extra: [] };  // from STREAMINFO
}

function flacFrame(pcm, offset, count, channels, rate, frameNumber) {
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
      out[p++] = pcm[at + 1]; out[p++] = pcm[at];     // little-endian to big-endian
    }
  }
  const c = crc16(out, p);
  out[p++] = c >> 8; out[p++] = c & 255;
  return out.subarray(0, p);
}

// ---- WebM ----

function ebml(id, payload) {
  const size = payload.length;
  const head = [...id, 0x01, 0, (size / 2 ** 40) & 255, (size / 2 ** 32) & 255, (size >>> 24) & 255,
                (size >>> 16) & 255, (size >>> 8) & 255, size & 255];
  const out = new Uint8Array(head.length + size);
  out.set(head, 0);
  out.set(payload, head.length);
  return out;
}
function concat(parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
}
const uintBytes = (v) => { const b = []; do { b.unshift(v & 255); v = Math.floor(v / 256); } while (v > 0); return new Uint8Array(b); };
const floatBytes = (v) => { const b = new Uint8Array(8); new DataView(b.buffer).setFloat64(0, v); return b; };
const textBytes = (s) => new TextEncoder().encode(s);

function webmInit(wav, block) {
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
function webmCluster(wav, block, pcm, firstFrame) {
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

// The MPEG audio frame header at `at`, or null.
function mp3Header(b, at) {
  if (at + 4 > b.length || b[at] !== 0xff || (b[at + 1] & 0xe0) !== 0xe0) return null;
  const version = (b[at + 1] >> 3) & 3;       // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
  const layer = (b[at + 1] >> 1) & 3;         // 1: layer III
  const bitrateIndex = b[at + 2] >> 4;
  const rateIndex = (b[at + 2] >> 2) & 3;
  if (version === 1 || layer !== 1 || bitrateIndex === 0 || bitrateIndex === 15 || rateIndex === 3) return null;
  const mpeg1 = version === 3;
  const kbps = (mpeg1 ? [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320]
                      : [0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160])[bitrateIndex];
  const rate = [[11025, 12000, 8000], null, [22050, 24000, 16000], [44100, 48000, 32000]][version][rateIndex];
  const channels = (b[at + 3] >> 6) === 3 ? 1 : 2;
  const perByte = mpeg1 ? 144000 : 72000;
  return { mpeg1, rate, channels, kbps, samples: mpeg1 ? 1152 : 576, perByte,
           length: Math.floor((perByte * kbps) / rate) + ((b[at + 2] >> 1) & 1) };
}

// A header at `at` that the next frame's header confirms.
function mp3FrameAt(b, at) {
  const h = mp3Header(b, at);
  if (!h) return null;
  const next = at + h.length;
  if (next + 4 > b.length) return h;  // the end of the bytes at hand
  const n = mp3Header(b, next);
  return n && n.rate === h.rate && n.channels === h.channels ? h : null;
}

// A channel's MP3 playback copy (constant bit rate, as the app writes them),
// decoded chunk by chunk. A chunk is decoded with a few frames before it, whose
// bit reservoir it may use, and the samples of those frames are dropped. The
// timeline starts at the first audio frame (the encoder's delay, some tens of
// milliseconds, is not taken off).
async function mp3Reader(address, head) {
  let bytes = head.bytes;
  let base = 0;
  if (bytes.length >= 10 && bytes[0] === 0x49 && bytes[1] === 0x44 && bytes[2] === 0x33) {  // "ID3"
    base = 10 + ((bytes[6] & 127) << 21 | (bytes[7] & 127) << 14 | (bytes[8] & 127) << 7 | (bytes[9] & 127)) +
           (bytes[5] & 0x10 ? 10 : 0);
    bytes = (await fetchRange(address, base, base + 65535)).bytes;
  }
  let at = 0;
  while (at + 4 <= bytes.length && !mp3FrameAt(bytes, at)) at++;
  const first = mp3FrameAt(bytes, at);
  if (!first) throw new Error("no MP3 frame in the first bytes of the file");
  let audioStart = base + at;
  let frames = null;
  // A Xing or Info frame first: it holds no audio, and may give the frame count.
  const sideInfo = first.mpeg1 ? (first.channels === 1 ? 17 : 32) : (first.channels === 1 ? 9 : 17);
  const tagAt = at + 4 + sideInfo;
  const tag = String.fromCharCode(...bytes.subarray(tagAt, tagAt + 4));
  if (tag === "Xing" || tag === "Info") {
    audioStart += first.length;
    const view = new DataView(bytes.buffer, bytes.byteOffset);
    if (view.getUint32(tagAt + 4) & 1) frames = view.getUint32(tagAt + 8);
  }
  const frameBytes = (first.perByte * first.kbps) / first.rate;  // average, with padding
  if (frames === null) frames = Math.floor((head.total - audioStart) / frameBytes);
  const spf = first.samples;
  // FLAC blocks of whole MP3 frames and whole milliseconds.
  const unit = (spf * (first.rate / gcd(first.rate, 1000))) / gcd(spf, first.rate / gcd(first.rate, 1000));
  const block = unit * Math.max(1, Math.floor(4096 / unit));
  const context = new OfflineAudioContext(first.channels, 1, first.rate);
  const kLead = 8;  // frames decoded before a chunk for its bit reservoir
  return {
    rate: first.rate, channels: first.channels, frameBytes: 2 * first.channels, frames: frames * spf, block,
    async read(firstSample, count) {
      const f = Math.floor(firstSample / spf);
      const n = Math.ceil(count / spf);
      const lead = Math.min(kLead, f);
      const from = audioStart + Math.floor((f - lead) * frameBytes);
      const to = Math.min(head.total - 1, audioStart + Math.ceil((f + n) * frameBytes) + 3);
      const got = (await fetchRange(address, Math.max(0, from - 4), to)).bytes;
      const offset = Math.max(0, from - 4);
      // Whole frames from the first confirmed header on, by their own lengths.
      let p = 0;
      while (p + 4 <= got.length && !mp3FrameAt(got, p)) p++;
      const index = Math.round((offset + p - audioStart) / frameBytes);
      const wanted = [];
      let kept = 0;
      for (let i = index; p + 4 <= got.length && i < f + n; i++) {
        const h = mp3Header(got, p);
        if (!h || p + h.length > got.length) break;
        if (i >= f - lead) wanted.push(got.subarray(p, p + h.length));
        if (i >= f) kept++;
        p += h.length;
      }
      if (kept === 0) return new Uint8Array(0);
      const decoded = await context.decodeAudioData(concat(wanted).buffer);
      const length = Math.min(kept * spf, decoded.length);
      const out = new Uint8Array(length * 2 * first.channels);
      const view = new DataView(out.buffer);
      for (let ch = 0; ch < first.channels; ch++) {
        const data = decoded.getChannelData(Math.min(ch, decoded.numberOfChannels - 1));
        for (let i = 0, j = decoded.length - length; i < length; i++, j++) {
          const v = Math.max(-1, Math.min(1, data[j]));
          view.setInt16(2 * (i * first.channels + ch), v < 0 ? v * 32768 : v * 32767, true);
        }
      }
      return out;
    },
  };
}

// ---- the stream ----

// A WAV channel read straight from its samples.
function wavReader(address, head) {
  const wav = parseWav(head.bytes, head.total);
  const block = frameSamples(wav.rate);
  return {
    ...wav, block,
    async read(first, count) {
      const start = wav.dataStart + first * wav.frameBytes;
      const part = await fetchRange(address, start, start + count * wav.frameBytes - 1);
      return part.bytes.subarray(0, Math.floor(part.bytes.length / wav.frameBytes) * wav.frameBytes);
    },
  };
}

async function openChannelStream(audio, address) {
  const head = await fetchRange(address, 0, 65535);
  const riff = head.bytes.length >= 4 && String.fromCharCode(...head.bytes.subarray(0, 4)) === "RIFF";
  const input = riff ? wavReader(address, head) : await mp3Reader(address, head);
  const block = input.block;
  const chunkFrames = block * Math.max(1, Math.round((kChunkS * input.rate) / block));
  const source = new MediaSource();
  const url = URL.createObjectURL(source);
  audio.src = url;
  await new Promise((resolve) => source.addEventListener("sourceopen", resolve, { once: true }));
  const buffer = source.addSourceBuffer('audio/webm; codecs="flac"');
  source.duration = input.frames / input.rate;
  const settle = () => new Promise((resolve, reject) => {
    buffer.addEventListener("updateend", resolve, { once: true });
    buffer.addEventListener("error", () => reject(new Error("source buffer error")), { once: true });
  });
  const append = async (bytes) => { buffer.appendBuffer(bytes); await settle(); };
  const remove = async (from, to) => { if (to > from) { buffer.remove(from, to); await settle(); } };
  await append(webmInit(input, block));

  let next = 0;         // the first frame not yet appended
  let generation = 0;   // bumped by a seek outside what is buffered
  let lastFrom = -1;    // where the last such seek started fetching
  let closed = false;
  let running = false;

  const bufferedEnd = (t) => {
    for (let i = 0; i < buffer.buffered.length; i++) {
      if (buffer.buffered.start(i) <= t + 0.05 && t < buffer.buffered.end(i)) return buffer.buffered.end(i);
    }
    return null;
  };

  async function pump() {
    if (running || closed) return;
    running = true;
    try {
      for (;;) {
        if (closed) return;
        const t = audio.currentTime;
        const end = bufferedEnd(t);
        if (end === null) {
          const from = Math.floor((t * input.rate) / block) * block;  // a seek outside the buffer
          if (from === lastFrom) break;  // appended already and still not playable: wait for the next event
          lastFrom = from;
          next = from;
          generation++;
        } else if (end - t >= kAheadS || next >= input.frames) {
          break;
        }
        if (next >= input.frames) break;
        const mine = generation;
        const first = next;
        const pcm = await input.read(first, Math.min(chunkFrames, input.frames - first));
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
        next = first + whole;
        // The last frame is in: the element may end there (a later append reopens the source).
        if (next >= input.frames && source.readyState === "open" && !buffer.updating) source.endOfStream();
      }
    } catch (e) {
      // A failed fetch or decode: try again shortly (a stalled element sends no events).
      stream.errors.push(String(e));
      if (!closed) setTimeout(pump, 500);
    } finally {
      running = false;
    }
  }

  const onTime = () => { pump(); };
  const events = ["timeupdate", "seeking", "waiting"];
  for (const e of events) audio.addEventListener(e, onTime);
  // After a seek the element now and then stays at the new position with the
  // data buffered and "playing"; setting the position again starts it.
  let lastTime = -1;
  const watchdog = setInterval(() => {
    if (audio.paused || audio.seeking || audio.readyState < 3) { lastTime = -1; return; }
    if (audio.currentTime === lastTime) {
      stream.restarts++;
      audio.currentTime = audio.currentTime;
    }
    lastTime = audio.currentTime;
  }, 1000);
  const stream = {
    kind: riff ? "wav" : "mp3",
    errors: [],    // what failed on the way (retried)
    restarts: 0,   // stalls the watchdog ended
    close() {
      closed = true;
      clearInterval(watchdog);
      for (const e of events) audio.removeEventListener(e, onTime);
      audio.removeAttribute("src");
      audio.load();
      URL.revokeObjectURL(url);
    },
  };
  await pump();
  return stream;
}
