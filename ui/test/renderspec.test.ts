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
      { src: { clip: 'a.mp4' }, kind: 'video', in: 2, out: 5, speed: 2, motion: 'zoomin', vol: 1.2, texts: [{ id: 't', text: 'Hi', style: 'title' }] },
      { src: { clip: 'p.jpg' }, kind: 'photo', in: 0, out: 3, motion: 'pan', tr: { type: 'cut', dur: 0, ease: 'linear' } },
      // The film's default transition comes in where a card has none.
      { src: { clip: 'a.mp4' }, kind: 'video', in: 0, out: 10, denoise: true, tr: { type: 'dissolve', dur: 0.5, ease: 'linear' } },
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
