// Run in the main window (SORVALEN_PROBE_SCRIPT) by player.sh, one launch of
// the app per phase (PHASE):
//   "first"       opens the first meeting and, DELAY_MS after its player is
//                 ready, names where the play button rests for the script's
//                 pointer; follows the whole meeting.
//   "fresh"       the same, with the meeting's MP3 playback copies still
//                 being made (the script removed them before the launch):
//                 the copies appear while it plays.
//   "seek"        opens the long meeting, has it played by the pointer, then
//                 clicked on its waveform while it plays: at its left edge
//                 (the start) after 15 s of play, further on, and near the
//                 end, where it plays to the end.
//   "unequal"     opens the meeting whose channels differ in length, has it
//                 played to its end, then sought past the shorter channel's
//                 end while paused and played again to the end.
//   "unreadable"  opens the long meeting with its transcript panel, seeks by
//                 the pointer, has play pressed; while it plays, has the
//                 script take the recordings away and seeks further on,
//                 waits for the player's notice, has them brought back and
//                 follows the resumed playback; then a stretch pressed while
//                 the recordings are away again, and once more after they
//                 came back.
// Each thing the script's pointer must press is named in the name of a
// snapshot the probe saves (NAME-at-X-Y.png); "do-away" and "do-back" ask
// the script to take the recordings away and to bring them back. The probe
// returns what it saw: the page's timer gaps, the elements' positions and
// the moments (Date.now(), the clock of the script's recording).
const bridge = window.__SORVALEN__;
const OUT = OUTPUT_DIR;
const PHASE = PHASE_NAME;
const FIRST = FIRST_MEETING;
const LONG = LONG_MEETING;
const UNEQUAL = UNEQUAL_MEETING;
const DELAY_MS = PRESS_DELAY_MS;
const failures = [];
const result = { phase: PHASE, failures, marks: {} };
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const waitFor = async (test, ms) => {
  for (const end = Date.now() + ms; Date.now() < end; await sleep(20)) {
    try { if (await test()) return true; } catch (e) { /* not there yet */ }
  }
  return false;
};
const must = async (what, test, ms = 30000) => {
  if (!(await waitFor(test, ms))) throw new Error("timed out waiting for " + what);
};
const settled = () => document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getTiming().iterations === Infinity);
const button = () => document.querySelector("[data-player] button");
const label = () => button()?.getAttribute("aria-label");
const audios = () => [...document.querySelectorAll("[data-player] audio")];
const audio = () => audios()[0];
const notice = () => document.querySelector("[data-player-notice]")?.textContent ?? null;
const state = () => audios().map((a) => [+a.currentTime.toFixed(3), a.paused, a.seeking, a.readyState]);

