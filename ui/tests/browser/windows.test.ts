// The built page in Debian's Chromium, with a mocked shell bridge: two windows
// of one profile keep language and theme in step through the storage event,
// and reduced motion leaves nothing animating.
import { mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { chromium, type BrowserContext, type Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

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

// Serves the built page like the shell does: unknown paths get the index page.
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

// The bridge a window's page sees; it records every command the page sends.
function bridgeScript(label: string): string {
  return `
    window.__calls = [];
    window.__SORVALEN__ = {
      label: ${JSON.stringify(label)},
      invoke(name, args) {
        window.__calls.push({ name, args });
        if (name === "is_macos") return Promise.resolve(false);
        if (name === "set_ui_language") return Promise.resolve(null);
        return Promise.reject("Command " + name + " not found");
      },
      listen() { return () => {}; },
    };`;
}

let server: Server;
let context: BrowserContext;
let baseUrl = "";
let profile = "";

async function openWindow(label: string): Promise<Page> {
  const page = await context.newPage();
  await page.addInitScript(bridgeScript(label));
  await page.goto(baseUrl);
  await page.waitForFunction(() => document.documentElement.dataset.theme !== undefined);
  return page;
}

const uiLanguageCalls = (page: Page) =>
  page.evaluate(() =>
    (window as unknown as { __calls: { name: string; args: { language: string } }[] }).__calls
      .filter((call) => call.name === "set_ui_language")
      .map((call) => call.args.language),
  );

beforeAll(async () => {
  if (!DIST || !statSync(join(DIST, "index.html"), { throwIfNoEntry: false })) {
    throw new Error("SORVALEN_UI_DIST must name a built page (index.html at its root)");
  }
  server = await serve(DIST);
  baseUrl = `http://127.0.0.1:${(server.address() as AddressInfo).port}/`;
  profile = mkdtempSync(join(tmpdir(), "sorvalen-ui-profile-"));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
    locale: "pt-BR",
  });
});

afterAll(async () => {
  await context?.close();
  server?.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

describe("page in the windows", () => {
  it("follows language and theme chosen in another window", async () => {
    const widget = await openWindow("widget");
    const main = await openWindow("main");

    expect(await widget.evaluate(() => document.documentElement.dataset.window)).toBe("widget");
    expect(await main.evaluate(() => document.documentElement.dataset.window)).toBeUndefined();
    expect(await main.evaluate(() => document.documentElement.lang)).toBe("pt-BR");
    expect(await main.evaluate(() => document.documentElement.dataset.theme)).toBe("light");
    await main.getByText("Conectando…").waitFor();
    expect(await uiLanguageCalls(main)).toEqual(["pt"]);

    // The other window writes both keys; the main window follows through the storage event.
    await widget.evaluate(() => {
      localStorage.setItem("sorvalen.language", "en");
      localStorage.setItem("sorvalen.theme", "dark");
    });
    await main.getByText("Connecting…").waitFor();
    await main.waitForFunction(() => document.documentElement.dataset.theme === "dark");
    expect(await main.evaluate(() => document.documentElement.lang)).toBe("en");
    expect(await main.evaluate(() => getComputedStyle(document.body).color)).toBe("rgb(241, 239, 230)");
    expect(await main.evaluate(() => getComputedStyle(document.documentElement).colorScheme)).toBe("light");
    expect(await uiLanguageCalls(main)).toEqual(["pt", "en"]);

    // Only the main window reports the language to the back end.
    expect(await uiLanguageCalls(widget)).toEqual([]);
    await widget.close();
    await main.close();
  });

  it("applies the design rules of the style sheet", async () => {
    const page = await openWindow("main");
    const rules = await page.evaluate(() => {
      const add = (html: string) => {
        const host = document.createElement("div");
        host.innerHTML = html;
        document.body.append(host);
        return host;
      };
      const style = (el: Element | null | undefined, pseudo?: string) => getComputedStyle(el!, pseudo);
      const root = document.documentElement;
      const sorv = () => style(root).getPropertyValue("--color-sorv").trim();
      const entered = add('<div class="sv-enter" style="--sv-delay: 120ms; --sv-i: 3"></div>').firstElementChild;
      const cascade = add(`<div class="sv-cascade">${"<p></p>".repeat(10)}</div>`).firstElementChild!;
      const md = add(
        '<div class="sv-md"><h2>a</h2><ul><li>x</li></ul><h2>b</h2><ol><li>y</li></ol><h3>c</h3><p>z</p></div>',
      ).firstElementChild!;
      const lightSorv = sorv();
      root.dataset.theme = "dark";
      const darkSorv = sorv();
      root.dataset.theme = "light";
      return {
        enterDelay: style(entered).animationDelay,
        ninth: style(cascade.children[8]).animationDelay,
        tenth: style(cascade.children[9]).animationDelay,
        mdFirst: style(md.children[0]).marginTop,
        afterBullets: style(md.children[2]).marginTop,
        h3AfterNumbers: style(md.children[4]).marginTop,
        mdLast: style(md.children[5]).marginBottom,
        lightSorv,
        darkSorv,
      };
    });
    expect(rules).toEqual({
      enterDelay: "0.3s",
      ninth: "0.56s",
      tenth: "0.56s",
      mdFirst: "0px",
      afterBullets: "0px",
      h3AfterNumbers: "20px",
      mdLast: "0px",
      lightSorv: "#9bc53d",
      darkSorv: "#9bc53d",
    });
    await page.close();

    const widget = await openWindow("widget");
    const surfaces = await widget.evaluate(() =>
      [document.documentElement, document.body, document.getElementById("root")!].map((el) => {
        const s = getComputedStyle(el);
        return `${s.backgroundColor} ${s.overflow}`;
      }),
    );
    expect(surfaces).toEqual(Array(3).fill("rgba(0, 0, 0, 0) hidden"));
    await widget.close();
  });

  it("leaves no animation running under reduced motion", async () => {
    const classes = [
      "sv-enter", "sv-fade", "sv-delayed", "sv-pop", "sv-panel-in", "sv-grow-x", "sv-sorv", "sv-land",
      "sv-draw", "sv-write", "sv-menu", "sv-toast", "sv-scrim", "sv-dialog", "sv-bar", "sv-caret",
      "sv-spin", "sv-rec", "widget-in", "widget-leave", "call-prompt", "call-prompt-leave",
    ];
    const running = async (page: Page) => {
      await page.evaluate((names) => {
        const host = document.createElement("div");
        host.id = "motion-fixture";
        for (const name of names) {
          const element = document.createElement("div");
          element.className = name;
          element.style.background = "red";
          host.append(element);
        }
        const cascade = document.createElement("div");
        cascade.className = "sv-cascade";
        cascade.append(document.createElement("p"), document.createElement("p"));
        host.append(cascade);
        document.body.append(host);
      }, classes);
      return page.evaluate(() =>
        document
          .getAnimations()
          .filter((animation) => animation.playState === "running").length,
      );
    };

    // Without the preference the endless ones at least (bar, caret, spin, pulse) are running.
    const moving = await openWindow("main");
    expect(await running(moving)).toBeGreaterThanOrEqual(4);
    await moving.close();

    const still = await openWindow("main");
    await still.emulateMedia({ reducedMotion: "reduce" });
    expect(await running(still)).toBe(0);
    expect(
      await still.evaluate(() => getComputedStyle(document.querySelector(".sv-rec")!, "::after").content),
    ).toBe("none");
    await still.close();
  });
});
