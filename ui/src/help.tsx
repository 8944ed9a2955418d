// The built-in help: the tutorial's chapters in the reader's language, rendered from their Markdown with
// their pictures, links between chapters followed in place, opened at the chapter for what is on screen.
import { signal } from '@preact/signals';
import { useEffect, useState } from 'preact/hooks';
import { get } from './api';
import { cardSelection, filmInView } from './desk';
import { lang, t } from './i18n';
import { renderMarkdown } from './markdown';
import { analysisOpen, assistantsOpen, chatOpen, llmOpen, projectsOpen, renderPanelOpen } from './panels';
import { selectedTrack } from './tracks';

// The chapter shown (a file of the help index, such as "ru/05-sound.md"), or null when closed.
export const helpChapter = signal<string | null>(null);

// The chapter about what the user is looking at.
function chapterForScreen(): string {
  if (analysisOpen.value) return '07-analysis.md';
  if (llmOpen.value) return '10-local-model.md';
  if (projectsOpen.value) return '11-projects.md';
  if (assistantsOpen.value) return '09-assistant-engines.md';
  if (chatOpen.value) return '08-chat.md';
  if (renderPanelOpen.value || filmInView.value) return '06-film.md';
  if (selectedTrack.value) return '05-sound.md';
  if (cardSelection.value.length) return '03-storyboard.md';
  return '01-start.md';
}

export function openHelp(chapter = chapterForScreen()): void {
  helpChapter.value = (lang.value === 'ru' ? 'ru/' : '') + chapter.replace(/^ru\//, '');
}

// ---- The viewer ----

export function HelpButton() {
  const w = t();
  return (
    <button class="icon" title={`${w.help} (F1)`} data-testid="open-help" onClick={() => (helpChapter.value ? (helpChapter.value = null) : openHelp())}>
      <svg class="glyph" viewBox="0 0 16 16" aria-hidden="true"><path d="M3 2.5h4.2c.9 0 .8.6.8 1.3V13c0-.6-.4-1-1-1H3zM13 2.5H8.8c-.9 0-.8.6-.8 1.3V13c0-.6.4-1 1-1h4z" fill="none" stroke="currentColor" stroke-width="1.3" /></svg>
    </button>
  );
}

export function HelpViewer() {
  const w = t();
  const file = helpChapter.value;
  const [index, setIndex] = useState<{ file: string; title: string }[]>([]);
  const [text, setText] = useState<string | null>(null);
  useEffect(() => {
    void get(`/api/help?lang=${lang.value}`).then((a) => setIndex(a.status === 200 && Array.isArray(a.body) ? a.body : []));
  }, [lang.value]);
  useEffect(() => {
    if (!file) return;
    setText(null);
    void fetch(`/help/${file.split('/').map(encodeURIComponent).join('/')}`).then(async (r) => setText(r.ok ? await r.text() : null));
  }, [file]);
  if (!file) return null;
  const base = file.includes('/') ? file.slice(0, file.lastIndexOf('/') + 1) : '';
  // A link names a chapter beside this one ("05-sound.md", "help:05-sound.md").
  const go = (href: string) => {
    const name = href.replace(/^help:/, '').replace(/^\.\//, '').split('#')[0];
    if (name.endsWith('.md')) helpChapter.value = (name.includes('/') ? '' : base) + name;
  };
  return (
    <div class="sheet-back" onClick={(e) => e.target === e.currentTarget && (helpChapter.value = null)}>
      <div class="sheet help-sheet" role="dialog" aria-label={w.help} data-testid="help">
        <nav class="help-index">
          <div class="panel-title">{w.help}</div>
          {index.map((c) => (
            <button class={'ghost' + (c.file === file ? ' on' : '')} data-testid="help-chapter" data-file={c.file} onClick={() => (helpChapter.value = c.file)}>{c.title}</button>
          ))}
        </nav>
        <article class="help-text" data-testid="help-text" data-file={file}>
          <button class="ghost x help-close" title={`${w.close} (Esc)`} onClick={() => (helpChapter.value = null)}>×</button>
          {text === null ? <div class="dim">…</div> : renderMarkdown(text, base, go)}
        </article>
      </div>
    </div>
  );
}
