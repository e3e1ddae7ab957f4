// The theme store: the preference ("system", "light" or "dark"; "light" when
// nothing valid is stored), the effective theme on the root's `data-theme`,
// and the theme switch with its circular reveal.
import { useSyncExternalStore } from "react";
import { runViewTransition } from "./motion";
import { createPreferenceStore } from "./preference";

export type ThemePreference = "system" | "light" | "dark";
export type Theme = "light" | "dark";

export const THEME_KEY = "sorvalen.theme";
const DARK_QUERY = "(prefers-color-scheme: dark)";

const store = createPreferenceStore<ThemePreference>({
  key: THEME_KEY,
  values: ["system", "light", "dark"],
  fallback: "light",
  tag: "theme",
  effect: () => {
    if (typeof document !== "undefined") document.documentElement.dataset.theme = effectiveTheme();
  },
});

export const themePreference = store.get;
export const setThemePreference = store.set;
export const subscribeTheme = store.subscribe;

export function effectiveTheme(): Theme {
  const preference = store.get();
  if (preference !== "system") return preference;
  return typeof matchMedia === "function" && matchMedia(DARK_QUERY).matches ? "dark" : "light";
}

/** Switches the theme with the new one growing as a circle from `point` (window pixels). */
export function switchThemeFrom(value: ThemePreference, point: { x: number; y: number }): void {
  const style = document.documentElement.style;
  const dx = Math.max(point.x, window.innerWidth - point.x);
  const dy = Math.max(point.y, window.innerHeight - point.y);
  style.setProperty("--sv-reveal-x", `${point.x}px`);
  style.setProperty("--sv-reveal-y", `${point.y}px`);
  style.setProperty("--sv-reveal-r", `${Math.sqrt(dx * dx + dy * dy)}px`);
  runViewTransition("theme", () => setThemePreference(value));
}

export function initTheme(): void {
  store.follow();
  matchMedia(DARK_QUERY).addEventListener("change", () => {
    if (store.get() === "system") store.apply();
  });
}

export interface ThemeState {
  preference: ThemePreference;
  effective: Theme;
}

let snapshot: ThemeState = { preference: store.get(), effective: "light" };
function themeSnapshot(): ThemeState {
  const preference = store.get();
  const effective = effectiveTheme();
  if (snapshot.preference !== preference || snapshot.effective !== effective) {
    snapshot = { preference, effective };
  }
  return snapshot;
}

/** The preference and the effective theme; re-renders when either has changed after an apply. */
export function useTheme(): ThemeState {
  return useSyncExternalStore(subscribeTheme, themeSnapshot);
}
