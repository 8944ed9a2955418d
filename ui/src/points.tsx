// The History: the points the server keeps to go back to (before each accepted layout, before an
// assistant's run of changes, before large removals, and every ten minutes of editing), listed newest
// first; restoring one is an ordinary change of the document, so undo takes it back.
import { signal } from '@preact/signals';
import { get } from './api';
import { notify, restoreDocument } from './desk';
import { lang, t } from './i18n';

export interface RestorePoint { id: string; at: number; why: string; cards: number; clips: number }

export const historyOpen = signal(false);
const points = signal<RestorePoint[] | null>(null);
const failed = signal<string | null>(null);

export async function loadPoints(): Promise<void> {
  try {
    const a = await get<{ points: RestorePoint[] }>('/api/history');
    if (a.status === 200 && Array.isArray(a.body?.points)) {
      points.value = a.body!.points;
      failed.value = null;
    } else failed.value = a.body && typeof (a.body as any).error === 'string' ? (a.body as any).error : `HTTP ${a.status}`;
  } catch (e) {
    failed.value = String(e);
  }
}

export function openHistory(): void {
  historyOpen.value = true;
  void loadPoints();
}

export function when(at: number): string {
  const d = new Date(at * 1000);
  const today = new Date();
  const sameDay = d.toDateString() === today.toDateString();
  const locale = lang.value === 'ru' ? 'ru-RU' : 'en-GB';
  const time = d.toLocaleTimeString(locale, { hour: '2-digit', minute: '2-digit', second: '2-digit' });
  return sameDay ? time : `${d.toLocaleDateString(locale, { day: 'numeric', month: 'short' })} ${time}`;
}

async function restore(p: RestorePoint): Promise<void> {
  const w = t();
  const a = await get(`/api/history_point?id=${encodeURIComponent(p.id)}`);
  if (a.status !== 200 || !a.body || typeof a.body !== 'object') {
    notify('error', a.status === 404 ? w.historyGone : `HTTP ${a.status}`);
    void loadPoints();
    return;
  }
  if (restoreDocument(a.body, w.historyRestored(when(p.at)))) {
    notify('info', () => t().historyRestored(when(p.at)));
    historyOpen.value = false;
  }
}

export function HistoryButton() {
  const w = t();
  return (
    <button title={w.historyTitle} data-testid="open-history" onClick={openHistory}>{w.historyOpen}</button>
  );
}

export function HistorySheet() {
  const w = t();
  if (!historyOpen.value) return null;
  const list = points.value;
  return (
    <div class="sheet-back" onClick={(e) => e.target === e.currentTarget && (historyOpen.value = false)}>
      <div class="sheet history-sheet" role="dialog" aria-label={w.historyTitle} data-testid="history">
        <div class="sheet-head">
          <span class="panel-title">{w.historyTitle}</span>
          <span class="grow" />
          <button class="ghost x" title={`${w.close} (Esc)`} onClick={() => (historyOpen.value = false)}>×</button>
        </div>
        <div class="dim small">{w.historyHelp}</div>
        {failed.value && <div class="error-box">{failed.value}</div>}
        {list && list.length === 0 && <div class="dim">{w.historyEmpty}</div>}
        <div class="history-list">
          {(list ?? []).map((p) => (
            <div class="history-row" data-testid="history-point" data-why={p.why} key={p.id}>
              <span class="tabular history-when">{when(p.at)}</span>
              <span class="history-why">{w.historyWhy[p.why] ?? p.why}</span>
              <span class="dim small tabular">{w.historyCounts(p.cards, p.clips)}</span>
              <span class="grow" />
              <button data-testid="history-restore" onClick={() => void restore(p)}>{w.historyRestore}</button>
            </div>
          ))}
        </div>
      </div>
    </div>
  );
}
