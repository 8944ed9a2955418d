// Rendering the film with the built-in renderer: the choices (preview or final, frame, rate, fit, quality,
// codec), the start from the storyboard, progress and stop for any render (the user's or an assistant's),
// and the finished film played in the viewer.
import { signal } from '@preact/signals';
import { get, request } from './api';
import { doc, edit, itemsById, notify, onRenderRequest } from './desk';
export { filmInView, showFilm } from './desk';
import { t, type Words } from './i18n';
import { buildSpec, renderSettings, type RenderChoice } from './renderspec';
import { renderPanelOpen } from './panels';
import { poll } from './poll';
import { errorText, fieldText } from './said';

export { renderPanelOpen };
// The panel's choices live in the project (`settings.render`), so they are kept with it and undoable.
export function setRenderSettings(change: Partial<RenderChoice>, merge?: string): void {
  edit((d) => ({ ...d, settings: { ...d.settings, render: { ...((d.settings.render as object) ?? {}), ...change } } }), t().renderTitle, { merge });
}
// The render in progress (or just finished) as the server reports it; `pct` is the share of the work
// done, from 0 to 1.
export const renderStatus = signal<RenderStatus | null>(null);
export interface RenderStatus {
  active: boolean;
  kind?: string;
  file?: string;
  // What runs now and why a render failed come as codes with arguments beside the English words;
  // fieldText words them (said.ts).
  stage?: string;
  stage_code?: string;
  stage_args?: Record<string, unknown>;
  pct?: number;
  ok?: boolean;
  error?: string | null;
  error_code?: string;
  error_args?: Record<string, unknown>;
  builtin?: boolean;
  warnings?: string[];
  warning_codes?: RenderWarning[];
}
// A warning of the film as the server sends it: a code and its parameters; the words are the page's.
export type RenderWarning = { code: string } & Record<string, unknown>;

// The film's warnings in the page's language. The coded list is read where the server sends one; an
// older server's sentences are shown as they are.
export function warningTexts(st: Pick<RenderStatus, 'warnings' | 'warning_codes'> | null | undefined, w: Words = t()): string[] {
  const text = (v: unknown) => (typeof v === 'string' ? v : '');
  if (Array.isArray(st?.warning_codes)) {
    return st!.warning_codes.map((c) => {
      switch (c?.code) {
        case 'font_missing': return w.fontMissing(text(c.font), text(c.used));
        case 'sound_missing': return w.soundMissing(text(c.file));
        case 'subs_missing': return w.subsMissing(Number(c.n) || 0);
        case 'left_out': return w.leftOutWarning(Number(c.card) || 0, c.why === 'gap');
        default: return text(c?.text);
      }
    }).filter((s) => s !== '');
  }
  return Array.isArray(st?.warnings) ? st!.warnings.filter((s) => typeof s === 'string' && s !== '') : [];
}

// The share of the work done as the percentage the page shows, within 0–100.
export const shownPercent = (pct?: number | null): number => Math.max(0, Math.min(100, (pct ?? 0) * 100));

let watching = false;

// The renders whose end the user has been told of, kept in the browser so the notice comes once: on the
// page that saw the render end, or on the first page to come back after it ended (a reload, another
// window, the next morning), and never again.
const TOLD_KEY = 'montra.render.told';
function told(key: string): boolean {
  try {
    const list: string[] = JSON.parse(localStorage.getItem(TOLD_KEY) ?? '[]');
    if (list.includes(key)) return true;
    localStorage.setItem(TOLD_KEY, JSON.stringify([...list, key].slice(-50)));
    return false;
  } catch {
    // Without storage each page tells it once.
    if (toldHere.has(key)) return true;
    toldHere.add(key);
    return false;
  }
}
const toldHere = new Set<string>();

// Starts a render of the storyboard; answers whether it started. Cards the film cannot show (AI
// fragments not filled yet, clips gone from the folder) are named first.
export async function startRender(kind?: 'preview' | 'final'): Promise<boolean> {
  const d = doc.value;
  if (!d) return false;
  const choice = renderSettings(d);
  if (kind) choice.kind = kind;
  const w = t();
  const { spec, leftOut } = buildSpec(d, itemsById.value, choice);
  if ((spec.items as unknown[]).length === 0) {
    notify('error', w.renderNothing);
    return false;
  }
  if (leftOut.length) notify('warn', w.renderLeftOut(leftOut.map((l) => l.index + 1)));
  const a = await request('POST', '/api/render_builtin', { body: JSON.stringify(spec), headers: { 'Content-Type': 'application/json' } });
  if (a.status !== 200 || !a.body || a.body.error) {
    notify('error', `${w.renderFailed} ${errorText(a.body) || `HTTP ${a.status}`}`, undefined, 0);
    return false;
  }
  renderPanelOpen.value = false;
  renderStatus.value = { active: true, kind: choice.kind, file: a.body.file, stage: '', pct: 0, builtin: true };
  watchRender();
  return true;
}

export async function stopRender(): Promise<void> {
  await request('POST', '/api/render_builtin/stop');
}

// Follows the render once a second while one runs, and every few seconds otherwise so that a render an
// assistant started shows up too.
export function watchRender(): void {
  if (watching) return;
  watching = true;
  let active = false;
  poll(async () => {
    active = false;
    const a = await get('/api/render_progress');
    if (a.status !== 200 || !a.body) return;
    const st = a.body;
    active = st.active === true;
    renderStatus.value = st;
    // The built-in renderer's last job is reported until the next one or a restart of the server, for a
    // while as the progress itself and then as `last`: its end is told once.
    const end = !active && st.builtin && st.finished ? st : st.last;
    if (!end || !end.finished || !end.file || told(`${end.file}@${end.finished}`)) return;
    if (!end.ok) {
      notify('error', () => `${t().renderFailed} ${fieldText(end, 'error')}`, undefined, 0);
      return;
    }
    notify('info', () => t().renderDone(end.file), undefined, 30_000);
    // What the film could not have as asked stays on screen until the user has read it (the cards left
    // out were named when the render started).
    const shown = { ...end, warning_codes: end.warning_codes?.filter((c: RenderWarning) => c?.code !== 'left_out') };
    if (warningTexts(shown).length) notify('warn', () => `${t().renderWarnings}: ${end.file}`, () => warningTexts(shown).join('\n'), 0);
  }, () => (active ? 1000 : 3000));
}

onRenderRequest((kind) => void startRender(kind));
