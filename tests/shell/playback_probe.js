// Run in the main window after the page's player module (openChannelStream,
// from channel_stream.mjs) as SORVALEN_PROBE_SCRIPT by
// playback.sh: the audio commands through the bridge on the private sound
// server, then a two-hour meeting's two WAV channels played mixed in one
// element, seeked to the middle and read back, then a two-hour MP3 playback
// copy the same way.
// Last, the page's own transcript panel: a short meeting opened and three
// rows' "Ouvir este trecho" pressed by the script's pointer (the probe names
// each button's place in the name of a snapshot it saves, stretch-N-at-X-Y),
// each stretch followed until it ends: its element must move through the
// stretch, with no error line.
// Returns the failures, the positions read and the times of each phase
// (Date.now()) so that the script can match its memory samples and what the
// sound server played to them.
const bridge = window.__SORVALEN__;
const failures = [];
const check = (ok, what) => { if (!ok) failures.push(what); };
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const waitFor = async (test, ms) => {
  for (const end = Date.now() + ms; Date.now() < end; await sleep(100)) if (test()) return true;
  return test();
};
const marks = {};
const state = (a) => {
  const ranges = [];
  for (let i = 0; i < a.buffered.length; i++) ranges.push([+a.buffered.start(i).toFixed(2), +a.buffered.end(i).toFixed(2)]);
  return `${a.currentTime} ready ${a.readyState} paused ${a.paused} seeking ${a.seeking} buffered ${JSON.stringify(ranges)}`;
};
const positions = {};
const wavId = "20260314-093005";
const mp3Id = "20260314-110000";
const stretchId = STRETCH_MEETING_ID;
const OUT = OUTPUT_DIR;

