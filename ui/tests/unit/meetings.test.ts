import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { moveHighlight } from "../../src/components/sidebar/FolderMenu";
import { setLanguagePreference } from "../../src/lib/language";
import { coalescedReads, filterSessions, groupByDay } from "../../src/lib/meetings";
import { MemoryStorage } from "./support";

beforeEach(() => {
  vi.stubGlobal("localStorage", new MemoryStorage());
  setLanguagePreference("pt");
});
afterEach(() => {
  vi.unstubAllGlobals();
});

const now = new Date(2026, 11, 14, 15, 0, 0);
const s = (id: string, title = id) => ({ id, title });

describe("day groups", () => {
  it("keys groups by calendar day and shows the year outside the current one", () => {
    const groups = groupByDay(
      [
        s("20261214-140000-a"),
        s("20261213-090000-b"),
        s("20251214-100000-c"),
        s("20261214-080000-d"),
        s("20241214-100000-e"),
        s("20261201-100000-f"),
      ],
      now,
    );
    expect(groups.map((g) => [g.label, g.sessions.map((x) => x.id.slice(-1))])).toEqual([
      ["Hoje", ["a", "d"]],
      ["Ontem", ["b"]],
      ["Dom, 14 de dez de 2025", ["c"]],
      ["Sáb, 14 de dez de 2024", ["e"]],
      ["Ter, 1 de dez", ["f"]],
    ]);
  });

  it("puts an id without a date under today", () => {
    vi.useFakeTimers({ now });
    expect(groupByDay([s("imported"), s("20261214-100000-a")], now).map((g) => g.label)).toEqual(["Hoje"]);
    vi.useRealTimers();
  });

  it("labels in English with the year after a comma", () => {
    setLanguagePreference("en");
    expect(groupByDay([s("20250301-100000-a")], now)[0]!.label).toBe("Sat, Mar 1, 2025");
  });
});

describe("search", () => {
  const list = [s("1", "Planejamento Q1"), s("2", "Revisão de código"), s("3", "planejamento anual"), s("4", "Café")];
  it.each([
    ["", ["1", "2", "3", "4"]],
    ["  PLANEJAMENTO ", ["1", "3"]],
    ["revisão", ["2"]],
    ["revisao", []],
    ["cafe", []],
    ["q1", ["1"]],
  ])("query %j finds %j", (query, ids) => {
    expect(filterSessions(list, query).map((x) => x.id)).toEqual(ids);
  });
});

describe("folder menu keys", () => {
  it.each([
    [0, 1, 3, 1],
    [2, 1, 3, 0],
    [0, -1, 3, 2],
    [1, -1, 3, 0],
    [0, 1, 0, 0],
  ])("from %i by %i among %i lands on %i", (index, step, count, expected) => {
    expect(moveHighlight(index, step, count)).toBe(expected);
  });
});

describe("coalesced reads", () => {
  it("runs one read at a time and gives the calls made meanwhile one more read", async () => {
    const pending: (() => void)[] = [];
    let reads = 0;
    const reload = coalescedReads(
      () =>
        new Promise<void>((resolve) => {
          reads += 1;
          pending.push(resolve);
        }),
    );
    const first = reload();
    const later = Array.from({ length: 500 }, () => reload());
    expect(reads).toBe(1);
    expect(new Set(later).size).toBe(1); // they all share the read after the first
    pending.shift()?.();
    await first;
    await Promise.resolve();
    expect(reads).toBe(2);
    let settled = false;
    void later[0]?.then(() => (settled = true));
    await Promise.resolve();
    expect(settled).toBe(false); // not before the read that began after the calls
    pending.shift()?.();
    await later[0];
    expect(reads).toBe(2);
    // Quiet again: the next call reads at once, and a failed read does not stop the ones after it.
    const again = coalescedReads(() => Promise.reject(new Error("x")));
    await expect(again()).resolves.toBeUndefined();
    await expect(again()).resolves.toBeUndefined();
  });
});
