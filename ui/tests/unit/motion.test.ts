import { afterEach, describe, expect, it, vi } from "vitest";
import { runViewTransition } from "../../src/lib/motion";

interface Deferred {
  resolve: () => void;
  reject: (err: unknown) => void;
  promise: Promise<void>;
}
function deferred(): Deferred {
  let resolve!: () => void;
  let reject!: (err: unknown) => void;
  const promise = new Promise<void>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { resolve, reject, promise };
}

function stubDocument({ reduced = false, hidden = false, transitions = true } = {}) {
  const root = { dataset: {} as Record<string, string> };
  const started: { ready: Deferred; finished: Deferred }[] = [];
  const doc: Record<string, unknown> = { documentElement: root, hidden };
  if (transitions) {
    doc.startViewTransition = (update: () => void) => {
      update();
      const entry = { ready: deferred(), finished: deferred() };
      started.push(entry);
      return { ready: entry.ready.promise, finished: entry.finished.promise };
    };
  }
  vi.stubGlobal("document", doc);
  vi.stubGlobal("matchMedia", () => ({ matches: reduced }));
  return { root, started };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("runViewTransition", () => {
  it.each([
    ["no view transitions offered", { transitions: false }],
    ["a hidden document", { hidden: true }],
    ["reduced motion", { reduced: true }],
  ])("runs the change at once with %s", (_name, options) => {
    const { root, started } = stubDocument(options);
    const change = vi.fn();
    runViewTransition("screen", change);
    expect(change).toHaveBeenCalledTimes(1);
    expect(started).toHaveLength(0);
    expect(root.dataset.transition).toBeUndefined();
  });

  it("names the transition on the root until it finishes", async () => {
    const { root, started } = stubDocument();
    const change = vi.fn();
    runViewTransition("page", change);
    expect(change).toHaveBeenCalledTimes(1);
    expect(root.dataset.transition).toBe("page");
    started[0]!.finished.resolve();
    await settle();
    expect(root.dataset.transition).toBeUndefined();
  });

  it("leaves the attribute to a later transition and removes it once both end", async () => {
    const { root, started } = stubDocument();
    runViewTransition("screen", () => {});
    runViewTransition("theme", () => {});
    started[0]!.finished.resolve();
    await settle();
    expect(root.dataset.transition).toBe("theme");
    started[1]!.finished.reject(new Error("skipped"));
    await settle();
    expect(root.dataset.transition).toBeUndefined();
  });

  it("logs failures to get ready except aborts", async () => {
    const { started } = stubDocument();
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    runViewTransition("screen", () => {});
    runViewTransition("screen", () => {});
    started[0]!.ready.reject(Object.assign(new Error("aborted"), { name: "AbortError" }));
    started[1]!.ready.reject(new Error("invalid state"));
    await settle();
    expect(error).toHaveBeenCalledTimes(1);
    expect(error.mock.calls[0]?.[0]).toBe("[view-transition]");
  });
});
