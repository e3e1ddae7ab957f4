import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  afterStatusChange,
  HANDSHAKE_ATTEMPT_MS,
  HANDSHAKE_RETRY_MS,
  IDLE_STATUS,
  pollInterval,
  runHandshake,
  type HandshakeCalls,
} from "../../src/lib/shellState";
import type { RecordingStatus, SessionRecord } from "../../src/lib/types";

const rec = (id: string): RecordingStatus => ({ ...IDLE_STATUS, state: "recording", session: { id } as SessionRecord });

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function calls(listSessions: () => Promise<SessionRecord[]>, health: () => Promise<unknown> = async () => true): HandshakeCalls {
  return { health, status: async () => IDLE_STATUS, listSessions };
}

describe("start-up handshake", () => {
  it("gives up at the 25th failure, after 24 waits", async () => {
    const listSessions = vi.fn(() => Promise.reject("no store"));
    let result: unknown = "pending";
    void runHandshake(calls(listSessions), () => true).then((r) => (result = r));
    await vi.advanceTimersByTimeAsync(24 * HANDSHAKE_RETRY_MS - 1);
    expect(result).toBe("pending");
    await vi.advanceTimersByTimeAsync(1);
    expect(result).toEqual({ ok: false });
    expect(listSessions).toHaveBeenCalledTimes(25);
  });

  it("counts an attempt that hangs as a failure once its time is up", async () => {
    let n = 0;
    const health = () => (n++ === 0 ? new Promise(() => {}) : Promise.resolve(true));
    let result: unknown = "pending";
    void runHandshake(calls(async () => [], health), () => true).then((r) => (result = r));
    await vi.advanceTimersByTimeAsync(HANDSHAKE_ATTEMPT_MS + HANDSHAKE_RETRY_MS);
    expect(result).toEqual({ ok: true, status: IDLE_STATUS, sessions: [] });
  });

  it("stops without a result once superseded", async () => {
    let current = true;
    const listSessions = vi.fn(() => Promise.reject("no store"));
    let result: unknown = "pending";
    void runHandshake(calls(listSessions), () => current).then((r) => (result = r));
    await vi.advanceTimersByTimeAsync(3 * HANDSHAKE_RETRY_MS);
    current = false;
    await vi.advanceTimersByTimeAsync(30 * HANDSHAKE_RETRY_MS);
    expect(result).toBeNull();
    expect(listSessions.mock.calls.length).toBeLessThanOrEqual(5);
  });
});

describe("polling", () => {
  it.each([
    ["idle", false, 8000],
    ["idle", true, 2000],
    ["recording", false, 2000],
    ["recording", true, 2000],
  ] as const)("state %s, processing %s: every %i ms", (state, processing, ms) => {
    expect(pollInterval(state, processing)).toBe(ms);
  });
});

describe("a recording that stopped elsewhere", () => {
  it.each([
    ["stopped, nothing selected: its meeting opens", "recording", "r1", null, IDLE_STATUS, "r1"],
    ["stopped, another meeting selected: the selection stays", "recording", "r1", "m2", IDLE_STATUS, "m2"],
    ["still recording: nothing changes", "recording", "r1", null, rec("r1"), null],
    ["idle to idle: nothing opens", "idle", "r1", null, IDLE_STATUS, null],
    ["a new recording: remembered, nothing selected", "idle", null, null, rec("r2"), null],
  ] as const)("%s", (_name, previousState, lastRecordingId, selected, status, expected) => {
    const after = afterStatusChange({ previousState, lastRecordingId, selectedSessionId: selected }, status);
    expect(after.selectedSessionId).toBe(expected);
    expect(after.previousState).toBe(status.state);
  });

  it("remembers the recording's id for when it ends", () => {
    let book = afterStatusChange({ previousState: "idle", lastRecordingId: null, selectedSessionId: null }, rec("r9"));
    expect(book.lastRecordingId).toBe("r9");
    book = afterStatusChange(book, IDLE_STATUS);
    expect(book.selectedSessionId).toBe("r9");
  });
});
