// Edits of the project document. Each returns a new document and leaves its input untouched, so the
// previous one can go on the undo stack as it is.
import type { Card, ClipRecord, Fragment, Item, ProjectState } from './types';

export function uid(): string {
  const abc = 'abcdefghijklmnopqrstuvwxyz0123456789';
  let s = '';
  for (let i = 0; i < 7; i++) s += abc[Math.floor(Math.random() * abc.length)];
  return s;
}

const round2 = (x: number) => Math.round(x * 100) / 100;

export function clipRecord(doc: ProjectState, id: string): ClipRecord {
  return doc.clips[id] ?? { status: null, note: '', tags: [], segs: [], audio: '', place: '' };
}

function withClip(doc: ProjectState, id: string, change: (c: ClipRecord) => ClipRecord): ProjectState {
  return { ...doc, clips: { ...doc.clips, [id]: change(clipRecord(doc, id)) } };
}

export function setMark(doc: ProjectState, id: string, status: 'must' | 'out' | null): ProjectState {
  return withClip(doc, id, (c) => ({ ...c, status }));
}

export function setClipField(doc: ProjectState, id: string, field: 'note' | 'place' | 'tags', value: string | string[]): ProjectState {
  return withClip(doc, id, (c) => ({ ...c, [field]: value }));
}

export function addFragment(doc: ProjectState, id: string, a: number, b: number, label = ''): { doc: ProjectState; seg: Fragment } {
  const lo = round2(Math.min(a, b));
  const hi = round2(Math.max(a, b, lo + 0.2));
  const seg: Fragment = { id: uid(), in: lo, out: hi, label, mode: 'loose', audio: '', src: 'user' };
  const next = withClip(doc, id, (c) => ({ ...c, segs: [...c.segs, seg].sort((x, y) => x.in - y.in) }));
  return { doc: next, seg };
}

export function updateFragment(doc: ProjectState, id: string, segId: string, change: Partial<Fragment>): ProjectState {
  return withClip(doc, id, (c) => ({
    ...c,
    segs: c.segs.map((s) => (s.id === segId ? { ...s, ...change } : s)).sort((x, y) => x.in - y.in),
  }));
}

// A fragment goes together with the cards cut from it, as the assistants' fragment tool does: a card
// left pointing at a missing fragment would silently become the whole clip.
export function removeFragment(doc: ProjectState, id: string, segId: string): { doc: ProjectState; cards: number } {
  const next = withClip(doc, id, (c) => ({ ...c, segs: c.segs.filter((s) => s.id !== segId) }));
  const board = next.board.filter((c) => !(c.type === 'clip' && c.clip === id && c.seg === segId));
  return { doc: { ...next, board }, cards: next.board.length - board.length };
}

// Shortest piece a fragment or a trimmed card may be, as the fragment tools require.
export const MIN_PIECE = 0.2;

// The document's ranges for what the page lets the user type, and the reason a value is refused.
export const RANGES = {
  gap: [0.5, 600],
  photo: [0.5, 600],
  asset: [0.2, 3600],
  speed: [0.25, 8],
} as const;

export type RangeName = keyof typeof RANGES;

// The value when it is a number inside its range; otherwise the range it must be in.
export function checkRange(name: RangeName, value: number): { ok: true; value: number } | { ok: false; lo: number; hi: number } {
  const [lo, hi] = RANGES[name];
  if (!Number.isFinite(value) || value < lo || value > hi) return { ok: false, lo, hi };
  return { ok: true, value: Math.round(value * 100) / 100 };
}

// New bounds of a fragment after one edge was dragged: inside the clip, at least MIN_PIECE long, the
// other edge left where it was.
export function trimBounds(a: number, b: number, edge: 'in' | 'out', to: number, dur: number): [number, number] {
  const max = dur > 0 ? dur : Math.max(a, b, to);
  if (edge === 'in') return [round2(Math.max(0, Math.min(to, b - MIN_PIECE))), b];
  return [a, round2(Math.min(max, Math.max(to, a + MIN_PIECE)))];
}

// Overlapping fragments on a timeline get lanes of their own: each fragment takes the first lane whose
// last fragment ended before it starts.
export function fragmentLanes(segs: { in: number; out: number }[]): number[] {
  const ends: number[] = [];
  return segs.map((s) => {
    let lane = ends.findIndex((end) => end <= s.in);
    if (lane < 0) lane = ends.push(0) - 1;
    ends[lane] = s.out;
    return lane;
  });
}

export function removeCards(doc: ProjectState, uids: Iterable<string>): ProjectState {
  const gone = new Set(uids);
  return { ...doc, board: doc.board.filter((c) => !gone.has(c.uid)) };
}

