// The page's live state and its conversation with the desk server: loading, saving, the one-second
// revision poll, window commands and layout offers.
import { computed, signal } from '@preact/signals';
import { get, post, request } from './api';
import { CommandRunner, storageMark } from './commands';
import { History } from './history';
import { chooseLang, chosenLang, lang, t, type Lang } from './i18n';
import { acceptLayout, insertCard, planLayout, restorePrevious, uid, type DroppedFinish } from './model';
import { JournalKeeper, resendPlan, tabName } from './journal';
import { poll } from './poll';
import { describeSource, makeClientId, normalise, Saver } from './sync';
import type { Card, Item, Library, Ping, ProjectState, RevAnswer, WindowCommand } from './types';
import { answerError } from './said';

export const ping = signal<Ping | null>(null);
// The folder the server is restarting on, from the moment the page asked for it.
export const restarting = signal<string | null>(null);
export const offline = signal(false);
export const library = signal<Library | null>(null);
export const doc = signal<ProjectState | null>(null);
export const progress = signal<{ thumbs?: [number, number]; proxies?: [number, number]; sprites?: [number, number] } | null>(null);
export const selectedKey = signal<string | null>(null);
// The cards picked on the storyboard, in the order they were picked; the last one is the card whose
// settings show (`selectedCard`).
export const cardSelection = signal<string[]>([]);
export const selectedCard = computed(() => cardSelection.value.at(-1) ?? null);
// Which panel shows under the picture where there is room for one only: the clip's or the card's.
export const viewTab = signal<'clip' | 'card'>('clip');
// A finished film shown in the viewer instead of the clip, with where to start.
export const filmInView = signal<{ file: string; at: number; n: number } | null>(null);
export function showFilm(file: string, at = 0): void {
  filmInView.value = { file, at, n: (filmInView.value?.n ?? 0) + 1 };
}
export const seekRequest = signal<{ key: string; at: number; n: number } | null>(null);
// 'pending': an edit is typed but not yet sent; 'saving': sent, no answer yet.
export const saveState = signal<'idle' | 'pending' | 'saving' | 'saved'>('idle');
// The offered layout; `at` is the offer file's time, `accepted` once the user took it in (the bar then
// only offers going back).
export const offer = signal<{ title: string; note: string; items: any[]; at: number | null; accepted?: boolean } | null>(null);
// The offer laid over the board as it is now: the document accepting it would make, and the finishing
// it would leave behind.
export const offerPlan = computed<{ doc: ProjectState; dropped: DroppedFinish[] } | null>(() => {
  const o = offer.value;
  const d = doc.value;
  return o && !o.accepted && d ? planLayout(d, o, itemsById.value) : null;
});
// Whether the storyboard shows the offered layout instead of the user's: to look at it and play it
// before accepting. Nothing on the board can be changed meanwhile.
export const lookingAtOffer = signal(false);
// The document the storyboard and its playback show.
export const boardDoc = computed<ProjectState | null>(() => (lookingAtOffer.value && offerPlan.value ? offerPlan.value.doc : doc.value));

// A notice's words: a text as it came (the server's), or made anew in the page's language each time the
// notice is drawn, so a notice on screen follows a switch of the language.
export type NoticeText = string | (() => string);
export const noticeText = (x: NoticeText): string => (typeof x === 'function' ? x() : x);

export interface Notice {
  id: number;
  kind: 'info' | 'warn' | 'error';
  text: NoticeText;
  detail?: NoticeText;
  // What the user can do about it, right there.
  action?: { label: NoticeText; run: () => void };
}
export const notices = signal<Notice[]>([]);
let noticeSeq = 0;

export function notify(kind: Notice['kind'], text: NoticeText, detail?: NoticeText, ms = 6000, action?: Notice['action']): void {
  const n = { id: ++noticeSeq, kind, text, detail, action };
  notices.value = [...notices.value.slice(-3), n];
  if (ms > 0) setTimeout(() => dismiss(n.id), ms);
}
export function dismiss(id: number): void {
  notices.value = notices.value.filter((n) => n.id !== id);
}

export const itemsByKey = computed(() => new Map((library.value?.items ?? []).map((i) => [i.key, i] as [string, Item])));
export const itemsById = computed(() => new Map((library.value?.items ?? []).map((i) => [i.id, i] as [string, Item])));

