// What the built-in renderer is asked to make, built from the project document: one piece per
// card that has footage with its grade and sound folded in, the film's frame and quality, the looks of
// texts and subtitles, and the sound tracks with anchored ones placed at their cards. Kept free of the
// DOM so that what goes to the renderer can be tested on its own.
import { briefOf } from './brief';
import { clipGrade } from './grade';
import { cardLength } from './model';
import type { Card, Item, ProjectState } from './types';

// The render settings the project keeps (`settings.render`): the choices of the render panel.
export interface RenderChoice {
  kind: 'preview' | 'final';
  // Frame height; the width follows at 16:9. Absent: the renderer's default for the kind.
  height?: number;
  fps?: number;
  fit?: 'blur' | 'fit' | 'fill';
  quality?: 'draft' | 'standard' | 'high';
  codec?: 'h264' | 'h265';
  abr?: number;
  textStyle?: string;
  subStyle?: string;
  subtitles?: { mode: 'on' | 'off' | 'auto'; lang?: string };
  // One music file under the whole film, used when the film has no sound tracks.
  music?: { path: string; vol?: number; duck?: boolean } | null;
  // Noise removal on every piece whose sound is not kept as it is.
  denoise?: boolean;
}

// The render settings of a document, with the panel's defaults for what is not set.
export function renderSettings(doc: ProjectState | null): RenderChoice {
  const r = (doc?.settings.render ?? {}) as Partial<RenderChoice>;
  return { fps: 30, fit: 'blur', ...r, kind: r.kind === 'final' ? 'final' : 'preview' };
}

// What a clip's sound treatment does to its pieces: "mute" silences it, "duck" keeps it low as a bed
// under the music, "voice" cleans it for speech, "keep" leaves it untouched even by film-wide noise
// removal; "" is automatic.
export const SOUND_TREATMENTS = ['', 'voice', 'keep', 'duck', 'mute'] as const;
const TREATMENT_VOL: Record<string, number> = { mute: 0, duck: 0.3 };

export interface Piece {
  src: { clip: string } | { asset: string };
  uid?: string;  // the card it comes from: the renderer keeps which card plays when, for notes on the film
  kind: 'video' | 'photo';
  in: number;
  out: number;
  speed?: number;
  smooth?: boolean;
  motion?: string;
  vol?: number;
  env?: unknown;
  denoise?: boolean;
  filters?: string;
  motionAmt?: number;
  tr?: unknown;
  texts?: unknown[];
}

// A card that the film cannot show, and why: the page tells the user before the render starts.
export interface LeftOut {
  index: number;
  why: 'gap' | 'missing';
}

const num = (v: unknown): number | undefined => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);
const round3 = (x: number) => Math.round(x * 1000) / 1000;

// The transition into a card: its own, else the film's default unless that leaves it to the assistant.
function transitionOf(doc: ProjectState, card: Card): unknown {
  if (card.tr && typeof card.tr === 'object') return card.tr;
  const film = doc.settings.transition as { type?: string } | null | undefined;
  if (film && typeof film === 'object' && film.type && film.type !== 'claude') return film;
  return undefined;
}

// A photo's motion in the renderer's words: it pans one way only.
function photoMotion(m: unknown): string | undefined {
  if (m === 'zoomin' || m === 'zoomout') return m;
  if (m === 'panleft' || m === 'panright') return 'pan';
  return undefined;
}