try {
  const devices = await bridge.invoke("audio_devices");
  check(JSON.stringify(devices) === JSON.stringify({
    inputs: [{ name: "Built-in Microphone", is_default: true }],
    outputs: [{ name: "Speaker", is_default: true }, { name: "MicFeed", is_default: false }],
    input: null, output: null, output_routed: true,
  }), "audio_devices: " + JSON.stringify(devices));

  const voceUrl = await bridge.invoke("audio_url", { id: wavId, channel: "voce" });
  const outrosUrl = await bridge.invoke("audio_url", { id: wavId, channel: "outros" });
  check(voceUrl === `sorvalen-audio://localhost/${wavId}/voce?file=wav`, "audio_url: " + voceUrl);
  let missing = null;
  try { await bridge.invoke("audio_url", { id: "../" + wavId, channel: "voce" }); } catch (e) { missing = e; }
  check(missing === `Áudio 'voce' da sessão '../${wavId}' não encontrado.` ||
        missing === `Audio 'voce' for session '../${wavId}' not found.`, "audio_url of a hostile id: " + missing);
  const peaks = await bridge.invoke("audio_peaks", { id: wavId, channel: "voce", bins: 10 });
  check(peaks.peaks.length === 50 && peaks.duration === 7200, "audio_peaks: " + JSON.stringify(peaks).slice(0, 200));

  // ---- the WAV channels, streamed ----
  await sleep(1500);
  marks.wav_before = Date.now();
  const meeting = new Audio();
  document.body.append(meeting);
  const streams = [await openChannelStream(meeting, [voceUrl, outrosUrl])];
  check(streams[0].kind === "mix", "the WAV channels stream mixed through MSE: " + streams[0].kind);
  check(meeting.duration === 7200, `duration ${meeting.duration}`);
  await meeting.play();
  check(await waitFor(() => meeting.currentTime > 1, 20000), `playing: ${meeting.currentTime}`);
  positions.wav_playing = meeting.currentTime;

  marks.wav_playing = Date.now();
  meeting.currentTime = 3600;
  check(await waitFor(() => meeting.currentTime > 3601, 20000), `after the seek: ${state(meeting)}`);
  positions.wav_seeked = meeting.currentTime;

  marks.wav_seeked = Date.now();
  await sleep(4000);
  positions.wav_later = meeting.currentTime;
  check(meeting.currentTime > 3603 && meeting.currentTime < 3700 && !meeting.paused && meeting.error === null,
        `still playing from the middle: ${state(meeting)}`);
  marks.wav_after = Date.now();
  positions.wav_errors = streams.flatMap((s) => s.errors);
  positions.wav_restarts = streams.map((s) => s.restarts);
  positions.wav_rebuilds = streams.map((s) => s.rebuilds);
  for (const s of streams) s.close();
  meeting.remove();

  // ---- the MP3 playback copy, decoded in chunks ----
  await sleep(1500);
  marks.mp3_before = Date.now();
  const mp3Url = await bridge.invoke("audio_url", { id: mp3Id, channel: "outros" });
  const copy = new Audio();
  document.body.append(copy);
  const stream = await openChannelStream(copy, [mp3Url]);
  check(stream.kind === "mp3", "the MP3 copy streams");
  await copy.play();
  check(await waitFor(() => copy.currentTime > 1, 20000), `MP3 playing: ${copy.currentTime}`);
  positions.mp3_playing = copy.currentTime;
  copy.currentTime = 3600;
  check(await waitFor(() => copy.currentTime > 3601, 20000), `MP3 after the seek: ${state(copy)}`);
  positions.mp3_seeked = copy.currentTime;
  marks.mp3_seeked = Date.now();
  await sleep(3000);
  positions.mp3_later = copy.currentTime;
  // Each repeated minute carries the encoder's padding: about 0.1 s.
  check(Math.abs(copy.duration - 7200) < 15, `MP3 duration ${copy.duration}`);
  marks.mp3_after = Date.now();
  positions.mp3_errors = stream.errors;
  positions.mp3_restarts = stream.restarts;
  positions.mp3_rebuilds = stream.rebuilds;
  stream.close();
  copy.remove();

  // ---- stretches of a transcript, pressed with the pointer ----
  localStorage.setItem("sorvalen.language", "pt");
  window.dispatchEvent(new StorageEvent("storage", { key: "sorvalen.language" }));
  check(await waitFor(() => document.querySelector(`[data-session-id="${stretchId}"]`) !== null, 30000), "the meeting list");
  document.querySelector(`[data-session-id="${stretchId}"]`).click();
  check(await waitFor(() => document.querySelector(`[data-session-view="${stretchId}"]`) !== null, 20000), "the meeting view");
  const toggle = [...document.querySelectorAll("button")].find((b) => b.getAttribute("aria-pressed") !== null && b.textContent.trim() === "Transcrição");
  toggle.click();
  const row = (i) => document.querySelector(`[data-transcript-panel] [data-segment="${i}"]`);
  const play = (i) => row(i)?.querySelector("button");
  const element = (channel) => document.querySelector(`[data-stretch-channel="${channel}"]`);
  const errorShown = () => /Não consegui reproduzir o áudio deste trecho\.|Could not play audio for this segment\./.test(
    document.querySelector("[data-transcript-panel]")?.innerText ?? "");
  check(await waitFor(() => [...document.querySelectorAll("[data-stretch-channel]")].length === 2 &&
    [...document.querySelectorAll("[data-stretch-channel]")].every((a) => a.readyState >= 1) && play(0) && !play(0).disabled, 30000),
    "the stretch players");
  positions.stretches = [];
  for (const [n, [i, channel, from, to]] of [[0, "voce", 9.5, 13.5], [1, "outros", 39.5, 42.5], [2, "voce", 69.5, 75.5]].entries()) {
    // Where the button rests once the panel's and the rows' animations are over.
    await waitFor(() => document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getTiming().iterations === Infinity), 5000);
    play(i).scrollIntoView({ block: "center" });
    await sleep(300);
    const r = play(i).getBoundingClientRect();
    await bridge.invoke("shell:probe_snapshot", { path: `${OUT}/stretch-${n}-at-${Math.round(r.left + r.width / 2)}-${Math.round(r.top + r.height / 2)}.png` });
    if (!(await waitFor(() => row(i).hasAttribute("data-playing"), 20000))) {
      failures.push(`stretch ${n}: the pointer's press did not start it`);
      continue;
    }
    // Followed until it ends: the editor's own stop, or its give-up.
    let furthest = element(channel).currentTime;
    const started = Date.now();
    await waitFor(() => {
      furthest = Math.max(furthest, element(channel).currentTime);
      return !row(i).hasAttribute("data-playing");
    }, 40000);
    const seen = { row: i, channel, furthest: +furthest.toFixed(2), ms: Date.now() - started, error: errorShown() };
    positions.stretches.push(seen);
    // Whether each stretch was heard is stretches.sh's to say (it records the
    // output); here the element must have moved through it and stopped.
    check(!row(i).hasAttribute("data-playing") && element(channel).paused, `stretch ${n} never ended: ${JSON.stringify(seen)} ${state(element(channel))}`);
    check(furthest >= to - 0.3, `stretch ${n} did not play from ${from} to ${to} s: ${JSON.stringify(seen)}`);
    check(!seen.error, `stretch ${n} ended with the error line: ${JSON.stringify(seen)}`);
  }
} catch (e) {
  failures.push("exception: " + e);
}
return { failures, marks, positions };
