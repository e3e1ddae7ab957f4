// Run in the main window (SORVALEN_PROBE_SCRIPT) by stretches.sh: opens a
// meeting's transcript panel and, row after row, names where the row's
// "Ouvir este trecho" button rests (in the name of a snapshot it saves,
// stretch-N-at-X-Y.png) for the script's pointer to press, then follows the
// stretch until its row ends: when it showed playing and when it ended
// (Date.now(), the clock of the script's recording), whether the error line
// showed, its element's positions every 50 ms (a stall shows as a
// position standing still while playing; how much audio it held past its
// position, which shows a position that runs out of audio), and what both
// elements reported meanwhile (seeks, pauses, plays, a new source: the
// stream's recoveries), with what each held buffered.
const bridge = window.__SORVALEN__;
const OUT = OUTPUT_DIR;
const MEETING = MEETING_ID;
const ROWS = ROW_COUNT;
const failures = [];
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const waitFor = async (test, ms) => {
  for (const end = Date.now() + ms; Date.now() < end; await sleep(50)) if (test()) return true;
  return test();
};
const settled = () => document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getTiming().iterations === Infinity);
const stretches = [];
try {
  localStorage.setItem("sorvalen.language", "pt");
  window.dispatchEvent(new StorageEvent("storage", { key: "sorvalen.language" }));
  if (!(await waitFor(() => document.querySelector(`[data-session-id="${MEETING}"]`) !== null, 30000))) throw new Error("no meeting in the list");
  document.querySelector(`[data-session-id="${MEETING}"]`).click();
  if (!(await waitFor(() => document.querySelector(`[data-session-view="${MEETING}"]`) !== null, 20000))) throw new Error("no meeting view");
  [...document.querySelectorAll("button")].find((b) => b.getAttribute("aria-pressed") !== null && b.textContent.trim() === "Transcrição").click();
  const row = (i) => document.querySelector(`[data-transcript-panel] [data-segment="${i}"]`);
  const play = (i) => row(i)?.querySelector("button");
  const players = () => [...document.querySelectorAll("[data-stretch-channel]")];
  const errorShown = () => /Não consegui reproduzir o áudio deste trecho\./.test(document.querySelector("[data-transcript-panel]")?.innerText ?? "");
  if (!(await waitFor(() => players().length === 2 && players().every((a) => a.readyState >= 1) && play(0) && !play(0).disabled, 30000))) {
    throw new Error("the stretch players never became ready");
  }
  // How far past its position an element holds its audio (0: none there).
  const ahead = (a) => {
    for (let i = 0; i < a.buffered.length; i++) if (a.buffered.start(i) <= a.currentTime && a.currentTime <= a.buffered.end(i)) return a.buffered.end(i) - a.currentTime;
    return 0;
  };
  // Every element's events, with the position at each; a row takes those from its press to its end.
  const events = [];
  const ranges = (a) => Array.from({ length: a.buffered.length }, (_, i) => `${a.buffered.start(i).toFixed(1)}-${a.buffered.end(i).toFixed(1)}`).join(" ");
  for (const a of players()) {
    for (const name of ["play", "playing", "pause", "seeking", "seeked", "waiting", "emptied", "loadstart", "canplay", "ended", "error"]) {
      a.addEventListener(name, () => events.push([Date.now(), a.dataset.stretchChannel, name, +a.currentTime.toFixed(3), a.readyState, ranges(a)]));
    }
  }
  // The engine now and then plays a stretch while its position stands where
  // the stretch was sought to, for good, and swallows the stall watchdog's
  // step (seen on a loaded machine, about once in a dozen runs): the third
  // row gets that fault on purpose. From its element's `playing` on, the
  // page reads that position (the step's millisecond on, once stepped) while
  // the engine plays on; any other seek (a new source's, the next press's)
  // ends the fault. Its row must still be heard once, whole, and end
  // without the error line.
  const FROZEN_ROW = 2;
  let freezeRow = false;
  let frozen = null;
  const position = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, "currentTime");
  for (const a of players()) {
    Object.defineProperty(a, "currentTime", {
      configurable: true,
      get: () => (frozen !== null && !a.paused ? frozen : position.get.call(a)),
      set: (t) => {
        if (frozen !== null && t > frozen && t - frozen < 0.01) {
          frozen = t;  // the step, swallowed
          return;
        }
        frozen = null;
        position.set.call(a, t);
      },
    });
    a.addEventListener("playing", () => {
      if (!freezeRow) return;
      freezeRow = false;  // once: a new source plays as the engine does
      frozen = position.get.call(a);
    });
    a.addEventListener("pause", () => { frozen = null; });
  }
  for (let i = 0; i < ROWS; i++) {
    freezeRow = i === FROZEN_ROW;
    await waitFor(settled, 5000);
    play(i).scrollIntoView({ block: "center" });
    await sleep(300);
    await waitFor(settled, 5000);
    const r = play(i).getBoundingClientRect();
    const asked = Date.now();
    await bridge.invoke("shell:probe_snapshot", { path: `${OUT}/stretch-${i}-at-${Math.round(r.left + r.width / 2)}-${Math.round(r.top + r.height / 2)}.png` });
    const seen = { row: i, asked, playingAt: null, endedAt: null, error: false, positions: [] };
    stretches.push(seen);
    seen.before = [];
    if (!(await waitFor(() => {
      for (const a of players()) seen.before.push([Date.now() - asked, a.dataset.stretchChannel, +a.currentTime.toFixed(3), a.paused, a.seeking, a.muted, a.readyState]);
      return row(i).hasAttribute("data-playing");
    }, 30000))) {
      failures.push(`stretch ${i}: the pointer's press did not start it${errorShown() ? " (the error line shows)" : ""}`);
      continue;
    }
    seen.playingAt = Date.now();
    await waitFor(() => {
      const a = players().find((p) => !p.paused) ?? null;
      if (a) seen.positions.push([Date.now() - seen.playingAt, a.dataset.stretchChannel, +a.currentTime.toFixed(3), a.readyState, a.seeking, +ahead(a).toFixed(2)]);
      return !row(i).hasAttribute("data-playing");
    }, 60000);
    seen.endedAt = Date.now();
    seen.events = events.filter((e) => e[0] >= asked);
    seen.error = errorShown();
    if (row(i).hasAttribute("data-playing")) failures.push(`stretch ${i} never ended`);
    // The next press only once this one is over and quiet.
    await sleep(700);
  }
} catch (e) {
  failures.push("exception: " + e);
}
return { failures, stretches };
