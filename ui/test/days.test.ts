import { describe, expect, it } from 'vitest';
import { dayTitle, groupByDay, shootingDays, shotSeconds } from '../src/days';
import type { Item } from '../src/types';

const at = (key: string, date: string, time = '12:00:00'): Item =>
  ({ key, id: key, name: key, kind: 'video', t_utc: Date.parse(`${date}T${time}Z`) / 1000, t_local: null } as Item);

describe('shooting days', () => {
  const items = [at('a', '2024-07-02'), at('b', '2024-07-03'), at('c', '2024-07-05'), at('d', '2024-07-09')];

  it.each([
    ['trip with an end', { trip: { start: '2024-07-03', end: '2024-07-08' } }, [0, 1, 3, -1], ['02.07', 'Day 1', 'Day 3', '09.07']],
    ['no trip, dayStart 1', { dayStart: 1 }, [1, 2, 3, 4], ['Day 1', 'Day 2', 'Day 3', 'Day 4']],
    ['no trip, dayStart 5', { dayStart: 5 }, [5, 6, 7, 8], ['Day 5', 'Day 6', 'Day 7', 'Day 8']],
    ['trip without an end', { trip: { start: '2024-07-03' } }, [0, 1, 3, 7], ['02.07', 'Day 1', 'Day 3', 'Day 7']],
  ])('%s', (_name, settings, numbers, titles) => {
    const info = shootingDays(items, settings);
    expect(items.map((i) => info.byKey.get(i.key))).toEqual(numbers);
    expect(items.map((i) => dayTitle(info.byKey.get(i.key)!, info.dateByKey.get(i.key)!, 'Day', 'Outside'))).toEqual(titles);
  });

  it('moves UTC times by the project offset across midnight', () => {
    const late = at('x', '2024-07-02', '22:30:00');
    expect(shootingDays([late], { tz: 2 }).dateByKey.get('x')).toBe('2024-07-03');
    expect(shootingDays([late], {}).dateByKey.get('x')).toBe('2024-07-02');
  });

  it('reads the camera local time as UTC and ignores the offset for it', () => {
    const item = { key: 'p', t_utc: null, t_local: '2024-07-02T23:10:00' } as Item;
    expect(shotSeconds(item, 5)).toBe(Date.parse('2024-07-02T23:10:00Z') / 1000);
    expect(shootingDays([item], { tz: 5 }).dateByKey.get('p')).toBe('2024-07-02');
  });

  it('puts items without any time on 1970-01-01', () => {
    const none = { key: 'n', t_utc: null, t_local: 'garbage' } as Item;
    const info = shootingDays([none, at('a', '2024-07-02')], {});
    expect(info.dateByKey.get('n')).toBe('1970-01-01');
    expect(info.byKey.get('n')).toBe(1);
    expect(info.byKey.get('a')).toBe(2);
  });

  it('groups in date order keeping library order inside a day', () => {
    const list = [at('late', '2024-07-05'), at('one', '2024-07-02', '10:00:00'), at('two', '2024-07-02', '08:00:00')];
    const groups = groupByDay(list, shootingDays(list, {}));
    expect(groups.map((g) => [g.day, g.items.map((i) => i.key)])).toEqual([[1, ['one', 'two']], [2, ['late']]]);
  });
});
