// Shooting days as the project's tools number them, so that "Day 3" in the page is "Day 3" for an
// assistant too.
import type { Item, Settings } from './types';

const DAY_MS = 86_400_000;

// Seconds of the camera's clock: the UTC time moved by the project's offset, else the camera's own local
// time read as if it were UTC; 0 when the item has no time.
export function shotSeconds(item: Pick<Item, 't_utc' | 't_local'>, tz: number): number {
  if (typeof item.t_utc === 'number') return item.t_utc + tz * 3600;
  if (typeof item.t_local === 'string') {
    const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})/.exec(item.t_local);
    if (m) {
      const ms = Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]);
      if (!Number.isNaN(ms)) return ms / 1000;
    }
  }
  return 0;
}

export function dateOf(seconds: number): string {
  return new Date(seconds * 1000).toISOString().slice(0, 10);
}

function dateMs(date: string): number {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date);
  return m ? Date.UTC(+m[1], +m[2] - 1, +m[3]) : NaN;
}

export interface DayInfo {
  /** item key → day number (≤ 0: outside the main days) */
  byKey: Map<string, number>;
  /** item key → shooting date YYYY-MM-DD */
  dateByKey: Map<string, string>;
  /** distinct dates, sorted */
  dates: string[];
  /** date → day number */
  numberOf: Map<string, number>;
  first: number;
}

export function shootingDays(items: Item[], settings: Settings | undefined): DayInfo {
  const tz = Number(settings?.tz) || 0;
  const dateByKey = new Map<string, string>();
  for (const item of items) dateByKey.set(item.key, dateOf(shotSeconds(item, tz)));
  const dates = [...new Set(dateByKey.values())].sort();
  const numberOf = new Map<string, number>();
  let first: number;
  const start = settings?.trip?.start ? dateMs(settings.trip.start) : NaN;
  if (!Number.isNaN(start)) {
    first = 1;
    const end = settings?.trip?.end ? dateMs(settings.trip.end) : NaN;
    for (const d of dates) {
      const t = dateMs(d);
      if (t < start) numberOf.set(d, 0);
      else if (!Number.isNaN(end) && t > end) numberOf.set(d, -1);
      else numberOf.set(d, Math.round((t - start) / DAY_MS) + 1);
    }
  } else {
    const given = Math.trunc(Number(settings?.dayStart));
    first = Number.isFinite(given) && settings?.dayStart !== undefined ? given : 1;
    dates.forEach((d, i) => numberOf.set(d, i + first));
  }
  const byKey = new Map<string, number>();
  for (const [key, d] of dateByKey) byKey.set(key, numberOf.get(d) ?? 0);
  return { byKey, dateByKey, dates, numberOf, first };
}

// "Day 3" for a main day; the date as DD.MM for a day outside them.
export function dayTitle(n: number, date: string | null, dayWord: string, outside: string): string {
  if (n > 0) return `${dayWord} ${n}`;
  if (date) return `${date.slice(8, 10)}.${date.slice(5, 7)}`;
  return outside;
}

export interface DayGroup<T> {
  date: string;
  day: number;
  items: T[];
}

// Items of each shooting date together, dates in order, items in their library order within a date.
export function groupByDay(items: Item[], info: DayInfo): DayGroup<Item>[] {
  const groups = new Map<string, DayGroup<Item>>();
  for (const d of info.dates) groups.set(d, { date: d, day: info.numberOf.get(d) ?? 0, items: [] });
  for (const item of items) {
    const d = info.dateByKey.get(item.key);
    if (d) groups.get(d)?.items.push(item);
  }
  return [...groups.values()].filter((g) => g.items.length > 0);
}
