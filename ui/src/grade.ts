// The film's colour looks as ffmpeg filter chains. Each preset is written at full strength; a strength
// below 1 moves every number back towards its neutral value, so 0 is the untouched picture. The chains
// use only colour filters the renderer accepts (eq, colorbalance, curves, hue, vibrance, noise).
import type { ClipRecord, ProjectState } from './types';

export const GRADE_PRESETS = ['none', 'natural', 'warm', 'cine', 'alpine', 'film', 'vivid', 'matte', 'bw'] as const;
export type GradePreset = (typeof GRADE_PRESETS)[number];

export interface Grade {
  on?: boolean;
  mode?: 'set' | 'ai';
  preset?: string;
  strength?: number;
  own?: boolean;
}

const f2 = (x: number) => (Math.round(x * 100) / 100).toFixed(2);
// A value at strength s between its neutral `n` and its full value `v`.
const at = (n: number, v: number, s: number) => f2(n + (v - n) * s);
// A curve through points whose outputs move from the identity (x = y) towards the preset's.
const curve = (points: [number, number][], s: number) => points.map(([x, y]) => `${f2(x)}/${at(x, y, s)}`).join(' ');

const CHAINS: Record<Exclude<GradePreset, 'none'>, (s: number) => string> = {
  natural: (s) => `eq=contrast=${at(1, 1.05, s)}:saturation=${at(1, 1.1, s)}`,
  warm: (s) => `colorbalance=rs=${at(0, 0.08, s)}:bs=${at(0, -0.08, s)}:rm=${at(0, 0.06, s)}:bm=${at(0, -0.06, s)}:rh=${at(0, 0.04, s)}:bh=${at(0, -0.04, s)},eq=saturation=${at(1, 1.06, s)}`,
  cine: (s) => `colorbalance=rs=${at(0, -0.06, s)}:bs=${at(0, 0.08, s)}:rh=${at(0, 0.08, s)}:bh=${at(0, -0.06, s)},eq=contrast=${at(1, 1.1, s)}:saturation=${at(1, 0.88, s)}`,
  alpine: (s) => `colorbalance=bs=${at(0, 0.05, s)}:bm=${at(0, 0.03, s)},eq=contrast=${at(1, 1.06, s)}:saturation=${at(1, 1.14, s)}:gamma=${at(1, 1.03, s)}`,
  film: (s) => `curves=all='${curve([[0, 0.05], [0.25, 0.22], [0.75, 0.8], [1, 0.95]], s)}',colorbalance=rs=${at(0, 0.03, s)}:bh=${at(0, -0.04, s)},eq=saturation=${at(1, 0.9, s)},noise=alls=${Math.round(6 * s)}:allf=t`,
  vivid: (s) => `eq=contrast=${at(1, 1.08, s)}:saturation=${at(1, 1.35, s)},vibrance=intensity=${at(0, 0.2, s)}`,
  matte: (s) => `curves=all='${curve([[0, 0.08], [1, 0.92]], s)}',eq=saturation=${at(1, 0.85, s)}`,
  bw: (s) => `hue=s=${at(1, 0, s)},eq=contrast=${at(1, 1.1, s)}`,
};

// The chain for a preset at a strength (0…1, 1 when missing); "" for none, zero strength or an unknown
// name.
export function gradeChain(preset: string | undefined, strength?: number): string {
  const s = Math.max(0, Math.min(1, typeof strength === 'number' && Number.isFinite(strength) ? strength : 1));
  if (!preset || preset === 'none' || s === 0 || !(preset in CHAINS)) return '';
  return CHAINS[preset as keyof typeof CHAINS](s);
}

// The grade a clip's pieces get: the clip's own when it overrides the film's, else the film's when it is
// switched on.
export function clipGrade(doc: ProjectState, clip: ClipRecord | undefined): string {
  const own = clip?.grade as Grade | undefined;
  if (own && own.own) return gradeChain(own.preset, own.strength);
  const film = doc.settings.grade as Grade | undefined;
  if (film && film.on) return gradeChain(film.preset ?? 'natural', film.strength);
  return '';
}
