// The theme store: the preference ("system", "light" or "dark"; "light" when
// nothing valid is stored), the effective theme on the root's `data-theme`,
// and the theme switch with its circular reveal.
import { useSyncExternalStore } from "react";
import { runViewTransition } from "./motion";
import { onStoredChange, readStored, writeStored } from "./storage";

export type ThemePreference = "system" | "light" | "dark";
export type Theme = "light" | "dark";

export const THEME_KEY = "sorvalen.theme";
const DARK_QUERY = "(prefers-color-scheme: dark)";

function readPreference(): ThemePreference {
  const value = readStored(THEME_KEY);
  return value === "system" || value === "light" || value === "dark" ? value : "light";
}

let preference: ThemePreference = readPreference();
const listeners = new Set<() => void>();

export function themePreference(): ThemePreference {
  return preference;
}

export function effectiveTheme(): Theme {
  if (preference !== "system") return preference;
  return typeof matchMedia === "function" && matchMedia(DARK_QUERY).matches ? "dark" : "light";
}

function applyTheme(): void {
  if (typeof document !== "undefined") document.documentElement.dataset.theme = effectiveTheme();
  for (const listener of [...listeners]) listener();
}

export function setThemePreference(value: ThemePreference): void {
  preference = value;
  writeStored(THEME_KEY, value, "theme");
  applyTheme();
}

export function subscribeTheme(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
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
  applyTheme();
  matchMedia(DARK_QUERY).addEventListener("change", () => {
    if (preference === "system") applyTheme();
  });
  onStoredChange(THEME_KEY, () => {
    preference = readPreference();
    applyTheme();
  });
}

export interface ThemeState {
  preference: ThemePreference;
  effective: Theme;
}

let snapshot: ThemeState = { preference, effective: "light" };
function themeSnapshot(): ThemeState {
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
