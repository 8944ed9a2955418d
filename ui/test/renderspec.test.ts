import { describe, expect, it } from 'vitest';
import { buildSpec } from '../src/renderspec';
import { normalise } from '../src/sync';
import type { Item } from '../src/types';

const video = { key: 'k1', id: 'a.mp4', name: 'a.mp4', kind: 'video', dur: 10 } as Item;
const photo = { key: 'k2', id: 'p.jpg', name: 'p.jpg', kind: 'photo', dur: null } as Item;
const items = new Map([[video.id, video], [photo.id, photo]]);

describe('render specification', () => {
  const doc = normalise({
    settings: { transition: { type: 'dissolve', dur: 0.5, ease: 'linear' }, photoDur: 3 },
    clips: { 'a.mp4': { status: null, note: '', tags: [], segs: [{ id: 's1', in: 2, out: 5, label: '', mode: 'loose', audio: '', src: 'user' }], audio: '', place: '' } },
    board: [
      { uid: 'c0', type: 'chapter', title: 'Day 1' },
      { uid: 'c1', type: 'clip', clip: 'a.mp4', seg: 's1', speed: 2, motion: 'zoomin', gain: 1.5, vol: 0.8, texts: [{ id: 't', text: 'Hi', style: 'title' }] },
      { uid: 'c2', type: 'gap', note: 'drone', dur: 4 },
      { uid: 'c3', type: 'clip', clip: 'p.jpg', seg: null, motion: 'panleft', tr: { type: 'cut', dur: 0, ease: 'linear' } },
      { uid: 'c4', type: 'clip', clip: 'gone.mp4', seg: null },
      { uid: 'c5', type: 'clip', clip: 'a.mp4', seg: null, denoise: true },
    ],
    audio: [{ id: 'm', path: 'audio/song.mp3', start: 0, len: 20, anchor: { uid: 'c3', off: 1 } }, { id: 'n', path: 'x.mp3', start: 7, len: 5 }],
  });

  it('turns cards into pieces, leaving out what the film cannot show', () => {
    const { spec, leftOut } = buildSpec(doc, items, { kind: 'preview' });
    expect(spec.items).toEqual([
      // Each piece names its card, so that which card plays when is known of the finished film.
      { src: { clip: 'a.mp4' }, uid: 'c1', kind: 'video', in: 2, out: 5, speed: 2, motion: 'zoomin', vol: 1.2, texts: [{ id: 't', text: 'Hi', style: 'title' }] },
      { src: { clip: 'p.jpg' }, uid: 'c3', kind: 'photo', in: 0, out: 3, motion: 'pan', tr: { type: 'cut', dur: 0, ease: 'linear' } },
      // The film's default transition comes in where a card has none.
      { src: { clip: 'a.mp4' }, uid: 'c5', kind: 'video', in: 0, out: 10, denoise: true, tr: { type: 'dissolve', dur: 0.5, ease: 'linear' } },
    ]);
    expect(leftOut).toEqual([{ index: 2, why: 'gap' }, { index: 4, why: 'missing' }]);
  });

  it('places an anchored track at its card in the film as rendered and keeps the frame choices', () => {
    const { spec } = buildSpec(doc, items, { kind: 'final', height: 1080, fps: 25, quality: 'high', codec: 'h265', fit: 'fill' });
    // Card 1 plays 1.5 s (3 s at 2×); the AI fragment is left out, so the photo starts at 1.5 s.
    expect(spec.audio).toEqual([{ id: 'm', path: 'audio/song.mp3', start: 2.5, len: 20 }, { id: 'n', path: 'x.mp3', start: 7, len: 5 }]);
    expect(spec).toMatchObject({ kind: 'final', width: 1920, height: 1080, fps: 25, quality: 'high', codec: 'h265', fit: 'fill' });
  });

  it('gives the film default no say when the assistant is to choose', () => {
    const d = { ...doc, settings: { transition: { type: 'claude', dur: 0, ease: 'linear' } } };
    const { spec } = buildSpec(d, items, { kind: 'preview' });
    expect((spec.items as any[])[2].tr).toBeUndefined();
  });
});

describe('ffmpeg log', () => {
  it('keeps one copy of an entry, the newest change, newest entries first', async () => {
    const { mergeEntries } = await import('../src/fflog');
    const e = (id: number, u: number, rc: number | null) => ({ id, u, t: 0, kind: 'render', label: `#${id}`, cmd: 'ffmpeg', rc, dur: null, err: '' });
    const have = mergeEntries([], [e(1, 1, null), e(2, 2, null)]);
    const next = mergeEntries(have, [e(1, 3, 0), e(3, 4, 1)]);
    expect(next.map((x) => [x.id, x.rc])).toEqual([[3, 1], [2, null], [1, 0]]);
    expect(mergeEntries(next, [e(4, 5, 0)], 2).map((x) => x.id)).toEqual([4, 3]);
  });
});

