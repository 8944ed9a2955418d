// Changes the server has not confirmed yet, kept in the browser so that neither a server that cannot be
// reached, nor a reload, nor a closed tab loses them. Each tab keeps its own journal of the project it
// shows: the latest document it wants saved, the saved text that document builds on, and what the
// changes were, in the user's words. Saves are whole documents, so the latest one carries every change
// in order. Kept free of the DOM (a Storage is passed in) so the rules can be tested on their own.
import type { ProjectState } from './types';

export interface Journal {
  v: 1;
  root: string;
  tab: string;
  // The server's text and revision the first unconfirmed change builds on; null until the page has
  // loaded or saved once.
  base: { rev: number; text: string } | null;
  doc: ProjectState;
  whats: string[];
  // When the tab holding it last showed it was alive, ms since the epoch: a journal whose tab is gone
  // (the browser was closed while the server was down) is taken over by the next page of the project.
  alive: number;
}

const PREFIX = 'montra.journal:';
// A tab that has not beaten for this long is gone.
export const ORPHAN_MS = 15_000;

const keyOf = (root: string, tab: string) => `${PREFIX}${root}\u0000${tab}`;

export class JournalKeeper {
  private current: Journal | null = null;

  constructor(private store: Storage | undefined, private root: string, readonly tab: string) {}

  get entry(): Journal | null {
    return this.current;
  }

  // A change the page is about to send. Answers false when the browser would not keep it (storage full
  // or switched off): the change is then only as safe as the page staying open.
  record(base: Journal['base'], doc: ProjectState, what: string, now = Date.now()): boolean {
    const whats = [...(this.current?.whats ?? []), ...(what ? [what] : [])].slice(-40);
    this.current = { v: 1, root: this.root, tab: this.tab, base: this.current?.base ?? base, doc, whats, alive: now };
    return this.write();
  }

  // The server confirmed the document `doc`: the journal ends there, unless newer changes wait.
  confirmed(doc: ProjectState): void {
    if (this.current && this.current.doc === doc) this.clear();
  }

  clear(): void {
    this.current = null;
    try {
      this.store?.removeItem(keyOf(this.root, this.tab));
    } catch {
      /* nothing kept, nothing to remove */
    }
  }

  beat(now = Date.now()): void {
    if (!this.current) return;
    this.current.alive = now;
    this.write();
  }

  // This tab's own journal from before a reload, or one left by a tab that is gone; it becomes this
  // tab's, so two pages never send the same changes.
  adopt(now = Date.now()): Journal | null {
    if (!this.store) return null;
    const found: Journal[] = [];
    try {
      for (let i = 0; i < this.store.length; i++) {
        const k = this.store.key(i);
        if (!k || !k.startsWith(PREFIX)) continue;
        const j = parseJournal(this.store.getItem(k));
        if (!j || j.root !== this.root) continue;
        if (j.tab === this.tab || now - j.alive > ORPHAN_MS) found.push(j);
      }
    } catch {
      return null;
    }
    if (!found.length) return null;
    // The newest wins; older leftovers of the same project are spent.
    found.sort((a, b) => b.alive - a.alive);
    for (const j of found) {
      try {
        this.store.removeItem(keyOf(j.root, j.tab));
      } catch {
        /* gone already */
      }
    }
    const j = { ...found[0], tab: this.tab, alive: now };
    this.current = j;
    this.write();
    return j;
  }

  private write(): boolean {
    if (!this.store || !this.current) return false;
    try {
      this.store.setItem(keyOf(this.root, this.tab), JSON.stringify(this.current));
      return true;
    } catch {
      return false;
    }
  }
}

export function parseJournal(text: string | null): Journal | null {
  if (!text) return null;
  try {
    const j = JSON.parse(text);
    if (!j || j.v !== 1 || typeof j.root !== 'string' || typeof j.tab !== 'string' || typeof j.alive !== 'number') return null;
    if (!j.doc || typeof j.doc !== 'object' || !Array.isArray(j.doc.board)) return null;
    if (j.base !== null && (typeof j.base?.rev !== 'number' || typeof j.base?.text !== 'string')) return null;
    if (!Array.isArray(j.whats)) j.whats = [];
    return j as Journal;
  } catch {
    return null;
  }
}

// What to do with a journal once the server answers again, given the document it holds now:
// - 'done': the server already has the journal's document (the save arrived before the page lost it);
// - 'send': nobody else changed the project since the journal's base, so its document is saved on top
//   of what is there (`base` is the revision to name);
// - 'conflict': somebody else changed the project meanwhile; as with any save, their change stands and
//   the journal's changes are named to the user.
export type ResendPlan = { kind: 'done' } | { kind: 'send'; base: number } | { kind: 'conflict' };

export function resendPlan(j: Journal, server: { rev: number; text: string }): ResendPlan {
  if (server.text === JSON.stringify(j.doc)) return { kind: 'done' };
  if (j.base && (server.text === j.base.text || server.rev === j.base.rev)) return { kind: 'send', base: server.rev };
  return { kind: 'conflict' };
}

// This tab's name, kept for the tab's life across reloads (sessionStorage), so a reloaded page finds its
// own journal and leaves other tabs' alone.
export function tabName(session: Storage | undefined, make: () => string): string {
  try {
    const had = session?.getItem('montra.tab');
    if (had) return had;
    const fresh = make();
    session?.setItem('montra.tab', fresh);
    return fresh;
  } catch {
    return make();
  }
}
