import { describe, expect, it } from 'vitest';
import { briefOf } from '../src/brief';
import { normalise } from '../src/sync';
import type { Item } from '../src/types';

const video = { key: 'k1', id: 'a.mp4', name: 'a.mp4', kind: 'video', dur: 10 } as Item;
const items = new Map([[video.id, video]]);

describe('the brief', () => {
  const doc = normalise({
    settings: { title: 'Lake', targetMin: 2 },
    clips: { 'a.mp4': { status: 'must', note: '', tags: [], segs: [], audio: '', place: '' } },
    board: [{ uid: 'c1', type: 'clip', clip: 'a.mp4', seg: null, note: 'start on the boat' }],
    notes: [{ id: 'n', text: 'too dark here', kind: 'render', path: 'v001_preview.mp4', t: 72 }],
  });

  it('names the comments as tasks and the hand edits as edits to keep', () => {
    const { md, json } = briefOf(doc, items, ['Trim card 1', 'Move card 1']);
    const sections = md.split('\n').filter((l) => l.startsWith('## '));
    expect(sections).toEqual(['## Wishes', '## Marks', '## Storyboard', '## Comments for AI', '## ✋ What I changed myself']);
    expect(md).toContain('- #1: start on the boat\n');
    expect(md).toContain('- [render v001_preview.mp4 @ 1:12] too dark here');
    expect(md).toMatch(/## ✋ What I changed myself\n- Trim card 1\n- Move card 1\n$/);
    expect(json.my_edits).toEqual(['Trim card 1', 'Move card 1']);
  });

  it('leaves the section out when nothing was changed by hand', () => {
    const { md, json } = briefOf(doc, items);
    expect(md).not.toContain('What I changed myself');
    expect(json).not.toHaveProperty('my_edits');
  });
});