describe('the film look and sound in the render request', () => {
  const clipRec = (extra: Record<string, unknown> = {}) => ({ status: null, note: '', tags: [], segs: [], audio: '', place: '', ...extra });
  const base = normalise({
    settings: { grade: { on: true, preset: 'warm', strength: 0.5 } },
    clips: { 'a.mp4': clipRec({ audio: 'mute' }), 'p.jpg': clipRec({ grade: { own: true, preset: 'bw', strength: 1 } }) },
    board: [
      { uid: 'c1', type: 'clip', clip: 'a.mp4', seg: null, vol: 1.2, motion: 'zoomin', motionAmt: 0.3 },
      { uid: 'c2', type: 'clip', clip: 'p.jpg', seg: null },
      { uid: 'c3', type: 'gap', note: 'drone', dur: 4 },
    ],
    clipEnv: [[0, 1], [3, 0.4]],
  });

  it('folds the clip sound treatment into volume and noise removal', () => {
    const cases: [string, boolean, { vol?: number; denoise?: boolean }][] = [
      ['mute', false, { vol: 0 }],
      ['duck', false, { vol: 0.36 }],
      ['voice', false, { vol: 1.2, denoise: true }],
      ['keep', true, { vol: 1.2 }],
      ['', true, { vol: 1.2, denoise: true }],
    ];
    for (const [treatment, denoiseAll, want] of cases) {
      const d = { ...base, clips: { ...base.clips, 'a.mp4': clipRec({ audio: treatment }) } };
      const piece = (buildSpec(d, items, { kind: 'preview', denoise: denoiseAll }).spec.items as any[])[0];
      expect({ vol: piece.vol, denoise: piece.denoise }, treatment).toEqual({ vol: want.vol, denoise: want.denoise });
    }
  });

  it('gives each piece its grade: the clip\'s own over the film\'s, none for a film grade switched off', () => {
    const { spec } = buildSpec(base, items, { kind: 'preview' });
    const [video, still] = spec.items as any[];
    expect(video.filters).toMatch(/^colorbalance=rs=0\.04:/);
    expect(still.filters).toBe('hue=s=0.00,eq=contrast=1.10');
    const off = { ...base, settings: { grade: { on: false, preset: 'warm' } } };
    expect((buildSpec(off, items, { kind: 'preview' }).spec.items as any[])[0].filters).toBeUndefined();
    expect(video.motionAmt).toBe(0.3);
  });

  it('carries the film-wide settings, the music only without tracks, and the warnings', () => {
    const choice = { kind: 'final' as const, abr: 256, textStyle: 'clean white', subStyle: 'yellow', subtitles: { mode: 'auto' as const, lang: '' }, music: { path: '/home/u/Music/a.mp3', vol: 0.5 } };
    const { spec } = buildSpec(base, items, choice);
    expect(spec).toMatchObject({ abr: 256, textStyle: 'clean white', subStyle: 'yellow', subtitles: { mode: 'auto', lang: 'orig' },
      music: { path: '/home/u/Music/a.mp3', vol: 0.5, duck: true }, clipEnv: [[0, 1], [3, 0.4]], warnings: ['#3: AI fragment without footage'],
      warning_codes: [{ code: 'left_out', card: 3, why: 'gap' }] });
    expect((spec.brief as any).md).toContain('## Storyboard');
    const withTrack = { ...base, audio: [{ id: 't', path: 'audio/x.mp3', start: 0, len: 5 }] };
    expect(buildSpec(withTrack, items, choice).spec.music).toBeUndefined();
  });
});

describe('colour presets', () => {
  it('are untouched at strength 0 and valid ffmpeg chains at every strength', async () => {
    const { GRADE_PRESETS, gradeChain } = await import('../src/grade');
    // Imported by name at run time: the page's type check knows no Node modules.
    const childProcess = 'node:child_process';
    const { execFileSync } = await import(/* @vite-ignore */ childProcess);
    for (const p of GRADE_PRESETS) {
      expect(gradeChain(p, 0), p).toBe('');
      for (const s of [0.35, 1]) {
        const chain = gradeChain(p, s);
        if (p === 'none') {
          expect(chain).toBe('');
          continue;
        }
        expect(chain, p).not.toMatch(/[;[\]]/);
        execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=64x36:rate=5', '-frames:v', '2',
          '-vf', `format=yuv420p,${chain}`, '-f', 'null', '-']);
      }
    }
    // One ffmpeg start per preset and strength: on a busy machine that is more than vitest's default wait.
  }, 120_000);
});

