import { describe, expect, it } from 'vitest';
import { GAP, HEAD_H, TILE_H, layout, rowAt } from '../src/grid';
import type { Item } from '../src/types';

const item = (n: number, dur = 2) => ({ key: `k${n}`, id: `c${n}`, name: `c${n}`, kind: 'video', dur }) as unknown as Item;
const group = (date: string, day: number, count: number, from = 0) => ({ date, day, items: Array.from({ length: count }, (_, i) => item(from + i)) });

describe('grid layout', () => {
  it('stacks a heading and full rows per day, the last row holding the rest', () => {
    const { rows, offsets, total } = layout([group('2024-07-03', 1, 5), group('2024-07-04', 2, 3, 5)], 2);
    expect(rows.map((r) => (r.kind === 'head' ? `h${r.day}:${r.count}:${r.dur}` : r.items.map((i) => i.key).join(',')))).toEqual(
      ['h1:5:10', 'k0,k1', 'k2,k3', 'k4', 'h2:3:6', 'k5,k6', 'k7']);
    const T = TILE_H + GAP;
    expect(Array.from(offsets)).toEqual([0, HEAD_H, HEAD_H + T, HEAD_H + 2 * T, HEAD_H + 3 * T, 2 * HEAD_H + 3 * T, 2 * HEAD_H + 4 * T, total]);
    expect(total).toBe(2 * HEAD_H + 5 * T);
  });

  it('finds the row under a position at and around every boundary', () => {
    const { rows, offsets, total } = layout([group('2024-07-03', 1, 7)], 3);
    const n = rows.length;
    for (let i = 0; i < n; i++) {
      expect(rowAt(offsets, n, offsets[i])).toBe(i);
      expect(rowAt(offsets, n, offsets[i + 1] - 0.5)).toBe(i);
    }
    expect([rowAt(offsets, n, -500), rowAt(offsets, n, total + 500)]).toEqual([0, n - 1]);
    expect(rowAt(new Float64Array([0]), 0, 100)).toBe(0);
  });
});
