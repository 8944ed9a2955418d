import { describe, expect, it } from 'vitest';
import { lang } from '../src/i18n';
import { llmText } from '../src/llm';

describe('the local model runtime in the page language', () => {
  it('shows the known Russian messages in English and leaves the rest', () => {
    lang.value = 'en';
    expect(llmText('уже идёт скачивание')).toBe('a download is already running');
    expect(llmText('Мало места на диске: нужно ≈2.3 ГБ, свободно 1.0 ГБ (/home/u/.local/share/montra/llm)')).toBe(
      'Not enough disk space: ≈2.3 GB needed, 1.0 GB free (/home/u/.local/share/montra/llm)',
    );
    expect(llmText('нет готовой сборки llama.cpp для этой системы (ubuntu-x64)')).toBe(
      'no ready-made llama.cpp build for this system (ubuntu-x64)',
    );
    expect(llmText('порт 8792 занят другой программой')).toBe('port 8792 is taken by another program');
    expect(llmText('файл Qwen3VL-2B.gguf не прошёл проверку: size 12 instead of 34')).toBe(
      'the file Qwen3VL-2B.gguf failed its check: size 12 instead of 34',
    );
    expect(llmText('Qwen3VL-2B.gguf: HTTP 404')).toBe('Qwen3VL-2B.gguf: HTTP 404');
    expect(llmText('что-то новое')).toBe('что-то новое');
  });
  it('keeps them as they are on the Russian page', () => {
    lang.value = 'ru';
    expect(llmText('уже идёт скачивание')).toBe('уже идёт скачивание');
    lang.value = 'en';
  });
});
