import { useEffect } from 'preact/hooks';
import { lang, t } from './i18n';
import {
  acceptOffer, dismiss, doc, historyTick, history, library, notices, offer, offline, ping, redo, restoreOffer,
  saveState, setLang, undo,
} from './desk';
import { LibraryPanel } from './library';
import { Viewer } from './viewer';
import { Storyboard } from './storyboard';

function Loading() {
  const w = t();
  const p = ping.value;
  const scan = p?.scan ?? [0, 0];
  const pct = scan[1] > 0 ? Math.min(100, (100 * scan[0]) / scan[1]) : null;
  return (
    <div class="loading">
      <div class="loading-card">
        <div class="brand">Montra</div>
        <h1 data-testid="project-title">{p?.title || '…'}</h1>
        <div class="dim small">{p?.root}</div>
        {p?.error ? (
          <div class="error-box" data-testid="load-error">
            <div>{w.failed} {p.error}</div>
            <div class="dim small">{w.openHint}</div>
          </div>
        ) : (
          <>
            <div class="status">{offline.value ? w.offline : !p ? w.connecting : scan[1] > 0 ? w.scanning : w.opening}</div>
            <div class={'bar' + (pct === null ? ' unknown' : '')}><div style={pct === null ? undefined : { width: `${pct}%` }} /></div>
            <div class="dim small tabular" data-testid="scan-count">{scan[1] > 0 ? w.files(scan[0], scan[1]) : ''}</div>
          </>
        )}
      </div>
    </div>
  );
}

function TopBar() {
  const w = t();
  historyTick.value;
  const title = (doc.value?.settings.title as string) || ping.value?.title || 'Montra';
  return (
    <header class="topbar">
      <span class="brand">Montra</span>
      <span class="title" data-testid="project-title">{title}</span>
      <span class={'save ' + saveState.value}>{saveState.value === 'saving' ? w.saving : saveState.value === 'saved' ? w.saved : ''}</span>
      <span class="grow" />
      <button class="icon" title={`${w.undo} (Ctrl+Z)`} disabled={!history.canUndo} onClick={undo}>↶</button>
      <button class="icon" title={`${w.redo} (Ctrl+Shift+Z)`} disabled={!history.canRedo} onClick={redo}>↷</button>
      <div class="seg-switch" title={w.language}>
        {(['en', 'ru'] as const).map((l) => (
          <button class={lang.value === l ? 'on' : ''} data-lang={l} onClick={() => setLang(l)}>{l.toUpperCase()}</button>
        ))}
      </div>
    </header>
  );
}

function Notices() {
  return (
    <div class="notices" aria-live="polite">
      {notices.value.map((n) => (
        <div class={'notice ' + n.kind} key={n.id} data-testid="notice">
          <div class="notice-text">{n.text}</div>
          {n.detail && <div class="notice-detail">{n.detail}</div>}
          <button class="x" onClick={() => dismiss(n.id)}>×</button>
        </div>
      ))}
    </div>
  );
}

function Offer() {
  const w = t();
  const o = offer.value;
  if (!o) return null;
  return (
    <div class="offer" data-testid="offer">
      <span class="offer-title">{w.offer}{o.title ? `: ${o.title}` : ''}</span>
      {o.note && <span class="dim">{o.note}</span>}
      <span class="grow" />
      <button class="primary" onClick={acceptOffer}>{w.accept}</button>
      <button onClick={restoreOffer} disabled={!doc.value?.prevBoard}>{w.restore}</button>
      <button class="ghost" onClick={() => (offer.value = null)}>{w.dismiss}</button>
    </div>
  );
}

export function App() {
  useEffect(() => {
    document.documentElement.lang = lang.value;
  }, [lang.value]);
  useEffect(() => {
    const p = ping.value;
    document.title = p?.title ? `${p.title} — Montra` : 'Montra';
  }, [ping.value?.title]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey) || e.key.toLowerCase() !== 'z') return;
      const el = e.target as HTMLElement;
      if (el && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA')) return;
      e.preventDefault();
      if (e.shiftKey) redo();
      else undo();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  if (!library.value || !doc.value) return <Loading />;
  return (
    <div class="desk">
      <TopBar />
      <div class="work">
        <LibraryPanel />
        <Viewer />
      </div>
      <Offer />
      <Storyboard />
      <Notices />
    </div>
  );
}
