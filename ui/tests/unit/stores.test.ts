// The language and theme stores read their preference when the page loads,
// so each case loads the modules afresh over its own storage and platform.
import { afterEach, describe, expect, it, vi } from "vitest";
import { MemoryStorage } from "./support";

interface Platform {
  stored?: Record<string, string>;
  storageThrows?: boolean;
  language?: string;
  dark?: boolean;
}

function stubPlatform({ stored = {}, storageThrows = false, language = "pt-BR", dark = false }: Platform) {
  const storage = new MemoryStorage();
  for (const [key, value] of Object.entries(stored)) storage.setItem(key, value);
  if (storageThrows) {
    storage.getItem = () => {
      throw new Error("denied");
    };
    storage.setItem = () => {
      throw new Error("denied");
    };
  }
  const handlers = new Map<string, ((event: unknown) => void)[]>();
  const style = new Map<string, string>();
  const root = {
    lang: "pt-BR",
    dataset: {} as Record<string, string>,
    style: { setProperty: (name: string, value: string) => style.set(name, value) },
  };
  vi.stubGlobal("localStorage", storage);
  vi.stubGlobal("navigator", { language });
  vi.stubGlobal("matchMedia", (query: string) => ({
    matches: query.includes("dark") ? dark : false,
    addEventListener: () => {},
  }));
  vi.stubGlobal("document", { documentElement: root });
  vi.stubGlobal("window", {
    innerWidth: 1000,
    innerHeight: 800,
    addEventListener: (type: string, handler: (event: unknown) => void) =>
      handlers.set(type, [...(handlers.get(type) ?? []), handler]),
    removeEventListener: () => {},
  });
  const fire = (type: string, event: unknown = {}) => (handlers.get(type) ?? []).forEach((h) => h(event));
  return { storage, root, style, fire };
}

async function loadStores() {
  vi.resetModules();
  const language = await import("../../src/lib/language");
  const theme = await import("../../src/lib/theme");
  return { language, theme };
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("language store", () => {
  it.each<[string, Platform, string, string, string]>([
    ["a stored fr reads as system; pt-PT gives pt", { stored: { "sorvalen.language": "fr" }, language: "pt-PT" }, "system", "pt", "pt-BR"],
    ["nothing stored, en-GB", { language: "en-GB" }, "system", "en", "en"],
    ["nothing stored, es", { language: "es" }, "system", "en", "en"],
    ["stored en wins over a Portuguese web view", { stored: { "sorvalen.language": "en" }, language: "pt-BR" }, "en", "en", "en"],
    ["unreadable storage reads as system", { storageThrows: true, language: "PT" }, "system", "pt", "pt-BR"],
  ])("%s", async (_name, platform, preference, effective, lang) => {
    const { root } = stubPlatform(platform);
    const { language } = await loadStores();
    language.initLanguage();
    expect(language.languagePreference()).toBe(preference);
    expect(language.effectiveLanguage()).toBe(effective);
    expect(root.lang).toBe(lang);
  });

  it("calls every listener on each apply and follows other windows through the storage event", async () => {
    const { storage, root, fire } = stubPlatform({ language: "pt-BR" });
    const { language } = await loadStores();
    language.initLanguage();
    const seen: string[] = [];
    language.subscribeLanguage(() => seen.push(language.effectiveLanguage()));

    language.setLanguagePreference("en");
    expect(storage.getItem("sorvalen.language")).toBe("en");
    storage.setItem("sorvalen.language", "pt"); // written by another window
    fire("storage", { key: "sorvalen.language" });
    fire("storage", { key: "sorvalen.theme" }); // another key: ignored
    language.setLanguagePreference("pt"); // no change, still an apply
    expect(seen).toEqual(["en", "pt", "pt"]);
    expect(root.lang).toBe("pt-BR");
  });

  it("follows the web view's language only while on system", async () => {
    const platform = stubPlatform({ stored: { "sorvalen.language": "pt" }, language: "pt-BR" });
    const { language } = await loadStores();
    language.initLanguage();
    const listener = vi.fn();
    language.subscribeLanguage(listener);
    vi.stubGlobal("navigator", { language: "en-US" });
    platform.fire("languagechange");
    expect(listener).not.toHaveBeenCalled();
    language.setLanguagePreference("system");
    platform.fire("languagechange");
    expect(listener).toHaveBeenCalledTimes(2);
    expect(platform.root.lang).toBe("en");
  });

  it("keeps a preference that could not be stored, and logs it", async () => {
    const { root } = stubPlatform({ storageThrows: true, language: "pt-BR" });
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const { language } = await loadStores();
    language.initLanguage();
    language.setLanguagePreference("en");
    expect(language.languagePreference()).toBe("en");
    expect(root.lang).toBe("en");
    expect(String(error.mock.calls[0]?.[0])).toContain("[language]");
  });
});

describe("theme store", () => {
  it.each<[string, Platform, string, string]>([
    ["nothing stored reads as light, not system", { dark: true }, "light", "light"],
    ["a stored blue reads as light", { stored: { "sorvalen.theme": "blue" }, dark: true }, "light", "light"],
    ["system follows the colour scheme", { stored: { "sorvalen.theme": "system" }, dark: true }, "system", "dark"],
    ["stored dark", { stored: { "sorvalen.theme": "dark" } }, "dark", "dark"],
    ["unreadable storage reads as light", { storageThrows: true, dark: true }, "light", "light"],
  ])("%s", async (_name, platform, preference, effective) => {
    const { root } = stubPlatform(platform);
    const { theme } = await loadStores();
    theme.initTheme();
    expect(theme.themePreference()).toBe(preference);
    expect(root.dataset.theme).toBe(effective);
  });

  it("follows another window's choice through the storage event", async () => {
    const { storage, root, fire } = stubPlatform({});
    const { theme } = await loadStores();
    theme.initTheme();
    storage.setItem("sorvalen.theme", "dark");
    fire("storage", { key: "sorvalen.theme" });
    expect(theme.themePreference()).toBe("dark");
    expect(root.dataset.theme).toBe("dark");
  });
});

describe("switchThemeFrom", () => {
  it("grows the new theme from the point to the farthest window corner", async () => {
    const { root, style, storage } = stubPlatform({});
    const { theme } = await loadStores();
    theme.initTheme();
    theme.switchThemeFrom("dark", { x: 100, y: 50 });
    expect(style.get("--sv-reveal-x")).toBe("100px");
    expect(style.get("--sv-reveal-y")).toBe("50px");
    expect(style.get("--sv-reveal-r")).toBe(`${Math.sqrt(900 ** 2 + 750 ** 2)}px`);
    // This document offers no view transitions: the change is made at once.
    expect(root.dataset.theme).toBe("dark");
    expect(storage.getItem("sorvalen.theme")).toBe("dark");
  });
});
