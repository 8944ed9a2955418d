import { describe, expect, it } from 'vitest';
import { acceptLayout, addFragment, cardLength, moveCard, restorePrevious, setMark } from '../src/model';
import { History } from '../src/history';
import { normalise } from '../src/sync';
import type { Item } from '../src/types';

const video = { key: 'k1', id: 'a.mp4', kind: 'video', dur: 10 } as Item;
const photo = { key: 'k2', id: 'p.jpg', kind: 'photo', dur: null } as Item;
const byId = new Map([[video.id, video], [photo.id, photo]]);

describe('edits', () => {
  it('marks without touching the input document', () => {
    const doc = normalise({});
    const next = setMark(doc, 'a.mp4', 'must');
    expect(next.clips['a.mp4'].status).toBe('must');
    expect(doc.clips).toEqual({});
  });

  it('keeps fragments sorted, rounded and at least 0.2 s long', () => {
    let doc = normalise({});
    doc = addFragment(doc, 'a.mp4', 5.555, 7).doc;
    doc = addFragment(doc, 'a.mp4', 2, 2.05).doc;
    expect(doc.clips['a.mp4'].segs.map((s) => [s.in, s.out])).toEqual([[2, 2.2], [5.56, 7]]);
  });

  it('computes lengths with speed, photo durations and gaps', () => {
    let doc = normalise({ settings: { photoDur: 3 } });
    const { doc: d2, seg } = addFragment(doc, 'a.mp4', 1, 5);
    doc = d2;
    const len = (card: any) => cardLength(doc, card, byId);
    expect(len({ uid: 'x', type: 'clip', clip: 'a.mp4', seg: seg.id, speed: 2 })).toBe(2);
    expect(len({ uid: 'x', type: 'clip', clip: 'a.mp4', seg: null })).toBe(10);
    expect(len({ uid: 'x', type: 'clip', clip: 'p.jpg', seg: null })).toBe(3);
    expect(len({ uid: 'x', type: 'gap' })).toBe(5);
    expect(len({ uid: 'x', type: 'chapter' })).toBe(0);
  });

  it('moves a card and undoes it', () => {
    const doc = normalise({ board: ['a', 'b', 'c'].map((uid) => ({ uid, type: 'chapter' })) });
    const h = new History<typeof doc>();
    const moved = moveCard(doc, 0, 2);
    h.push(doc);
    expect(moved.board.map((c) => c.uid)).toEqual(['b', 'c', 'a']);
    expect(h.undo(moved)!.board.map((c) => c.uid)).toEqual(['a', 'b', 'c']);
    expect(h.redo(doc)!.board.map((c) => c.uid)).toEqual(['b', 'c', 'a']);
  });

  it('accepts an offered layout and restores the previous board', () => {
    const doc = normalise({ board: [{ uid: 'old', type: 'chapter', title: 'Old' }] });
    const cut = {
      title: 'Draft 1',
      items: [
        { type: 'chapter', title: 'Start' },
        { type: 'clip', file: 'a.mp4', in: 1, out: 3, label: 'sea' },
        { type: 'photo', file: 'p.jpg', dur: 2 },
        { type: 'gap', note: 'drone shot' },
      ],
    };
    const accepted = acceptLayout(doc, cut, byId);
    expect(accepted.board.map((c) => c.type)).toEqual(['chapter', 'clip', 'clip', 'gap']);
    expect(accepted.prevBoard!.map((c) => c.uid)).toEqual(['old']);
    expect(accepted.cutBase).toMatchObject({ title: 'Draft 1' });
    const seg = accepted.clips['a.mp4'].segs[0];
    expect([seg.in, seg.out, seg.label, accepted.board[1].seg]).toEqual([1, 3, 'sea', seg.id]);
    const back = restorePrevious(accepted);
    expect(back.board.map((c) => c.uid)).toEqual(['old']);
  });
});
