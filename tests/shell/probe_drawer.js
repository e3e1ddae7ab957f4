// Run by the app in its main window (SORVALEN_PROBE_SCRIPT) by drawer_shortcut.sh:
// collapses the sidebar, tells the script it may type (a snapshot named
// ready.png), and reads back where the script's Ctrl+K and the word typed
// right after it went: the drawer's search box, with the window's own motion;
// then where what the script types after Escape went: nowhere near the closed
// drawer (typed.png tells the script to go on).
const bridge = window.__SORVALEN__;
const OUT = OUTPUT_DIR;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const until = async (test, ms = 30000) => {
  for (const end = Date.now() + ms; Date.now() < end; await sleep(100)) {
    try { if (test()) return true; } catch (e) { /* not there yet */ }
  }
  return false;
};
const collapse = () => document.querySelector('button[aria-label^="Recolher menu"], button[aria-label^="Collapse sidebar"]');
if (!(await until(() => collapse() !== null))) return { failures: ["no sidebar toggle"] };
const reduced = matchMedia("(prefers-reduced-motion: reduce)").matches;
collapse().click();
await until(() => document.querySelector('[data-drawer="closed"]') !== null);
// Once the sidebar's own transition is over.
await until(() => document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getTiming().iterations === Infinity), 5000);
await bridge.invoke("shell:probe_snapshot", { path: `${OUT}/ready.png` });
const search = () => document.querySelector('[data-drawer] input[type="search"]');
await until(() => document.querySelector('[data-drawer="open"]') !== null && search().value.length >= 4, 15000);
await sleep(300);
const typed = {
  reduced,
  drawer: document.querySelector("[data-drawer]")?.getAttribute("data-drawer"),
  value: search()?.value,
  focused: document.activeElement === search(),
};
// Then the script presses Escape and, once the drawer has faded out, types
// "xy": none of it may reach the closed drawer's search box, and the focus is
// on the rail's meetings button.
await bridge.invoke("shell:probe_snapshot", { path: `${OUT}/typed.png` });
await until(() => document.querySelector('[data-drawer="closed"]') !== null, 10000);
await sleep(2500);
await bridge.invoke("shell:probe_snapshot", { path: `${OUT}/closed.png` });
return {
  ...typed,
  after: {
    drawer: document.querySelector("[data-drawer]")?.getAttribute("data-drawer"),
    value: search()?.value,
    focus: document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.tagName,
    inert: document.querySelector("[data-drawer]")?.inert,
  },
};
