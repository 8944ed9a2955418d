// The film's sound tracks under the storyboard: one lane per track with its waveform, moved along the
// ruler by dragging, its volume line, and its settings (volume, fades, quieter under speech, repeat,
// start or the card it starts with). Sound comes in by upload, by a path on this computer, from the
// music found beside the project, or by dropping a file on the storyboard. The Level button evens the
// loudness of pieces and tracks.
import { signal } from '@preact/signals';
import { useEffect, useRef, useState } from 'preact/hooks';
import { get, request } from './api';
import { doc, edit, itemsById, notify } from './desk';
import { Field } from './field';
import { t } from './i18n';
import { applyLevel, applyStronger, levelRequest, type LevelAnswer, type LevelReport } from './level';
import { uid } from './model';
import type { ProjectState } from './types';
import { VolumeLine, type VolumePoint } from './volumeline';
import { answerError } from './said';

export interface Track {
  id: string;
  path: string;
  name: string;
  dur: number;
  in: number;
  len: number;
  start: number;
  anchor?: { uid: string; off: number };
  vol: number;
  fadeIn: number;
  fadeOut: number;
  duck: boolean;
  loop: boolean;
  env?: VolumePoint[];
  replace?: boolean;
}

export const selectedTrack = signal<string | null>(null);
// Loudness measured by the last Level, by card uid and track id, shown beside their settings.
export const measured = signal<Map<string, number | null>>(new Map());

export const tracksOf = (d: ProjectState | null): Track[] => (d && Array.isArray(d.audio) ? (d.audio as Track[]) : []);
const r3 = (x: number) => Math.round(x * 1000) / 1000;

export function updateTrack(id: string, change: Partial<Track>, merge?: string): void {
  edit((d) => ({ ...d, audio: tracksOf(d).map((tr) => (tr.id === id ? { ...tr, ...change } : tr)) }), t().track, { merge });
}

// A new track as the tools make one: half volume, soft fades, quieter under speech, from the film's
// start (or the given time) to the end of the file.
export function addTrack(file: { path: string; name: string; dur: number | null }, start = 0): void {
  const dur = Math.max(0, Number(file.dur) || 0);
  const track: Track = { id: uid(), path: file.path, name: file.name.slice(0, 80), dur: r3(dur), in: 0, len: r3(dur), start: r3(start), vol: 0.5, fadeIn: 1.5, fadeOut: 3, duck: true, loop: false };
  edit((d) => ({ ...d, audio: [...tracksOf(d), track] }), `${t().track}: + ${track.name}`);
  selectedTrack.value = track.id;
  notify('info', t().imported(track.name));
}

async function imported(a: { status: number; body: any }, start = 0) {
  if (a.status === 200 && a.body?.path) addTrack(a.body, start);
  else notify('error', `${t().importFailed} ${answerError(a)}`, undefined, 0);
}

export async function uploadSound(file: File, start = 0): Promise<void> {
  const a = await request('POST', `/api/audio/upload?name=${encodeURIComponent(file.name)}`, { body: file, headers: { 'Content-Type': 'application/octet-stream' } });
  await imported(a, start);
}

export async function importSound(path: string): Promise<void> {
  const a = await request('POST', '/api/audio/import', { body: JSON.stringify({ path }), headers: { 'Content-Type': 'application/json' } });
  await imported(a);
}

export const isSoundFile = (f: File) => /^audio\//.test(f.type) || /\.(aac|m4a|mp3|ogg|wav|flac|opus)$/i.test(f.name);

// ---- Level ----

export const levelling = signal(false);
// A track as the user knows it: its name, or its file's.
function trackName(d: ProjectState, id: string): string {
  const tr = (Array.isArray(d.audio) ? (d.audio as any[]) : []).find((x) => String(x?.id) === id);
  return `“${String(tr?.name || String(tr?.path ?? id).split('/').pop())}”`;
}

