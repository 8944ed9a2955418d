import { useEffect } from 'preact/hooks';
import { lang, t } from './i18n';
import {
  acceptOffer, dismiss, dismissOffer, doc, historyTick, history, library, lookAtOffer, lookingAtOffer, notices, offer, offerPlan, offline,
  noticeText, ping, redo, restoreOffer, saveState, setLang, undo, unsent,
} from './desk';
import { stopBoard } from './boardplay';
import { HistoryButton, HistorySheet } from './points';
import { BINDINGS, keyLabel, keySheetOpen, type Group } from './keys';
import { AnalysisButton, loadSummaries, watchAnalysis } from './analysis';
import { ChatButton, ChatPanel, chatOpen, watchChat } from './chat';
import { LlmButton } from './llm';
import { HelpButton, HelpViewer } from './help';
import { watchRender } from './render';
import { RenderControls } from './renderpanel';
import { FfLog } from './fflog';
import { LibraryPanel } from './library';
import { Viewer } from './viewer';
import { Storyboard } from './storyboard';
import { FolderGlyph, openProjects, ProjectScreen, RestartVeil } from './projects';
import { fieldText } from './said';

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
            <div>{w.failed} {fieldText(p, 'error', w)}</div>
            <div class="dim small">{w.openHint}</div>
          </div>
        ) : (
          <>
            <div class="status">{offline.value ? w.offline : !p ? w.connecting : scan[1] > 0 ? w.scanning : w.opening}</div>
            <div class={'bar' + (pct === null ? ' unknown' : '')}><div style={pct === null ? undefined : { width: `${pct}%` }} /></div>
            <div class="dim small tabular" data-testid="scan-count">{scan[1] > 0 ? w.files(scan[0], scan[1]) : ''}</div>
          </>
        )}
        {p && (
          <div class="loading-actions">
            <button class={p.error ? 'primary' : ''} data-testid="open-other" onClick={openProjects}>{w.openOther}</button>
          </div>
        )}
      </div>
      <ProjectScreen />
      <RestartVeil />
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
      <span class={'save ' + saveState.value} data-testid="save-state">
        {saveState.value === 'pending' ? w.unsaved : saveState.value === 'saving' ? w.saving : saveState.value === 'saved' ? w.saved : ''}
      </span>
      <span class="grow" />
      <button class="icon" title={`${w.openOther} (Ctrl+O)`} data-testid="open-projects" onClick={openProjects}><FolderGlyph /></button>
      <ChatButton />
      <AnalysisButton />
      <LlmButton />
      <RenderControls />
      <button class="icon" title={`${w.undo} (Ctrl+Z)`} disabled={!history.canUndo} onClick={undo}>↶</button>
      <button class="icon" title={`${w.redo} (Ctrl+Shift+Z)`} disabled={!history.canRedo} onClick={redo}>↷</button>
      <HistoryButton />
      <HelpButton />
      <button class="icon" title={`${w.keySheet} (?)`} data-testid="open-keys" onClick={() => (keySheetOpen.value = true)}>?</button>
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
          <div class="notice-text">{noticeText(n.text)}</div>
          {n.detail && <div class="notice-detail">{noticeText(n.detail)}</div>}
          {n.action && (
            <button class="small notice-action" data-testid="notice-action" onClick={() => {
              dismiss(n.id);
              n.action!.run();
            }}>{noticeText(n.action.label)}</button>
          )}
          <button class="x" onClick={() => dismiss(n.id)}>×</button>
        </div>
      ))}
    </div>
  );
}

// While the server cannot be reached: the page goes on, and says where the changes are.
function Offline() {
  const w = t();
  if (!offline.value) return null;
  return (
    <div class="offline-bar" role="status" data-testid="offline">
      <span class="spinner" />
      <span>{w.offlineDesk}</span>
      {unsent.value > 0 && <span class="dim tabular" data-testid="offline-kept">{w.offlineKept(unsent.value)}</span>}
    </div>
  );
}