export const client = makeClientId();
// The ids this tab's earlier pages wrote under (before a reload or a restart of the server): a save one
// of them sent as it went may land after this page loaded, and is this window's own work, not another's.
const earlierClients: string[] = (() => {
  try {
    const had = JSON.parse(sessionStorage.getItem('montra.clients') ?? '[]');
    const list = Array.isArray(had) ? had.filter((x) => typeof x === 'string').slice(-5) : [];
    sessionStorage.setItem('montra.clients', JSON.stringify([...list, client]));
    return list;
  } catch {
    return [];
  }
})();
// How many changes wait in this tab's journal for the server.
export const unsent = signal(0);
let journal: JournalKeeper | null = null;
const saver = new Saver(
  { put: (body, headers) => request('PUT', '/api/state', { body, headers, keepalive: unloading && body.length < 60_000 }) },
  client,
);
const runner = new CommandRunner();
export const history = new History<ProjectState>();
export const historyTick = signal(0);

let lastCut: number | null | undefined;
let boot: number | null = null;
let libVer = -1;
let unloading = false;
let inFlight = 0;
// The server run this page was loaded from, and whether the page has been left behind by a newer one:
// its document then must never be saved into whatever project the new run opened.
let pageBoot: number | null = null;
let retired = false;

export async function loadState(): Promise<void> {
  const a = await get('/api/state');
  if (a.status !== 200) {
    notify('error', answerError(a), undefined, 0);
    return;
  }
  const rev = Number(a.headers.get('X-State-Rev'));
  if (Number.isFinite(rev)) saver.rev = rev;
  saver.text = a.text;
  const next = normalise(a.body);
  doc.value = next;
  // The project remembers the language it was last edited in, for a browser that has not chosen one;
  // a window whose user chose keeps its own, so two people (or windows) can each read their own.
  const ui = next.settings.uiLang;
  if ((ui === 'ru' || ui === 'en') && !chosenLang()) lang.value = ui;
  // Cards that are gone from the new document leave the selection.
  const uids = new Set(next.board.map((c) => c.uid));
  if (cardSelection.value.some((u) => !uids.has(u))) cardSelection.value = cardSelection.value.filter((u) => uids.has(u));
}

export async function loadLibrary(): Promise<void> {
  const a = await get<Library>('/api/library');
  if (a.status === 200 && a.body) {
    library.value = a.body;
    libVer = a.body.ver;
  }
}

// Every user edit goes through here: `change` gets the document as it is now — not as it was when the
// control that calls it last rendered, so two quick actions never build on the same old document and
// lose one of them — and answers the new one (or null for no change). The new document shows at once
// and is saved whole with the revision it builds on. Edits with the same `merge` key in a row (a text
// being typed) make one undo step.
let lastMerge: string | null = null;
// What the user changed by hand since the last message to the assistant: the brief's "What I changed
// myself", so the assistant keeps those edits instead of undoing them.
export const myEdits = signal<string[]>([]);
export function edit(change: (d: ProjectState) => ProjectState | null | undefined, what = '', opts: { record?: boolean; merge?: string; point?: 'offer' | 'restore' } = {}): ProjectState | null {
  const before = doc.value;
  if (!before) return null;
  const next = change(before);
  if (!next || next === before) return null;
  if (opts.record !== false) {
    if (!opts.merge || opts.merge !== lastMerge) history.push(before);
    historyTick.value++;
  }
  if (what && opts.record !== false && !(opts.merge && opts.merge === lastMerge)) myEdits.value = [...myEdits.value, what].slice(-40);
  lastMerge = opts.merge ?? null;
  doc.value = next;
  saveSoon(next, what, opts.point);
  return next;
}

// A change is saved just after the page has drawn it, so a drag or a key is answered on screen first;
// the saves still leave one by one in the order the changes were made, and leaving the page sends any
// still waiting at once (see `away`).
const unsaved: (() => void)[] = [];
function saveSoon(next: ProjectState, what: string, point?: 'offer' | 'restore'): void {
  saveState.value = 'saving';
  // Into the journal first: from here on the change survives a reload, a closed tab and a server that
  // is not there.
  if (journal) {
    journal.record(saver.text === null ? null : { rev: saver.rev, text: saver.text }, next, what);
    unsent.value = journal.entry?.whats.length ?? 0;
  }
  unsaved.push(() => void save(next, what, point));
  if (unsaved.length === 1) setTimeout(sendUnsaved, 0);
}
function sendUnsaved(): void {
  for (const send of unsaved.splice(0)) send();
}