describe('Level', () => {
  it('sets gains, dips and track volumes as a sound editor would', async () => {
    const { applyLevel, levelRequest } = await import('../src/level');
    const two = { ...video, id: 'b.mp4', key: 'k3', audio: true } as Item;
    const its = new Map([[video.id, { ...video, audio: true } as Item], [two.id, two], [photo.id, photo]]);
    const d = normalise({
      board: [
        { uid: 'c1', type: 'clip', clip: 'a.mp4', seg: null, env: [[0, 0.5]] },
        { uid: 'c2', type: 'clip', clip: 'b.mp4', seg: null, speed: 2, gain: 2 },
        { uid: 'c3', type: 'clip', clip: 'p.jpg', seg: null },
      ],
      audio: [{ id: 'm', path: 'audio/m.mp3', len: 300 }],
    });
    const req = levelRequest(d, its);
    expect(req.body).toEqual({ items: [{ clip: 'a.mp4', in: 0, out: 10, speed: 1 }, { clip: 'b.mp4', in: 0, out: 10, speed: 2 }], files: [{ path: 'audio/m.mp3', in: 0, len: 180 }] });
    const cases: [number | null, number | null, number | undefined, number | undefined, number][] = [
      // card 1, card 2 → gain 1, gain 2, track vol (music target −28 when a card has sound, else −20)
      [-26, -20.4, 2, undefined, 0.2],
      [-8, null, 0.35, undefined, 0.2],
      [null, -60, undefined, undefined, 0.5],
    ];
    for (const [l1, l2, g1, g2, vol] of cases) {
      const { doc: out, report } = applyLevel(d, req, { items: [l1, l2], dips: [[], [[0, 1], [1, 0.3], [2, 0.3], [2.25, 1]]], files: [-14] });
      expect([out.board[0].gain, out.board[1].gain, (out.audio as any[])[0].vol], `${l1} ${l2}`).toEqual([g1, g2, vol]);
      expect(out.board[0].env).toBeUndefined();
      expect(out.board[1].env).toHaveLength(4);
      expect(report.cards.map((c) => c.spots)).toEqual([0, 1]);
    }
  });

  it('says which pieces stay short of the target and offers a stronger gain only where the peaks allow', async () => {
    const { applyLevel, applyStronger, levelRequest } = await import('../src/level');
    const two = { ...video, id: 'b.mp4', key: 'k3', audio: true } as Item;
    const three = { ...video, id: 'c.mp4', key: 'k4', audio: true } as Item;
    const its = new Map([[video.id, { ...video, audio: true } as Item], [two.id, two], [three.id, three]]);
    const d = normalise({
      board: ['a.mp4', 'b.mp4', 'c.mp4'].map((clip, i) => ({ uid: `c${i + 1}`, type: 'clip', clip, seg: null })),
      audio: [{ id: 'm', path: 'audio/m.mp3', len: 60 }],
    });
    const req = levelRequest(d, its);
    // A whisper with room to spare, a quiet piece whose peaks are near the top, one that reaches the
    // target; music far too quiet for its 1.5× limit.
    const { doc: out, report } = applyLevel(d, req, { items: [-40, -32, -24], peaks: [-25, -4, -15], dips: [[], [], []], files: [-40], filePeaks: [-20] });
    expect(out.board.map((c) => c.gain)).toEqual([3, 3, 1.58]);
    expect(report.cards.map((c) => [c.short, c.stronger, c.clips])).toEqual([[10.5, 8, false], [2.5, null, true], [0, null, false]]);
    expect(report.tracks.map((t) => [t.short, t.stronger])).toEqual([[8.5, 3]]);
    const strong = applyStronger(out, report);
    expect(strong.board.map((c) => c.gain)).toEqual([8, 3, 1.58]);
    expect((strong.audio as any[])[0].vol).toBe(3);
    // Without peaks (an older server) nothing stronger is offered, but the shortfall is still said.
    const blind = applyLevel(d, req, { items: [-40, -32, -24], dips: [[], [], []], files: [-40] }).report;
    expect(blind.cards.map((c) => [c.short, c.stronger])).toEqual([[10.5, null], [2.5, null], [0, null]]);
  });
});
