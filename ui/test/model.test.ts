import { describe, expect, it } from 'vitest';
import {
  acceptLayout, addFragment, planLayout, cardLength, checkRange, duplicateCards, fragmentLanes, moveCard, removeCards, removeFragment, restorePrevious, setMark,
  trimBounds, trimCard,
} from '../src/model';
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

describe('an offered layout keeps the finishing', () => {
  const b = { key: 'k3', id: 'b.mp4', kind: 'video', dur: 8 } as Item;
  const ids = new Map([...byId, [b.id, b]]);
  const fixture = () => {
    const made = addFragment(normalise({}), 'a.mp4', 1, 3);
    const texts = [{ id: 't1', text: 'Day one', style: 'title', start: 0, dur: 2 }];
    return normalise({
      ...made.doc,
      board: [
        { uid: 'c1', type: 'clip', clip: 'a.mp4', seg: made.seg.id, texts, tr: { type: 'dissolve', dur: 1, ease: 'linear' }, gain: 1.6, env: [[0, 1], [1, 0.5]] },
        { uid: 'c2', type: 'clip', clip: 'b.mp4', seg: null, note: 'keep the laugh' },
        { uid: 'c3', type: 'asset', path: 'map.png', kind: 'image', title: 'Map', texts },
        { uid: 'c4', type: 'chapter', title: 'Day 1', note: 'morning' },
        { uid: 'c5', type: 'clip', clip: 'p.jpg', seg: null },
      ],
    });
  };

  it('hands each kept piece the finishing of the card it replaces, the offer\'s own settings first', () => {
    const cut = { items: [
      { type: 'chapter', title: 'day 1' },
      { type: 'clip', file: 'a.mp4', in: 1.5, out: 4, transition: { type: 'wipe', dur: 0.5, ease: 'linear' } },
      { type: 'clip', file: 'a.mp4', in: 1, out: 3 },
      { type: 'photo', file: 'p.jpg' },
    ] };
    const { doc: next, dropped } = planLayout(fixture(), cut, ids);
    const [ch, moved, same, ph] = next.board;
    expect(ch.note).toBe('morning');
    // The first piece of a.mp4 shares most with the old card and takes its finishing; the offer's
    // transition wins, and the volume line (in the old piece's seconds) stays behind.
    expect([moved.tr, moved.gain, (moved.texts as any[])[0].text, moved.env]).toEqual([{ type: 'wipe', dur: 0.5, ease: 'linear' }, 1.6, 'Day one', undefined]);
    // A second piece of the same clip has nothing left to inherit.
    expect([same.gain, same.texts]).toEqual([undefined, undefined]);
    expect(ph.clip).toBe('p.jpg');
    expect(dropped).toEqual([
      { n: 2, label: 'b.mp4', what: ['note'] },
      { n: 3, label: 'Map', what: ['texts'] },
    ]);
  });

  it('keeps the volume line on the very same piece, and lists nothing when everything has a place', () => {
    const cut = { items: [
      { type: 'clip', file: 'a.mp4', in: 1, out: 3 },
      { type: 'clip', file: 'b.mp4' },
      { type: 'asset', file: 'map.png' },
    ] };
    const { doc: next, dropped } = planLayout(fixture(), cut, ids);
    expect(next.board[0].env).toEqual([[0, 1], [1, 0.5]]);
    expect(next.board[1].note).toBe('keep the laugh');
    expect((next.board[2].texts as any[]).length).toBe(1);
    expect(dropped).toEqual([{ n: 4, label: 'Day 1', what: ['note'] }]);
    expect(next.prevBoard!.map((c) => c.uid)).toEqual(['c1', 'c2', 'c3', 'c4', 'c5']);
  });

  it('does not carry finishing to a piece of the clip that shares no seconds with the old one', () => {
    const { doc: next, dropped } = planLayout(fixture(), { items: [{ type: 'clip', file: 'a.mp4', in: 6, out: 8 }] }, ids);
    expect(next.board[0].texts).toBeUndefined();
    expect(dropped.map((x) => x.n)).toEqual([1, 2, 3, 4]);
  });
});