export async function levelSound(): Promise<void> {
  const d = doc.value;
  if (!d || levelling.value) return;
  const w = t();
  const req = levelRequest(d, itemsById.value);
  if (!req.body.items.length && !req.body.files.length) {
    notify('warn', w.levelNothing);
    return;
  }
  levelling.value = true;
  try {
    const a = await request('POST', '/api/audio/loudness', { body: JSON.stringify(req.body), headers: { 'Content-Type': 'application/json' } });
    if (a.status !== 200 || !a.body) throw new Error(answerError(a));
    const answer = a.body as LevelAnswer;
    let report = null as LevelReport | null;
    // Applied to the document as it is now: pieces removed meanwhile are skipped, new ones not levelled.
    edit((now) => {
      const r = applyLevel(now, req, answer);
      report = r.report;
      return r.doc;
    }, w.level);
    const m = new Map<string, number | null>();
    req.cards.forEach((uid, i) => m.set(uid, answer.items[i] ?? null));
    req.tracks.forEach((id, i) => m.set(id, answer.files[i] ?? null));
    measured.value = m;
    const lufs = answer.items.filter((x): x is number => typeof x === 'number').map((x) => x.toFixed(1));
    if (report) {
      const r = report as LevelReport;
      const short = [
        ...r.cards.filter((c) => c.short > 0).map((c) => ({ name: `#${c.n}`, short: c.short, clips: c.clips && c.stronger === null })),
        ...r.tracks.filter((x) => x.short > 0).map((x) => ({ name: trackName(d, x.id), short: x.short, clips: x.clips && x.stronger === null })),
      ];
      if (!short.length) notify('info', () => t().levelled(r.cards.filter((c) => c.lufs !== null).length, lufs.length ? `${lufs.join(', ')} LUFS → −20` : ''), undefined, 10_000);
      else {
        // Said plainly, with the stronger gain offered where the peaks leave room for it.
        const canStronger = r.cards.some((c) => c.stronger !== null) || r.tracks.some((x) => x.stronger !== null);
        const held = short.filter((x) => x.clips).map((x) => x.name);
        notify('warn', () => t().levelShort(short.map((x) => t().levelShortBy(x.name, x.short)).join('; ')), held.length ? () => t().levelPeakHeld(held.join(', ')) : undefined, 0,
          canStronger ? { label: () => t().levelStronger, run: () => void edit((now) => applyStronger(now, r), t().levelStronger) } : undefined);
      }
    }
  } catch (e) {
    notify('error', `${w.levelFailed} ${(e as Error).message}`, undefined, 0);
  } finally {
    levelling.value = false;
  }
}

// ---- The add-sound menu ----

export function AddSound() {
  const w = t();
  const [open, setOpen] = useState(false);
  const [candidates, setCandidates] = useState<{ path: string; name: string }[] | null>(null);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (!open || candidates) return;
    void get('/api/music').then((a) => setCandidates(a.status === 200 && Array.isArray(a.body) ? a.body : []));
  }, [open]);
  return (
    <span class="menu-anchor">
      <button data-testid="add-sound" class={open ? 'on' : ''} onClick={() => setOpen(!open)}>{w.addSound}</button>
      <input ref={input} type="file" accept="audio/*,.mp3,.m4a,.aac,.wav,.flac,.ogg,.opus" hidden data-testid="sound-file"
        onChange={(e) => {
          const f = (e.currentTarget as HTMLInputElement).files?.[0];
          (e.currentTarget as HTMLInputElement).value = '';
          setOpen(false);
          if (f) void uploadSound(f);
        }} />
      {open && (
        <div class="menu sound-menu" data-testid="sound-menu">
          <button onClick={() => input.current?.click()}>{w.uploadFile}</button>
          <label class="dim small">{w.importPath}
            <input type="text" placeholder={w.importPathHint} data-testid="sound-path" onKeyDown={(e) => {
              if (e.key !== 'Enter') return;
              const v = (e.currentTarget as HTMLInputElement).value.trim();
              if (v) {
                setOpen(false);
                void importSound(v);
              }
            }} />
          </label>
          <div class="dim small">{w.dropSound}</div>
          <div class="section-title">{w.candidates}</div>
          {candidates === null ? <div class="dim small">…</div> : candidates.length === 0 ? <div class="dim small">{w.noCandidates}</div> : (
            <div class="candidates">
              {candidates.slice(0, 50).map((c) => (
                <button class="ghost" title={c.path} onClick={() => {
                  setOpen(false);
                  void importSound(c.path);
                }}>♪ {c.name}</button>
              ))}
            </div>
          )}
        </div>
      )}
    </span>
  );
}

// ---- Lanes ----

