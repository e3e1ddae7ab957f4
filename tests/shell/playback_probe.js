// Run in the main window after audio_stream.js (SORVALEN_PROBE_SCRIPT) by
// playback.sh: the audio commands through the bridge on the private sound
// server, then a two-hour meeting's two WAV channels played, seeked to the
// middle and read back, then a two-hour MP3 playback copy the same way.
// Returns the failures, the positions read and the times of each phase
// (Date.now()) so that the script can match its memory samples to them.
const bridge = window.__SORVALEN__;
const failures = [];
const check = (ok, what) => { if (!ok) failures.push(what); };
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const waitFor = async (test, ms) => {
  for (const end = Date.now() + ms; Date.now() < end; await sleep(100)) if (test()) return true;
  return test();
};
const marks = {};
const positions = {};
const wavId = "20260314-093005";
const mp3Id = "20260314-110000";

try {
  const devices = await bridge.invoke("audio_devices");
  check(JSON.stringify(devices) === JSON.stringify({
    inputs: [{ name: "Built-in Microphone", is_default: true }],
    outputs: [{ name: "Speaker", is_default: true }, { name: "MicFeed", is_default: false }],
    input: null, output: null,
  }), "audio_devices: " + JSON.stringify(devices));

  const voceUrl = await bridge.invoke("audio_url", { id: wavId, channel: "voce" });
  const outrosUrl = await bridge.invoke("audio_url", { id: wavId, channel: "outros" });
  check(voceUrl === `sorvalen-audio://localhost/${wavId}/voce`, "audio_url: " + voceUrl);
  let missing = null;
  try { await bridge.invoke("audio_url", { id: "../" + wavId, channel: "voce" }); } catch (e) { missing = e; }
  check(missing === `Áudio 'voce' da sessão '../${wavId}' não encontrado.` ||
        missing === `Audio 'voce' for session '../${wavId}' not found.`, "audio_url of a hostile id: " + missing);
  const peaks = await bridge.invoke("audio_peaks", { id: wavId, channel: "voce", bins: 10 });
  check(peaks.peaks.length === 50 && peaks.duration === 7200, "audio_peaks: " + JSON.stringify(peaks).slice(0, 200));

  // ---- the WAV channels, streamed ----
  await sleep(1500);
  marks.wav_before = Date.now();
  const voce = new Audio();
  const outros = new Audio();
  document.body.append(voce, outros);
  const streams = [await openChannelStream(voce, voceUrl), await openChannelStream(outros, outrosUrl)];
  check(streams.every((s) => s.kind === "wav"), "WAV channels stream through MSE");
  check(voce.duration === 7200 && outros.duration === 7200, `durations ${voce.duration} ${outros.duration}`);
  // What the element plays, read back through an analyser.
  const context = new AudioContext();
  const analyser = context.createAnalyser();
  context.createMediaElementSource(voce).connect(analyser);
  analyser.connect(context.destination);
  const level = () => {
    const samples = new Float32Array(analyser.fftSize);
    analyser.getFloatTimeDomainData(samples);
    return Math.sqrt(samples.reduce((sum, v) => sum + v * v, 0) / samples.length);
  };
  await voce.play();
  await outros.play();
  check(await waitFor(() => voce.currentTime > 1 && outros.currentTime > 1, 20000),
        `playing: ${voce.currentTime} ${outros.currentTime}`);
  positions.wav_playing = [voce.currentTime, outros.currentTime];
  positions.level_at_start = level();
  check(positions.level_at_start < 0.01, "silence at the start: " + positions.level_at_start);
  marks.wav_playing = Date.now();
  voce.currentTime = 3600;
  outros.currentTime = 3600;
  check(await waitFor(() => voce.currentTime > 3601 && outros.currentTime > 3601, 20000),
        `after the seek: ${voce.currentTime} ${outros.currentTime}`);
  positions.wav_seeked = [voce.currentTime, outros.currentTime];
  await waitFor(() => level() > 0.05, 3000);
  positions.level_in_middle = level();
  check(positions.level_in_middle > 0.05, "the tone in the middle: " + positions.level_in_middle);
  marks.wav_seeked = Date.now();
  await sleep(4000);
  positions.wav_later = [voce.currentTime, outros.currentTime];
  check(voce.currentTime > 3603 && voce.currentTime < 3700 && !voce.paused && voce.error === null,
        `still playing from the middle: ${voce.currentTime}`);
  marks.wav_after = Date.now();
  for (const s of streams) s.close();
  context.close();
  voce.remove();
  outros.remove();

  // ---- the MP3 playback copy, from a blob ----
  await sleep(1500);
  marks.mp3_before = Date.now();
  const mp3Url = await bridge.invoke("audio_url", { id: mp3Id, channel: "outros" });
  const copy = new Audio();
  document.body.append(copy);
  const stream = await openChannelStream(copy, mp3Url);
  check(stream.kind === "mp3", "the MP3 copy plays from a blob");
  try {
    await copy.play();
  } catch (e) {
    throw new Error(`MP3 play: ${e} (ready state ${copy.readyState}, error ${copy.error && copy.error.code})`);
  }
  check(await waitFor(() => copy.currentTime > 1, 20000), `MP3 playing: ${copy.currentTime}`);
  positions.mp3_playing = copy.currentTime;
  copy.currentTime = 3600;
  check(await waitFor(() => copy.currentTime > 3601, 20000), `MP3 after the seek: ${copy.currentTime}`);
  positions.mp3_seeked = copy.currentTime;
  marks.mp3_seeked = Date.now();
  await sleep(3000);
  positions.mp3_later = copy.currentTime;
  check(Math.abs(copy.duration - 7200) < 5, `MP3 duration ${copy.duration}`);  // encoder padding per repeated minute
  marks.mp3_after = Date.now();
  stream.close();
} catch (e) {
  failures.push("exception: " + e);
}
return { failures, marks, positions };