// The page's own timer: the longest wait between two of its 20 ms ticks, and when.
const gaps = [];
let lastTick = Date.now();
setInterval(() => {
  const now = Date.now();
  if (now - lastTick > 100) gaps.push([lastTick, now - lastTick]);
  lastTick = now;
}, 20);
// What the player's elements went through (for the figures of a failure):
// [ms since the epoch, event, position, readyState, paused].
const events = [];
const watchEvents = () => {
  for (const a of audios()) {
    if (a.dataset.watched) continue;
    a.dataset.watched = "1";
    for (const type of ["sorvalen-prepare", "seeking", "seeked", "canplay", "play", "playing", "pause", "waiting",
      "emptied", "error", "sorvalen-read-failed", "sorvalen-read-recovered"]) {
      a.addEventListener(type, () => events.push([Date.now(), type, +a.currentTime.toFixed(3), a.readyState, a.paused]));
    }
  }
};
setInterval(watchEvents, 50);
document.addEventListener("click", () => events.push([Date.now(), "page", "click"]), { capture: true });
// The elements, every 50 ms from `from` on, for `ms`.
const follow = async (ms) => {
  const seen = [];
  const end = Date.now() + ms;
  while (Date.now() < end) {
    seen.push([Date.now(), label(), document.querySelector("[data-player] [data-time]")?.textContent, ...state()]);
    await sleep(50);
  }
  return seen;
};
// Where the pointer must press: the snapshot's name says it; the script
// presses there, in the window's coordinates. Each press tells how far those
// lie from the page's (`offset`, which the waveform's presses allow for).
const offset = { x: 0, y: 0 };
const pointAt = async (name, rect) => {
  await waitFor(settled, 5000);
  await sleep(200);
  const r = rect();
  const x = Math.round(r.left + r.width / 2 + offset.x), y = Math.round(r.top + r.height / 2 + offset.y);
  document.addEventListener("click", (e) => Object.assign(offset, { x: x - e.clientX, y: y - e.clientY }),
    { once: true, capture: true });
  result.marks[name] = Date.now();
  await bridge.invoke("shell:probe_snapshot", { path: `${OUT}/${name}-at-${x}-${y}.png` });
};
// Where the pointer must press the waveform near `seconds` of `duration`:
// the whole pixel that seeks furthest from the long meeting's tones (they
// start every 2 s from 0.5 s on and last 0.25 s), so that the first tone
// after it is known; at 0, the waveform's left edge (the meeting's start).
// `sought[name]` keeps where that pixel seeks.
const sought = {};
const waveAt = (name, seconds, duration) => () => {
  const r = document.querySelector("[data-waveform]").getBoundingClientRect();
  const at = (x) => Math.min(duration, Math.max(0, ((x - r.left) / r.width) * duration));
  const centre = Math.round(r.left + (r.width * seconds) / duration);
  let best = seconds === 0 ? Math.ceil(r.left) : centre;
  for (let x = centre - 3; x <= centre + 3 && seconds > 0; x++) {
    if (Math.abs((((at(x) - 0.5) % 2) + 2) % 2 - 1.1) < Math.abs((((at(best) - 0.5) % 2) + 2) % 2 - 1.1)) best = x;
  }
  // Where the player sends the element: the first seek it starts after the click.
  const element = audio();
  element.addEventListener("seeking", () => (sought[name] = element.currentTime), { once: true });
  return { left: best - 0.5, width: 1, top: r.top, height: r.height };
};
// Asks the script to do something (the name of a snapshot says what); each
// request has a name of its own.
let asked = 0;
const ask = async (what) => {
  const name = `${what}-${++asked}`;
  result.marks[name] = Date.now();
  await bridge.invoke("shell:probe_snapshot", { path: `${OUT}/${name}.png` });
};
const readable = async (id) => {
  try { await bridge.invoke("audio_url", { id, channel: "voce" }); return true; } catch (e) { return false; }
};
// The player of a meeting, opened from the list and settled: the meeting's
// details arrive after its list entry and may start the player over.
const openMeeting = async (id, seconds) => {
  localStorage.setItem("sorvalen.language", "pt");
  window.dispatchEvent(new StorageEvent("storage", { key: "sorvalen.language" }));
  await must("the meeting in the list", () => document.querySelector(`[data-session-id="${id}"]`) !== null);
  document.querySelector(`[data-session-id="${id}"]`).click();
  const total = `${String(Math.floor(seconds / 60)).padStart(2, "0")}:${String(seconds % 60).padStart(2, "0")}`;
  await must("the player", () => button() && !button().disabled && label() === "Tocar gravação" &&
    document.querySelector("[data-player] [data-time]")?.textContent.endsWith(total) && audios().length === 1 &&
    audio().readyState >= 1);
  let steady = 0;
  await must("a settled player", () => (steady = button() && !button().disabled ? steady + 1 : 0) >= 25);
};

