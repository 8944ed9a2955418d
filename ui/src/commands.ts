// Window commands queued by tools: each is run once, in id order, however often the poll repeats them.
import type { WindowCommand } from './types';

export class CommandRunner {
  constructor(public last = 0) {}

  // Runs the commands newer than the last one executed and returns how many ran. A failing handler does
  // not stop the queue: the command counts as executed so it is not retried forever.
  run(
    cmds: WindowCommand[],
    handle: (c: WindowCommand) => void,
    failed: (c: WindowCommand, e: unknown) => void = (c, e) => console.error('window command failed', c, e),
  ): number {
    const fresh = cmds.filter((c) => typeof c.id === 'number' && c.id > this.last).sort((a, b) => a.id - b.id);
    for (const c of fresh) {
      this.last = c.id;
      try {
        handle(c);
      } catch (e) {
        failed(c, e);
      }
    }
    return fresh.length;
  }

  // Command ids restart at 1 with the server: a new boot time forgets the old position.
  reset(): void {
    this.last = 0;
  }
}
