// The main window's rules that do not need React: the start-up handshake, the
// polling interval, the bookkeeping after a status change and the tolerance
// of failed polls.
import type { RecordingStatus, SessionRecord } from "./types";

export const HANDSHAKE_MAX_FAILURES = 25;
export const HANDSHAKE_RETRY_MS = 800;
/** An attempt that has not answered by then counts as failed, so a hung call never keeps "Conectando…" up. */
export const HANDSHAKE_ATTEMPT_MS = 5000;
export const POLL_FAST_MS = 2000;
export const POLL_SLOW_MS = 8000;
/** Failed status polls in a row that send the window back to the connecting screen. */
export const POLL_FAILURES_TO_RECONNECT = 3;

export const IDLE_STATUS: RecordingStatus = {
  state: "idle",
  session: null,
  call_active: false,
  silence_stop_in: null,
  call_end_stop_in: null,
};

export class TimeoutError extends Error {
  constructor(what: string, ms: number) {
    super(`${what} did not answer within ${ms} ms`);
    this.name = "TimeoutError";
  }
}

/** `promise`, or a rejection once `ms` have passed without an answer. */
export function withTimeout<T>(promise: Promise<T>, ms: number, what: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new TimeoutError(what, ms)), ms);
    promise.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (err: unknown) => {
        clearTimeout(timer);
        reject(err);
      },
    );
  });
}

export interface HandshakeCalls {
  health(): Promise<unknown>;
  status(): Promise<RecordingStatus>;
  listSessions(): Promise<SessionRecord[]>;
}

export type HandshakeResult = { ok: true; status: RecordingStatus; sessions: SessionRecord[] } | { ok: false };

const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/**
 * Tries until the back end answers `health`, then `status` and `list_sessions`
 * together, each attempt bounded in time. Gives up after 25 failures. Returns
 * null as soon as `current()` turns false (the run was superseded).
 */
export async function runHandshake(calls: HandshakeCalls, current: () => boolean): Promise<HandshakeResult | null> {
  let failures = 0;
  for (;;) {
    try {
      const answer = await withTimeout(
        (async () => {
          await calls.health();
          const [status, sessions] = await Promise.all([calls.status(), calls.listSessions()]);
          return { status, sessions };
        })(),
        HANDSHAKE_ATTEMPT_MS,
        "handshake",
      );
      if (!current()) return null;
      return { ok: true, ...answer };
    } catch (err) {
      if (!current()) return null;
      failures += 1;
      if (failures >= HANDSHAKE_MAX_FAILURES) {
        console.error("[startup] the back end did not answer:", err);
        return { ok: false };
      }
    }
    await wait(HANDSHAKE_RETRY_MS);
    if (!current()) return null;
  }
}

export function pollInterval(state: RecordingStatus["state"], anyProcessing: boolean): number {
  return state === "recording" || anyProcessing ? POLL_FAST_MS : POLL_SLOW_MS;
}

export interface StatusBook {
  previousState: RecordingStatus["state"];
  lastRecordingId: string | null;
  selectedSessionId: string | null;
}

/**
 * After a status change: remember the recording's id; when a recording ended
 * (stopped anywhere) and nothing is selected, its meeting becomes selected.
 */
export function afterStatusChange(book: StatusBook, status: RecordingStatus): StatusBook {
  let { lastRecordingId, selectedSessionId } = book;
  if (status.state === "recording" && status.session) lastRecordingId = status.session.id;
  if (book.previousState === "recording" && status.state !== "recording" && selectedSessionId === null) {
    selectedSessionId = lastRecordingId;
  }
  return { previousState: status.state, lastRecordingId, selectedSessionId };
}
