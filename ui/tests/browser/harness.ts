// The built page served like the shell serves it, opened in Debian's Chromium
// with a mocked bridge: commands answer from `window.__answers` (a function of
// the arguments per command, replaceable by a test), every call is recorded in
// `window.__calls`, and `window.__emit` delivers a back-end event.
import { mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { chromium, type BrowserContext, type Locator, type Page } from "playwright-core";

const DIST = process.env.SORVALEN_UI_DIST ?? "";
const CHROMIUM = process.env.SORVALEN_CHROMIUM ?? "/usr/bin/chromium";

const CONTENT_TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
};

function serve(root: string): Promise<Server> {
  const server = createServer((request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url ?? "/", "http://x").pathname));
    let file = join(root, path);
    if (!file.startsWith(root) || !statSync(file, { throwIfNoEntry: false })?.isFile()) {
      file = join(root, "index.html");
    }
    response.writeHead(200, { "content-type": CONTENT_TYPES[extname(file)] ?? "application/octet-stream" });
    response.end(readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

/** A session record as `list_sessions` gives it. */
export function session(id: string, title: string, extra: Record<string, unknown> = {}) {
  return {
    id,
    title,
    state: "done",
    started_at: 0,
    ended_at: null,
    duration_seconds: 0,
    has_summary: false,
    summary_backend: null,
    summary: null,
    error: null,
    progress: "",
    ...extra,
  };
}

export const idleStatus = { state: "idle", session: null, call_active: false, silence_stop_in: null, call_end_stop_in: null };

/** Answers every window starts with; values are returned as they are. */
export interface Seed {
  label?: string;
  answers?: Record<string, unknown>;
  storage?: Record<string, string>;
  /** "on": the page runs with the interface's normal motion (transitions, animations, view transitions); reduced by default. */
  motion?: Motion;
}

export type Motion = "reduced" | "on";
/** Both ways a page can run, for the cases whose timing motion changes (shortcuts, popups, drawers). */
export const MOTIONS: readonly Motion[] = ["reduced", "on"];

function bridgeScript(seed: Seed): string {
  return `
    (() => {
      for (const [k, v] of Object.entries(${JSON.stringify(seed.storage ?? {})})) {
        if (localStorage.getItem(k) === null) localStorage.setItem(k, v);
      }
      const fixed = ${JSON.stringify(seed.answers ?? {})};
      window.__calls = [];
      window.__answers = {};
      for (const [name, value] of Object.entries(fixed)) window.__answers[name] = () => structuredClone(value);
      const listeners = new Map();
      window.__emit = (event, payload) => {
        for (const handler of [...(listeners.get(event) ?? [])]) handler(payload);
      };
      window.__SORVALEN__ = {
        label: ${JSON.stringify(seed.label ?? "main")},
        invoke(name, args) {
          window.__calls.push({ name, args: args ?? {}, at: Date.now() });
          const answer = window.__answers[name];
          if (!answer) return Promise.reject("Command " + name + " not found");
          try {
            return Promise.resolve(answer(args ?? {}));
          } catch (err) {
            return Promise.reject(err);
          }
        },
        listen(event, handler) {
          if (!listeners.has(event)) listeners.set(event, new Set());
          listeners.get(event).add(handler);
          return () => listeners.get(event).delete(handler);
        },
      };
    })();`;
}

export interface Harness {
  open(seed: Seed, setup?: (page: Page) => Promise<void>): Promise<Page>;
  close(): Promise<void>;
}

export async function startHarness(): Promise<Harness> {
  if (!DIST || !statSync(join(DIST, "index.html"), { throwIfNoEntry: false })) {
    throw new Error("SORVALEN_UI_DIST must name a built page (index.html at its root)");
  }
  const server = await serve(DIST);
  const baseUrl = `http://127.0.0.1:${(server.address() as AddressInfo).port}/`;
  const profile = mkdtempSync(join(tmpdir(), "sorvalen-ui-profile-"));
  const context: BrowserContext = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--no-first-run"],
    locale: "pt-BR",
    viewport: { width: 1100, height: 720 },
    reducedMotion: "reduce",
  });
  return {
    async open(seed, setup) {
      const page = await context.newPage();
      if (seed.motion === "on") await page.emulateMedia({ reducedMotion: "no-preference" });
      await page.addInitScript(bridgeScript(seed));
      if (setup) await setup(page);
      await page.goto(baseUrl);
      return page;
    },
    async close() {
      await context.close();
      server.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export interface Call {
  name: string;
  args: Record<string, unknown>;
  at: number;
}

export const calls = (page: Page, name?: string): Promise<Call[]> =>
  page.evaluate((n) => {
    const all = (window as unknown as { __calls: Call[] }).__calls;
    return n === undefined ? all : all.filter((c) => c.name === n);
  }, name);

export const clearCalls = (page: Page) =>
  page.evaluate(() => {
    (window as unknown as { __calls: Call[] }).__calls.length = 0;
  });

/** Answers of a signed-in back end with the given sessions. */
export function signedIn(sessions: unknown[] = [], extra: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    is_macos: false,
    set_ui_language: null,
    status: idleStatus,
    list_sessions: sessions,
    list_folders: [],
    get_account: { email: "ana@example.com" },
    account_details: {},
    take_pending_package: null,
    decline_meeting_package: null,
    set_unsaved_work: null,
    "shell:window": null,
    "shell:update_check": null,
    ...extra,
  };
}

/** Turns the page hidden or visible as a desktop window does when the shell hides or shows it. */
export const setHidden = (page: Page, hidden: boolean) =>
  page.evaluate((value) => {
    Object.defineProperty(document, "hidden", { configurable: true, get: () => value });
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (value ? "hidden" : "visible") });
    document.dispatchEvent(new Event("visibilitychange"));
  }, hidden);

