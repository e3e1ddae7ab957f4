// Reduced motion, named view transitions and the stagger index.
import type { CSSProperties } from "react";
import { flushSync } from "react-dom";

export type TransitionName = "screen" | "page" | "panel" | "theme";

/** Asked anew at every call. */
export function prefersReducedMotion(): boolean {
  return typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
}

interface ViewTransitionLike {
  ready: Promise<void>;
  finished: Promise<void>;
}
type StartViewTransition = (update: () => void) => ViewTransitionLike;

let transitionCounter = 0;

function isAbort(err: unknown): boolean {
  return typeof err === "object" && err !== null && (err as { name?: unknown }).name === "AbortError";
}

/**
 * Runs `change` inside a document view transition named by the root's
 * `data-transition` attribute; runs it at once where transitions are not
 * offered, the document is hidden or reduced motion is preferred.
 */
export function runViewTransition(name: TransitionName, change: () => void): void {
  const doc = document as Document & { startViewTransition?: StartViewTransition };
  if (typeof doc.startViewTransition !== "function" || doc.hidden || prefersReducedMotion()) {
    change();
    return;
  }
  const mine = ++transitionCounter;
  const root = doc.documentElement;
  root.dataset.transition = name;
  const transition = doc.startViewTransition.call(doc, () => flushSync(change));
  transition.ready.catch((err: unknown) => {
    if (!isAbort(err)) console.error("[view-transition]", err);
  });
  const done = () => {
    // A later transition owns the attribute now; leave it to that one.
    if (transitionCounter === mine) delete root.dataset.transition;
  };
  transition.finished.then(done, done);
}

/** A style that sets the stagger index of the entrance animations. */
export function staggerStyle(index: number): CSSProperties {
  return { "--sv-i": index } as CSSProperties;
}
