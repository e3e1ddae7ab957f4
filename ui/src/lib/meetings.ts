// The meeting list's filtering and day grouping.
import { formatDayLabel, formatDayLabelWithYear, sessionStartFromId } from "./format";
import type { SessionRecord } from "./types";

/** The sessions whose lower-cased title holds the trimmed, lower-cased query (no accent folding). */
export function filterSessions<T extends Pick<SessionRecord, "title">>(sessions: readonly T[], query: string): T[] {
  const q = query.trim().toLowerCase();
  if (q === "") return [...sessions];
  return sessions.filter((s) => s.title.toLowerCase().includes(q));
}

export interface DayGroup<T> {
  /** The local calendar day, "YYYY-MM-DD". */
  key: string;
  label: string;
  sessions: T[];
}

function dayKey(date: Date): string {
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

/**
 * Groups by the local day each session started (read from its id). Groups keep
 * the order of their first appearance, sessions the list order. Days of
 * another year than `now` carry the year in their label, so two days with the
 * same weekday, day and month never merge.
 */
export function groupByDay<T extends Pick<SessionRecord, "id">>(sessions: readonly T[], now: Date = new Date()): DayGroup<T>[] {
  const groups = new Map<string, DayGroup<T>>();
  for (const session of sessions) {
    const start = sessionStartFromId(session.id);
    const key = dayKey(start);
    let group = groups.get(key);
    if (!group) {
      const label =
        start.getFullYear() === now.getFullYear() ? formatDayLabel(start, now) : formatDayLabelWithYear(start, now);
      group = { key, label, sessions: [] };
      groups.set(key, group);
    }
    group.sessions.push(session);
  }
  return [...groups.values()];
}

/**
 * One read of the list at a time. A call made while a read runs shares one
 * more read that starts when it ends, so that a burst of change events (a
 * sync page sends one for each of hundreds of meetings) reads the list at most
 * twice, and every caller still gets a read that began after its call.
 */
export function coalescedReads(read: () => Promise<void>): () => Promise<void> {
  let running: Promise<void> | null = null;
  let queued: Promise<void> | null = null;
  const start = (): Promise<void> => {
    const current: Promise<void> = read()
      .catch(() => {})
      .finally(() => {
        if (running === current) running = null;
      });
    running = current;
    return current;
  };
  return () => {
    if (queued) return queued;
    if (!running) return start();
    const next: Promise<void> = running.then(() => {
      queued = null;
      return start();
    });
    queued = next;
    return next;
  };
}
