// The language store: the user's preference ("system", "pt" or "en"), the
// effective language, and the listeners called after every apply. One store
// per page; windows keep each other in step through the storage event.
import { onStoredChange, readStored, writeStored } from "./storage";

export type LanguagePreference = "system" | "pt" | "en";
export type Language = "pt" | "en";

export const LANGUAGE_KEY = "sorvalen.language";

function readPreference(): LanguagePreference {
  const value = readStored(LANGUAGE_KEY);
  return value === "pt" || value === "en" || value === "system" ? value : "system";
}

let preference: LanguagePreference = readPreference();
const listeners = new Set<() => void>();

export function languagePreference(): LanguagePreference {
  return preference;
}

/** Computed on every call, so a change of the web view's language is seen while on "system". */
export function effectiveLanguage(): Language {
  if (preference !== "system") return preference;
  const tag = typeof navigator === "undefined" ? "" : (navigator.language ?? "");
  return tag.toLowerCase().startsWith("pt") ? "pt" : "en";
}

function applyLanguage(): void {
  if (typeof document !== "undefined") {
    document.documentElement.lang = effectiveLanguage() === "pt" ? "pt-BR" : "en";
  }
  for (const listener of [...listeners]) listener();
}

export function setLanguagePreference(value: LanguagePreference): void {
  preference = value;
  writeStored(LANGUAGE_KEY, value, "language");
  applyLanguage();
}

export function subscribeLanguage(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

export function initLanguage(): void {
  applyLanguage();
  window.addEventListener("languagechange", () => {
    if (preference === "system") applyLanguage();
  });
  onStoredChange(LANGUAGE_KEY, () => {
    preference = readPreference();
    applyLanguage();
  });
}
