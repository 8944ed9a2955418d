// The built-in assistant chat: a panel beside the viewer with the conversations, the engine (Claude Code,
// Codex or the local model), the message box that sends the brief and what is open on the desk, and the
// live log of the run — replies as Markdown, tool calls folded with their results, errors with hints,
// and what the run made (an offered layout, renders, exports) as links.
import { signal } from '@preact/signals';
import type { JSX } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { get, request } from './api';
import { AssistantsButton, assistantsOpen } from './assistants';
import { llmOpen } from './llm';
import { briefOf } from './brief';
import { acceptOffer, cardSelection, doc, filmInView, itemsById, itemsByKey, myEdits, notify, offer, onChatRequest, selectedKey, showFilm } from './desk';
import { openHelp } from './help';
import { renderMarkdown } from './markdown';
import { poll } from './poll';
import { lang, t } from './i18n';
import { errorText, fieldText } from './said';
import { currentVideo } from './playback';
import { chatOpen } from './panels';

export type Engine = 'claude' | 'codex' | 'local';
export const ENGINES: Engine[] = ['claude', 'codex', 'local'];

export interface ChatEntry {
  k: 'user' | 'sys' | 'claude' | 'tool' | 'toolres' | 'result' | 'error' | 'note' | 'stopped' | 'artifacts';
  ts?: string;
  text?: string;
  name?: string;
  id?: string;
  err?: boolean;
  ok?: boolean;
  turns?: number | null;
  ms?: number | null;
  denials?: { tool: string; input: string }[];
  hint?: string;
  version?: string;
  context?: string;
  engine?: string;
  brief?: boolean;
  cut?: boolean;
  renders?: string[];
  exports?: string[];
}

export interface Conversation { id: string; title: string; created: string; updated: string; session_id: string | null; n: number; engine?: string }

interface EngineState { found?: boolean; version?: string | null; logged_in?: boolean | null; model?: string | null }

export { chatOpen };
// Why the last message could not go, when the page itself can lead to the fix.
export const chatProblem = signal<{ code: 'chat_engine_missing' | 'chat_local_not_running'; engine: string } | null>(null);
export const chatConv = signal<string | null>(null);
export const chatEntries = signal<ChatEntry[]>([]);
export const chatRunning = signal(false);
export const chatBusy = signal(false);
export const conversations = signal<Conversation[]>([]);
export const engineStatus = signal<Record<string, EngineState>>({});

const stored = (key: string, fallback: string) => {
  try {
    return localStorage.getItem(key) ?? fallback;
  } catch {
    return fallback;
  }
};
const store = (key: string, value: string) => {
  try {
    localStorage.setItem(key, value);
  } catch {
    /* private mode: the choice lasts this page */
  }
};
// The message being typed: kept for the tab's life (session storage), so closing the panel, a reload or
// a server restart does not take it.
const DRAFT_KEY = 'montra.chat.draft';
const draft = signal<string>((() => {
  try {
    return sessionStorage.getItem(DRAFT_KEY) ?? '';
  } catch {
    return '';
  }
})());
function setDraft(text: string): void {
  draft.value = text;
  try {
    if (text) sessionStorage.setItem(DRAFT_KEY, text);
    else sessionStorage.removeItem(DRAFT_KEY);
  } catch {
    /* kept while the page is open */
  }
}
export const engine = signal<Engine>((stored('montra.chat.engine', 'claude') as Engine));
const fullAccess = signal(stored('montra.chat.perm', 'safe') === 'full');
const withTools = signal(stored('montra.chat.mcp', '1') === '1');

const postJson = (path: string, body: unknown) =>
  request('POST', path, { body: JSON.stringify(body), headers: { 'Content-Type': 'application/json' } });

// ---- following the log ----

let next = 0;
let polling = false;
let pollConv: string | null = null;