// Copies of the cards placed right after the last of them, with ids of their own (texts included).
export function duplicateCards(doc: ProjectState, uids: Iterable<string>): { doc: ProjectState; uids: string[] } {
  const wanted = new Set(uids);
  const picked = doc.board.filter((c) => wanted.has(c.uid));
  if (picked.length === 0) return { doc, uids: [] };
  const copies = picked.map((c) => {
    const copy: Card = JSON.parse(JSON.stringify(c));
    copy.uid = uid();
    if (Array.isArray(copy.texts)) copy.texts = (copy.texts as any[]).map((x) => ({ ...x, id: uid() }));
    return copy;
  });
  const after = Math.max(...picked.map((c) => doc.board.indexOf(c))) + 1;
  const board = doc.board.slice();
  board.splice(after, 0, ...copies);
  return { doc: { ...doc, board }, uids: copies.map((c) => c.uid) };
}

export function insertCard(doc: ProjectState, card: Card, at = doc.board.length): ProjectState {
  const board = doc.board.slice();
  board.splice(Math.max(0, Math.min(at, board.length)), 0, card);
  return { ...doc, board };
}

export function removeCard(doc: ProjectState, cardUid: string): ProjectState {
  return { ...doc, board: doc.board.filter((c) => c.uid !== cardUid) };
}

export function moveCard(doc: ProjectState, from: number, to: number): ProjectState {
  if (from === to || from < 0 || from >= doc.board.length) return doc;
  const board = doc.board.slice();
  const [card] = board.splice(from, 1);
  board.splice(Math.max(0, Math.min(to, board.length)), 0, card);
  return { ...doc, board };
}

export function updateCard(doc: ProjectState, cardUid: string, change: Partial<Card>): ProjectState {
  return { ...doc, board: doc.board.map((c) => (c.uid === cardUid ? { ...c, ...change } : c)) };
}

// Seconds a card lasts on screen, speed applied.
export function cardLength(doc: ProjectState, card: Card, items: Map<string, Item>): number {
  const speed = typeof card.speed === 'number' && card.speed > 0 ? card.speed : 1;
  if (card.type === 'chapter') return 0;
  if (card.type === 'gap') return typeof card.dur === 'number' ? card.dur : 5;
  if (card.type === 'asset') {
    const a = typeof card.in === 'number' ? (card.in as number) : 0;
    if (typeof card.out === 'number') return Math.max(0, (card.out as number) - a) / speed;
    const d = typeof card.dur === 'number' ? card.dur : typeof card.srcDur === 'number' ? (card.srcDur as number) : 5;
    return d / speed;
  }
  const item = card.clip ? items.get(card.clip) : undefined;
  if (!item) return 0;
  if (item.kind === 'photo') {
    if (typeof card.dur === 'number') return card.dur;
    const own = doc.clips[item.id]?.photoDur;
    if (typeof own === 'number') return own;
    return typeof doc.settings.photoDur === 'number' ? doc.settings.photoDur : 4;
  }
  const seg = card.seg ? doc.clips[item.id]?.segs.find((s) => s.id === card.seg) : undefined;
  const len = seg ? seg.out - seg.in : item.dur ?? 0;
  return len / speed;
}

// The finishing a card carries beyond its place in the layout: what the user (or an assistant) set on
// it after laying it out. A new layout hands these on to the piece that takes the card's place.
const FINISH_KEYS = ['texts', 'tr', 'note', 'noteBy', 'vol', 'gain', 'env', 'denoise', 'speed', 'smooth', 'motion', 'motionAmt'] as const;
export type FinishKind = 'texts' | 'transition' | 'note' | 'sound' | 'speed' | 'motion';
const FINISH_KIND: Record<(typeof FINISH_KEYS)[number], FinishKind> = {
  texts: 'texts', tr: 'transition', note: 'note', noteBy: 'note', vol: 'sound', gain: 'sound', env: 'sound',
  denoise: 'sound', speed: 'speed', smooth: 'speed', motion: 'motion', motionAmt: 'motion',
};

const present = (v: unknown) => v !== undefined && v !== null && v !== '' && v !== false && !(Array.isArray(v) && v.length === 0);

// What finishing a card holds, by kind, in a fixed order.
export function finishingOf(card: Card): FinishKind[] {
  const kinds = new Set<FinishKind>();
  for (const k of FINISH_KEYS) if (present(card[k])) kinds.add(FINISH_KIND[k]);
  return (['texts', 'transition', 'note', 'sound', 'speed', 'motion'] as FinishKind[]).filter((k) => kinds.has(k));
}

// A card of the old board whose finishing a new layout would lose: its number there, what it showed,
// and what it held.
export interface DroppedFinish { n: number; label: string; what: FinishKind[] }