const peaksCache = new Map<string, number[] | 'pending' | 'failed'>();
function usePeaks(path: string): number[] | null {
  const [, bump] = useState(0);
  const have = peaksCache.get(path);
  useEffect(() => {
    if (have) return;
    peaksCache.set(path, 'pending');
    void get(`/api/audio_peaks?p=${encodeURIComponent(path)}`).then((a) => {
      peaksCache.set(path, a.status === 200 && Array.isArray(a.body?.peaks) ? a.body.peaks : 'failed');
      bump((n) => n + 1);
    });
  }, [path]);
  return Array.isArray(have) ? have : null;
}

// The waveform of the part of the file a track plays, at 10 values a second, repeated when it loops.
function Waveform({ track, width, height }: { track: Track; width: number; height: number }) {
  const peaks = usePeaks(track.path);
  const canvas = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    const c = canvas.current;
    if (!c || !peaks || !peaks.length) return;
    const w = Math.max(1, Math.min(4096, Math.round(width)));
    c.width = w;
    c.height = height;
    const g = c.getContext('2d')!;
    g.clearRect(0, 0, w, height);
    g.fillStyle = 'rgba(120, 200, 170, 0.55)';
    const fileDur = peaks.length / 10;
    for (let px = 0; px < w; px++) {
      let s = track.in + (px / w) * track.len;
      if (track.loop && fileDur > 0) s = s % fileDur;
      const v = peaks[Math.min(peaks.length - 1, Math.floor(s * 10))] ?? 0;
      const h = Math.max(1, v * (height - 2));
      g.fillRect(px, (height - h) / 2, 1, h);
    }
  }, [peaks, width, height, track.in, track.len, track.loop]);
  return <canvas ref={canvas} class="waveform" style={{ width: `${width}px`, height: `${height}px` }} />;
}

const LANE_H = 34;

export function TrackLanes({ xOf, zoom, cardStart, viewLeft, viewWidth }: {
  xOf: (sec: number) => number;
  zoom: number;
  cardStart: (uid: string) => number | undefined;
  viewLeft: number;
  viewWidth: number;
}) {
  const w = t();
  const tracks = tracksOf(doc.value);
  const [moving, setMoving] = useState<{ id: string; x0: number; start0: number; dx: number } | null>(null);
  return (
    <>
      {tracks.map((tr) => {
        const anchored = tr.anchor ? cardStart(tr.anchor.uid) : undefined;
        const base = anchored !== undefined ? anchored + (Number(tr.anchor?.off) || 0) : Number(tr.start) || 0;
        const start = moving?.id === tr.id ? Math.max(0, base + moving.dx / zoom) : base;
        const len = Number(tr.len) || Number(tr.dur) || 0;
        const left = xOf(start);
        const width = Math.max(6, len * zoom);
        // Only the visible part is drawn: a long track at a close zoom would be a canvas of many screens.
        const visA = Math.max(left, viewLeft - viewWidth / 2);
        const visB = Math.min(left + width, viewLeft + viewWidth * 1.5);
        const sel = selectedTrack.value === tr.id;
        return (
          <div class={'lane sound' + (sel ? ' sel' : '')} data-testid="track-lane" data-id={tr.id} key={tr.id} style={{ height: `${LANE_H}px` }}>
            <div class={'track-block' + (tr.duck ? ' duck' : '')} data-testid="track-block"
              style={{ left: `${left}px`, width: `${width}px` }}
              title={`${tr.name} · ${Math.round((tr.vol ?? 1) * 100)}%${tr.anchor ? ` · ⚓` : ''}`}
              onPointerDown={(e) => {
                if (e.button !== 0) return;
                selectedTrack.value = tr.id;
                (e.currentTarget as HTMLElement).setPointerCapture(e.pointerId);
                setMoving({ id: tr.id, x0: e.clientX, start0: base, dx: 0 });
              }}
              onPointerMove={(e) => moving?.id === tr.id && setMoving({ ...moving, dx: e.clientX - moving.x0 })}
              onPointerUp={() => {
                if (moving?.id !== tr.id) return;
                const m = moving;
                setMoving(null);
                if (Math.abs(m.dx) < 2) return;
                const next = Math.max(0, r3(m.start0 + m.dx / zoom));
                // Dragging an anchored track moves it against its card; a free one along the film.
                if (tr.anchor && anchored !== undefined) updateTrack(tr.id, { anchor: { uid: tr.anchor.uid, off: r3(next - anchored) }, start: next });
                else updateTrack(tr.id, { start: next });
              }}
            >
              {visB > visA && (
                <span class="wave-window" style={{ left: `${visA - left}px`, width: `${visB - visA}px` }}>
                  <Waveform track={{ ...tr, in: (Number(tr.in) || 0) + (visA - left) / zoom, len: (visB - visA) / zoom }} width={visB - visA} height={LANE_H - 6} />
                </span>
              )}
              <span class="track-name">♪ {tr.name}</span>
              {sel && (
                <span class="track-line">
                  <VolumeLine testid="track-volume-line" points={tr.env ?? []} dur={len} width={width} height={LANE_H - 6}
                    onCommit={(pts) => updateTrack(tr.id, { env: pts })} />
                </span>
              )}
            </div>
          </div>
        );
      })}
      {tracks.length === 0 && (
        <div class="lane sound" data-testid="lane-sound"><span class="lane-name">{w.laneSound}</span><span class="lane-hint dim small">{w.dropSoundLane}</span></div>
      )}
    </>
  );
}