async function pollOnce(): Promise<void> {
  const conv = chatConv.value;
  if (!conv) {
    chatEntries.value = [];
    next = 0;
    chatRunning.value = false;
    return;
  }
  if (conv !== pollConv) {
    pollConv = conv;
    next = 0;
    chatEntries.value = [];
  }
  // A send polls at once beside the timer's poll: only the answer that starts where the list ends is
  // taken, so that no entry shows twice.
  const from = next;
  const a = await get(`/api/claude/log?conv=${encodeURIComponent(conv)}&since=${from}`);
  if (a.status !== 200 || !a.body || conv !== chatConv.value || conv !== pollConv || from !== next) return;
  const fresh = (a.body.entries ?? []) as ChatEntry[];
  if (fresh.length) {
    chatEntries.value = [...chatEntries.value, ...fresh];
    for (const e of fresh) if (e.k === 'artifacts') onArtifacts(e);
  }
  next = a.body.next ?? next + fresh.length;
  const was = chatRunning.value;
  chatRunning.value = !!a.body.running;
  chatBusy.value = !!a.body.busy;
  if (was && !chatRunning.value) void loadConvs();
}

// Polls once a second while the panel is open or a run goes on, every few seconds otherwise, so a run
// started from elsewhere (an assistant's build_film) shows up.
export function watchChat(): void {
  if (polling) return;
  polling = true;
  onChatRequest((what) => (what.render ? chatRender(what.render, what.text) : chatBuildFilm(what.text)));
  poll(pollOnce, () => (chatOpen.value || chatRunning.value ? 1000 : 4000));
}

export async function loadConvs(): Promise<void> {
  const a = await get('/api/claude/convs');
  if (a.status === 200 && Array.isArray(a.body)) {
    conversations.value = a.body as Conversation[];
    if (!chatConv.value && conversations.value.length) chatConv.value = conversations.value[0].id;
  }
}

export async function loadEngines(refresh = false): Promise<void> {
  const a = await get(`/api/claude/status${refresh ? '?refresh=1' : ''}`);
  if (a.status === 200 && a.body?.engines) engineStatus.value = a.body.engines;
}

// A render the run made opens in the viewer; an offered layout comes through the page's own offer bar.
function onArtifacts(e: ChatEntry): void {
  if (e.renders?.length) notify('info', t().chatMadeRender(e.renders[0]));
}

// ---- sending ----

// One line about what is open on the desk, so "this card" or "here" means something to the assistant.
export function deskContext(): string {
  const d = doc.value;
  const v = currentVideo();
  const at = v && Number.isFinite(v.currentTime) ? ` at ${v.currentTime.toFixed(1)} s` : '';
  const film = filmInView.value;
  if (film) return `render ${film.file}${at}`;
  const sel = cardSelection.value;
  if (d && sel.length) {
    const n = sel.map((uid) => d.board.findIndex((c) => c.uid === uid) + 1).filter((x) => x > 0);
    const last = d.board.find((c) => c.uid === sel[sel.length - 1]);
    return `storyboard card${n.length > 1 ? 's' : ''} #${n.join(', #')}${last?.clip ? ` (${last.clip})` : ''}${at}`;
  }
  const item = selectedKey.value ? itemsByKey.value.get(selectedKey.value) : undefined;
  if (item) return `clip ${item.id}${at}`;
  return '';
}

export async function sendChat(text: string, extra: { title_hint?: string; head?: string } = {}): Promise<boolean> {
  const d = doc.value;
  const body: Record<string, unknown> = {
    text,
    conv: chatConv.value ?? undefined,
    engine: engine.value,
    lang: lang.value,
    perm: fullAccess.value ? 'full' : 'safe',
    mcp: withTools.value,
    context: deskContext(),
    ...extra,
  };
  const edits = myEdits.value;
  if (d) body.brief = briefOf(d, itemsById.value, edits);
  const a = await postJson('/api/claude/send', body);
  if (a.status !== 200 || !a.body?.conv) {
    // What the user can fix from the page is said in the chat, with the way to fix it.
    const code = a.body?.code;
    if (code === 'chat_engine_missing' || code === 'chat_local_not_running') {
      chatOpen.value = true;
      chatProblem.value = { code, engine: String(a.body?.args?.engine ?? engine.value) };
    } else notify('error', errorText(a.body) || t().chatFailed);
    return false;
  }
  chatProblem.value = null;
  // The assistant has been told; what the user changes from now on is news for the next message.
  myEdits.value = myEdits.value.slice(edits.length);
  chatConv.value = a.body.conv;
  chatRunning.value = true;
  void loadConvs();
  void pollOnce();
  return true;
}