// The source range a clip card plays, [in, out] in clip seconds; a photo or a whole clip without a known
// length plays [0, ∞).
function cardRange(doc: ProjectState, card: Card, byId: Map<string, Item>): [number, number] {
  const seg = card.seg && card.clip ? doc.clips[card.clip]?.segs.find((s) => s.id === card.seg) : undefined;
  if (seg) return [seg.in, seg.out];
  const dur = card.clip ? byId.get(card.clip)?.dur : undefined;
  return [0, typeof dur === 'number' && dur > 0 ? dur : Infinity];
}

// A layout offered as claude_cut.json turned into cards: clip pieces become fragments of their clips
// (an existing fragment with the same bounds is reused). Every piece that takes the place of a card of
// the old board (the same ready file or chapter, or the same clip with the most shared seconds) keeps
// that card's finishing wherever the offer does not set its own; the old cards whose finishing has no
// place in the new layout come back in `dropped`, so the offer can say so before it is accepted.
export function planLayout(doc: ProjectState, cut: { title?: string; note?: string; items?: any[]; at?: number | null }, byId: Map<string, Item>): { doc: ProjectState; dropped: DroppedFinish[] } {
  let next: ProjectState = { ...doc, clips: { ...doc.clips } };
  const board: Card[] = [];
  const used = new Set<number>();
  // The old card this piece replaces: of those not yet taken, the first of the same kind, or for clip
  // pieces the one sharing the most seconds with `range`.
  const heir = (fits: (c: Card) => boolean, range?: [number, number]): Card | undefined => {
    let best = -1;
    let bestShare = 0;
    doc.board.forEach((c, i) => {
      if (used.has(i) || !fits(c)) return;
      let share = 1;
      if (range) {
        const [a, b] = cardRange(doc, c, byId);
        share = Math.min(b, range[1]) - Math.max(a, range[0]);
        if (!(share > 0) && !(a === range[0] && b === range[1])) return;
        if (!Number.isFinite(share)) share = 1e9;
      }
      if (best < 0 || share > bestShare) {
        best = i;
        bestShare = share;
      }
    });
    if (best < 0) return undefined;
    used.add(best);
    return doc.board[best];
  };
  // The offer's own settings first; what it leaves unset comes from the card it replaces. A volume line
  // is drawn in the card's own seconds, so it goes over only when the piece is the same one.
  const inherit = (card: Card, from: Card | undefined, sameRange: boolean): Card => {
    if (!from) return card;
    const out: Record<string, unknown> = { ...card };
    for (const k of FINISH_KEYS) {
      if (!present(from[k]) || present(out[k])) continue;
      if (k === 'env' && !sameRange) continue;
      if (k === 'noteBy' && present(card.note)) continue;
      out[k] = from[k];
    }
    return out as Card;
  };
  for (const it of cut.items ?? []) {
    const common: Partial<Card> = {};
    if (typeof it.note === 'string' && it.note) common.note = it.note;
    if (it.transition) common.tr = it.transition;
    if (Array.isArray(it.texts)) common.texts = it.texts;
    if (typeof it.speed === 'number') common.speed = it.speed;
    if (typeof it.motion === 'string') common.motion = it.motion;
    if (it.type === 'chapter') {
      const title = String(it.title ?? '');
      const from = heir((c) => c.type === 'chapter' && (c.title ?? '').trim().toLowerCase() === title.trim().toLowerCase());
      board.push(inherit({ uid: uid(), type: 'chapter', title, note: it.note ?? '' }, from, true));
    } else if (it.type === 'gap') board.push({ uid: uid(), type: 'gap', note: it.note ?? '', dur: typeof it.dur === 'number' ? it.dur : 5, by: 'ai' });
    else if (it.type === 'asset') {
      const f = String(it.file ?? '');
      const from = heir((c) => c.type === 'asset' && c.path === f);
      board.push(inherit({
        uid: uid(), type: 'asset', path: f, kind: /\.(png|jpe?g|webp)$/i.test(f) ? 'image' : 'video',
        title: it.title ?? '', in: it.in ?? null, out: it.out ?? null, dur: it.dur ?? null, ...common,
      }, from, from?.in === (it.in ?? null) && from?.out === (it.out ?? null)));
    } else if (it.type === 'photo') {
      const card: Card = { uid: uid(), type: 'clip', clip: String(it.file), seg: null, ...common };
      if (typeof it.dur === 'number') card.dur = it.dur;
      board.push(inherit(card, heir((c) => c.type === 'clip' && c.clip === card.clip), true));
    } else if (it.type === 'clip') {
      const id = String(it.file);
      let seg: string | null = null;
      const ranged = typeof it.in === 'number' && typeof it.out === 'number';
      if (ranged && byId.has(id)) {
        const rec = clipRecord(next, id);
        const same = rec.segs.find((s) => Math.abs(s.in - it.in) < 0.005 && Math.abs(s.out - it.out) < 0.005);
        if (same) seg = same.id;
        else {
          const made = addFragment(next, id, it.in, it.out, it.label ?? '');
          made.seg.src = 'claude';
          next = made.doc;
          seg = made.seg.id;
        }
      }
      const card: Card = { uid: uid(), type: 'clip', clip: id, seg, ...common };
      const range = ranged ? ([it.in, it.out] as [number, number]) : cardRange(next, card, byId);
      const from = heir((c) => c.type === 'clip' && c.clip === id, range);
      const was = from ? cardRange(doc, from, byId) : null;
      board.push(inherit(card, from, !!was && Math.abs(was[0] - range[0]) < 0.005 && Math.abs(was[1] - range[1]) < 0.005));
    }
  }
  const dropped: DroppedFinish[] = [];
  doc.board.forEach((c, i) => {
    if (used.has(i)) return;
    const what = finishingOf(c);
    if (!what.length) return;
    const seg = c.seg && c.clip ? doc.clips[c.clip]?.segs.find((s) => s.id === c.seg) : undefined;
    const label = c.type === 'clip' ? seg?.label || byId.get(c.clip ?? '')?.name || c.clip || '' : c.title || c.path || c.note || '';
    dropped.push({ n: i + 1, label: String(label), what });
  });
  return {
    doc: { ...next, prevBoard: doc.board, board, cutBase: { title: cut.title ?? '', note: cut.note ?? '' }, cutSeen: cut.at ?? null },
    dropped,
  };
}

