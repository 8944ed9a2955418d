import { describe, expect, it } from 'vitest';
import { lang } from '../src/i18n';
import { stageText, stepText, type Task } from '../src/llm';
import { errorText, fieldText } from '../src/said';

// Answers as the server writes them: a code with its arguments and the English words.
const refusals: { body: object; en: string; ru: string }[] = [
  {
    body: { error: 'a download is already running', code: 'llm_download_running', args: {} },
    en: 'a download is already running',
    ru: 'уже идёт скачивание',
  },
  {
    body: {
      error: 'Not enough disk space: ≈2.3 GB needed, 1.0 GB free (/home/u/.local/share/montra/llm)',
      code: 'llm_disk_short',
      args: { need: '2.3', free: '1.0', dir: '/home/u/.local/share/montra/llm' },
    },
    en: 'Not enough disk space: ≈2.3 GB needed, 1.0 GB free (/home/u/.local/share/montra/llm)',
    ru: 'Мало места на диске: нужно ≈2.3 ГБ, свободно 1.0 ГБ (/home/u/.local/share/montra/llm)',
  },
  {
    body: { error: 'no ready-made llama.cpp build for this system (ubuntu-x64)', code: 'llm_no_build', args: { pattern: 'ubuntu-x64' } },
    en: 'no ready-made llama.cpp build for this system (ubuntu-x64)',
    ru: 'нет готовой сборки llama.cpp для этой системы (ubuntu-x64)',
  },
  {
    body: { error: 'port 8792 is taken by another program', code: 'llm_port_taken', args: { port: 8792 } },
    en: 'port 8792 is taken by another program',
    ru: 'порт 8792 занят другой программой',
  },
  {
    body: {
      error: 'the file Qwen3VL-2B.gguf failed its check: size 12 instead of 34',
      code: 'llm_file_failed',
      args: { file: 'Qwen3VL-2B.gguf', why: 'size 12 instead of 34' },
    },
    en: 'the file Qwen3VL-2B.gguf failed its check: size 12 instead of 34',
    ru: 'файл Qwen3VL-2B.gguf не прошёл проверку: size 12 instead of 34',
  },
  {
    body: { error: 'Qwen3VL-2B.gguf: HTTP 404', code: 'llm_file_error', args: { file: 'Qwen3VL-2B.gguf', why: 'HTTP 404' } },
    en: 'Qwen3VL-2B.gguf: HTTP 404',
    ru: 'Qwen3VL-2B.gguf: HTTP 404',
  },
  // A code this page does not know yet shows the server's own words as they came.
  { body: { error: 'something new', code: 'llm_something_new', args: {} }, en: 'something new', ru: 'something new' },
];

const task = (over: Partial<Task>): Task => ({
  active: false, kind: 'download', model: 'qwen3-vl-2b', name: 'Qwen3-VL 2B', phase: 'error', stage: '', error: null,
  done: 0, total: 0, file: '', fdone: 0, ftotal: 0, speed: 0, log: [], ...over,
});

describe('the local model runtime in the page language', () => {
  it('words every refusal from its code, in both languages', () => {
    for (const l of ['en', 'ru'] as const) {
      lang.value = l;
      for (const r of refusals) expect(errorText(r.body)).toBe(r[l]);
    }
    lang.value = 'en';
  });

  it('words the task: its stage, its error and its steps, a failure inside its "Error: …"', () => {
    const failed = task({
      stage: 'error', stage_code: 'llm_stage_error', stage_args: {},
      error: 'the file x.gguf failed its check: bad digest', error_code: 'llm_file_failed', error_args: { file: 'x.gguf', why: 'bad digest' },
      log: [
        { t: 0, text: 'Looking for a llama.cpp server build…', text_code: 'llm_looking', text_args: {} },
        {
          t: 1, text: 'Error: the file x.gguf failed its check: bad digest', text_code: 'llm_failed',
          text_args: { error: 'the file x.gguf failed its check: bad digest', error_code: 'llm_file_failed', error_args: { file: 'x.gguf', why: 'bad digest' } },
        },
      ],
    });
    const cases = {
      en: { stage: 'error', error: 'the file x.gguf failed its check: bad digest', steps: ['Looking for a llama.cpp server build…', 'Error: the file x.gguf failed its check: bad digest'] },
      ru: { stage: 'ошибка', error: 'файл x.gguf не прошёл проверку: bad digest', steps: ['Ищу готовую сборку сервера llama.cpp…', 'Ошибка: файл x.gguf не прошёл проверку: bad digest'] },
    };
    for (const l of ['en', 'ru'] as const) {
      lang.value = l;
      expect(stageText(failed)).toBe(cases[l].stage);
      expect(fieldText(failed, 'error')).toBe(cases[l].error);
      expect(failed.log.map(stepText)).toEqual(cases[l].steps);
    }
    lang.value = 'en';
  });

  it('names the phase while the task has no stage yet, and a file stage the same in both languages', () => {
    lang.value = 'ru';
    expect(stageText(task({ phase: 'start' }))).toBe('запускаю');
    const file = task({ phase: 'model', stage: 'Qwen3-VL 2B: m.gguf', stage_code: 'llm_stage_file', stage_args: { name: 'Qwen3-VL 2B', file: 'm.gguf' } });
    expect(stageText(file)).toBe('Qwen3-VL 2B: m.gguf');
    lang.value = 'en';
    expect(stageText(task({ phase: 'start' }))).toBe('starting');
    expect(stageText(file)).toBe('Qwen3-VL 2B: m.gguf');
  });
});
