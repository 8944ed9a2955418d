import { describe, expect, it } from 'vitest';
import { WORDS } from '../src/i18n';
import { warningTexts } from '../src/render';

describe('the warnings of a finished film', () => {
  const status = {
    warnings: ['Шрифт «Nonexistent Sans» не установлен — тексты набраны шрифтом «DejaVu Sans»', 'older words'],
    warning_codes: [
      { code: 'font_missing', font: 'Nonexistent Sans', used: 'DejaVu Sans' },
      { code: 'sound_missing', file: 'gone.wav' },
      { code: 'subs_missing', n: 3 },
      { code: 'request', text: '#2: no footage' },
      { code: 'left_out', card: 4, why: 'gap' },
      { code: 'left_out', card: 5, why: 'missing' },
    ],
  };

  it('turns each code into the page’s words, in English and in Russian', () => {
    expect(warningTexts(status, WORDS.en)).toEqual([
      'The font “Nonexistent Sans” is not installed, so the texts were set in “DejaVu Sans”.',
      'The sound file “gone.wav” could not be read, so its track is not in the film.',
      '3 pieces have no subtitles in the chosen language and go without.',
      '#2: no footage',
      'Card #4 is not in the film: an AI fragment without footage yet.',
      'Card #5 is not in the film: its footage is no longer in the folder.',
    ]);
    expect(warningTexts(status, WORDS.ru)).toEqual([
      'Шрифт «Nonexistent Sans» не установлен — тексты набраны шрифтом «DejaVu Sans».',
      'Звуковой файл «gone.wav» не прочитать — его дорожки в фильме нет.',
      '3 куска без субтитров на выбранном языке — они идут без них.',
      '#2: no footage',
      'Карточки #4 нет в фильме: ИИ-фрагмент пока без материала.',
      'Карточки #5 нет в фильме: её материала больше нет в папке.',
    ]);
  });

  it('shows an older server’s sentences as they are, and nothing when there is nothing', () => {
    expect(warningTexts({ warnings: ['Нет субтитров у 2 кусков'] }, WORDS.en)).toEqual(['Нет субтитров у 2 кусков']);
    for (const st of [null, undefined, {}, { warnings: [], warning_codes: [] }]) expect(warningTexts(st, WORDS.ru)).toEqual([]);
    // A code the page does not know yet says what it can.
    expect(warningTexts({ warning_codes: [{ code: 'new_kind', text: 'said plainly' }, { code: 'bare' }] }, WORDS.en)).toEqual(['said plainly']);
  });
});