async function save(next: ProjectState, what: string, point?: 'offer' | 'restore'): Promise<void> {
  if (retired) return;
  saveState.value = 'saving';
  inFlight++;
  const outcome = await saver.save(next, { point });
  inFlight--;
  if (outcome.kind === 'saved') {
    journal?.confirmed(next);
    unsent.value = journal?.entry?.whats.length ?? 0;
    if (inFlight === 0 && pending.size === 0 && unsaved.length === 0) saveState.value = 'saved';
    return;
  }
  if (outcome.kind === 'offline') {
    // Kept in the journal; sent again as soon as the server answers (see `watchServer`).
    offline.value = true;
    saveState.value = 'pending';
    return;
  }
  saveState.value = 'idle';
  // A refused save is settled: sending it again would be refused again.
  journal?.clear();
  unsent.value = 0;
  if (outcome.kind === 'conflict') {
    // Someone else's change wins on disk; the user's lost edit stays named on screen so it is not lost
    // silently, and can be done again on the fresh document.
    await loadState();
    history.clear();
    historyTick.value++;
    notify('warn', () => `${outcome.message}. ${t().conflict}`, what || undefined, 0);
  } else if (outcome.kind === 'guard') {
    notify('error', `${t().guard} ${outcome.message}`, undefined, 0);
  } else {
    notify('error', outcome.message);
  }
}

// The changes kept while the server could not be reached, once it answers again: saved on top of the
// project when nobody else changed it meanwhile; otherwise, as with any save, the other change stands
// and the user's are named.
let resending = false;
async function resendJournal(): Promise<void> {
  const j = journal?.entry;
  if (!j || resending || retired || inFlight > 0 || unsaved.length > 0) return;
  resending = true;
  try {
    const a = await get('/api/state');
    // A change made while the answer was on its way is newer than this plan: the next tick starts over.
    if (a.status !== 200 || journal?.entry !== j || inFlight > 0 || unsaved.length > 0) return;
    const rev = Number(a.headers.get('X-State-Rev'));
    const plan = resendPlan(j, { rev, text: a.text });
    if (plan.kind === 'done') {
      journal!.clear();
    } else if (plan.kind === 'send') {
      saver.rev = plan.base;
      saver.text = a.text;
      const next = keepView(doc.value ?? j.doc, normalise(j.doc));
      doc.value = next;
      inFlight++;
      const outcome = await saver.save(next);
      inFlight--;
      if (outcome.kind === 'offline') return;
      // Saved: the journal ends here unless the user changed more meanwhile (that change's own save
      // follows). Refused: as with any save, it is settled.
      if (outcome.kind === 'saved') journal!.confirmed(j.doc);
      else journal!.clear();
      if (outcome.kind === 'saved') notify('info', () => t().resent(j.whats.length));
      else {
        await loadState();
        notify('warn', () => `${outcome.kind === 'conflict' ? outcome.message + '. ' : ''}${t().notResent}`, j.whats.join(' · ') || undefined, 0);
      }
    } else {
      journal!.clear();
      await loadState();
      history.clear();
      historyTick.value++;
      notify('warn', () => t().notResent, j.whats.join(' · ') || undefined, 0);
    }
    unsent.value = 0;
    if (inFlight === 0 && unsaved.length === 0 && pending.size === 0) saveState.value = 'saved';
  } catch {
    // Still out of reach: the next answer of the ping tries again.
  } finally {
    resending = false;
  }
}

// Text being typed is committed a moment after the last key, and at once when the page goes away. Each
// field registers its flush here while it holds unsent text.
const pending = new Set<() => void>();
export function holdPending(flush: () => void): void {
  pending.add(flush);
  saveState.value = 'pending';
}
export function releasePending(flush: () => void): void {
  pending.delete(flush);
  if (pending.size === 0 && saveState.value === 'pending') saveState.value = inFlight > 0 || unsaved.length > 0 ? 'saving' : 'saved';
}
export function flushPending(): void {
  for (const f of [...pending]) f();
}

