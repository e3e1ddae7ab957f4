// The language store: the user's preference ("system", "pt" or "en"), the
// effective language, and the listeners called after every apply. One store
// per page; windows keep each other in step through the storage event.
import { createPreferenceStore } from "./preference";

export type LanguagePreference = "system" | "pt" | "en";
export type Language = "pt" | "en";

export const LANGUAGE_KEY = "sorvalen.language";

const store = createPreferenceStore<LanguagePreference>({
  key: LANGUAGE_KEY,
  values: ["system", "pt", "en"],
  fallback: "system",
  tag: "language",
  effect: () => {
    if (typeof document !== "undefined") {
      document.documentElement.lang = effectiveLanguage() === "pt" ? "pt-BR" : "en";
    }
  },
});

export const languagePreference = store.get;
export const setLanguagePreference = store.set;
export const subscribeLanguage = store.subscribe;

/** Computed on every call, so a change of the web view's language is seen while on "system". */
export function effectiveLanguage(): Language {
  const preference = store.get();
  if (preference !== "system") return preference;
  const tag = typeof navigator === "undefined" ? "" : (navigator.language ?? "");
  return tag.toLowerCase().startsWith("pt") ? "pt" : "en";
}

export function initLanguage(): void {
  store.follow();
  window.addEventListener("languagechange", () => {
    if (store.get() === "system") store.apply();
  });
}
