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

export function removeFragment(doc: ProjectState, id: string, segId: string): ProjectState {
  return withClip(doc, id, (c) => ({ ...c, segs: c.segs.filter((s) => s.id !== segId) }));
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

// A layout offered as claude_cut.json turned into cards: clip pieces become fragments of their clips
// (an existing fragment with the same bounds is reused).
export function acceptLayout(doc: ProjectState, cut: { title?: string; note?: string; items?: any[] }, byId: Map<string, Item>): ProjectState {
  let next: ProjectState = { ...doc, clips: { ...doc.clips } };
  const board: Card[] = [];
  for (const it of cut.items ?? []) {
    const common: Partial<Card> = {};
    if (typeof it.note === 'string' && it.note) common.note = it.note;
    if (it.transition) common.tr = it.transition;
    if (Array.isArray(it.texts)) common.texts = it.texts;
    if (typeof it.speed === 'number') common.speed = it.speed;
    if (typeof it.motion === 'string') common.motion = it.motion;
    if (it.type === 'chapter') board.push({ uid: uid(), type: 'chapter', title: it.title ?? '', note: it.note ?? '' });
    else if (it.type === 'gap') board.push({ uid: uid(), type: 'gap', note: it.note ?? '', dur: typeof it.dur === 'number' ? it.dur : 5, by: 'ai' });
    else if (it.type === 'asset') {
      const f = String(it.file ?? '');
      board.push({
        uid: uid(), type: 'asset', path: f, kind: /\.(png|jpe?g|webp)$/i.test(f) ? 'image' : 'video',
        title: it.title ?? '', in: it.in ?? null, out: it.out ?? null, dur: it.dur ?? null, ...common,
      });
    } else if (it.type === 'photo') {
      const card: Card = { uid: uid(), type: 'clip', clip: String(it.file), seg: null, ...common };
      if (typeof it.dur === 'number') card.dur = it.dur;
      board.push(card);
    } else if (it.type === 'clip') {
      const id = String(it.file);
      let seg: string | null = null;
      if (typeof it.in === 'number' && typeof it.out === 'number' && byId.has(id)) {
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
      board.push({ uid: uid(), type: 'clip', clip: id, seg, ...common });
    }
  }
  return { ...next, prevBoard: doc.board, board, cutBase: { title: cut.title ?? '', note: cut.note ?? '' } };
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