describe('storyboard edits', () => {
  const board = (...uids: string[]) => uids.map((uid) => ({ uid, type: 'chapter' as const, title: uid }));

  it('deletes a fragment together with the cards cut from it, and only those', () => {
    let doc = normalise({});
    const made = addFragment(doc, 'a.mp4', 1, 3);
    doc = { ...made.doc, board: [
      { uid: 'x', type: 'clip', clip: 'a.mp4', seg: made.seg.id },
      { uid: 'y', type: 'clip', clip: 'a.mp4', seg: null },
      { uid: 'z', type: 'clip', clip: 'b.mp4', seg: made.seg.id },
    ] };
    const r = removeFragment(doc, 'a.mp4', made.seg.id);
    expect(r.cards).toBe(1);
    expect(r.doc.board.map((c) => c.uid)).toEqual(['y', 'z']);
    expect(r.doc.clips['a.mp4'].segs).toEqual([]);
  });

  it('duplicates picked cards after the last of them with fresh ids, texts included', () => {
    const doc = normalise({ board: [...board('a', 'b', 'c'), { uid: 'd', type: 'gap', texts: [{ id: 't1', text: 'hi' }] }] });
    const r = duplicateCards(doc, ['d', 'a']);
    expect(r.doc.board.map((c) => c.title ?? c.type)).toEqual(['a', 'b', 'c', 'gap', 'a', 'gap']);
    expect(new Set(r.doc.board.map((c) => c.uid)).size).toBe(6);
    expect((r.doc.board[5].texts as any[])[0].id).not.toBe('t1');
    expect(removeCards(r.doc, r.uids).board.map((c) => c.uid)).toEqual(['a', 'b', 'c', 'd']);
  });

  it.each([
    // name, value, accepted
    ['gap', 5, true], ['gap', -3, false], ['gap', 9999, false], ['gap', Number.NaN, false],
    ['photo', 0.5, true], ['photo', 0.4, false], ['speed', 8, true], ['speed', 0.2, false],
  ] as const)('range of %s: %d accepted %s', (name, value, ok) => {
    expect(checkRange(name, value).ok).toBe(ok);
  });

  it('trims a bound, keeping the other one, 0.2 s and the clip', () => {
    expect(trimBounds(1, 3, 'out', 5, 4)).toEqual([1, 4]);
    expect(trimBounds(1, 3, 'out', 1.05, 4)).toEqual([1, 1.2]);
    expect(trimBounds(1, 3, 'in', -2, 4)).toEqual([0, 3]);
    expect(trimBounds(1, 3, 'in', 2.95, 4)).toEqual([2.8, 3]);
  });

  it('puts overlapping fragments in lanes of their own', () => {
    expect(fragmentLanes([{ in: 0, out: 2 }, { in: 1, out: 3 }, { in: 2, out: 4 }, { in: 2.5, out: 5 }])).toEqual([0, 1, 0, 2]);
  });

  it('trims a card: a shared fragment is copied, a whole clip gets its own, a gap changes length', () => {
    let doc = normalise({});
    const made = addFragment(doc, 'a.mp4', 1, 3);
    doc = { ...made.doc, board: [
      { uid: 'x', type: 'clip', clip: 'a.mp4', seg: made.seg.id, speed: 2 },
      { uid: 'y', type: 'clip', clip: 'a.mp4', seg: made.seg.id },
      { uid: 'w', type: 'clip', clip: 'a.mp4', seg: null },
      { uid: 'g', type: 'gap', dur: 5 },
    ] };
    // One second of film at 2× is two seconds of the clip.
    const shared = trimCard(doc, 'x', 'out', -0.5, byId);
    const x = shared.board[0];
    expect(x.seg).not.toBe(made.seg.id);
    expect(shared.clips['a.mp4'].segs.find((s) => s.id === x.seg)).toMatchObject({ in: 1, out: 2 });
    expect(shared.clips['a.mp4'].segs.find((s) => s.id === made.seg.id)).toMatchObject({ in: 1, out: 3 });
    const whole = trimCard(doc, 'w', 'in', 2, byId);
    expect(whole.clips['a.mp4'].segs.find((s) => s.id === whole.board[2].seg)).toMatchObject({ in: 2, out: 10 });
    expect(trimCard(doc, 'g', 'out', -7, byId).board[3].dur).toBe(0.5);
    expect(trimCard(doc, 'g', 'in', -1, byId).board[3].dur).toBe(6);
  });
});
