// Run by the app in its main window (SORVALEN_PROBE_SCRIPT) by playback_route.sh.
// Opens the seeded meeting and tells the script where the play button is (in
// the name of a snapshot it saves), waits for the script's pointer click to
// start playback, then for the script's signal (an output named "Next" in
// the device list) to set the output back to Speaker through the command,
// and for a second signal ("Done") to read the settings page's output hint.
const bridge = window.__SORVALEN__;
const OUT = OUTPUT_DIR;
const ID = MEETING_ID;
const failures = [];
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const until = async (what, test, ms = 30000) => {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    try { if (await test()) return true; } catch (e) { /* not there yet */ }
    await sleep(100);
  }
  failures.push("timed out waiting for " + what);
  return false;
};
const output = async (name) => (await bridge.invoke("audio_devices", {})).outputs.some((o) => o.name === name);
const result = { failures };
localStorage.setItem("sorvalen.language", "pt");
window.dispatchEvent(new StorageEvent("storage", { key: "sorvalen.language" }));
await until("Portuguese", () => document.documentElement.lang.startsWith("pt"));

await until("the library", () => document.querySelector(`[data-session-id="${ID}"]`) !== null);
document.querySelector(`[data-session-id="${ID}"]`).click();
const play = () => document.querySelector("[data-player] button");
if (await until("the player", () => play() && !play().disabled && play().getAttribute("aria-label") === "Tocar gravação")) {
  // The player starts over when the meeting's details arrive after its list
  // entry: wait for the full duration and a button that stays enabled.
  await until("the duration", () => document.querySelector("[data-player] [data-time]")?.textContent.endsWith("02:00"));
  let steady = 0;
  await until("a settled player", () => (steady = play() && !play().disabled ? steady + 1 : 0) >= 10);
  // Where it rests, once the view's entrance animations are over.
  await until("animations", () =>
    document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getTiming().iterations === Infinity));
  await sleep(300);
  const r = play().getBoundingClientRect();
  const x = Math.round(r.left + r.width / 2), y = Math.round(r.top + r.height / 2);
  await bridge.invoke("shell:probe_snapshot", { path: `${OUT}/play-at-${x}-${y}.png` });
  if (await until("playback started by the pointer", () => play().getAttribute("aria-label") === "Pausar")) {
    result.before = await bridge.invoke("audio_devices", {});
    if (await until("the script's signal to switch", () => output("Next"))) {
      await bridge.invoke("set_audio_device", { kind: "output", name: "Speaker" });
      result.switched = true;
      if (await until("the script's signal to finish", () => output("Done"))) {
        result.playingAtEnd = play().getAttribute("aria-label") === "Pausar";
        [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Configurações" ||
          b.getAttribute("aria-label") === "Configurações").click();
        if (await until("the output hint", () => document.querySelector("[data-output-hint]") !== null)) {
          result.hint = document.querySelector("[data-output-hint]").textContent;
        }
      }
    }
  }
}
return result;
