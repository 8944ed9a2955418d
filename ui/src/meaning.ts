// Search by meaning. The shot descriptions and tags are English while the user types in any language and
// in their own words, so a resting query is sent to the desk, whose language model turns it into groups
// of English words, one group per idea of the query. A clip is found when every group has a word in the
// clip's searchable text; the page does that matching itself, so descriptions never leave the computer.
import { signal } from '@preact/signals';

export type WordGroups = string[][];
export type ExpandAnswer = { groups: WordGroups; by: string | null } | { error: string };

// ---- Matching ----

export type PartOfDay = 'morning' | 'afternoon' | 'evening' | 'night';

// The local shooting hour at which each part of the day begins, in order; the last one runs on past
// midnight. Golden light at 5–6 in the evening belongs to the evening, as a traveller would say.
export const PARTS_OF_DAY: readonly [number, PartOfDay][] = [
  [5, 'morning'],
  [12, 'afternoon'],
  [17, 'evening'],
  [22, 'night'],
];

export function partOfDay(hour: number): PartOfDay {
  let part: PartOfDay = 'night';
  for (const [from, name] of PARTS_OF_DAY) if (hour >= from) part = name;
  return part;
}

// Lower case with every run of anything but letters and digits made one space, and a space at both ends,
// so that " word" finds a word's start and " word " the whole word. "21.08" becomes " 21 08 " on both
// sides of the comparison alike.
export function searchable(text: string): string {
  const words = text.toLowerCase().replace(/[^\p{L}\p{N}]+/gu, ' ').trim();
  return words ? ` ${words} ` : ' ';
}

// A word of a group is found at the start of a word of the text, so that "horse" finds "horses" and
// "walk" finds "walking" (the model gives base forms, descriptions use plurals and -ing forms), while
// "sea" is not found inside "overseas". Numbers and words shorter than three characters must match whole:
// "1.08" is not "21.08", "12" is not "120", "ox" is not "oxygen". Several words ("golden hour") are found
// as a run.
export function hasWord(text: string, word: string): boolean {
  const w = searchable(word).trim();
  if (!w) return false;
  const whole = w.length < 3 || /\p{N}$/u.test(w);
  return text.includes(whole ? ` ${w} ` : ` ${w}`);
}

// Every group has at least one of its words in the text (already made `searchable`). No groups: no match,
// so an empty expansion adds nothing to the literal search.
export function matchesGroups(text: string, groups: WordGroups): boolean {
  const real = groups.filter((g) => g.length > 0);
  return real.length > 0 && real.every((g) => g.some((w) => hasWord(text, w)));
}

export interface ClipFacts {
  desc?: string;
  tags?: string[];
  speech?: string;
  note?: string;
  place?: string;
  userTags?: string[];
  // The local shooting date YYYY-MM-DD and the seconds on the camera's clock (0: unknown), as the day
  // grouping reads them (`shootingDays`, `shotSeconds`).
  date?: string;
  seconds?: number;
}

// What search by meaning looks at for one clip, made `searchable`: the shot description, its tags and the
// speech, the clip's note, place and own tags, the shooting date as DD.MM and the part of the day.
export function clipText(f: ClipFacts): string {
  const parts = [f.desc ?? '', ...(f.tags ?? []), f.speech ?? '', f.note ?? '', f.place ?? '', ...(f.userTags ?? [])];
  if (f.seconds) {
    if (f.date && /^\d{4}-\d{2}-\d{2}$/.test(f.date)) parts.push(`${f.date.slice(8, 10)}.${f.date.slice(5, 7)}`);
    parts.push(partOfDay(new Date(f.seconds * 1000).getUTCHours()));
  }
  return searchable(parts.join(' \n '));
}

// The library's tags for the model, most frequent first (ties in the order first met), at most `max`.
export function tagVocabulary(summaries: Record<string, { tags?: string[] }>, max = 200): string[] {
  const counts = new Map<string, number>();
  for (const s of Object.values(summaries))
    for (const raw of s.tags ?? []) {
      const tag = typeof raw === 'string' ? raw.trim().toLowerCase() : '';
      if (tag) counts.set(tag, (counts.get(tag) ?? 0) + 1);
    }
  return [...counts.entries()]
    .map(([tag, n], i) => ({ tag, n, i }))
    .sort((a, b) => b.n - a.n || a.i - b.i)
    .slice(0, max)
    .map((e) => e.tag);
}

