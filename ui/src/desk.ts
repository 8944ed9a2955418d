// The page's live state and its conversation with the desk server: loading, saving, the one-second
// revision poll, window commands and layout offers.
import { computed, signal } from '@preact/signals';
import { get, post, request } from './api';
import { CommandRunner } from './commands';
import { History } from './history';
import { lang, t, type Lang } from './i18n';
import { acceptLayout, restorePrevious } from './model';
import { describeSource, makeClientId, normalise, Saver } from './sync';
import type { Item, Library, Ping, ProjectState, RevAnswer, WindowCommand } from './types';

export const ping = signal<Ping | null>(null);
export const offline = signal(false);
export const library = signal<Library | null>(null);
export const doc = signal<ProjectState | null>(null);
export const progress = signal<{ thumbs?: [number, number]; proxies?: [number, number]; sprites?: [number, number] } | null>(null);
export const selectedKey = signal<string | null>(null);
export const selectedCard = signal<string | null>(null);
export const seekRequest = signal<{ key: string; at: number; n: number } | null>(null);
export const saveState = signal<'idle' | 'saving' | 'saved'>('idle');
export const offer = signal<{ title: string; note: string; items: any[] } | null>(null);

export interface Notice {
  id: number;
  kind: 'info' | 'warn' | 'error';
  text: string;
  detail?: string;
}
export const notices = signal<Notice[]>([]);
let noticeSeq = 0;

export function notify(kind: Notice['kind'], text: string, detail?: string, ms = 6000): void {
  const n = { id: ++noticeSeq, kind, text, detail };
  notices.value = [...notices.value.slice(-3), n];
  if (ms > 0) setTimeout(() => dismiss(n.id), ms);
}
export function dismiss(id: number): void {
  notices.value = notices.value.filter((n) => n.id !== id);
}

export const itemsByKey = computed(() => new Map((library.value?.items ?? []).map((i) => [i.key, i] as [string, Item])));
export const itemsById = computed(() => new Map((library.value?.items ?? []).map((i) => [i.id, i] as [string, Item])));

export const client = makeClientId();
const saver = new Saver(
  { put: (body, headers) => request('PUT', '/api/state', { body, headers }) },
  client,
);
const runner = new CommandRunner();
export const history = new History<ProjectState>();
export const historyTick = signal(0);

let lastCut: number | null | undefined;
let boot: number | null = null;
let libVer = -1;

export async function loadState(): Promise<void> {
  const a = await get('/api/state');
  if (a.status !== 200) {
    notify('error', a.body?.error ?? `HTTP ${a.status}`, undefined, 0);
    return;
  }
  const rev = Number(a.headers.get('X-State-Rev'));
  if (Number.isFinite(rev)) saver.rev = rev;
  const next = normalise(a.body);
  doc.value = next;
  const ui = next.settings.uiLang;
  if (ui === 'ru' || ui === 'en') lang.value = ui;
}

export async function loadLibrary(): Promise<void> {
  const a = await get<Library>('/api/library');
  if (a.status === 200 && a.body) {
    library.value = a.body;
    libVer = a.body.ver;
  }
}

// Every user edit: the new document is shown at once and saved whole with the revision it builds on.
export function commit(next: ProjectState, what = '', record = true): void {
  const before = doc.value;
  if (!before || next === before) return;
  if (record) {
    history.push(before);
    historyTick.value++;
  }
  doc.value = next;
  save(next, what);
}

async function save(next: ProjectState, what: string): Promise<void> {
  saveState.value = 'saving';
  const outcome = await saver.save(next);
  if (outcome.kind === 'saved') {
    saveState.value = 'saved';
    return;
  }
  saveState.value = 'idle';
  if (outcome.kind === 'conflict') {
    // Someone else's change wins on disk; the user's lost edit stays named on screen so it is not lost
    // silently, and can be done again on the fresh document.
    await loadState();
    history.clear();
    historyTick.value++;
    notify('warn', `${outcome.message}. ${t().conflict}`, what || undefined, 0);
  } else if (outcome.kind === 'guard') {
    notify('error', `${t().guard} ${outcome.message}`, undefined, 0);
  } else {
    notify('error', outcome.message);
  }
}

export function undo(): void {
  const cur = doc.value;
  if (!cur) return;
  const prev = history.undo(cur);
  if (prev) {
    historyTick.value++;
    doc.value = prev;
    save(prev, t().undo);
  }
}

