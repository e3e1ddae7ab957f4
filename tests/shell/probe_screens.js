// Run by the app in its main window (SORVALEN_PROBE_SCRIPT) by screenshots.sh:
// walks the main window, the pill and the call prompt through their screens
// in both languages and both themes and saves what each window shows.
// Commands the back end does not answer yet (the recording status) are given
// fixed answers through the shell's probe hook; everything else is real.
const bridge = window.__SORVALEN__;
const OUT = OUTPUT_DIR;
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
const replies = (set, clear = []) => bridge.invoke("shell:probe_replies", { set, clear });
const snap = async (label, name) => {
  // Entrance and handwriting animations settle (the endless ones keep running).
  await sleep(300);
  await until("animations of " + name, () =>
    document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getTiming().iterations === Infinity), 8000);
  await sleep(200);
  try {
    await bridge.invoke("shell:probe_snapshot", { label, path: `${OUT}/${name}.png` });
    shots.push(name);
  } catch (e) {
    failures.push(`${name}: ${e}`);
  }
};
const setPreference = (key, value) => {
  localStorage.setItem(key, value);
  window.dispatchEvent(new StorageEvent("storage", { key }));
};
const press = (label) => {
  const button = [...document.querySelectorAll("button")].find(
    (b) => b.textContent.trim() === label || b.getAttribute("aria-label") === label);
  if (!button) throw new Error("no button " + label);
  button.click();
};

// Where a floating window ended up on the X server, against where it belongs.
const checkPlace = async (label, expected) => {
  const window = (op) => bridge.invoke("shell:window", { label, op });
  const [at, size, monitor] = await Promise.all([window("outer_position"), window("outer_size"), window("current_monitor")]);
  const want = expected(monitor, size);
  if (at.x !== want.x || at.y !== want.y) failures.push(`${label} at ${JSON.stringify(at)}, expected ${JSON.stringify(want)}`);
};

// Typing in the live notes reaches the meeting's notes file through the real command.
const typeNotes = async () => {
  const area = document.querySelector("textarea");
  const before = area.value;
  const typed = before + "\n- Anotado durante o teste";
  Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(area, typed);
  area.dispatchEvent(new Event("input", { bubbles: true }));
  await until("the notes saved", () => shows("Salvo"), 5000);
  const stored = await bridge.invoke("get_private_notes", { id: RECORDING_ID });
  if (stored !== typed) failures.push("notes on disk: " + JSON.stringify(stored));
  Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(area, before);
  area.dispatchEvent(new Event("input", { bubbles: true }));
  area.dispatchEvent(new FocusEvent("focusout", { bubbles: true }));  // leaving the area saves at once
  await sleep(300);
  if ((await bridge.invoke("get_private_notes", { id: RECORDING_ID })) !== before) failures.push("notes not restored");
};

// Waits until another window's page, shown on screen, holds `text`.
const windowShows = (label, text) => untilAsync(`${label} showing ${text}`, async () => {
  const seen = await bridge.invoke("shell:probe_eval", {
    label, body: "return [document.visibilityState, document.body.innerText];" });
  return seen[0] === "visible" && seen[1].includes(text);
});
const untilAsync = async (what, test, ms = 20000) => {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    try { if (await test()) return true; } catch (e) { /* not there yet */ }
    await sleep(150);
  }
  failures.push("timed out waiting for " + what);
  return false;
};

const idle = { state: "idle", session: null, call_active: false, silence_stop_in: null, call_end_stop_in: null };
const now = Date.now() / 1000;
const live = {
  id: RECORDING_ID, title: RECORDING_TITLE, state: "recording", started_at: now - 754, ended_at: null,
  duration_seconds: 0, has_summary: false, summary_backend: null, summary: null, error: null, progress: "Gravando…",
};
const started = { ...live, capture_mic: true, capture_system: true, mic_started: true, system_started: true, mic_error: null, system_error: null };

// The device list and the account check come from back-end parts that answer
// only with real hardware or the service; the rest of the settings page is real.
await replies({
  status: idle, list_sessions: [], account_details: {},
  audio_devices: {
    inputs: [{ name: "Microfone embutido (Áudio analógico)", is_default: true }, { name: "Headset (USB Audio)", is_default: false }],
    outputs: [{ name: "Alto-falantes (Áudio analógico)", is_default: true }, { name: "Headset (USB Audio)", is_default: false }],
    input: "Webcam (C920)", output: null, output_routed: true,
  },
});
await until("the empty library", () => document.querySelector("main") !== null);

// Folders through the real commands.
const clients = await bridge.invoke("create_folder", { title: "Clientes" });
for (const id of FOLDER_SESSIONS) await bridge.invoke("add_session_to_folder", { folderId: clients.id, sessionId: id });
await bridge.invoke("create_folder", { title: "Interno" });

const texts = {
  pt: { call: "Chamada no Teams", silence: "Ainda em reunião?", empty: "Nenhuma reunião ainda.", welcome: "Entrar com o navegador", record: "Nova gravação", stop: "Parar gravação", recording: "Parar e resumir", settings: "Configurações", back: "Voltar às reuniões" },
  en: { call: "Teams call", silence: "Still in a meeting?", empty: "No meetings yet.", welcome: "Sign in with browser", record: "New recording", stop: "Stop recording", recording: "Stop and summarize", settings: "Settings", back: "Back to meetings" },
};

