// Reading and writing the page's local storage. A storage that throws (disabled,
// full, denied) reads as absent; a failed write is reported to the caller.

export function readStored(key: string): string | null {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/** Writes `value` under `key`; a failure is logged with the store's tag and swallowed. */
export function writeStored(key: string, value: string, tag: string): void {
  try {
    globalThis.localStorage.setItem(key, value);
  } catch (err) {
    console.error(`[${tag}] could not store ${key}:`, err);
  }
}

/** Calls `handler` whenever another window changes `key` (or clears the storage). */
export function onStoredChange(key: string, handler: () => void): () => void {
  const listener = (event: StorageEvent) => {
    if (event.key === key || event.key === null) handler();
  };
  window.addEventListener("storage", listener);
  return () => window.removeEventListener("storage", listener);
}