// ---- The selected track's settings ----

export function TrackPanel() {
  const w = t();
  const d = doc.value;
  const tr = tracksOf(d).find((x) => x.id === selectedTrack.value);
  if (!d || !tr) return null;
  const set = (change: Partial<Track>, merge?: string) => updateTrack(tr.id, change, merge);
  const num = (v: string, lo: number, hi: number) => Math.max(lo, Math.min(hi, Math.round(Number(v.replace(',', '.')) * 100) / 100 || 0));
  const lufs = measured.value.get(tr.id);
  return (
    <div class="track-panel" data-testid="track-panel">
      <div class="card-panel-head">
        <span class="section-title">{w.track}</span>
        <span class="card-panel-name" title={tr.path}>{tr.name}</span>
        {typeof lufs === 'number' && <span class="dim small tabular" data-testid="track-lufs">{lufs.toFixed(1)} LUFS</span>}
        <span class="grow" />
        <button class="ghost x" title={w.close} onClick={() => (selectedTrack.value = null)}>×</button>
      </div>
      <div class="fields">
        <label>{w.volume} {Math.round((tr.vol ?? 1) * 100)}%
          <input type="range" min="0" max="1.5" step="0.05" value={String(tr.vol ?? 1)} data-testid="track-vol"
            onInput={(e) => set({ vol: Number((e.currentTarget as HTMLInputElement).value) }, `vol.${tr.id}`)} /></label>
        <label>{w.fadeIn}<Field type="number" min="0" max="30" step="0.5" value={String(tr.fadeIn ?? 0)} onCommit={(v) => set({ fadeIn: num(v, 0, 30) })} /></label>
        <label>{w.fadeOut}<Field type="number" min="0" max="30" step="0.5" value={String(tr.fadeOut ?? 0)} onCommit={(v) => set({ fadeOut: num(v, 0, 30) })} /></label>
        <label>{w.anchor}<select value={tr.anchor?.uid ?? ''} data-testid="track-anchor" onChange={(e) => {
          const v = (e.target as HTMLSelectElement).value;
          set(v ? { anchor: { uid: v, off: 0 } } : { anchor: undefined });
        }}>
          <option value="">{w.noAnchor}</option>
          {d.board.map((c, i) => c.type === 'chapter' ? null : <option value={c.uid}>#{i + 1}</option>)}
        </select></label>
        {!tr.anchor && <label>{w.trackStart}<Field type="number" min="0" step="0.1" value={String(tr.start ?? 0)} onCommit={(v) => set({ start: num(v, 0, 1e6) })} /></label>}
        <label>{w.trackLen}<Field type="number" min="0.1" step="0.1" value={String(tr.len ?? 0)} onCommit={(v) => set({ len: num(v, 0.1, 1e6) })} /></label>
        <label class="check"><input type="checkbox" checked={tr.duck !== false} data-testid="track-duck" onChange={(e) => set({ duck: (e.currentTarget as HTMLInputElement).checked })} /> {w.duck}</label>
        <label class="check"><input type="checkbox" checked={tr.loop === true} onChange={(e) => set({ loop: (e.currentTarget as HTMLInputElement).checked })} /> {w.loop}</label>
      </div>
      <div class="row">
        <span class="dim small">{w.volumeLine}</span>
        <span class="grow" />
        <button class="ghost small" onClick={() => {
          edit((d) => ({ ...d, audio: tracksOf(d).filter((x) => x.id !== tr.id) }), w.removeTrack);
          selectedTrack.value = null;
        }}>{w.removeTrack}</button>
      </div>
    </div>
  );
}