// The settings page: one picture per section, each brought up through its navigation entry.
const SECTIONS = ["conta", "aparencia", "audio", "transcricao", "integracoes", "armazenamento"];
const settingsLoaded = () => {
  const usage = document.querySelector("[data-usage-size]");
  return document.querySelector("[data-device-card]") !== null && document.querySelector("[data-mcp-card]") !== null &&
    usage !== null && usage.textContent !== "…" && document.querySelector("[data-corrections] input") !== null &&
    document.querySelectorAll("[data-settings-page] input[type=radio]:checked").length === 4;
};
const scrollSettled = async (layer) => {
  let last = -1;
  for (let i = 0; i < 60 && layer.scrollTop !== last; i++) {
    last = layer.scrollTop;
    await sleep(120);
  }
};
const walkSettings = async (t, tag) => {
  press(t.settings);
  if (!await until("settings " + tag, () => document.querySelector("[data-settings-page]") !== null)) return;
  if (!await until("settings cards " + tag, settingsLoaded)) return;
  const layer = document.querySelector("[data-settings-page]");
  for (const id of SECTIONS) {
    document.querySelector(`[data-section="${id}"] a`).click();
    await scrollSettled(layer);
    await until(`${id} active ${tag}`, () =>
      document.querySelector("[data-settings-page] [aria-current=true]")?.closest("[data-section]")?.dataset.section === id);
    await snap("main", `settings-${id}-${tag}`);
  }
  press(t.back);
  await until("settings closed " + tag, () => document.querySelector("[data-settings-page]") === null);
};

// Settings changed in the real window reach the back end through the real commands.
const changeSettings = async () => {
  press(texts.pt.settings);
  if (!await until("settings for changes", settingsLoaded)) return;
  const radio = (group, value) => document.querySelector(`[role=radiogroup][aria-label="${group}"] input[value="${value}"]`);
  radio("Idioma das reuniões", "en").click();
  await untilAsync("meeting language stored", async () => (await bridge.invoke("transcription_language")) === "en", 5000);
  radio("Idioma das reuniões", "auto").click();
  await untilAsync("meeting language back", async () => (await bridge.invoke("transcription_language")) === "auto", 5000);
  const add = [...document.querySelectorAll("[data-settings-page] button")].find((b) => b.textContent.trim() === "Adicionar correção");
  add.click();
  await until("a new correction row", () => document.querySelectorAll("[data-corrections] input").length >= 8);
  const inputs = document.querySelectorAll("[data-corrections] input");
  const type = (input, text) => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, text);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  };
  // (the back end drops a pair whose sides differ only in case)
  type(inputs[inputs.length - 2], "  jyra ");
  type(inputs[inputs.length - 1], "Jira");
  if (!await untilAsync("the correction saved", async () => (await bridge.invoke("get_corrections")).jyra === "Jira", 5000)) {
    failures.push("corrections: " + JSON.stringify(await bridge.invoke("get_corrections")) + " fields: " +
      JSON.stringify([...document.querySelectorAll("[data-corrections] input")].map((i) => i.value)));
  }
  document.querySelector('[aria-label="Remover correção 4"]').click();
  press(texts.pt.back);  // closing sends the removal at once
  await until("settings closed after changes", () => document.querySelector("[data-settings-page]") === null);
  await untilAsync("the correction removed", async () => !("jyra" in await bridge.invoke("get_corrections")), 5000);
};

for (const variant of VARIANTS) {
  {
    const [language, theme] = variant.split("-");
    const t = texts[language];
    const tag = variant;
    setPreference("sorvalen.language", language);
    setPreference("sorvalen.theme", theme);
    await until("language " + language, () => document.documentElement.lang.startsWith(language));
    await until("theme " + theme, () => document.documentElement.dataset.theme === theme);

    // Welcome: the back end's sign-out event, then back in.
    bridge.__emit("account:changed", { email: null });
    if (await until("welcome " + tag, () => shows(t.welcome))) await snap("main", `welcome-${tag}`);
    bridge.__emit("account:changed", { email: SIGNED_IN_EMAIL });

    // The empty library, then the seeded one.
    await replies({ list_sessions: [] });
    bridge.__emit("session:changed", "");
    if (await until("empty library " + tag, () => shows(t.empty))) await snap("main", `library-empty-${tag}`);
    await replies({}, ["list_sessions"]);
    bridge.__emit("session:changed", "");
    if (await until("library " + tag, () => shows(LIBRARY_TITLE))) await snap("main", `library-${tag}`);

    // A recording: the main window's view and the pill.
    await replies({ status: { ...idle, state: "recording", session: live }, start_recording: started });
    press(t.record);
    if (await until("recording view " + tag, () => shows(t.recording))) {
      await until("notes loaded " + tag, () => document.querySelector("textarea")?.value.length > 0);
      await snap("main", `recording-${tag}`);
      if (tag === "pt-light") await typeNotes();
      await windowShows("widget", ":");
      await snap("widget", `pill-${tag}`);
      await checkPlace("widget", (m, size) => ({
        x: m.position.x + Math.round((m.size.width - size.width) / 2),
        y: m.position.y + Math.round(12 * m.scale_factor),
      }));
    }

    // Stopped, with a Teams call going on: the call prompt.
    await replies({ stop_recording: { ...live, state: "processing" }, status: { ...idle, call_active: true } });
    press(t.stop);
    await windowShows("callprompt", t.call);
    await snap("callprompt", `call-prompt-${tag}`);
    await checkPlace("callprompt", (m, size) => ({
      x: m.position.x + m.size.width - size.width,
      y: m.position.y + Math.round(16 * m.scale_factor),
    }));
    await replies({ status: { ...idle, state: "recording", session: live, silence_stop_in: 95 } });
    await windowShows("callprompt", t.silence);
    await snap("callprompt", `auto-stop-${tag}`);
    await replies({ status: idle });
    await untilAsync("the prompt hidden", async () => (await bridge.invoke("shell:probe_eval", {
      label: "callprompt", body: "return document.visibilityState;" })) === "hidden");

    if (tag === "pt-light") await changeSettings();
    await walkSettings(t, tag);
  }
}

return { failures, shots };
