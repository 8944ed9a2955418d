// Saving the whole project document with the revision it was based on, and telling apart the answers
// the page must react to. Kept free of the DOM so the rules can be tested on their own.
import type { ProjectState } from './types';
import { errorText } from './said';

export type SaveOutcome =
  | { kind: 'saved'; rev: number }
  | { kind: 'conflict'; rev: number | null; message: string }
  | { kind: 'guard'; message: string }
  | { kind: 'error'; message: string }
  // The server could not be reached at all: nothing was decided, the same document can be sent again.
  | { kind: 'offline'; message: string };

export interface Transport {
  put(body: string, headers: Record<string, string>): Promise<{ status: number; body: any }>;
}

export function classifySave(status: number, body: any): SaveOutcome {
  if (status === 200 && body && typeof body.rev === 'number') return { kind: 'saved', rev: body.rev };
  const message = errorText(body) || `HTTP ${status}`;
  if (status === 409 && body?.conflict) return { kind: 'conflict', rev: typeof body.rev === 'number' ? body.rev : null, message };
  if (status === 409 && body?.guard) return { kind: 'guard', message };
  return { kind: 'error', message };
}

// Fills in the keys every document has, so a fresh project and an older file look the same to the page.
export function normalise(doc: any): ProjectState {
  const d = doc && typeof doc === 'object' && !doc.fresh ? { ...doc } : {};
  d.version ??= 1;
  d.settings = d.settings && typeof d.settings === 'object' ? d.settings : {};
  d.clips = d.clips && typeof d.clips === 'object' ? d.clips : {};
  d.board = Array.isArray(d.board) ? d.board : [];
  d.boardMode ??= 'anchors';
  d.notes = Array.isArray(d.notes) ? d.notes : [];
  return d as ProjectState;
}

// One save at a time, in order; the base of each is the revision the previous one returned, so that the
// server sees a chain of this page's own saves rather than a conflict.
export class Saver {
  rev = 0;
  // The exact text of the last document the server confirmed.
  text: string | null = null;
  private chain: Promise<unknown> = Promise.resolve();

  constructor(private transport: Transport, private client: string) {}

  save(doc: ProjectState, opts: { reset?: boolean; point?: 'offer' | 'restore' } = {}): Promise<SaveOutcome> {
    const body = JSON.stringify(doc);
    const run = async (): Promise<SaveOutcome> => {
      const headers: Record<string, string> = {
        'Content-Type': 'application/json',
        'X-Base-Rev': String(this.rev),
        'X-Client': this.client,
      };
      if (opts.reset) headers['X-Montra-Reset'] = '1';
      if (opts.point) headers['X-Montra-Point'] = opts.point;
      let answer: { status: number; body: any };
      try {
        answer = await this.transport.put(body, headers);
      } catch (e) {
        return { kind: 'offline', message: String(e) };
      }
      const outcome = classifySave(answer.status, answer.body);
      if (outcome.kind === 'saved') {
        this.rev = outcome.rev;
        this.text = body;
      }
      return outcome;
    };
    const next = this.chain.then(run, run);
    this.chain = next;
    return next;
  }

  // Whether a revision reported by the poll is news: somebody else wrote since our last load or save.
  isNews(rev: number): boolean {
    return rev > this.rev;
  }
}

export function makeClientId(): string {
  const abc = 'abcdefghijklmnopqrstuvwxyz0123456789';
  let s = '';
  for (let i = 0; i < 6; i++) s += abc[Math.floor(Math.random() * abc.length)];
  return 'w' + s;
}

// Who changed the project, in the user's words: the page's own windows write "ui:<client>".
export function describeSource(source: string, ownClient: string, otherWindow: string): string | null {
  if (source === `ui:${ownClient}`) return null;
  if (source.startsWith('ui:')) return otherWindow;
  return source;
}