if (typeof window !== 'undefined') {
  const away = (e?: BeforeUnloadEvent) => {
    // Saves sent from now on are kept alive past the page. One already on its way was not, and a save
    // queued behind it would never leave: only then ask the browser to hold the page.
    const behind = inFlight > 0;
    unloading = true;
    flushPending();
    sendUnsaved();
    keepUndo();
    if (e && behind) e.preventDefault();
  };
  window.addEventListener('beforeunload', away);
  window.addEventListener('pagehide', () => away());
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState !== 'hidden') return;
    flushPending();
    sendUnsaved();
  });
}

// Undo and redo outlive a reload of the tab: the steps go to the tab's session storage as the page
// goes, and come back when the reloaded page shows the very document they were taken on.
const undoKey = () => `montra.undo:${ping.value?.root ?? ''}`;
function keepUndo(): void {
  if (typeof sessionStorage === 'undefined' || !doc.value) return;
  const at = JSON.stringify(doc.value);
  // Session storage holds a few megabytes: no more steps than about 4 MB of documents like this one, so a
  // large project's page is not held up as it closes by texts the browser would refuse anyway.
  const fits = Math.floor(4_000_000 / Math.max(1, at.length)) - 1;
  for (let keep = Math.min(200, fits); keep >= 1; keep = Math.floor(keep / 2)) {
    try {
      sessionStorage.setItem(undoKey(), JSON.stringify({ at, ...history.snapshot(keep) }));
      return;
    } catch {
      // Too big for the browser's room: fewer steps.
    }
  }
  try {
    sessionStorage.removeItem(undoKey());
  } catch {
    /* nothing kept */
  }
}
function restoreUndo(): void {
  if (typeof sessionStorage === 'undefined' || !doc.value) return;
  try {
    const kept = JSON.parse(sessionStorage.getItem(undoKey()) ?? 'null');
    sessionStorage.removeItem(undoKey());
    if (!kept || kept.at !== JSON.stringify(doc.value) || !Array.isArray(kept.past) || !Array.isArray(kept.future)) return;
    history.load({ past: kept.past.map(normalise), future: kept.future.map(normalise) });
    historyTick.value++;
  } catch {
    /* a page without its steps is still a page */
  }
}

// The interface language is a view setting kept in the document; undo never takes it back.
function keepView(from: ProjectState, to: ProjectState): ProjectState {
  const l = from.settings.uiLang;
  if (to.settings.uiLang === l) return to;
  const settings = { ...to.settings };
  if (l === undefined) delete settings.uiLang;
  else settings.uiLang = l;
  return { ...to, settings };
}

export function undo(): void {
  flushPending();
  const cur = doc.value;
  if (!cur) return;
  const prev = history.undo(cur);
  if (prev) {
    lastMerge = null;
    historyTick.value++;
    const next = keepView(cur, prev);
    doc.value = next;
    saveSoon(next, t().undo);
  }
}

export function redo(): void {
  const cur = doc.value;
  if (!cur) return;
  const next = history.redo(cur);
  if (next) {
    lastMerge = null;
    historyTick.value++;
    const shown = keepView(cur, next);
    doc.value = shown;
    saveSoon(shown, t().redo);
  }
}

// A whole earlier document made current again, as one change: it can be undone, and the point it
// replaces is kept on the server as a point of its own. View settings and the offers already answered
// stay as they are now.
export function restoreDocument(earlier: unknown, what: string): boolean {
  const next = edit((d) => ({ ...keepView(d, normalise(earlier)), cutSeen: d.cutSeen ?? null }), what, { point: 'restore' });
  if (!next) return false;
  clearCards();
  return true;
}

export function setLang(l: Lang): void {
  lang.value = l;
  chooseLang(l);
  edit((d) => (d.settings.uiLang === l ? null : { ...d, settings: { ...d.settings, uiLang: l } }), '', { record: false });
}

// ---- Selection ----