// The window command build_film: the chat builds the edit from the marks, wishes and notes.
export function chatBuildFilm(instructions: string): void {
  chatOpen.value = true;
  const w = t();
  void sendChat(instructions ? `${w.buildFilmAsk}\n\n${instructions}` : w.buildFilmAsk, { title_hint: w.buildFilmTitle });
}

// The window command render with the assistant engine.
export function chatRender(kind: 'preview' | 'final', comment: string): void {
  chatOpen.value = true;
  const w = t();
  const ask = kind === 'final' ? w.renderFinalAsk : w.renderPreviewAsk;
  void sendChat(comment ? `${ask}\n\n${comment}` : ask, { title_hint: ask });
}

// ---- the panel ----

export function ChatButton() {
  const w = t();
  return (
    <button class={chatOpen.value ? 'on' : ''} data-testid="chat-open" onClick={() => (chatOpen.value = !chatOpen.value)}>
      {chatRunning.value ? <span class="chat-dot" /> : null}{w.assistant}
    </button>
  );
}

function EntryView({ e, results, lastOffer }: { e: ChatEntry; results: Map<string, ChatEntry>; lastOffer: boolean }): JSX.Element | null {
  const w = t();
  const go = (href: string) => {
    const name = href.replace(/^help:/, '');
    if (name.endsWith('.md')) openHelp(name);
  };
  switch (e.k) {
    case 'user':
      return (
        <div class="chat-user" data-testid="chat-user">
          <div class="chat-text">{e.text}</div>
          <div class="chat-meta">{e.version}{e.context ? ` · ${e.context}` : ''}</div>
        </div>
      );
    case 'claude':
      return <div class="chat-reply md" data-testid="chat-reply">{renderMarkdown(e.text ?? '', '', go)}</div>;
    case 'tool': {
      const r = e.id ? results.get(e.id) : undefined;
      return (
        <details class={'chat-tool' + (r?.err ? ' failed' : '')} data-testid="chat-tool">
          <summary><span class="chat-tool-name">⚙ {e.name}</span> <span class="dim">{(e.text ?? '').split('\n')[0].slice(0, 90)}</span>{r ? (r.err ? ' ✕' : ' ✓') : ' …'}</summary>
          {e.text && <pre>{e.text}</pre>}
          {r?.text && <pre class="chat-tool-result">{r.text}</pre>}
        </details>
      );
    }
    case 'toolres':
      return e.id ? null : <pre class="chat-tool-result">{e.text}</pre>;
    case 'result':
      return (
        <div class={'chat-result' + (e.ok ? '' : ' failed')} data-testid="chat-result">
          {e.ok ? w.chatDone(e.turns ?? null, e.ms ?? null) : `${w.chatError}: ${e.text ?? ''}`}
          {(e.denials ?? []).map((d) => <div>⛔ {w.chatDenied}: {d.tool} {d.input}</div>)}
        </div>
      );
    case 'error':
      return (
        <div class="chat-error" data-testid="chat-error">
          <pre>{fieldText(e, 'text')}</pre>
          {e.hint && <div class="chat-hint">{fieldText(e, 'hint')}</div>}
        </div>
      );
    case 'stopped':
      return <div class="chat-sys">{w.chatStopped}</div>;
    case 'sys':
      return <div class="chat-sys">{e.text}</div>;
    case 'note':
      return <div class="chat-note">{e.text}</div>;
    case 'artifacts':
      return (
        <div class="chat-artifacts" data-testid="chat-artifacts">
          {e.cut && (
            // The page holds one offer, the latest: only the run that made it can accept it.
            lastOffer && offer.value && !offer.value.accepted
              ? <button class="primary" data-testid="chat-accept" onClick={acceptOffer}>{w.accept}</button>
              : <span class="dim">{w.chatLayoutSeen}</span>
          )}
          {(e.renders ?? []).map((r) => (
            <button data-testid="chat-render-link" onClick={() => showFilm(r)}>▶ {r}</button>
          ))}
          {(e.exports ?? []).map((x) => <span class="dim">{w.chatExported}: export/{x}</span>)}
        </div>
      );
  }
  return null;
}

