// The repacking of audio_stream.js checked outside the browser: for several
// rates and channel counts, the FLAC frames it writes decode (with sox) to
// exactly the samples of the WAV it read, and the WebM clusters carry those
// frames with millisecond timecodes that follow the samples.
//   node audio_stream_test.mjs   (needs sox with FLAC)
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const here = path.dirname(new URL(import.meta.url).pathname);
const m = {};
new Function("m", fs.readFileSync(path.join(here, "audio_stream.js"), "utf8") +
  "\nObject.assign(m, { parseWav, frameSamples, streamInfo, flacFrame, webmCluster, concat });")(m);

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "sorvalen-stream-"));
try {
  for (const [rate, channels, frames] of [[48000, 1, 100000], [44100, 1, 44100 * 3 + 17], [16000, 2, 20000],
                                          [11025, 1, 5000], [96000, 2, 9000]]) {
    // A WAV of a pseudo-random signal with full-scale values at both ends of the range.
    const pcm = new Uint8Array(frames * channels * 2);
    const view = new DataView(pcm.buffer);
    let seed = 1;
    for (let i = 0; i < frames * channels; i++) {
      seed = (seed * 1103515245 + 12345) >>> 0;
      const v = i === 0 ? -32768 : i === 1 ? 32767 : (seed >>> 16) - 32768;
      view.setInt16(2 * i, v, true);
    }
    const header = new Uint8Array(44);
    const h = new DataView(header.buffer);
    header.set([82, 73, 70, 70], 0); h.setUint32(4, 36 + pcm.length, true);
    header.set([87, 65, 86, 69, 102, 109, 116, 32], 8);
    h.setUint32(16, 16, true); h.setUint16(20, 1, true); h.setUint16(22, channels, true);
    h.setUint32(24, rate, true); h.setUint32(28, rate * channels * 2, true);
    h.setUint16(32, channels * 2, true); h.setUint16(34, 16, true);
    header.set([100, 97, 116, 97], 36); h.setUint32(40, pcm.length, true);

    const wav = m.parseWav(header, header.length + pcm.length);
    assert.deepEqual([wav.rate, wav.channels, wav.frames, wav.dataStart], [rate, channels, frames, 44]);
    const block = m.frameSamples(wav.rate);
    assert.equal((block * 1000) % rate, 0, `whole milliseconds per frame at ${rate}`);
    assert.ok(block <= 65535);

    const parts = [new TextEncoder().encode("fLaC"), m.streamInfo(wav, block)];
    for (let i = 0, n = 0; i < frames; i += block, n++) {
      parts.push(m.flacFrame(pcm, i * wav.frameBytes, Math.min(block, frames - i), channels, rate, n));
    }
    const flac = path.join(dir, `t-${rate}-${channels}.flac`);
    const raw = path.join(dir, `t-${rate}-${channels}.raw`);
    fs.writeFileSync(flac, m.concat(parts));
    execFileSync("sox", [flac, "-t", "raw", "-e", "signed", "-b", "16", "-L", raw]);
    assert.ok(Buffer.from(pcm).equals(fs.readFileSync(raw)), `samples at ${rate} Hz, ${channels} channel(s)`);

    // A cluster from the middle: its timecode is the first frame's time in milliseconds.
    const first = block * 3;
    const cluster = m.webmCluster(wav, block, pcm.subarray(first * wav.frameBytes), first);
    assert.deepEqual([...cluster.subarray(0, 4)], [0x1f, 0x43, 0xb6, 0x75]);
    const timecode = cluster.subarray(12, 12 + 12);
    assert.equal(timecode[0], 0xe7);
    const size = timecode[8];
    let ms = 0;
    for (let i = 0; i < size; i++) ms = ms * 256 + timecode[9 + i];
    assert.equal(ms, (first * 1000) / rate);
  }
  console.log("audio_stream: ok");
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
