// A stored preference of the page (language, theme): read from local storage
// at load, kept in memory, written back on change, applied on every change
// and followed across windows through the storage event.
import { onStoredChange, readStored, writeStored } from "./storage";

export interface PreferenceStore<P extends string> {
  get(): P;
  /** Keeps the value, stores it (a failure is logged and the value still applies), then applies. */
  set(value: P): void;
  /** Runs the page effect, then every listener, whether or not anything changed. */
  apply(): void;
  subscribe(listener: () => void): () => void;
  /** Applies once and from then on follows the key as other windows write it. */
  follow(): void;
}

export function createPreferenceStore<P extends string>(options: {
  key: string;
  values: readonly P[];
  fallback: P;
  tag: string;
  effect: () => void;
}): PreferenceStore<P> {
  const read = (): P => {
    const stored = readStored(options.key);
    return options.values.find((value) => value === stored) ?? options.fallback;
  };
  let preference = read();
  const listeners = new Set<() => void>();

  const store: PreferenceStore<P> = {
    get: () => preference,
    set(value) {
      preference = value;
      writeStored(options.key, value, options.tag);
      store.apply();
    },
    apply() {
      options.effect();
      for (const listener of [...listeners]) listener();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
    follow() {
      store.apply();
      onStoredChange(options.key, () => {
        preference = read();
        store.apply();
      });
    },
  };
  return store;
}
