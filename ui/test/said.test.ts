import { describe, expect, it } from 'vitest';
import { WORDS } from '../src/i18n';
import { errorText, fieldText } from '../src/said';

describe('server messages by code', () => {
  it('has the same codes in both languages, and English words without Cyrillic', () => {
    expect(Object.keys(WORDS.ru.said).sort()).toEqual(Object.keys(WORDS.en.said).sort());
    const probe = { n: 3, i: 1, name: 'x', file: 'a.mp4', text: 'why', seconds: 2, free: 1, need: 2 };
    for (const [code, say] of Object.entries(WORDS.en.said)) {
      expect(say(probe), code).not.toMatch(/[а-яё]/i);
      expect(say({}), code).not.toMatch(/undefined|NaN/);
      expect(WORDS.ru.said[code]({}), code).not.toMatch(/undefined|NaN/);
    }
  });

  it('translates a known code, and shows the server words for an unknown one or none', () => {
    const busy = { error: 'A render is already running', code: 'render_busy', args: {} };
    expect(errorText(busy, WORDS.ru)).toBe('Рендер уже идёт');
    expect(errorText(busy, WORDS.en)).toBe('A render is already running');
    expect(errorText({ error: 'something new', code: 'from_a_newer_server' }, WORDS.ru)).toBe('something new');
    expect(errorText({ error: 'plain words' }, WORDS.ru)).toBe('plain words');
    expect(errorText({ ok: true }, WORDS.ru)).toBe('');
    expect(errorText(null, WORDS.ru)).toBe('');
    expect(fieldText({ stage: 'starting', stage_code: 'render_busy', stage_args: {} }, 'stage', WORDS.ru)).toBe('Рендер уже идёт');
    expect(fieldText({ stage: 'starting' }, 'stage', WORDS.ru)).toBe('starting');
  });

  it('translates a reason carried inside another message, and keeps the English one it does not know', () => {
    const grade = (why: Record<string, unknown>) => ({
      error: 'unusable colour grade filter', code: 'render_grade',
      args: { filters: 'movie=/etc/passwd', why: 'the filter movie is not a colour grade filter', ...why },
    });
    const known = grade({ why_code: 'grade_not_grade', why_args: { filter: 'movie' } });
    expect(errorText(known, WORDS.ru)).toBe('недопустимый фильтр цветокоррекции: movie=/etc/passwd (фильтр movie не относится к цветокоррекции)');
    expect(errorText(known, WORDS.en)).toContain('(the filter movie is not a colour grade filter)');
    expect(errorText(grade({ why_code: 'grade_from_later' }), WORDS.ru)).toContain('(the filter movie is not a colour grade filter)');
  });
});