export function acceptLayout(doc: ProjectState, cut: { title?: string; note?: string; items?: any[]; at?: number | null }, byId: Map<string, Item>): ProjectState {
  return planLayout(doc, cut, byId).doc;
}

export function restorePrevious(doc: ProjectState): ProjectState {
  if (!Array.isArray(doc.prevBoard)) return doc;
  return { ...doc, board: doc.prevBoard, prevBoard: doc.board };
}

// Seconds as 4.0s, 1:05 or 1:02:05; `unit` is the seconds sign of the page's language.
export function formatDur(sec: number | null | undefined, unit = 's'): string {
  if (typeof sec !== 'number' || !(sec >= 0)) return '';
  const s = Math.round(sec * 10) / 10;
  const m = Math.floor(s / 60);
  const r = s - m * 60;
  if (m >= 60) return `${Math.floor(m / 60)}:${String(m % 60).padStart(2, '0')}:${String(Math.floor(r)).padStart(2, '0')}`;
  return m > 0 ? `${m}:${String(Math.floor(r)).padStart(2, '0')}` : `${r.toFixed(1)}${unit}`;
}

// A card's edge dragged on the storyboard by `delta` seconds of film. A video piece moves its own
// fragment's bound (a fragment other cards share is copied first, so they keep theirs; a whole clip gets
// a fragment of its own); photos, placeholders and ready files change their length. Answers the document
// unchanged when the card cannot be trimmed.
export function trimCard(doc: ProjectState, cardUid: string, edge: 'in' | 'out', delta: number, items: Map<string, Item>): ProjectState {
  const card = doc.board.find((c) => c.uid === cardUid);
  if (!card || card.type === 'chapter' || !Number.isFinite(delta)) return doc;
  const len = cardLength(doc, card, items);
  const lengthTo = (name: RangeName) => {
    const [lo, hi] = RANGES[name];
    return round2(Math.max(lo, Math.min(hi, len + (edge === 'out' ? delta : -delta))));
  };
  if (card.type === 'gap') return updateCard(doc, cardUid, { dur: lengthTo('gap') });
  if (card.type === 'asset') return updateCard(doc, cardUid, { dur: lengthTo('asset'), in: null, out: null });
  const item = card.clip ? items.get(card.clip) : undefined;
  if (!item) return doc;
  if (item.kind === 'photo') return updateCard(doc, cardUid, { dur: lengthTo('photo') });
  const speed = typeof card.speed === 'number' && card.speed > 0 ? card.speed : 1;
  const dur = item.dur ?? 0;
  const rec = clipRecord(doc, item.id);
  const seg = card.seg ? rec.segs.find((s) => s.id === card.seg) : undefined;
  const a = seg ? seg.in : 0;
  const b = seg ? seg.out : dur;
  const [na, nb] = trimBounds(a, b, edge, (edge === 'in' ? a : b) + delta * speed, dur);
  if (na === a && nb === b) return doc;
  const shared = seg && doc.board.some((c) => c.uid !== cardUid && c.clip === item.id && c.seg === seg.id);
  if (seg && !shared) return updateFragment(doc, item.id, seg.id, { in: na, out: nb });
  const made = addFragment(doc, item.id, na, nb, seg?.label ?? '');
  return updateCard(made.doc, cardUid, { seg: made.seg.id });
}
