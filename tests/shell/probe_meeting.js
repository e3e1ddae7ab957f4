// Run by the app in its main window (SORVALEN_PROBE_SCRIPT) by meeting_screens.sh:
// opens the seeded meeting through the real commands and saves the summary
// page and the transcript panel in both languages and both themes.
// The audio commands not yet answered by the back end get fixed answers.
const bridge = window.__SORVALEN__;
const OUT = OUTPUT_DIR;
const ID = MEETING_ID;
const failures = [];
const shots = [];
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const until = async (what, test, ms = 20000) => {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    try { if (test()) return true; } catch (e) { /* not there yet */ }
    await sleep(100);
  }
  failures.push("timed out waiting for " + what);
  return false;
};
const shows = (text) => document.body.innerText.includes(text);
const snap = async (name) => {
  await sleep(300);
  await until("view transitions of " + name, () => document.documentElement.dataset.transition === undefined, 8000);
  await until("animations of " + name, () =>
    document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getTiming().iterations === Infinity), 8000);
  await sleep(200);
  try {
    await bridge.invoke("shell:probe_snapshot", { path: `${OUT}/${name}.png` });
    shots.push(name);
  } catch (e) {
    failures.push(`${name}: ${e}`);
  }
};
const setPreference = (key, value) => {
  localStorage.setItem(key, value);
  window.dispatchEvent(new StorageEvent("storage", { key }));
};

// A waveform shaped like speech for both channels.
const peaks = (phase) => Array.from({ length: 1500 }, (_, i) =>
  Math.min(1, Math.abs(Math.sin(i / 23 + phase)) * (0.35 + 0.65 * Math.abs(Math.sin(i / 170 + phase * 2))) * ((Math.floor(i / 60) + phase) % 3 === 0 ? 0.15 : 1)));
const probeAnswers = {
  status: { state: "idle", session: null, call_active: false, silence_stop_in: null, call_end_stop_in: null },
};
try {
  await bridge.invoke("audio_peaks", { id: ID, channel: "voce", bins: 1500 });
} catch (e) {
  probeAnswers.audio_peaks = { peaks: peaks(0), duration: 2710 };
}
await bridge.invoke("shell:probe_replies", { set: probeAnswers });

const detail = await bridge.invoke("get_session", { id: ID });
if (detail.segments.length !== 24 || detail.participants?.roster?.length !== 2 || detail.audio_channels.length !== 2) {
  failures.push("seeded meeting read back as " + JSON.stringify({ segments: detail.segments.length, participants: detail.participants, channels: detail.audio_channels }));
}

const texts = {
  pt: { steps: "Próximos passos", transcript: "Transcrição", close: "Fechar transcrição", who: "Participantes" },
  en: { steps: "Next steps", transcript: "Transcript", close: "Close transcript", who: "Participants" },
};
await until("the library", () => document.querySelector(`[data-session-id="${ID}"]`) !== null);
document.querySelector(`[data-session-id="${ID}"]`).click();
await until("the meeting", () => document.querySelector(`[data-session-view="${ID}"]`) !== null);

for (const variant of ["pt-light", "pt-dark", "en-light", "en-dark"]) {
  const [language, theme] = variant.split("-");
  const t = texts[language];
  setPreference("sorvalen.language", language);
  setPreference("sorvalen.theme", theme);
  await until("language " + language, () => document.documentElement.lang.startsWith(language));
  await until("theme " + theme, () => document.documentElement.dataset.theme === theme);
  if (await until("summary " + variant, () => shows("A equipe revisou") && shows(t.steps.toUpperCase()) || shows(t.steps))) {
    await until("participants " + variant, () => document.querySelector('[data-card="participants"]') !== null);
    await until("player " + variant, () => document.querySelector("[data-player] [data-time]")?.textContent.endsWith("45:10"));
    await snap(`meeting-summary-${variant}`);
    // The next steps and participants stand beside the summary on a wide
    // column and under it on this window: scrolled into view.
    const column = document.querySelector("[data-session-column]");
    const aside = document.querySelector('[data-card="next-steps"]');
    column.scrollTop = aside.getBoundingClientRect().top - column.getBoundingClientRect().top + column.scrollTop - 120;
    await snap(`meeting-steps-${variant}`);
    column.scrollTop = 0;
  }
  const toggle = [...document.querySelectorAll("button")].find((b) => b.getAttribute("aria-pressed") !== null && b.textContent.trim() === t.transcript);
  if (!toggle) { failures.push("no transcript toggle " + variant); continue; }
  toggle.click();
  if (await until("transcript " + variant, () => document.querySelectorAll("[data-segment]").length > 3)) {
    await snap(`meeting-transcript-${variant}`);
  }
  const close = document.querySelector(`button[aria-label="${t.close}"]`);
  if (close) close.click();
  await until("panel closed " + variant, () => document.querySelector("[data-transcript-panel]") === null);
}

return { failures, shots };