function ConvBar() {
  const w = t();
  const [renaming, setRenaming] = useState(false);
  const conv = conversations.value.find((c) => c.id === chatConv.value);
  const [title, setTitle] = useState('');
  return (
    <div class="chat-convs">
      {renaming ? (
        <form class="grow" onSubmit={async (ev) => {
          ev.preventDefault();
          if (conv) await postJson('/api/claude/rename', { conv: conv.id, title });
          setRenaming(false);
          void loadConvs();
        }}>
          <input data-testid="chat-rename-input" value={title} autoFocus onInput={(ev) => setTitle((ev.target as HTMLInputElement).value)}
            onKeyDown={(ev) => ev.key === 'Escape' && setRenaming(false)} />
        </form>
      ) : (
        <select class="grow" data-testid="chat-conv" value={chatConv.value ?? ''} onChange={(ev) => (chatConv.value = (ev.target as HTMLSelectElement).value || null)}>
          {!conv && <option value="">{w.chatNewConv}</option>}
          {conversations.value.map((c) => <option value={c.id}>{c.title || c.created}</option>)}
        </select>
      )}
      <button class="icon" title={w.chatRename} disabled={!conv || renaming} data-testid="chat-rename"
        onClick={() => { setTitle(conv?.title ?? ''); setRenaming(true); }}>✎</button>
      <button class="icon" title={w.chatNew} data-testid="chat-new" disabled={chatRunning.value} onClick={() => (chatConv.value = null)}>+</button>
    </div>
  );
}

function EngineBar() {
  const w = t();
  const st = engineStatus.value;
  const names: Record<Engine, string> = { claude: 'Claude', codex: 'ChatGPT', local: w.localModel };
  const e = st[engine.value];
  const state = !e ? '' : e.found ? (e.version ?? e.model ?? '') : w.chatNotInstalled;
  return (
    <div class="chat-engines">
      <div class="seg-switch" data-testid="chat-engine">
        {ENGINES.map((x) => (
          <button class={engine.value === x ? 'on' : ''} data-engine={x} title={st[x]?.found ? (st[x]?.version ?? '') : w.chatNotInstalled}
            onClick={() => { engine.value = x; store('montra.chat.engine', x); }}>
            <span class={'dot ' + (st[x]?.found ? 'ok' : 'off')} />{names[x]}
          </button>
        ))}
      </div>
      <span class="dim small ellipsis" title={state}>{state}</span>
    </div>
  );
}

function Settings() {
  const w = t();
  return (
    <div class="chat-settings" data-testid="chat-settings">
      <label title={w.chatToolsHelp}>
        <input type="checkbox" checked={withTools.value} onChange={(ev) => { withTools.value = (ev.target as HTMLInputElement).checked; store('montra.chat.mcp', withTools.value ? '1' : '0'); }} />
        {w.chatTools}
      </label>
      <label title={w.chatFullHelp}>
        <input type="checkbox" data-testid="chat-full" checked={fullAccess.value} onChange={(ev) => { fullAccess.value = (ev.target as HTMLInputElement).checked; store('montra.chat.perm', fullAccess.value ? 'full' : 'safe'); }} />
        {w.chatFull}
      </label>
      <div class="row">
        <button data-testid="chat-save-brief" onClick={async () => {
          const d = doc.value;
          if (!d) return;
          const a = await postJson('/api/export', briefOf(d, itemsById.value, myEdits.value));
          notify(a.status === 200 ? 'info' : 'error', a.status === 200 ? w.chatBriefSaved(a.body?.md ?? '') : (errorText(a.body) || w.chatFailed));
        }}>{w.chatSaveBrief}</button>
        <button onClick={async () => {
          const a = await request('POST', '/api/open_folder');
          if (a.status !== 200) notify('error', errorText(a.body) || w.chatFailed, a.body?.path);
        }}>{w.chatOpenExports}</button>
        <button onClick={() => void loadEngines(true)}>{w.chatCheckAgain}</button>
      </div>
    </div>
  );
}

