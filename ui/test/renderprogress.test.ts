import { describe, expect, it } from 'vitest';
import { shownPercent } from '../src/render';

describe('the render progress the page shows', () => {
  it('is the server’s share of the work as a percentage', () => {
    // The server reports 0–1: 0.47 is 47 %, not 0 %.
    const cases: [number | null | undefined, number][] = [
      [0.47, 47], [0.13, 13], [0, 0], [1, 100], [null, 0], [undefined, 0], [1.5, 100], [-0.2, 0],
    ];
    for (const [pct, shown] of cases) expect(Math.floor(shownPercent(pct))).toBe(shown);
  });
});