/** The two window sizes every screen is checked at: the default and the smallest the window allows. */
export const WINDOW_SIZES = [
  { width: 1100, height: 720 },
  { width: 820, height: 560 },
] as const;

/** Every window size with every motion, for the popup cases. */
export const SIZES_AND_MOTIONS = WINDOW_SIZES.flatMap((size) => MOTIONS.map((motion) => ({ ...size, motion })));

/** Waits until an element's entrance animations (the finite ones of it and inside it) have ended. */
export const settledAnimations = (element: Locator) =>
  element.evaluate((el) =>
    Promise.all(
      el
        .getAnimations({ subtree: true })
        .filter((a) => a.effect?.getTiming().iterations !== Infinity)
        .map((a) => a.finished.catch(() => {})),
    ).then(() => {}),
  );

/** Waits until the finite animations that move an element (its own and its ancestors') have ended. */
export const settledMotion = (element: Locator) =>
  element.evaluate((el) =>
    Promise.all(
      document
        .getAnimations()
        .filter((a) => a.effect instanceof KeyframeEffect && a.effect.getTiming().iterations !== Infinity && a.effect.target?.contains(el))
        .map((a) => a.finished.catch(() => {})),
    ).then(() => {}),
  );

/**
 * Returns once the page has drawn a frame: the scroll and resize events of
 * what came before have then been sent. An observer's first report comes after
 * them, and unlike the page's animation frames the test's clock does not hold it.
 */
const drawnFrame = (element: Locator) =>
  element.evaluate(
    () =>
      new Promise<void>((resolve) => {
        const drawn = new IntersectionObserver(() => {
          drawn.disconnect();
          resolve();
        });
        drawn.observe(document.documentElement);
      }),
  );

/**
 * A pointer press where the element is drawn now, as a user's: it does not
 * wait for the element to rest and scrolls nothing. The robot's own click
 * retries while its target still moves, and from its second try on it
 * scrolls the target's container to bring the target to an edge or the
 * middle; the page hears of that scroll with its next frame, after the press,
 * and a popup the press opened takes it for a scroll of the page and closes.
 * For the same reason the press waits until the page has drawn a frame: the
 * scroll and resize events of what came before (the test's own scrolls and
 * resizes among them) have then been sent, as they have for what a user's
 * pointer acts on.
 */
export async function pointerPress(element: Locator): Promise<void> {
  await element.waitFor();
  await drawnFrame(element);
  const box = await element.boundingBox();
  if (!box) throw new Error("the element has no box");
  await element.page().mouse.click(box.x + box.width / 2, box.y + box.height / 2);
}

/**
 * Gives the page's window another size, and returns once the page has had
 * its resize event: the browser sends it with the next frame, which on a
 * loaded machine can come after the test's next press, and a popup that press
 * opened would take it for the window's own resize and close.
 */
export async function resizeWindow(page: Page, size: { width: number; height: number }): Promise<void> {
  const now = page.viewportSize();
  if (now?.width === size.width && now.height === size.height) return;
  await page.evaluate(() => {
    const w = window as unknown as { __resized?: boolean };
    w.__resized = false;
    window.addEventListener("resize", () => (w.__resized = true), { once: true });
  });
  await page.setViewportSize(size);
  await page.waitForFunction(() => (window as unknown as { __resized?: boolean }).__resized === true);
}

