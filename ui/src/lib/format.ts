// Formatting of clocks, durations, dates and sizes in the effective language.
import { currentTexts } from "../i18n/texts";

const pad2 = (n: number) => String(n).padStart(2, "0");

/** H:MM:SS from one hour on, else MM:SS; negative and non-numbers read as 0. */
export function formatClock(seconds: number): string {
  const whole = Number.isFinite(seconds) ? Math.max(0, Math.trunc(seconds)) : 0;
  const hours = Math.floor(whole / 3600);
  const minutes = Math.floor((whole % 3600) / 60);
  const secs = whole % 60;
  return hours > 0 ? `${hours}:${pad2(minutes)}:${pad2(secs)}` : `${pad2(minutes)}:${pad2(secs)}`;
}

/** Rounded minutes, at least one; hours from 60 minutes on. */
export function formatDuration(seconds: number): string {
  const t = currentTexts().common;
  const minutes = Math.max(1, Math.round((Number.isFinite(seconds) ? seconds : 0) / 60));
  if (minutes < 60) return t.durationMin(minutes);
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  return rest !== 0 ? t.durationHourMin(hours, rest) : t.durationHour(hours);
}

const SESSION_ID_START = /^(\d{4})(\d{2})(\d{2})-(\d{2})(\d{2})(\d{2})/;

/** The local start time written at the head of a session id, or now when it has none. */
export function sessionStartFromId(id: string): Date {
  const m = SESSION_ID_START.exec(id);
  if (!m) return new Date();
  const [year, month, day, hour, minute, second] = m.slice(1).map(Number) as [
    number, number, number, number, number, number,
  ];
  return new Date(year, month - 1, day, hour, minute, second);
}

const SIZE_UNITS = ["B", "KB", "MB", "GB", "TB"] as const;

export function formatFileSize(bytes: number): string {
  let value = Number.isFinite(bytes) ? bytes : 0;
  let unit = 0;
  while (value >= 1024 && unit < SIZE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const digits = unit === 0 || value >= 10 ? 0 : 1;
  const number = new Intl.NumberFormat(currentTexts().common.intlLocale, {
    maximumFractionDigits: digits,
  }).format(value);
  return `${number} ${SIZE_UNITS[unit]}`;
}

function sameDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

/** Today, yesterday, or the short weekday, day and month (never the year). */
export function formatDayLabel(date: Date, now: Date = new Date()): string {
  const t = currentTexts().common;
  if (sameDay(date, now)) return t.today;
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (sameDay(date, yesterday)) return t.yesterday;
  return t.dayLabel(t.weekdays[date.getDay()] ?? "", date.getDate(), t.months[date.getMonth()] ?? "");
}

/** Like formatDayLabel, with the year after a day that is neither today nor yesterday. */
export function formatDayLabelWithYear(date: Date, now: Date = new Date()): string {
  const label = formatDayLabel(date, now);
  const t = currentTexts().common;
  return label === t.today || label === t.yesterday ? label : t.dayLabelYear(label, date.getFullYear());
}

/** The locale's time of day with two-digit hour and minute. */
export function formatTime(date: Date): string {
  return new Intl.DateTimeFormat(currentTexts().common.intlLocale, {
    hour: "2-digit",
    minute: "2-digit",
  }).format(date);
}