function ChatProblem() {
  const w = t();
  const p = chatProblem.value;
  if (!p) return null;
  const local = p.code === 'chat_local_not_running';
  return (
    <div class="chat-problem" role="alert" data-testid="chat-problem">
      <span>{local ? w.chatLocalNotRunning : w.chatEngineMissing(p.engine === 'codex' ? 'Codex (ChatGPT)' : 'Claude Code')}</span>
      <button class="primary small" data-testid="chat-problem-fix" onClick={() => {
        chatProblem.value = null;
        if (local) llmOpen.value = true;
        else assistantsOpen.value = true;
      }}>{local ? `${w.localModel}…` : `${w.assistants}…`}</button>
      <button class="ghost x" title={w.close} onClick={() => (chatProblem.value = null)}>×</button>
    </div>
  );
}

export function ChatPanel() {
  const w = t();
  const text = draft.value;
  const setText = setDraft;
  const [showSettings, setShowSettings] = useState(false);
  const log = useRef<HTMLDivElement>(null);
  useEffect(() => {
    void loadConvs();
    void loadEngines();
  }, []);
  // Keep the newest entry in sight unless the user scrolled up to read.
  const entries = chatEntries.value;
  const lastOffer = [...entries].reverse().find((e) => e.k === 'artifacts' && e.cut);
  // Whether the log was at its end before the latest entries came: several can arrive at once, taller
  // than any distance measured after they are drawn.
  const atEnd = useRef(true);
  useLayoutEffect(() => {
    const el = log.current;
    if (el && atEnd.current) el.scrollTop = el.scrollHeight;
  });
  const results = new Map<string, ChatEntry>();
  for (const e of entries) if (e.k === 'toolres' && e.id) results.set(e.id, e);
  const send = async () => {
    const msg = text.trim();
    if (!msg || chatRunning.value) return;
    if (await sendChat(msg)) setText('');
  };
  const ctx = deskContext();
  return (
    <aside class="chat" data-testid="chat" aria-label={w.assistant}>
      <div class="chat-head">
        <AssistantsButton />
        <span class="grow" />
        <button class={'icon' + (showSettings ? ' on' : '')} title={w.chatSettings} data-testid="chat-settings-open" onClick={() => setShowSettings(!showSettings)}>⚙</button>
        <button class="ghost x" title={w.close} onClick={() => (chatOpen.value = false)}>×</button>
      </div>
      <ConvBar />
      <EngineBar />
      {showSettings && <Settings />}
      <div class="chat-log" ref={log} data-testid="chat-log"
        onScroll={(e) => {
          const el = e.currentTarget;
          atEnd.current = el.scrollHeight - el.scrollTop - el.clientHeight < 40;
        }}>
        {entries.length === 0 && <div class="dim chat-empty">{w.chatEmpty}</div>}
        {entries.map((e) => <EntryView e={e} results={results} lastOffer={e === lastOffer} />)}
        {chatRunning.value && <div class="chat-working" data-testid="chat-working"><span class="spinner" />{w.chatWorking}</div>}
      </div>
      <div class="chat-compose">
        <ChatProblem />
        {ctx && <div class="dim small ellipsis" title={ctx} data-testid="chat-context">{w.chatContext}: {ctx}</div>}
        <textarea data-testid="chat-input" rows={3} placeholder={w.chatPlaceholder} value={text}
          onInput={(ev) => setText((ev.target as HTMLTextAreaElement).value)}
          onKeyDown={(ev) => {
            if (ev.key === 'Enter' && !ev.shiftKey && !ev.isComposing) {
              ev.preventDefault();
              void send();
            }
          }} />
        <div class="row">
          <span class="dim small">{w.chatBriefNote}</span>
          <span class="grow" />
          {chatRunning.value ? (
            <button data-testid="chat-stop" onClick={() => void request('POST', '/api/claude/stop')}>{w.stop}</button>
          ) : (
            <button class="primary" data-testid="chat-send" disabled={!text.trim() || chatBusy.value} onClick={() => void send()}>{w.chatSend}</button>
          )}
        </div>
      </div>
    </aside>
  );
}
