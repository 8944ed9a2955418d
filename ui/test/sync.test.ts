import { describe, expect, it } from 'vitest';
import { classifySave, describeSource, normalise, Saver } from '../src/sync';

describe('save answers', () => {
  it.each([
    [200, { ok: true, rev: 9 }, { kind: 'saved', rev: 9 }],
    [409, { error: 'changed', conflict: true, rev: 12 }, { kind: 'conflict', rev: 12, message: 'changed' }],
    [409, { error: 'Safeguard', guard: true }, { kind: 'guard', message: 'Safeguard' }],
    [400, { error: 'bad json' }, { kind: 'error', message: 'bad json' }],
    [503, null, { kind: 'error', message: 'HTTP 503' }],
  ])('%i %j', (status, body, expected) => {
    expect(classifySave(status, body)).toEqual(expected);
  });
});

describe('Saver', () => {
  it('chains bases through its own saves and keeps the base after a refusal', async () => {
    const seen: Record<string, string>[] = [];
    const answers = [
      { status: 200, body: { ok: true, rev: 8 } },
      { status: 200, body: { ok: true, rev: 9 } },
      { status: 409, body: { error: 'x', conflict: true, rev: 11 } },
    ];
    const saver = new Saver({ put: async (_b, h) => (seen.push(h), answers.shift()!) }, 'wabc');
    saver.rev = 7;
    const doc = normalise({ fresh: true });
    const outcomes = await Promise.all([saver.save(doc), saver.save(doc), saver.save(doc, { reset: true })]);
    expect(seen.map((h) => h['X-Base-Rev'])).toEqual(['7', '8', '9']);
    expect(seen.map((h) => h['X-Montra-Reset'])).toEqual([undefined, undefined, '1']);
    expect(seen.every((h) => h['X-Client'] === 'wabc')).toBe(true);
    expect(outcomes.map((o) => o.kind)).toEqual(['saved', 'saved', 'conflict']);
    expect(saver.rev).toBe(9);
    expect(saver.isNews(9)).toBe(false);
    expect(saver.isNews(11)).toBe(true);
  });

  it('tells a server out of reach from a refusal and goes on with the next save', async () => {
    let n = 0;
    const saver = new Saver({ put: async () => { if (n++ === 0) throw new Error('down'); return { status: 200, body: { rev: 3 } }; } }, 'w');
    const doc = normalise({});
    expect((await saver.save(doc)).kind).toBe('offline');
    expect(await saver.save(doc)).toEqual({ kind: 'saved', rev: 3 });
  });
});

describe('document and sources', () => {
  it('fills the keys of a fresh project', () => {
    expect(normalise({ fresh: true })).toEqual({ version: 1, settings: {}, clips: {}, board: [], boardMode: 'anchors', notes: [] });
    expect(normalise({ board: [{ uid: 'a', type: 'chapter' }], extra: 1 }).board).toHaveLength(1);
  });
  it.each([
    ['ui:wme', null],
    ['ui:wother', 'another window'],
    ['mcp', 'mcp'],
    ['external', 'external'],
  ])('%s', (source, who) => {
    expect(describeSource(source, 'wme', 'another window')).toBe(who);
  });
});
