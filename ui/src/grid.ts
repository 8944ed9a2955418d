// Geometry of the footage grid: day headings and rows of tiles stacked at fixed heights, so the rows on
// screen can be found without measuring the DOM.
import type { DayGroup } from './days';
import type { Item } from './types';

// A tile: its picture (95 px high at the narrowest) and 31 px of name under it.
export const TILE_H = 126;
export const TILE_NAME_H = 31;
export const HEAD_H = 34;
export const GAP = 8;

export type Row = { kind: 'head'; date: string; day: number; count: number; dur: number } | { kind: 'tiles'; items: Item[] };

// Rows of the groups at a column count and tile height; offsets[i] is row i's top and
// offsets[rows.length] the total.
export function layout(groups: DayGroup<Item>[], cols: number, tileH = TILE_H) {
  const rows: Row[] = [];
  for (const g of groups) {
    rows.push({ kind: 'head', date: g.date, day: g.day, count: g.items.length, dur: g.items.reduce((s, i) => s + (i.dur ?? 0), 0) });
    for (let i = 0; i < g.items.length; i += cols) rows.push({ kind: 'tiles', items: g.items.slice(i, i + cols) });
  }
  const offsets = new Float64Array(rows.length + 1);
  let y = 0;
  rows.forEach((r, i) => {
    offsets[i] = y;
    y += r.kind === 'head' ? HEAD_H : tileH + GAP;
  });
  offsets[rows.length] = y;
  return { rows, offsets, total: y };
}

// Index of the row under y: the last row starting at or above it (0 above the first, the last row below
// the end). Any ascending list of starts will do: the storyboard finds its cards by time and by x with it.
export function rowAt(offsets: ArrayLike<number>, n: number, y: number) {
  let lo = 0;
  let hi = n - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (offsets[mid] <= y) lo = mid;
    else hi = mid - 1;
  }
  return Math.max(0, lo);
}