function pieceOf(doc: ProjectState, card: Card, items: Map<string, Item>, denoiseAll: boolean): Piece | 'gap' | 'missing' | null {
  if (card.type === 'chapter') return null;
  if (card.type === 'gap') return 'gap';
  const common: Partial<Piece> = {};
  const speed = num(card.speed);
  // The card's own volume (absent: automatic), its measured level and its clip's sound treatment all
  // end in the one multiplier the renderer reads.
  const clip = card.type === 'clip' && card.clip ? doc.clips[card.clip] : undefined;
  const treatment = typeof clip?.audio === 'string' ? clip.audio : '';
  const vol = num(card.vol);
  const gain = num(card.gain);
  const bed = TREATMENT_VOL[treatment];
  if (vol !== undefined || gain !== undefined || bed !== undefined) common.vol = round3((vol ?? 1) * (gain ?? 1) * (bed ?? 1));
  if (Array.isArray(card.env) && card.env.length) common.env = card.env;
  if (card.denoise === true || treatment === 'voice' || (denoiseAll && treatment !== 'keep' && treatment !== 'mute')) common.denoise = true;
  if (Array.isArray(card.texts) && card.texts.length) common.texts = card.texts as unknown[];
  if (card.type === 'asset') {
    const path = String(card.path ?? '');
    if (!path) return 'missing';
    const photo = card.kind === 'image';
    const a = num(card.in) ?? 0;
    const len = cardLength(doc, card, items);
    if (!(len > 0)) return 'missing';
    const piece: Piece = { src: { asset: path }, kind: photo ? 'photo' : 'video', in: a, out: round3(a + len * (photo ? 1 : speed ?? 1)), ...common };
    if (!photo && speed !== undefined && speed !== 1) piece.speed = speed;
    return piece;
  }
  const item = card.clip ? items.get(card.clip) : undefined;
  if (!item) return 'missing';
  const filters = clipGrade(doc, clip);
  if (filters) common.filters = filters;
  if (item.kind === 'photo') {
    const piece: Piece = { src: { clip: item.id }, kind: 'photo', in: 0, out: round3(cardLength(doc, card, items)), ...common };
    const m = photoMotion(card.motion);
    if (m) piece.motion = m;
    return piece;
  }
  const seg = card.seg ? doc.clips[item.id]?.segs.find((s) => s.id === card.seg) : undefined;
  const a = seg ? seg.in : 0;
  const b = seg ? seg.out : item.dur ?? 0;
  if (!(b > a)) return 'missing';
  const piece: Piece = { src: { clip: item.id }, kind: 'video', in: a, out: b, ...common };
  if (speed !== undefined && speed !== 1) piece.speed = speed;
  if (card.smooth === true) piece.smooth = true;
  if (typeof card.motion === 'string' && card.motion) {
    piece.motion = card.motion;
    const amt = num(card.motionAmt);
    if (amt !== undefined) piece.motionAmt = amt;
  }
  return piece;
}

// Film seconds at which each card starts, counting only what the film shows (chapters and left-out
// cards take none).
function filmStarts(doc: ProjectState, items: Map<string, Item>, shown: boolean[]): Map<string, number> {
  const at = new Map<string, number>();
  let t = 0;
  doc.board.forEach((c, i) => {
    at.set(c.uid, t);
    if (shown[i]) t += cardLength(doc, c, items);
  });
  return at;
}

// The film as the renderer is to make it. `choice` is the render settings with the kind asked for.
export function buildSpec(doc: ProjectState, items: Map<string, Item>, choice: RenderChoice) {
  const pieces: Piece[] = [];
  const leftOut: LeftOut[] = [];
  const shown: boolean[] = [];
  doc.board.forEach((card, index) => {
    const p = pieceOf(doc, card, items, choice.denoise === true);
    shown.push(p !== null && typeof p === 'object');
    if (p === null) return;
    if (p === 'gap' || p === 'missing') {
      leftOut.push({ index, why: p });
      return;
    }
    if (card.uid) p.uid = card.uid;
    const tr = transitionOf(doc, card);
    if (pieces.length > 0 && tr) p.tr = tr;
    pieces.push(p);
  });
  const starts = filmStarts(doc, items, shown);
  const audio = (Array.isArray(doc.audio) ? (doc.audio as any[]) : []).map((track) => {
    const t = { ...track };
    const anchor = track?.anchor;
    if (anchor && typeof anchor === 'object' && starts.has(anchor.uid)) t.start = round3(starts.get(anchor.uid)! + (num(anchor.off) ?? 0));
    delete t.anchor;
    return t;
  });
  const spec: Record<string, unknown> = { kind: choice.kind, items: pieces, audio };
  if (choice.height) {
    spec.height = choice.height;
    spec.width = Math.round((choice.height * 16) / 9 / 2) * 2;
  }
  if (choice.fps) spec.fps = choice.fps;
  if (choice.fit) spec.fit = choice.fit;
  if (choice.quality) spec.quality = choice.quality;
  if (choice.codec === 'h265') spec.codec = 'h265';
  if (choice.abr) spec.abr = choice.abr;
  if (choice.textStyle) spec.textStyle = choice.textStyle;
  if (choice.subStyle) spec.subStyle = choice.subStyle;
  if (choice.subtitles?.mode) spec.subtitles = { mode: choice.subtitles.mode, lang: choice.subtitles.lang || 'orig' };
  if (choice.music?.path && audio.length === 0) spec.music = { path: choice.music.path, vol: choice.music.vol ?? 0.35, duck: choice.music.duck !== false };
  if (Array.isArray(doc.clipEnv) && doc.clipEnv.length) spec.clipEnv = doc.clipEnv;
  if (leftOut.length) {
    spec.warnings = leftOut.map((l) => `#${l.index + 1}: ${l.why === 'gap' ? 'AI fragment without footage' : 'no footage'}`);
    // The same as codes, which the page puts into words in its language when the film is done.
    spec.warning_codes = leftOut.map((l) => ({ code: 'left_out', card: l.index + 1, why: l.why }));
  }
  spec.brief = briefOf(doc, items);
  return { spec, leftOut };
}