export function redo(): void {
  const cur = doc.value;
  if (!cur) return;
  const next = history.redo(cur);
  if (next) {
    historyTick.value++;
    doc.value = next;
    save(next, t().redo);
  }
}

export function setLang(l: Lang): void {
  lang.value = l;
  const d = doc.value;
  if (d && d.settings.uiLang !== l) commit({ ...d, settings: { ...d.settings, uiLang: l } }, '', false);
}

function runCommand(c: WindowCommand): void {
  const args = c.args ?? {};
  if (c.cmd === 'show_in_montra') {
    const d = doc.value;
    const at = typeof args.at === 'number' ? args.at : 0;
    if (args.card !== undefined && args.card !== null && d) {
      const card = typeof args.card === 'number' ? d.board[args.card - 1] : d.board.find((x) => x.uid === args.card);
      if (card) {
        selectedCard.value = card.uid;
        if (card.type === 'clip' && card.clip) {
          const item = itemsById.value.get(card.clip);
          if (item) {
            const seg = card.seg ? d.clips[card.clip]?.segs.find((s) => s.id === card.seg) : undefined;
            selectClip(item.key, (seg?.in ?? 0) + at);
          }
        }
      }
    } else if (typeof args.clip === 'string') {
      const item = itemsById.value.get(args.clip) ?? library.value?.items.find((i) => i.name === args.clip);
      if (item) selectClip(item.key, at);
    }
    return;
  }
  const name = c.cmd === 'build_film' ? 'build_film' : c.cmd === 'render' ? 'render' : c.cmd;
  notify('info', t().notYet(name));
}

export function selectClip(key: string, at = 0): void {
  selectedKey.value = key;
  seekRequest.value = { key, at, n: (seekRequest.value?.n ?? 0) + 1 };
  post(`/api/bump/${encodeURIComponent(key)}`).catch(() => undefined);
}

async function pollRev(): Promise<void> {
  const a = await get<RevAnswer>(`/api/rev?ui=1&cmd=${runner.last}`);
  const r = a.body;
  if (a.status !== 200 || !r) return;
  if (r.rev < saver.rev) {
    // The server restarted: revisions and command ids begin again.
    runner.reset();
    await loadState();
  } else if (saver.isNews(r.rev) && r.source !== `ui:${client}`) {
    await loadState();
    // Undo steps are whole documents: replaying one now would also take back the other writer's change.
    history.clear();
    historyTick.value++;
    const who = describeSource(r.source, client, t().otherWindow);
    if (who) notify('info', t().changedBy(who === 'mcp' ? t().assistantMcp : who, r.what));
  }
  runner.run(r.cmds ?? [], runCommand);
  if (lastCut === undefined) lastCut = r.cut;
  else if (r.cut !== lastCut) {
    lastCut = r.cut;
    if (r.cut !== null) {
      const c = await get('/api/claude_cut');
      if (c.status === 200 && c.body && Array.isArray(c.body.items)) {
        offer.value = { title: String(c.body.title ?? ''), note: String(c.body.note ?? ''), items: c.body.items };
      }
    }
  }
}

export function acceptOffer(): void {
  const d = doc.value;
  const o = offer.value;
  if (!d || !o) return;
  commit(acceptLayout(d, o, itemsById.value), t().accept);
}

export function restoreOffer(): void {
  const d = doc.value;
  if (d) commit(restorePrevious(d), t().restore);
}

async function pollProgress(): Promise<void> {
  const a = await get('/api/progress');
  if (a.status !== 200 || !a.body) return;
  progress.value = a.body;
  if (typeof a.body.ver === 'number' && a.body.ver !== libVer) await loadLibrary();
}

function loop(fn: () => Promise<void>, ms: number): void {
  const tick = async () => {
    try {
      await fn();
    } catch {
      // An unreachable server shows in the ping loop; this one just tries again.
    }
    setTimeout(tick, ms);
  };
  tick();
}

// Waits for the project to open, then loads it and starts the live loops.
export async function start(): Promise<void> {
  for (;;) {
    try {
      const a = await get<Ping>('/api/ping');
      offline.value = false;
      if (a.body) {
        ping.value = a.body;
        if (a.body.boot !== boot) boot = a.body.boot;
        if (a.body.ready) break;
      }
    } catch {
      offline.value = true;
    }
    await new Promise((r) => setTimeout(r, 700));
  }
  await Promise.all([loadLibrary(), loadState()]);
  loop(pollRev, 1000);
  loop(pollProgress, 2000);
}
