import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { clipText, hasWord, matchesGroups, MeaningSearch, partOfDay, readExpandAnswer, searchable, tagVocabulary, wantsExpansion } from '../src/meaning';
import type { ExpandAnswer, WordGroups } from '../src/meaning';

// Seconds on the camera's clock for a local date and time, as `shotSeconds` gives them.
const at = (date: string, time: string) => Date.parse(`${date}T${time}Z`) / 1000;

const golden = clipText({
  desc: 'Golden hour over the sea, waves rolling onto the sand.',
  tags: ['sea', 'golden hour', 'waves'],
  speech: 'Look at those colours!',
  note: 'Use for the ending',
  place: 'Praia da Luz',
  userTags: ['favourite'],
  date: '2024-08-21',
  seconds: at('2024-08-21', '19:40:00'),
});
const lake = clipText({ desc: 'A still mountain lake with pine trees.', tags: ['lake', 'mountains'], date: '2024-08-22', seconds: at('2024-08-22', '07:05:00') });

describe('matching a clip against word groups', () => {
  it.each<[string, string, WordGroups, boolean]>([
    ['a word of the only group', golden, [['beach', 'sea']], true],
    ['every group must have a word', golden, [['sunset', 'golden'], ['beach', 'shore']], false],
    ['two groups both found', golden, [['sunset', 'golden'], ['beach', 'sea']], true],
    ['a word found as the start of a word (plural)', golden, [['wave']], true],
    ['a word found as the start of a word (-ing)', golden, [['roll']], true],
    ['not found inside a word', lake, [['ountain']], false],
    ['several words found as a run', golden, [['golden hour']], true],
    ['a run out of order is not found', golden, [['hour golden']], false],
    ['short words must match whole', golden, [['se']], false],
    ['the date as DD.MM', golden, [['21.08']], true],
    ['another date', golden, [['22.08']], false],
    ['a date is matched whole, not as the end of another', golden, [['1.08']], false],
    ['the part of the day from the local hour', golden, [['evening']], true],
    ['not another part of the day', golden, [['morning']], false],
    ['an early hour is the morning', lake, [['morning'], ['lake']], true],
    ['upper case in the answer still matches', golden, [['SEA']], true],
    ['the note', golden, [['ending']], true],
    ['the place', golden, [['luz']], true],
    ['the clip\'s own tags', golden, [['favourite']], true],
    ['the speech', golden, [['colours']], true],
    ['no groups: nothing found by meaning', golden, [], false],
    ['only empty groups: nothing found', golden, [[], []], false],
    ['an empty group is skipped, the others decide', golden, [[], ['sea']], true],
    ['a word that is only punctuation finds nothing', golden, [['...']], false],
    // The query itself never takes part: a Russian query is matched by the English words of its answer.
    ['English groups of a Russian query', lake, [['lake', 'water'], ['mountain', 'mountains']], true],
    ['Russian words in a group find nothing in English descriptions', lake, [['озеро']], false],
  ])('%s', (_name, text, groups, found) => {
    expect(matchesGroups(text, groups)).toBe(found);
  });

  it('knows no date and no part of the day for a clip without a shooting time', () => {
    const timeless = clipText({ desc: 'A beach', date: '1970-01-01', seconds: 0 });
    expect(matchesGroups(timeless, [['night']])).toBe(false);
    expect(matchesGroups(timeless, [['01.01']])).toBe(false);
    expect(matchesGroups(timeless, [['beach']])).toBe(true);
  });

  it('finds non-Latin words of a note by their start', () => {
    expect(hasWord(searchable('Закат над морем'), 'мор')).toBe(true);
    expect(hasWord(searchable('Закат над морем'), 'ром')).toBe(false);
  });
});

describe('parts of the day', () => {
  it.each([
    [0, 'night'], [4, 'night'], [5, 'morning'], [11, 'morning'], [12, 'afternoon'], [16, 'afternoon'],
    [17, 'evening'], [21, 'evening'], [22, 'night'], [23, 'night'],
  ])('%i h is %s', (hour, part) => {
    expect(partOfDay(hour)).toBe(part);
  });
});

describe('the tag vocabulary', () => {
  it('counts tags across clips, most frequent first, ties in the order met, at most the limit', () => {
    const summaries = {
      a: { tags: ['Sea', 'beach', 'sunset'] },
      b: { tags: ['mountain', 'sea '] },
      c: { tags: ['mountain', 'sea', ''] },
      d: {},
    };
    expect(tagVocabulary(summaries)).toEqual(['sea', 'mountain', 'beach', 'sunset']);
    expect(tagVocabulary(summaries, 2)).toEqual(['sea', 'mountain']);
  });
});

describe('which queries are asked about', () => {
  it.each([
    ['', false], ['a', false], [' x ', false], ['VID_2024', false], ['DJI_0042', false], ['IMG_1234.jpg', false],
    ['sunset.mp4', false], ['phone/', false], ['20240703', false],
    ['sea', true], ['закат на пляже', true], ['21.08', true], ['snow-capped', true], ['VID 2024 beach', true],
  ])('%j → %s', (q, asked) => {
    expect(wantsExpansion(q)).toBe(asked);
  });
});

