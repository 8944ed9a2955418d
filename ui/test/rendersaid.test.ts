import { describe, expect, it } from 'vitest';
import { WORDS } from '../src/i18n';
import { errorText, fieldText } from '../src/said';

// What the built-in renderer reports, as the server sends it (render/builtin_render.cpp, render/request.cpp).
describe('render stages and errors by code', () => {
  const cases: { body: Record<string, unknown>; field: string; en: string; ru: string }[] = [
    { body: { stage: 'piece 2 of 3', stage_code: 'render_piece', stage_args: { i: 2, n: 3 } }, field: 'stage', en: 'piece 2 of 3', ru: 'кусок 2 из 3' },
    { body: { stage: 'done', stage_code: 'render_done', stage_args: {} }, field: 'stage', en: 'done', ru: 'готово' },
    { body: { error: 'no clip a.mp4', error_code: 'render_no_clip', error_args: { clip: 'a.mp4' } }, field: 'error', en: 'no clip a.mp4', ru: 'нет клипа a.mp4' },
    {
      body: { error: 'piece 3: "in" is missing', code: 'render_request', args: { part: 'piece', n: 3, field: 'in', problem: 'missing' } },
      field: '',
      en: 'piece 3: “in” is missing',
      ru: 'кусок 3: нет «in»',
    },
    {
      body: { error: 'sound track 2: "len" is not a number', code: 'render_request', args: { part: 'track', n: 2, field: 'len', problem: 'not_number' } },
      field: '',
      en: 'sound track 2: “len” is not a number',
      ru: 'звуковая дорожка 2: «len» — не число',
    },
    { body: { error: 'No file for piece 4', code: 'render_export_no_file', args: { n: 4 } }, field: '', en: 'No file for piece 4', ru: 'Нет файла для куска 4' },
    {
      body: { error: 'Piece 1: "in" is missing', code: 'render_export_piece', args: { n: 1, detail: '"in" is missing', detail_code: 'request_field', detail_args: { field: 'in', problem: 'missing' } } },
      field: '',
      en: 'Piece 1: “in” is missing',
      ru: 'Кусок 1: нет «in»',
    },
    {
      body: { error: 'Unusable frame settings: frame rate 0', code: 'render_export_settings', args: { detail: 'frame rate 0', detail_code: 'export_fps', detail_args: { fps: 0 } } },
      field: '',
      en: 'Unusable frame settings: frame rate 0',
      ru: 'Недопустимые параметры кадра: частота кадров 0',
    },
  ];
  it('words them in the page language', () => {
    for (const c of cases) {
      const say = (w: typeof WORDS.en) => (c.field ? fieldText(c.body, c.field, w) : errorText(c.body, w));
      expect(say(WORDS.en)).toBe(c.en);
      expect(say(WORDS.ru)).toBe(c.ru);
    }
  });
});
