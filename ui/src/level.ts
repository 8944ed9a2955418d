// The Level button: the same levelling an assistant's level_audio does, measured by the desk and applied
// here as one undoable edit. Every video piece with sound is brought to the target loudness with a gain,
// sudden loud spots inside a piece get dips in its volume line, and the tracks sit a few LU below the
// footage (at the target itself when no piece has sound).
import type { Item, ProjectState } from './types';

export const TARGET_LUFS = -20;
export const MUSIC_BELOW = 8;

export interface LevelRequest {
  body: { items: { clip: string; in: number; out: number; speed: number }[]; files: { path: string; in: number; len: number }[] };
  cards: string[]; // card uid per entry of items
  tracks: string[]; // track id per entry of files
}

export interface LevelAnswer {
  items: (number | null)[];
  dips: number[][][];
  files: (number | null)[];
  // True peaks in dBTP, in the order of `items` and `files` (older servers send none).
  peaks?: (number | null)[];
  filePeaks?: (number | null)[];
}

// The usual limits of a level correction, and how far the stronger gain the user may choose can go while
// the true peak stays at or below CEILING.
export const GAIN_MAX = 3;
export const STRONG_GAIN_MAX = 8;
export const VOL_MAX = 1.5;
export const STRONG_VOL_MAX = 3;
export const CEILING = -1;
// A piece within this many LU of its target has reached it.
const CLOSE_ENOUGH = 1;

// `short`: how many LU below its target a piece or track stays (0 when it reached it); `stronger`: the
// gain (cards) or volume (tracks) that brings it closer while its true peak stays at or below CEILING,
// when there is one worth offering.
export interface LevelReport {
  cards: { n: number; uid: string; lufs: number | null; gain: number; spots: number; short: number; stronger: number | null; clips: boolean }[];
  tracks: { id: string; lufs: number | null; vol: number | null; short: number; stronger: number | null; clips: boolean }[];
  musicLufs: number;
}

const db = (x: number) => 20 * Math.log10(x);
const lin = (d: number) => Math.pow(10, d / 20);

// What a gain `applied` leaves of the way to `target`, and the safe stronger gain, for a measurement of
// `lufs` with true peak `peak`.
function shortfall(lufs: number, peak: number | null | undefined, target: number, applied: number, strongMax: number): { short: number; stronger: number | null; clips: boolean } {
  const short = Math.max(0, Math.round((target - (lufs + db(applied))) * 10) / 10);
  if (short <= CLOSE_ENOUGH) return { short: 0, stronger: null, clips: false };
  if (typeof peak !== 'number') return { short, stronger: null, clips: false };
  const room = CEILING - peak;
  const want = Math.min(target - lufs, room, db(strongMax));
  if (want <= db(applied) + 0.5) return { short, stronger: null, clips: room < target - lufs };
  return { short, stronger: round2(lin(want)), clips: room < target - lufs };
}

const round2 = (x: number) => Math.round(x * 100) / 100;
const clamp = (x: number, lo: number, hi: number) => Math.max(lo, Math.min(hi, x));

// What to measure: every clip card whose clip is a video with sound, over its range, and every track.
export function levelRequest(doc: ProjectState, items: Map<string, Item>): LevelRequest {
  const req: LevelRequest = { body: { items: [], files: [] }, cards: [], tracks: [] };
  for (const card of doc.board) {
    if (card.type !== 'clip' || !card.clip) continue;
    const item = items.get(card.clip);
    if (!item || item.kind !== 'video' || (item as { audio?: boolean | null }).audio === false) continue;
    const seg = card.seg ? doc.clips[card.clip]?.segs.find((s) => s.id === card.seg) : undefined;
    const a = seg ? seg.in : 0;
    const b = seg ? seg.out : item.dur ?? 0;
    const speed = typeof card.speed === 'number' && card.speed > 0 ? card.speed : 1;
    req.body.items.push({ clip: item.id, in: a, out: Math.max(a + 0.2, b), speed });
    req.cards.push(card.uid);
  }
  for (const tr of Array.isArray(doc.audio) ? (doc.audio as any[]) : []) {
    if (!tr || typeof tr.path !== 'string' || !tr.path) continue;
    const len = typeof tr.len === 'number' && tr.len > 0 ? Math.min(180, tr.len) : 180;
    req.body.files.push({ path: tr.path, in: typeof tr.in === 'number' ? tr.in : 0, len });
    req.tracks.push(String(tr.id));
  }
  return req;
}