describe('reading the desk\'s answer', () => {
  it.each<[number, unknown, ExpandAnswer]>([
    [200, { groups: [['sea', 'beach'], ['sunset']], by: 'local' }, { groups: [['sea', 'beach'], ['sunset']], by: 'local' }],
    [200, { groups: [['sea', 3], 'junk'], by: null }, { groups: [['sea']], by: null }],
    [200, { error: 'no model' }, { error: 'no model' }],
    [503, null, { error: 'HTTP 503' }],
  ])('%i %j', (status, body, answer) => {
    expect(readExpandAnswer(status, body)).toEqual(answer);
  });
});

describe('asking the desk', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  // A desk whose answers the test releases one by one.
  function fakeDesk() {
    const calls: { q: string; engine: string; vocab: string[]; answer: (a: ExpandAnswer) => void }[] = [];
    const send = (q: string, engine: string, vocab: string[]) =>
      new Promise<ExpandAnswer>((resolve) => calls.push({ q, engine, vocab, answer: resolve }));
    return { calls, search: new MeaningSearch(send, 400) };
  }
  const settle = () => vi.advanceTimersByTimeAsync(0);

  it('asks once the query rests, and only for the last query typed', async () => {
    const { calls, search } = fakeDesk();
    for (const q of ['s', 'su', 'sun', 'sunset']) {
      search.typed(q, 'claude', () => ['sea']);
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(calls).toHaveLength(0);
    expect(search.state('sunset', 'claude')).toEqual({ status: 'idle' });
    await vi.advanceTimersByTimeAsync(400);
    expect(calls.map((c) => [c.q, c.engine, c.vocab])).toEqual([['sunset', 'claude', ['sea']]]);
    expect(search.state('sunset', 'claude')).toEqual({ status: 'pending' });
    calls[0].answer({ groups: [['sunset']], by: 'claude' });
    await settle();
    expect(search.state('sunset', 'claude')).toEqual({ status: 'done', groups: [['sunset']], by: 'claude' });
  });

  it('never asks for short or file-name queries', async () => {
    const { calls, search } = fakeDesk();
    search.typed('x', 'claude', () => []);
    search.typed('VID_2024', 'claude', () => []);
    await vi.advanceTimersByTimeAsync(1000);
    expect(calls).toHaveLength(0);
  });

  it('keeps answers per query and assistant for the page\'s life', async () => {
    const { calls, search } = fakeDesk();
    search.typed('sunset', 'claude', () => []);
    await vi.advanceTimersByTimeAsync(400);
    calls[0].answer({ groups: [['sunset']], by: 'claude' });
    await settle();
    search.typed('beach', 'claude', () => []);
    await vi.advanceTimersByTimeAsync(400);
    calls[1].answer({ groups: [['beach']], by: 'claude' });
    await settle();
    // Back to the first query, with other spacing and case: the kept answer, no new question.
    search.typed(' Sunset ', 'claude', () => []);
    await vi.advanceTimersByTimeAsync(1000);
    expect(calls).toHaveLength(2);
    expect(search.state(' Sunset ', 'claude')).toMatchObject({ status: 'done', groups: [['sunset']] });
    // Another assistant is asked anew.
    search.typed('sunset', 'codex', () => []);
    await vi.advanceTimersByTimeAsync(400);
    expect(calls.map((c) => c.engine)).toEqual(['claude', 'claude', 'codex']);
    expect(search.state('sunset', 'codex')).toEqual({ status: 'pending' });
  });

  it('shows an answer only for the query it was asked for', async () => {
    const { calls, search } = fakeDesk();
    search.typed('sunset', 'claude', () => []);
    await vi.advanceTimersByTimeAsync(400);
    search.typed('sunset beach', 'claude', () => []);
    calls[0].answer({ groups: [['sunset']], by: 'claude' });
    await settle();
    expect(search.state('sunset beach', 'claude')).toEqual({ status: 'idle' });
    await vi.advanceTimersByTimeAsync(400);
    expect(search.state('sunset beach', 'claude')).toEqual({ status: 'pending' });
    expect(search.state('sunset', 'claude')).toMatchObject({ status: 'done' });
  });

  it('shows an error, and asks again when the query is typed again', async () => {
    const { calls, search } = fakeDesk();
    search.typed('sunset', 'local', () => []);
    await vi.advanceTimersByTimeAsync(400);
    calls[0].answer({ error: 'no model' });
    await settle();
    expect(search.state('sunset', 'local')).toEqual({ status: 'error', error: 'no model' });
    search.typed('sunset', 'local', () => []);
    await vi.advanceTimersByTimeAsync(400);
    expect(calls).toHaveLength(2);
    expect(search.state('sunset', 'local')).toEqual({ status: 'pending' });
  });

  it('turns a failed request into an error', async () => {
    const search = new MeaningSearch(() => Promise.reject(new Error('Failed to fetch')), 400);
    search.typed('sunset', 'claude', () => []);
    await vi.advanceTimersByTimeAsync(400);
    expect(search.state('sunset', 'claude')).toEqual({ status: 'error', error: 'Failed to fetch' });
  });
});
