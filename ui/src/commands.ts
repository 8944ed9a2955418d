// Window commands queued by tools: each is run once, in id order, however often the poll repeats them —
// and once for the whole browser, not once per page: the server hands out every command of the last two
// minutes to a page that asks from 0, so a reloaded page or a second tab must know what was already done.
import type { WindowCommand } from './types';

// Where the highest executed id is kept between page loads (localStorage in the page; a map in tests).
export interface Mark {
  read(): number;
  write(last: number): void;
}

export class CommandRunner {
  private mark: Mark | null = null;

  constructor(public last = 0) {}

  // Binds the runner to the mark of one server run (command ids restart with the server) and takes up
  // the position recorded there.
  attach(mark: Mark | null): void {
    this.mark = mark;
    this.last = mark ? mark.read() : 0;
  }

  // Runs the commands newer than the last one executed here or in another page of the same server run,
  // and returns how many ran. A failing handler does not stop the queue: the command counts as executed
  // so it is not retried forever.
  run(
    cmds: WindowCommand[],
    handle: (c: WindowCommand) => void,
    failed: (c: WindowCommand, e: unknown) => void = (c, e) => console.error('window command failed', c, e),
  ): number {
    if (this.mark) this.last = Math.max(this.last, this.mark.read());
    const fresh = cmds.filter((c) => typeof c.id === 'number' && c.id > this.last).sort((a, b) => a.id - b.id);
    for (const c of fresh) {
      this.last = c.id;
      this.mark?.write(c.id);
      try {
        handle(c);
      } catch (e) {
        failed(c, e);
      }
    }
    return fresh.length;
  }

  // Command ids restart at 1 with the server: a new boot time forgets the old position.
  reset(mark: Mark | null = null): void {
    this.mark = mark;
    this.last = 0;
  }
}

// The mark of one server run in a Storage (localStorage): one key per boot time, older runs' keys
// dropped so they do not pile up.
export function storageMark(storage: Storage | undefined, boot: number): Mark | null {
  if (!storage) return null;
  const key = `montra.cmd.${boot}`;
  try {
    for (let i = storage.length - 1; i >= 0; i--) {
      const k = storage.key(i);
      if (k && k.startsWith('montra.cmd.') && k !== key) storage.removeItem(k);
    }
  } catch {
    return null;
  }
  return {
    read: () => {
      const n = Number(storage.getItem(key));
      return Number.isFinite(n) ? n : 0;
    },
    write: (last) => {
      try {
        const had = Number(storage.getItem(key)) || 0;
        storage.setItem(key, String(Math.max(had, last)));
      } catch {
        // A full or disabled storage only costs the memory across reloads.
      }
    },
  };
}