// The document with gains, dips and track volumes set from the measurement, and what was done.
export function applyLevel(doc: ProjectState, req: LevelRequest, answer: LevelAnswer, target = TARGET_LUFS, below = MUSIC_BELOW): { doc: ProjectState; report: LevelReport } {
  const report: LevelReport = { cards: [], tracks: [], musicLufs: target - below };
  const measured = new Map(req.cards.map((uid, i) => [uid, i]));
  let loud = false;
  const board = doc.board.map((card, n) => {
    const i = measured.get(card.uid);
    if (i === undefined) return card;
    const next = { ...card };
    const dips = answer.dips[i] ?? [];
    if (dips.length) next.env = dips;
    else delete next.env;
    const lufs = answer.items[i];
    let gain = 1;
    let gap = { short: 0, stronger: null as number | null, clips: false };
    if (lufs === null || lufs === undefined || lufs < -50) {
      delete next.gain;
    } else {
      loud = true;
      gain = clamp(Math.pow(10, (target - lufs) / 20), 0.35, GAIN_MAX);
      if (Math.abs(gain - 1) <= 0.06) {
        delete next.gain;
        gain = 1;
      } else {
        gain = round2(gain);
        next.gain = gain;
      }
      gap = shortfall(lufs, answer.peaks?.[i], target, gain, STRONG_GAIN_MAX);
    }
    report.cards.push({ n: n + 1, uid: card.uid, lufs: lufs === null || lufs === undefined || lufs < -50 ? null : Math.round(lufs * 10) / 10, gain, spots: dips.length / 4, ...gap });
    return next;
  });
  const musicTarget = loud ? target - below : target;
  const byId = new Map(req.tracks.map((id, i) => [id, i]));
  const audio = (Array.isArray(doc.audio) ? (doc.audio as any[]) : []).map((tr) => {
    const i = byId.get(String(tr?.id));
    if (i === undefined) return tr;
    const lufs = answer.files[i];
    if (lufs === null || lufs === undefined) {
      report.tracks.push({ id: String(tr.id), lufs: null, vol: null, short: 0, stronger: null, clips: false });
      return tr;
    }
    const vol = round2(clamp(Math.pow(10, (musicTarget - lufs) / 20), 0.05, VOL_MAX));
    report.tracks.push({ id: String(tr.id), lufs: Math.round(lufs * 10) / 10, vol, ...shortfall(lufs, answer.filePeaks?.[i], musicTarget, vol, STRONG_VOL_MAX) });
    return { ...tr, vol };
  });
  return { doc: { ...doc, board, ...(Array.isArray(doc.audio) ? { audio } : {}) }, report };
}

// The stronger gains of a report put on the document as it is now (pieces and tracks gone meanwhile are
// skipped).
export function applyStronger(doc: ProjectState, report: LevelReport): ProjectState {
  const gains = new Map(report.cards.filter((c) => c.stronger !== null).map((c) => [c.uid, c.stronger!]));
  const vols = new Map(report.tracks.filter((t) => t.stronger !== null).map((t) => [t.id, t.stronger!]));
  const board = doc.board.map((c) => (gains.has(c.uid) ? { ...c, gain: gains.get(c.uid) } : c));
  const audio = Array.isArray(doc.audio) ? (doc.audio as any[]).map((t) => (vols.has(String(t?.id)) ? { ...t, vol: vols.get(String(t.id)) } : t)) : doc.audio;
  return { ...doc, board, ...(Array.isArray(doc.audio) ? { audio } : {}) };
}
