import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLanguagePreference } from "../../src/lib/language";
import {
  formatClock,
  formatDayLabel,
  formatDuration,
  formatFileSize,
  formatTime,
  sessionStartFromId,
} from "../../src/lib/format";
import { MemoryStorage } from "./support";

beforeEach(() => {
  vi.stubGlobal("localStorage", new MemoryStorage());
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("formatClock", () => {
  it.each([
    [3725, "1:02:05"],
    [65, "01:05"],
    [0, "00:00"],
    [-5, "00:00"],
    [59.9, "00:59"],
    [3600, "1:00:00"],
    [36000 + 61, "10:01:01"],
    [Number.NaN, "00:00"],
  ])("%s s reads %s", (seconds, text) => {
    expect(formatClock(seconds)).toBe(text);
  });
});

describe("formatDuration", () => {
  it.each([
    [0, "1 min", "1 min"],
    [89, "1 min", "1 min"],
    [90, "2 min", "2 min"],
    [3570, "1 h", "1 hr"],
    [3599, "1 h", "1 hr"],
    [5400, "1 h 30 min", "1 hr 30 min"],
    [7200, "2 h", "2 hr"],
  ])("%s s reads %s (pt) and %s (en)", (seconds, ptText, enText) => {
    setLanguagePreference("pt");
    expect(formatDuration(seconds)).toBe(ptText);
    setLanguagePreference("en");
    expect(formatDuration(seconds)).toBe(enText);
  });
});

describe("formatFileSize", () => {
  it.each([
    [1536, "1,5 KB", "1.5 KB"],
    [1000, "1.000 B", "1,000 B"],
    [10485760, "10 MB", "10 MB"],
    [1023, "1.023 B", "1,023 B"],
    [1024, "1 KB", "1 KB"],
    [0, "0 B", "0 B"],
    [15 * 1024 + 512, "16 KB", "16 KB"],
    [1024 ** 4 * 2048, "2.048 TB", "2,048 TB"],
  ])("%s bytes read %s (pt) and %s (en)", (bytes, ptText, enText) => {
    setLanguagePreference("pt");
    expect(formatFileSize(bytes)).toBe(ptText);
    setLanguagePreference("en");
    expect(formatFileSize(bytes)).toBe(enText);
  });
});

describe("formatDayLabel", () => {
  const cases: [string, Date, Date, string, string][] = [
    ["same day", new Date(2025, 5, 10, 0, 1), new Date(2025, 5, 10, 23, 59), "Hoje", "Today"],
    ["day before", new Date(2025, 5, 9, 23, 59), new Date(2025, 5, 10, 0, 1), "Ontem", "Yesterday"],
    ["across a month end", new Date(2025, 1, 28, 12), new Date(2025, 2, 1, 8), "Ontem", "Yesterday"],
    ["across a year end", new Date(2024, 11, 31, 23), new Date(2025, 0, 1, 0, 30), "Ontem", "Yesterday"],
    ["older day", new Date(2025, 2, 3, 9), new Date(2025, 5, 10), "Seg, 3 de mar", "Mon, Mar 3"],
    ["another year, same label", new Date(2024, 2, 3, 9), new Date(2025, 5, 10), "Dom, 3 de mar", "Sun, Mar 3"],
  ];
  it.each(cases)("%s", (_name, date, now, ptText, enText) => {
    setLanguagePreference("pt");
    expect(formatDayLabel(date, now)).toBe(ptText);
    setLanguagePreference("en");
    expect(formatDayLabel(date, now)).toBe(enText);
  });
});

describe("formatTime", () => {
  it("writes two-digit hours and minutes in the language's locale", () => {
    const date = new Date(2025, 2, 3, 9, 5);
    setLanguagePreference("pt");
    expect(formatTime(date)).toBe("09:05");
    setLanguagePreference("en");
    // ICU separates the day period with a narrow no-break space.
    expect(formatTime(date).replace(/\u202f/g, " ")).toBe("09:05 AM");
  });
});

describe("sessionStartFromId", () => {
  it("reads the local start at the head of the id, ignoring what follows", () => {
    expect(sessionStartFromId("20250303-091502-123")).toEqual(new Date(2025, 2, 3, 9, 15, 2));
    expect(sessionStartFromId("20241231-235959")).toEqual(new Date(2024, 11, 31, 23, 59, 59));
  });

  it.each(["fld-20250303-091502-123", "2025033-091502", "20250303-0915", "", "abcdefgh-ijklmn"])(
    "%j gives the present moment",
    (id) => {
      vi.useFakeTimers();
      vi.setSystemTime(new Date(2026, 0, 2, 3, 4, 5));
      expect(sessionStartFromId(id)).toEqual(new Date(2026, 0, 2, 3, 4, 5));
    },
  );
});
