import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { NOTES_AUTOSAVE_MS, NotesAutosaver, type NotesSaveStatus } from "../../src/lib/notesAutosave";

interface Request {
  text: string;
  resolve(): void;
  reject(err: unknown): void;
}

// A saver whose requests stay open until the case answers them.
function rig(value = "") {
  const requests: Request[] = [];
  const statuses: NotesSaveStatus[] = [];
  const saver = new NotesAutosaver(value, {
    save: (text) =>
      new Promise<void>((resolve, reject) => {
        requests.push({ text, resolve, reject });
      }),
    onStatus: (s) => statuses.push(s),
    onError: () => {},
  });
  return { saver, requests, statuses };
}

const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("notes autosave", () => {
  it("saves once, 800 ms after the last keystroke of a burst", async () => {
    const { saver, requests } = rig();
    for (let i = 1; i <= 20; i++) {
      saver.change("a".repeat(i));
      await vi.advanceTimersByTimeAsync(300);
    }
    expect(requests).toEqual([]);
    await vi.advanceTimersByTimeAsync(NOTES_AUTOSAVE_MS - 300 - 1);
    expect(requests).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(requests.map((r) => r.text)).toEqual(["a".repeat(20)]);
  });

  it("flushes a pending save at once, and sends nothing when none is pending", async () => {
    const { saver, requests } = rig("x");
    saver.flush();
    expect(requests).toEqual([]);
    saver.change("xy");
    await vi.advanceTimersByTimeAsync(300);
    saver.flush();  // the editor went away 300 ms after the key
    expect(requests.map((r) => r.text)).toEqual(["xy"]);
    await vi.advanceTimersByTimeAsync(2000);
    expect(requests).toHaveLength(1);
  });

  it("keeps one request in flight and sends the newest text after it, whatever order the answers would take", async () => {
    const { saver, requests, statuses } = rig();
    saver.change("one");
    saver.flush();
    saver.change("one two");
    saver.flush();
    saver.change("one two three");
    saver.flush();
    expect(requests.map((r) => r.text)).toEqual(["one"]);
    requests[0]!.resolve();
    await settle();
    // The middle text was superseded while waiting; only the newest goes out.
    expect(requests.map((r) => r.text)).toEqual(["one", "one two three"]);
    expect(statuses.at(-1)).toBe("saving");
    requests[1]!.resolve();
    await settle();
    expect(statuses.at(-1)).toBe("saved");
    expect(saver.base).toBe("one two three");
  });

  it("reports a failure, keeps the text and retries on the next change", async () => {
    const { saver, requests, statuses } = rig("base");
    saver.change("typed");
    saver.flush();
    requests[0]!.reject("disk full");
    await settle();
    expect(statuses).toEqual(["saving", "error"]);
    expect(saver.latest).toBe("typed");
    expect(saver.base).toBe("base");
    saver.change("typed!");
    await vi.advanceTimersByTimeAsync(NOTES_AUTOSAVE_MS);
    expect(requests.map((r) => r.text)).toEqual(["typed", "typed!"]);
  });

  it("retries a failed save when the editor is left, once per leave", async () => {
    const { saver, requests } = rig("base");
    saver.change("typed");
    await vi.advanceTimersByTimeAsync(NOTES_AUTOSAVE_MS);
    requests[0]!.reject("busy");
    await settle();
    saver.flush();  // blur or close after the failure
    expect(requests.map((r) => r.text)).toEqual(["typed", "typed"]);
    saver.flush();  // still in flight: nothing more
    expect(requests).toHaveLength(2);
    requests[1]!.resolve();
    await settle();
    saver.flush();  // saved: nothing pending
    expect(requests).toHaveLength(2);
  });

  it.each([
    ["nothing typed: the new value is shown", false, "from server", "from server"],
    ["unsaved typing: the typing stays", true, null, "mine"],
  ])("a new stored value, %s", async (_name, typed, shown, latest) => {
    const { saver } = rig("old");
    if (typed) saver.change("mine");
    expect(saver.setValue("from server")).toBe(shown);
    expect(saver.latest).toBe(latest);
    expect(saver.base).toBe("from server");
  });

  it("takes a new stored value once the typing is saved", async () => {
    const { saver, requests } = rig("old");
    saver.change("mine");
    saver.flush();
    requests[0]!.resolve();
    await settle();
    expect(saver.setValue("refreshed")).toBe("refreshed");
  });
});