// The assistant's layout on offer: what it keeps of the user's finishing and what it would drop, a look
// at it on the storyboard (played there like the user's own) before taking it. Once accepted the offer
// is done: the bar then only offers going back to the board the user had, and closes.
function Offer() {
  const w = t();
  const o = offer.value;
  if (!o) return null;
  const note = o.note === 'auto_storyboard' ? w.roughCutNote : o.note;
  const dropped = o.accepted ? [] : offerPlan.value?.dropped ?? [];
  const looking = lookingAtOffer.value;
  const look = () => {
    stopBoard();
    lookAtOffer();
  };
  return (
    <div class={'offer' + (o.accepted ? ' accepted' : '') + (looking ? ' looking' : '')} data-testid="offer">
      <div class="offer-row">
        {o.accepted ? (
          <span class="offer-title">{w.accepted}{o.title ? `: ${o.title}` : ''}</span>
        ) : (
          <>
            <span class="offer-title">{w.offer}{o.title ? `: ${o.title}` : ''}</span>
            {note && <span class="dim">{note}</span>}
          </>
        )}
        <span class="grow" />
        {!o.accepted && (
          <button class={looking ? 'on' : ''} data-testid="offer-look" aria-pressed={looking} onClick={look}>{looking ? w.offerLookOff : w.offerLook}</button>
        )}
        {!o.accepted && <button class="primary" data-testid="offer-accept" onClick={() => { stopBoard(); acceptOffer(); }}>{w.accept}</button>}
        {o.accepted && <button onClick={restoreOffer} disabled={!doc.value?.prevBoard}>{w.restore}</button>}
        <button class="ghost" data-testid="offer-close" onClick={() => { if (looking) stopBoard(); dismissOffer(); }}>{o.accepted ? w.close : w.dismiss}</button>
      </div>
      {!o.accepted && (
        <div class="offer-detail small" data-testid="offer-detail">
          {looking && <span class="offer-looking">{w.offerLooking} </span>}
          {dropped.length === 0 ? (
            <span class="dim">{w.offerKeeps}</span>
          ) : (
            <span class="warn-text" data-testid="offer-drops">
              {w.offerDrops(dropped.length)}{' '}
              {dropped.map((x, i) => (
                <span class="tabular">{i ? '; ' : ''}#{x.n}{x.label ? ` ${x.label}` : ''} ({x.what.map((k) => w.finishKinds[k]).join(', ')})</span>
              ))}
            </span>
          )}
        </div>
      )}
    </div>
  );
}

const GROUPS: Group[] = ['play', 'cut', 'board', 'page'];

function KeySheet() {
  const w = t();
  if (!keySheetOpen.value) return null;
  return (
    <div class="sheet-back" onClick={(e) => e.target === e.currentTarget && (keySheetOpen.value = false)}>
      <div class="sheet" role="dialog" aria-label={w.keySheet} data-testid="key-sheet">
        <div class="sheet-head">
          <span class="panel-title">{w.keySheet}</span>
          <span class="grow" />
          <button class="ghost x" title={`${w.close} (Esc)`} onClick={() => (keySheetOpen.value = false)}>×</button>
        </div>
        <div class="sheet-groups">
          {GROUPS.map((g) => (
            <div class="sheet-group">
              <div class="section-title">{w.keyGroups[g]}</div>
              {BINDINGS.filter((b) => b.group === g).map((b) => (
                <div class="sheet-row">
                  <span class="sheet-keys">{b.keys.map((k) => <span class="key">{keyLabel(k)}</span>)}</span>
                  <span>{w.keyHelp[b.help]}</span>
                </div>
              ))}
            </div>
          ))}
        </div>
        <div class="dim small">{w.keySheetMore}</div>
      </div>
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
    if (library.value && doc.value) {
      watchRender();
      watchAnalysis();
      watchChat();
      void loadSummaries();
    }
  }, [!!library.value && !!doc.value]);
  if (!library.value || !doc.value) return <Loading />;
  return (
    <div class="desk">
      <TopBar />
      <div class={'work' + (chatOpen.value ? ' with-chat' : '')}>
        <LibraryPanel />
        <Viewer />
        {chatOpen.value && <ChatPanel />}
        <Notices />
      </div>
      <Offline />
      <Offer />
      <Storyboard />
      <KeySheet />
      <HistorySheet />
      <HelpViewer />
      <FfLog />
      <ProjectScreen />
      <RestartVeil />
    </div>
  );
}
