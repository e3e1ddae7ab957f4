// The private-notes autosave rule, apart from React so that it can be driven
// by fake timers: a save 800 ms after the last change, a flush on blur or
// close, and at most one request in flight (a newer text waits for it and is
// sent next), so an older save can never land after a newer one.

export const NOTES_AUTOSAVE_MS = 800;

export type NotesSaveStatus = "idle" | "saving" | "saved" | "error";

export interface NotesAutosaveHooks {
  save(text: string): Promise<unknown>;
  onStatus(status: NotesSaveStatus): void;
  /** Reports a failed save (the console line). */
  onError?(err: unknown): void;
}

export class NotesAutosaver {
  /** The newest text typed. */
  latest: string;
  /** The newest text known to be stored. */
  base: string;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private inFlight = false;
  /** A text waiting for the request in flight. */
  private queued: string | null = null;
  /** The last save failed. */
  private failed = false;

  constructor(
    value: string,
    private readonly hooks: NotesAutosaveHooks,
  ) {
    this.latest = value;
    this.base = value;
  }

  change(text: string): void {
    this.latest = text;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      this.send(text);
    }, NOTES_AUTOSAVE_MS);
  }

  /**
   * Saves at once when a save is pending, or when the last save failed and
   * its text is still unsaved (so leaving the editor retries it rather than
   * dropping it); nothing otherwise.
   */
  flush(): void {
    if (this.timer !== null) {
      clearTimeout(this.timer);
      this.timer = null;
      this.send(this.latest);
    } else if (this.failed && !this.inFlight && this.latest !== this.base) {
      this.send(this.latest);
    }
  }

  get pending(): boolean {
    return this.timer !== null || this.inFlight;
  }

  /**
   * A new stored value from the caller. Returns the text to show: the value
   * when nothing typed is unsaved, else null (the user's text stays).
   */
  setValue(value: string): string | null {
    const clean = this.latest === this.base && this.timer === null && this.queued === null;
    this.base = value;
    if (!clean) return null;
    this.latest = value;
    return value;
  }

  private send(text: string): void {
    if (this.inFlight) {
      this.queued = text;
      return;
    }
    this.inFlight = true;
    this.hooks.onStatus("saving");
    this.hooks.save(text).then(
      () => this.settled(text, true, undefined),
      (err: unknown) => this.settled(text, false, err),
    );
  }

  private settled(text: string, ok: boolean, err: unknown): void {
    this.inFlight = false;
    this.failed = !ok;
    if (ok) this.base = text;
    else this.hooks.onError?.(err);
    const next = this.queued;
    this.queued = null;
    if (next !== null) {
      this.send(next);
      return;
    }
    this.hooks.onStatus(ok ? "saved" : "error");
  }
}
