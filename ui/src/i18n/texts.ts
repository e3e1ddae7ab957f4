// Text lookup: the table of the effective language.
import { useSyncExternalStore } from "react";
import { effectiveLanguage, subscribeLanguage } from "../lib/language";
import { en } from "./en";
import { pt, type Texts } from "./pt";

export type { Texts };
export const tables: { readonly pt: Texts; readonly en: Texts } = { pt, en };

/** The whole table of the effective language at the moment of the call. */
export function currentTexts(): Texts {
  return tables[effectiveLanguage()];
}

/** The same table for a component, re-rendered whenever the effective language changes. */
export function useTexts(): Texts {
  return useSyncExternalStore(subscribeLanguage, currentTexts);
}