// Selects a card: alone, added to or taken from the selection (Ctrl), or the run from the last picked
// card to this one (Shift).
export function selectCard(uid: string, how: 'only' | 'toggle' | 'range' = 'only'): void {
  const cur = cardSelection.value;
  if (how === 'toggle') {
    cardSelection.value = cur.includes(uid) ? cur.filter((u) => u !== uid) : [...cur, uid];
    return;
  }
  if (how === 'range' && cur.length > 0) {
    const board = doc.value?.board ?? [];
    const from = board.findIndex((c) => c.uid === cur.at(-1));
    const to = board.findIndex((c) => c.uid === uid);
    if (from >= 0 && to >= 0) {
      const run = board.slice(Math.min(from, to), Math.max(from, to) + 1).map((c) => c.uid);
      if (from > to) run.reverse();
      cardSelection.value = [...cur.filter((u) => !run.includes(u)), ...run];
      return;
    }
  }
  cardSelection.value = [uid];
}

export function clearCards(): void {
  if (cardSelection.value.length) cardSelection.value = [];
  viewTab.value = 'clip';
}

// A click on a card: alone it also puts the card's clip in the viewer; with Ctrl or Shift it only adds
// to the selection.
export function pickCard(uid: string, how: 'only' | 'toggle' | 'range' = 'only'): void {
  selectCard(uid, how);
  const card = doc.value?.board.find((c) => c.uid === uid);
  if (how === 'only' && card) showCard(card);
  if (cardSelection.value.length) viewTab.value = 'card';
}

// A clip (or one of its fragments) onto the storyboard: after the selected card, at `at`, or at the end.
// An excluded clip goes on when asked, with a word that it was excluded.
export function addToBoard(item: Item, segId: string | null, at?: number): void {
  const w = t();
  const card: Card = { uid: uid(), type: 'clip', clip: item.id, seg: segId, note: '' };
  const next = edit((d) => {
    const sel = d.board.findIndex((c) => c.uid === selectedCard.value);
    return insertCard(d, card, at ?? (sel >= 0 ? sel + 1 : d.board.length));
  }, w.toBoard);
  if (!next) return;
  cardSelection.value = [card.uid];
  viewTab.value = 'card';
  if (next.clips[item.id]?.status === 'out') notify('warn', w.excludedAdded(item.name));
}

// Shows a clip in the viewer. A card whose clip is another one stops being the card in view, so its
// settings never sit above a different clip.
export function selectClip(key: string, at = 0): void {
  const item = itemsByKey.value.get(key);
  const d = doc.value;
  const card = d?.board.find((c) => c.uid === selectedCard.value);
  if (card && (!item || card.clip !== item.id)) clearCards();
  if (!cardSelection.value.length) viewTab.value = 'clip';
  filmInView.value = null;
  selectedKey.value = key;
  seekRequest.value = { key, at, n: (seekRequest.value?.n ?? 0) + 1 };
  post(`/api/bump/${encodeURIComponent(key)}`).catch(() => undefined);
}

