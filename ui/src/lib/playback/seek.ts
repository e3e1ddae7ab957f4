// The end of a media element's seek, with a limit.

/** How long a stretch waits for its element to reach the stretch's start. */
export const SEEK_LIMIT_MS = 10_000;

/**
 * Resolves once `element` is no longer seeking (at once when it is not).
 * Rejects when the element fails, or when the seek has not ended within
 * `limitMs`: a position whose data cannot be read leaves an element seeking
 * for good, and whoever waits must not wait with it.
 */
export function seekSettled(element: HTMLMediaElement, limitMs: number = SEEK_LIMIT_MS): Promise<void> {
  if (!element.seeking) return Promise.resolve();
  return new Promise<void>((resolve, reject) => {
    const end = (error: Error | null) => {
      clearTimeout(timer);
      element.removeEventListener("seeked", seeked);
      element.removeEventListener("error", failed);
      if (error) reject(error);
      else resolve();
    };
    const seeked = () => end(null);
    const failed = () => end(new Error("the element failed while seeking"));
    const timer = setTimeout(() => end(new Error(`the seek did not end within ${limitMs} ms`)), limitMs);
    element.addEventListener("seeked", seeked);
    element.addEventListener("error", failed);
  });
}