try {
  // The app makes the meetings' MP3 playback copies at start: the player
  // plays those, except in "fresh", where they appear while it plays.
  const copies = async (id) => (await bridge.invoke("audio_url", { id, channel: "outros" })).endsWith("file=mp3") &&
    (await bridge.invoke("audio_url", { id, channel: "voce" })).endsWith("file=mp3");
  if (PHASE !== "fresh") {
    await must("the playback copies", async () => (await copies(FIRST)) && (await copies(LONG)) && (await copies(UNEQUAL)), 60000);
  }
  const time = () => document.querySelector("[data-player] [data-time]").textContent;
  // A click on the waveform while it plays, then what followed for `ms`.
  const seekTo = async (name, seconds, duration, ms) => {
    const before = time();
    await pointAt(name, waveAt(name, seconds, duration));
    await must("the waveform's click", () => time() !== before || sought[name] !== undefined, 20000);
    result.marks[`${name}_seen`] = Date.now();
    result.follow.push(...(await follow(ms)));
  };

  if (PHASE === "first" || PHASE === "fresh") {
    if (PHASE === "fresh") result.copiesAtOpen = await copies(FIRST);
    await openMeeting(FIRST, 30);
    result.marks.ready = Date.now();
    await sleep(DELAY_MS);
    await pointAt("play", () => button().getBoundingClientRect());
    await must("the pointer's press", () => label() === "Pausar", 20000);
    result.marks.playing = Date.now();
    result.follow = await follow(29000);
    await waitFor(() => label() === "Tocar gravação", 20000);
    result.endedLabel = label();
    if (PHASE === "fresh") result.copiesAtEnd = await copies(FIRST);
  } else if (PHASE === "seek") {
    await openMeeting(LONG, 600);
    await pointAt("play", () => button().getBoundingClientRect());
    await must("the pointer's press", () => label() === "Pausar", 20000);
    await must("15 s of play", () => audio().currentTime > 15, 40000);
    result.follow = [];
    await seekTo("seek0", 0, 600, 7000);
    await seekTo("seek1", 241, 600, 7000);
    await seekTo("seek2", 595, 600, 9000);
    result.endedLabel = label();
    result.endedTime = time();
  } else if (PHASE === "unequal") {
    await openMeeting(UNEQUAL, 20);
    await pointAt("play", () => button().getBoundingClientRect());
    await must("the pointer's press", () => label() === "Pausar", 20000);
    result.marks.playing = Date.now();
    await must("the end", () => label() === "Tocar gravação", 40000);
    result.marks.ended = Date.now();
    result.endedTime = time();
    result.follow = [];
    const before = time();
    await pointAt("seek", waveAt("seek", 13.9, 20));
    await must("the waveform's click", () => time() !== before, 20000);
    result.soughtTime = time();
    await pointAt("again", () => button().getBoundingClientRect());
    await must("the pointer's press", () => label() === "Pausar", 20000);
    result.marks.playingAgain = Date.now();
    await must("the end again", () => label() === "Tocar gravação", 30000);
    result.marks.endedAgain = Date.now();
  } else if (PHASE === "unreadable") {
    await openMeeting(LONG, 600);
    const toggle = [...document.querySelectorAll("button")].find((b) => b.getAttribute("aria-pressed") !== null && b.textContent.trim() === "Transcrição");
    await pointAt("transcript", () => toggle.getBoundingClientRect());
    await must("the transcript panel", () => toggle.getAttribute("aria-pressed") === "true", 20000);
    const row = (i) => document.querySelector(`[data-transcript-panel] [data-segment="${i}"]`);
    const play = (i) => row(i)?.querySelector("button");
    const errorLine = () => /Não consegui reproduzir o áudio deste trecho\./.test(document.querySelector("[data-transcript-panel]")?.innerText ?? "");
    await must("the stretch players", () => play(0) && !play(0).disabled);
    // Played from a place sought while paused; while it plays, the
    // recordings are taken away and a place further on is sought (nothing
    // of it was read).
    const before = time();
    await pointAt("start", waveAt("start", 300, 600));
    await must("the waveform's click", () => time() !== before, 20000);
    await pointAt("play", () => button().getBoundingClientRect());
    await must("the pointer's press", () => label() === "Pausar", 20000);
    result.marks.playing = Date.now();
    await must("a few seconds of play", () => audio().currentTime > sought.start + 3, 20000);
    await ask("do-away");
    await must("the recordings taken away", async () => !(await readable(LONG)), 20000);
    result.follow = [];
    await seekTo("seek", 355, 600, 0);
    result.noticed = await waitFor(() => notice() !== null, 15000) ? Date.now() : null;
    result.notice = notice();
    result.whileAway = await follow(2000);
    result.positions = audios().map((a) => a.currentTime);
    await ask("do-back");
    await must("the recordings back", () => readable(LONG), 20000);
    result.resumed = await waitFor(() => audio().currentTime > sought.seek + 1, 20000) ? Date.now() : null;
    await waitFor(() => notice() === null, 5000);
    result.noticeAfter = notice();
    result.follow = await follow(6000);
    // Paused by the pointer; then a stretch while the recordings are away.
    await pointAt("pause", () => button().getBoundingClientRect());
    await must("the pause", () => label() === "Tocar gravação", 20000);
    await ask("do-away");
    await must("the recordings taken away", async () => !(await readable(LONG)), 20000);
    row(0).scrollIntoView({ block: "center" });
    await pointAt("stretch-away", () => play(0).getBoundingClientRect());
    result.stretchError = await waitFor(() => errorLine(), 20000) ? Date.now() : null;
    await ask("do-back");
    await must("the recordings back", () => readable(LONG), 20000);
    // Time for the stream to read again in the background.
    await sleep(10000);
    row(0).scrollIntoView({ block: "center" });
    await pointAt("stretch", () => play(0).getBoundingClientRect());
    await must("the stretch playing", () => row(0).hasAttribute("data-playing"), 20000);
    result.stretchPlaying = Date.now();
    await must("the stretch's end", () => !row(0).hasAttribute("data-playing"), 30000);
    result.stretchEnded = Date.now();
    result.stretchEndedWithError = errorLine();
  }
} catch (e) {
  failures.push("exception: " + e + " at " + JSON.stringify(state()) + " " + label());
}
result.gaps = gaps;
result.events = events;
result.sought = sought;
return result;