/**
 * Scrolls an element into view (to the nearest edge, or to `block`) once it
 * has come to rest, as a user scrolls what they see, and returns once the page
 * has drawn the scroll: like the resize event, the scroll event comes with the
 * next frame, which on a loaded machine can come after the test's next action,
 * and a popup that action opened would take it for a scroll of the page and
 * close.
 */
export async function scrollIntoView(element: Locator, block: ScrollLogicalPosition = "nearest"): Promise<void> {
  await settledMotion(element);
  await element.evaluate((el, block) => el.scrollIntoView({ block, inline: "nearest", behavior: "instant" }), block);
  await drawnFrame(element);
}

/**
 * Where a popup lies against the window and its trigger, once it has
 * finished opening: wholly inside the
 * window, opening from the trigger's lower or upper edge (at most `gap` px
 * away) and overlapping it across. All three are true for a popup drawn
 * where its trigger is.
 */
export async function popupPlacement(page: Page, popup: Locator, trigger: Locator, gap = 8) {
  await settledAnimations(popup);
  const [p, t] = await Promise.all([popup.boundingBox(), trigger.boundingBox()]);
  const view = page.viewportSize();
  if (!p || !t || !view) throw new Error("popup, trigger or window has no box");
  const below = p.y - (t.y + t.height);
  const above = t.y - (p.y + p.height);
  return {
    inside: p.x >= 0 && p.y >= 0 && p.x + p.width <= view.width && p.y + p.height <= view.height,
    nextToTrigger: (below >= 0 && below <= gap) || (above >= 0 && above <= gap),
    acrossTrigger: p.x < t.x + t.width && p.x + p.width > t.x,
    box: `${Math.round(p.x)},${Math.round(p.y)} ${Math.round(p.width)}×${Math.round(p.height)} by trigger ${Math.round(t.x)},${Math.round(t.y)}`,
  };
}

export const PLACED_BY_TRIGGER = { inside: true, nextToTrigger: true, acrossTrigger: true };

/**
 * Where a handwritten line's ink lies. The drawing-in mask covers the line's
 * own box in its unturned frame, so the ink (the glyphs' drawn extent, which
 * handwriting lets lean past the advance widths and the line height) is
 * measured with the turn taken off; the turned box must then lie inside every
 * clipping ancestor and the window.
 */
export async function inkFit(line: Locator) {
  await line.waitFor();
  await line.page().evaluate(() => document.fonts.ready);
  // Measured at rest: entrance animations move the line while they run.
  await line.page().waitForFunction(() =>
    document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getTiming().iterations === Infinity),
  );
  await line.scrollIntoViewIfNeeded();
  return line.evaluate((el: HTMLElement) => {
    const style = getComputedStyle(el);
    const ctx = document.createElement("canvas").getContext("2d")!;
    ctx.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    const ink = ctx.measureText(el.textContent ?? "");
    const turned = el.getBoundingClientRect();
    const inline = el.style.rotate;
    el.style.rotate = "none";
    const box = el.getBoundingClientRect();
    const range = document.createRange();
    range.selectNodeContents(el);
    const text = range.getClientRects()[0]!;  // the text's inline box: its baseline lies the font's ascent below its top
    el.style.rotate = inline;
    const baseline = text.top + ink.fontBoundingBoxAscent;
    const drawn = {
      left: text.left - ink.actualBoundingBoxLeft,
      right: text.left + ink.actualBoundingBoxRight,
      top: baseline - ink.actualBoundingBoxAscent,
      bottom: baseline + ink.actualBoundingBoxDescent,
    };
    const inside = (r: { left: number; right: number; top: number; bottom: number }, o: { left: number; right: number; top: number; bottom: number }) =>
      r.left >= o.left - 0.5 && r.right <= o.right + 0.5 && r.top >= o.top - 0.5 && r.bottom <= o.bottom + 0.5;
    const clips: DOMRect[] = [];
    for (let a = el.parentElement; a; a = a.parentElement) {
      const s = getComputedStyle(a);
      if (s.overflowX !== "visible" || s.overflowY !== "visible") clips.push(a.getBoundingClientRect());
    }
    const round = (r: { left: number; right: number; top: number; bottom: number }) =>
      [r.left, r.top, r.right, r.bottom].map((v) => Math.round(v * 10) / 10).join(",");
    return {
      inkInsideMask: inside(drawn, box),
      insideClips: clips.every((c) => inside(turned, c)),
      insideWindow: inside(turned, { left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight }),
      detail: `ink ${round(drawn)} mask ${round(box)} turned ${round(turned)}`,
    };
  });
}

export const INK_FITS = { inkInsideMask: true, insideClips: true, insideWindow: true };
