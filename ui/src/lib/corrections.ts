// The corrections dictionary editor's rules, apart from React so that fake
// timers can drive them: the payload built from the rows, and the autosave.
//
// The autosave sends 600 ms after the last change made by the user, and only
// once the stored dictionary has arrived. The arrival itself is not a change:
// writing the dictionary straight back would race any other writer that
// reads, changes and writes it (the transcript's "learn corrections" dialog).
// Rows typed before a slow load are kept after the stored ones, so nothing
// typed is lost, and saved once the load is in. A change still waiting when
// the editor goes away is sent at once.
import type { Corrections } from "./types";

export const CORRECTIONS_AUTOSAVE_MS = 600;

export interface CorrectionRow {
  from: string;
  to: string;
}

/**
 * Trimmed pairs in row order; a row with an empty side is left out; of two
 * rows with the same trimmed `from`, the later `to` wins and the key keeps the
 * place of its first occurrence.
 */
export function correctionsPayload(rows: readonly CorrectionRow[]): Corrections {
  const payload: Corrections = {};
  for (const row of rows) {
    const from = row.from.trim();
    const to = row.to.trim();
    if (from === "" || to === "") continue;
    payload[from] = to;
  }
  return payload;
}

export function rowsFromCorrections(stored: Corrections): CorrectionRow[] {
  return Object.entries(stored).map(([from, to]) => ({ from, to: String(to) }));
}

export interface CorrectionsAutosaveHooks {
  save(payload: Corrections): Promise<unknown>;
  /** A save ended: null after a success, else the failure. */
  onSaved(error: unknown): void;
}

export class CorrectionsAutosaver {
  private rows: CorrectionRow[] = [];
  private loaded = false;
  /** The user changed the rows since the last save was sent (or ever, before the load). */
  private dirty = false;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private closed = false;

  constructor(private readonly hooks: CorrectionsAutosaveHooks) {}

  get isLoaded(): boolean {
    return this.loaded;
  }

  get pending(): boolean {
    return this.timer !== null;
  }

  /** A change by the user: the whole new row list. */
  change(rows: CorrectionRow[]): void {
    this.rows = rows;
    this.dirty = true;
    if (this.loaded) this.schedule();
  }

  /**
   * The stored dictionary arrived. Returns the rows to show: the stored ones,
   * then any row the user typed meanwhile. Typed rows make a save due.
   */
  load(stored: Corrections): CorrectionRow[] {
    if (this.closed) return this.rows;
    this.rows = [...rowsFromCorrections(stored), ...this.rows];
    this.loaded = true;
    if (this.dirty) this.schedule();
    return this.rows;
  }

  /** Sends a save that is still waiting, at once. */
  flush(): void {
    if (this.timer === null) return;
    clearTimeout(this.timer);
    this.timer = null;
    this.send();
  }

  /** The editor goes away: a waiting save is sent now, and nothing runs afterwards. */
  close(): void {
    this.flush();
    this.closed = true;
  }

  private schedule(): void {
    if (this.closed) return;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      this.send();
    }, CORRECTIONS_AUTOSAVE_MS);
  }

  private send(): void {
    this.dirty = false;
    this.hooks.save(correctionsPayload(this.rows)).then(
      () => this.hooks.onSaved(null),
      (err: unknown) => this.hooks.onSaved(err ?? "unknown failure"),
    );
  }
}