// The card a command or a reference names: its number (3, "3", "#3") or its uid.
export function findCard(d: ProjectState, ref: unknown): Card | undefined {
  if (typeof ref === 'number') return Number.isInteger(ref) ? d.board[ref - 1] : undefined;
  if (typeof ref !== 'string') return undefined;
  const r = ref.replace(/^#+/, '').trim();
  if (/^\d{1,9}$/.test(r)) {
    const n = Number(r);
    if (n >= 1 && n <= d.board.length) return d.board[n - 1];
  }
  return d.board.find((c) => c.uid === r);
}

// Shows a card: selects it and puts its clip in the viewer at `at` seconds into the card.
export function showCard(card: Card, at = 0): void {
  const d = doc.value;
  cardSelection.value = [card.uid];
  viewTab.value = 'card';
  filmInView.value = null;
  if (!d || card.type !== 'clip' || !card.clip) return;
  const item = itemsById.value.get(card.clip);
  if (!item) return;
  const seg = card.seg ? d.clips[card.clip]?.segs.find((s) => s.id === card.seg) : undefined;
  const speed = typeof card.speed === 'number' && card.speed > 0 ? card.speed : 1;
  selectedKey.value = item.key;
  seekRequest.value = { key: item.key, at: (seg?.in ?? 0) + at * speed, n: (seekRequest.value?.n ?? 0) + 1 };
  post(`/api/bump/${encodeURIComponent(item.key)}`).catch(() => undefined);
}

function runCommand(c: WindowCommand): void {
  const args = c.args ?? {};
  const at = typeof args.at === 'number' ? args.at : 0;
  if (c.cmd === 'show_in_montra') {
    const d = doc.value;
    if (args.card !== undefined && args.card !== null && args.card !== '' && d) {
      const card = findCard(d, args.card);
      if (card) showCard(card, at);
    } else if (typeof args.clip === 'string' && args.clip) {
      const item = itemsById.value.get(args.clip) ?? library.value?.items.find((i) => i.name === args.clip);
      if (item) {
        clearCards();
        selectClip(item.key, at);
      }
    } else if (typeof args.render === 'string' && args.render) {
      showFilm(args.render, at);
    }
    return;
  }
  if (c.cmd === 'render' && (args.engine ?? 'builtin') === 'builtin') {
    renderRequested?.(args.kind === 'final' ? 'final' : 'preview');
    return;
  }
  if (c.cmd === 'render' || c.cmd === 'build_film') {
    const text = String((c.cmd === 'render' ? args.comment : args.instructions) ?? '');
    if (chatRequested) chatRequested(c.cmd === 'render' ? { render: args.kind === 'final' ? 'final' : 'preview', text } : { build: true, text });
    return;
  }
  notify('info', t().notYet(c.cmd));
}

// Set by the chat: the window commands build_film and render (by the assistant) send it a message.
let chatRequested: ((what: { build?: boolean; render?: 'preview' | 'final'; text: string }) => void) | null = null;
export function onChatRequest(fn: (what: { build?: boolean; render?: 'preview' | 'final'; text: string }) => void): void {
  chatRequested = fn;
}

// Set by the render module: the window command `render` starts what the Render button starts.
let renderRequested: ((kind: 'preview' | 'final') => void) | null = null;
export function onRenderRequest(fn: (kind: 'preview' | 'final') => void): void {
  renderRequested = fn;
}

// Runs the new window commands once for the whole browser: under a lock shared by the tabs of this
// origin where the browser has one, so two tabs polling at the same moment do not both run a command.
async function runCommands(cmds: WindowCommand[]): Promise<void> {
  if (!cmds.length) return;
  const locks = (navigator as any).locks;
  if (locks?.request) await locks.request('montra.cmds', async () => runner.run(cmds, runCommand));
  else runner.run(cmds, runCommand);
}

function attachRunner(b: number): void {
  boot = b;
  runner.attach(storageMark(typeof localStorage !== 'undefined' ? localStorage : undefined, b));
}

async function pollRev(): Promise<void> {
  if (retired || restarting.value) return;
  const a = await get<RevAnswer>(`/api/rev?ui=1&cmd=${runner.last}`);
  const r = a.body;
  if (a.status !== 200 || !r) return;
  if (r.rev < saver.rev) {
    // Either the server restarted (revisions and command ids begin again), or this answer was on its
    // way while our own save moved the revision on: only a new boot time tells them apart, and a stale
    // answer is simply passed over.
    const p = await get<Ping>('/api/ping');
    if (!p.body || typeof p.body.boot !== 'number' || p.body.boot === boot) return;
    attachRunner(p.body.boot);
    await loadState();
  } else if (saver.isNews(r.rev) && r.source !== `ui:${client}` && !journal?.entry) {
    // (While this tab still holds changes the server has not confirmed, their save decides: it conflicts
    // with the other change, or the journal's resend names what could not be kept.)
    const wasEmpty = (doc.value?.board.length ?? 0) === 0;
    await loadState();
    // Undo steps are whole documents: replaying one now would also take back the other writer's change.
    history.clear();
    lastMerge = null;
    historyTick.value++;
    const who = earlierClients.some((c) => r.source === `ui:${c}`) ? null : describeSource(r.source, client, 'ui');
    if (who) notify('info', () => t().changedBy(who === 'mcp' ? t().assistantMcp : who === 'ui' ? t().otherWindow : who, r.what));
    // An assistant that built straight into the empty storyboard has done what an older offer would:
    // that offer is over, and accepting it now would throw the new cards away.
    const o = offer.value;
    if (wasEmpty && (doc.value?.board.length ?? 0) > 0 && o && !o.accepted) settleOffer(o.at);
  }
  await runCommands(r.cmds ?? []);
  if (r.cut !== lastCut) {
    lastCut = r.cut;
    await showOffer(r.cut);
  }
}

// Offers the layout file of time `at`, unless the user already accepted or dismissed that one (the
// document remembers which, so a reload or another tab does not ask again, and one still open is asked
// about after a reload).
async function showOffer(at: number | null): Promise<void> {
  if (at === null) {
    if (offer.value && !offer.value.accepted) offer.value = null;
    return;
  }
  if (doc.value?.cutSeen === at) return;
  const c = await get('/api/claude_cut');
  if (c.status === 200 && c.body && Array.isArray(c.body.items)) {
    offer.value = { title: String(c.body.title ?? ''), note: String(c.body.note ?? ''), items: c.body.items, at };
  }
}

function settleOffer(at: number | null): void {
  lookAtOffer(false);
  offer.value = null;
  if (at !== null) edit((d) => (d.cutSeen === at ? null : { ...d, cutSeen: at }), '', { record: false });
}

export function lookAtOffer(on = !lookingAtOffer.value): void {
  if (on === lookingAtOffer.value) return;
  lookingAtOffer.value = on;
  clearCards();
}

export function acceptOffer(): void {
  const o = offer.value;
  if (!o || o.accepted) return;
  lookAtOffer(false);
  const next = edit((d) => acceptLayout(d, o, itemsById.value), t().accept, { point: 'offer' });
  if (next) {
    clearCards();
    offer.value = { ...o, accepted: true };
  }
}

export function dismissOffer(): void {
  const o = offer.value;
  if (!o) return;
  if (o.accepted) offer.value = null;
  else settleOffer(o.at);
}

export function restoreOffer(): void {
  if (edit((d) => (Array.isArray(d.prevBoard) ? restorePrevious(d) : null), t().restore)) {
    clearCards();
    offer.value = null;
  }
}

async function pollProgress(): Promise<void> {
  const a = await get('/api/progress');
  if (a.status !== 200 || !a.body) return;
  progress.value = a.body;
  if (typeof a.body.ver === 'number' && a.body.ver !== libVer) await loadLibrary();
}


// A restart (from this page, another window or the terminal) replaces the server run, and maybe the
// project: the page starts afresh on whatever the new run serves.
function leaveForNewRun(): void {
  retired = true;
  window.location.reload();
}

async function watchServer(): Promise<void> {
  try {
    const a = await get<Ping>('/api/ping');
    offline.value = false;
    if (a.body && typeof a.body.boot === 'number' && pageBoot !== null && a.body.boot !== pageBoot) {
      // What this page still holds goes with it: the reloaded page finds it in the journal.
      flushPending();
      return leaveForNewRun();
    }
    journal?.beat();
    if (journal?.entry) await resendJournal();
  } catch {
    offline.value = true;
  }
}

// Waits for the project to open, then loads it and starts the live loops.
export async function start(): Promise<void> {
  let seen: number | null = null;
  for (;;) {
    try {
      const a = await get<Ping>('/api/ping');
      offline.value = false;
      if (a.body) {
        // Opened another folder from the loading screen: start afresh on the new run.
        if (restarting.value && seen !== null && a.body.boot !== seen) return leaveForNewRun();
        seen = a.body.boot;
        ping.value = a.body;
        if (a.body.ready && !restarting.value) {
          attachRunner(a.body.boot);
          pageBoot = a.body.boot;
          break;
        }
      }
    } catch {
      offline.value = true;
    }
    await new Promise((r) => setTimeout(r, 700));
  }
  await Promise.all([loadLibrary(), loadState()]);
  journal = new JournalKeeper(typeof localStorage !== 'undefined' ? localStorage : undefined, ping.value?.root ?? '',
    tabName(typeof sessionStorage !== 'undefined' ? sessionStorage : undefined, makeClientId));
  if (journal.adopt()) await resendJournal();
  restoreUndo();
  poll(pollRev, 1000);
  poll(pollProgress, 2000);
  poll(watchServer, 1000);
}