// A query worth asking the model about: two characters or more, and not just a file name or a part of one
// ("VID_2024", "DJI_0042", "IMG_1234.jpg", "phone/"), which the literal search already answers and a
// language model would only guess at. A date such as "21.08" is a meaning.
export function wantsExpansion(q: string): boolean {
  const s = q.trim();
  if (s.length < 2) return false;
  const fileLike = !/\s/.test(s) && (/[_/\\]/.test(s) || /\d{3,}/.test(s) || /\.[a-z][a-z0-9]{1,3}$/i.test(s));
  return !fileLike;
}

// ---- Asking the desk ----

export type MeaningState =
  | { status: 'idle' }
  | { status: 'pending' }
  | { status: 'done'; groups: WordGroups; by: string | null }
  | { status: 'error'; error: string };

// Asks for expansions of the query the user lets rest, remembering every answer for the page's life by
// query and assistant. The state is read for the query typed now, so an answer to an earlier query never
// shows for a later one. An error is shown but not kept as the answer: typing the query again asks again,
// since most errors pass (the local model still starting, an assistant not signed in yet).
export class MeaningSearch {
  // Rises whenever an answer arrives or a request leaves, so that computed views read the state again.
  readonly changed = signal(0);
  private answers = new Map<string, { groups: WordGroups; by: string | null }>();
  private errors = new Map<string, string>();
  private asking = new Set<string>();
  private timer: ReturnType<typeof setTimeout> | undefined;

  constructor(
    private send: (q: string, engine: string, vocab: string[]) => Promise<ExpandAnswer>,
    private restMs = 400,
  ) {}

  static key(q: string, engine: string): string {
    return `${engine}\u0000${q.trim().replace(/\s+/g, ' ').toLowerCase()}`;
  }

  // The user changed the query or the assistant: ask once the query has rested.
  typed(q: string, engine: string, vocab: () => string[]): void {
    clearTimeout(this.timer);
    this.timer = undefined;
    if (!wantsExpansion(q)) return;
    const key = MeaningSearch.key(q, engine);
    if (this.answers.has(key) || this.asking.has(key)) return;
    this.timer = setTimeout(() => {
      this.timer = undefined;
      void this.ask(key, q.trim(), engine, vocab());
    }, this.restMs);
  }

  private async ask(key: string, q: string, engine: string, vocab: string[]): Promise<void> {
    this.asking.add(key);
    this.errors.delete(key);
    this.changed.value++;
    let answer: ExpandAnswer;
    try {
      answer = await this.send(q, engine, vocab);
    } catch (e) {
      answer = { error: e instanceof Error ? e.message : String(e) };
    }
    this.asking.delete(key);
    if ('error' in answer) this.errors.set(key, answer.error);
    else this.answers.set(key, { groups: answer.groups, by: answer.by });
    this.changed.value++;
  }

  state(q: string, engine: string): MeaningState {
    void this.changed.value;
    if (!wantsExpansion(q)) return { status: 'idle' };
    const key = MeaningSearch.key(q, engine);
    const answer = this.answers.get(key);
    if (answer) return { status: 'done', ...answer };
    if (this.asking.has(key)) return { status: 'pending' };
    const error = this.errors.get(key);
    if (error !== undefined) return { status: 'error', error };
    return { status: 'idle' };
  }
}

// The desk's answer to POST /api/search_expand as an `ExpandAnswer`: anything but groups is an error.
export function readExpandAnswer(status: number, body: unknown): ExpandAnswer {
  const b = (body && typeof body === 'object' ? body : {}) as { groups?: unknown; by?: unknown; error?: unknown };
  if (status === 200 && Array.isArray(b.groups)) {
    const groups = b.groups
      .filter((g): g is unknown[] => Array.isArray(g))
      .map((g) => g.filter((w): w is string => typeof w === 'string'));
    return { groups, by: typeof b.by === 'string' ? b.by : null };
  }
  if (typeof b.error === 'string' && b.error) return { error: b.error };
  return { error: `HTTP ${status}` };
}
