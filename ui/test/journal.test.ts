import { describe, expect, it } from 'vitest';
import { JournalKeeper, ORPHAN_MS, parseJournal, resendPlan, tabName } from '../src/journal';
import { normalise } from '../src/sync';

// A Storage kept in a map, shared by the "tabs" of one test the way localStorage is by a browser's.
class MemoryStorage implements Storage {
  private m = new Map<string, string>();
  full = false;
  get length() { return this.m.size; }
  clear() { this.m.clear(); }
  getItem(k: string) { return this.m.has(k) ? this.m.get(k)! : null; }
  key(i: number) { return [...this.m.keys()][i] ?? null; }
  removeItem(k: string) { this.m.delete(k); }
  setItem(k: string, v: string) {
    if (this.full) throw new DOMException('quota', 'QuotaExceededError');
    this.m.set(k, v);
  }
}

const doc = (mark: string) => normalise({ board: [{ uid: mark, type: 'chapter', title: mark }] });

describe('the journal of unconfirmed changes', () => {
  it('survives a reload of its tab, keeps its first base and every change named, and ends when confirmed', () => {
    const store = new MemoryStorage();
    const base = { rev: 7, text: JSON.stringify(doc('saved')) };
    const a = new JournalKeeper(store, '/films/alps', 'tab1');
    a.record(base, doc('one'), 'first');
    a.record({ rev: 8, text: 'later' }, doc('two'), 'second');
    // The page reloads: a new keeper of the same tab finds it.
    const again = new JournalKeeper(store, '/films/alps', 'tab1').adopt(1000)!;
    expect(again.base).toEqual(base);
    expect(again.whats).toEqual(['first', 'second']);
    expect(again.doc.board[0].uid).toBe('two');
    const b = new JournalKeeper(store, '/films/alps', 'tab1');
    b.adopt();
    const last = doc('three');
    b.record(null, last, 'third');
    b.confirmed(doc('three'));
    expect(b.entry).not.toBeNull();
    b.confirmed(last);
    expect(b.entry).toBeNull();
    expect(new JournalKeeper(store, '/films/alps', 'tab1').adopt()).toBeNull();
  });

  it('takes over the journal of a tab that is gone, never one that is alive, never another project\'s', () => {
    const store = new MemoryStorage();
    const live = new JournalKeeper(store, '/films/alps', 'live');
    live.record(null, doc('live'), 'x', 100_000);
    const gone = new JournalKeeper(store, '/films/alps', 'gone');
    gone.record(null, doc('gone'), 'y', 100_000 - ORPHAN_MS - 1);
    new JournalKeeper(store, '/films/other', 'old').record(null, doc('other'), 'z', 0);
    const fresh = new JournalKeeper(store, '/films/alps', 'fresh');
    const taken = fresh.adopt(100_000)!;
    expect(taken.doc.board[0].uid).toBe('gone');
    expect(taken.tab).toBe('fresh');
    // Taken once: nobody else finds it again.
    expect(new JournalKeeper(store, '/films/alps', 'another').adopt(100_000)).toBeNull();
    expect(new JournalKeeper(store, '/films/alps', 'live').adopt(100_000)!.doc.board[0].uid).toBe('live');
  });

  it('says so when the browser will not keep it', () => {
    const store = new MemoryStorage();
    store.full = true;
    const j = new JournalKeeper(store, '/p', 't');
    expect(j.record(null, doc('a'), 'a')).toBe(false);
    expect(j.entry?.doc.board[0].uid).toBe('a');
  });

  it('reads back only journals it wrote', () => {
    for (const text of [null, '', 'x', '{}', '{"v":1,"root":"/p","tab":"t","alive":1,"doc":{}}', '{"v":2}',
      '{"v":1,"root":"/p","tab":"t","alive":1,"doc":{"board":[]},"base":{"rev":"1","text":""}}'])
      expect(parseJournal(text)).toBeNull();
    expect(parseJournal('{"v":1,"root":"/p","tab":"t","alive":1,"doc":{"board":[]},"base":null}')?.whats).toEqual([]);
  });

  it('decides a resend from what the server holds now', () => {
    const saved = JSON.stringify(doc('saved'));
    const j = { v: 1 as const, root: '/p', tab: 't', base: { rev: 5, text: saved }, doc: doc('mine'), whats: ['a'], alive: 0 };
    const cases: [string, { rev: number; text: string }, ReturnType<typeof resendPlan>][] = [
      ['the save had arrived', { rev: 6, text: JSON.stringify(doc('mine')) }, { kind: 'done' }],
      ['nothing changed, same run', { rev: 5, text: saved }, { kind: 'send', base: 5 }],
      ['nothing changed, server restarted', { rev: 9_000, text: saved }, { kind: 'send', base: 9_000 }],
      ['somebody else changed it', { rev: 9_001, text: JSON.stringify(doc('theirs')) }, { kind: 'conflict' }],
    ];
    for (const [name, server, want] of cases) expect(resendPlan(j, server), name).toEqual(want);
    expect(resendPlan({ ...j, base: null }, { rev: 5, text: saved })).toEqual({ kind: 'conflict' });
  });

  it('names a tab once for its life', () => {
    const session = new MemoryStorage();
    let n = 0;
    const make = () => `t${++n}`;
    expect([tabName(session, make), tabName(session, make), tabName(undefined, make)]).toEqual(['t1', 't1', 't2']);
  });
});
