import { describe, expect, it } from 'vitest';
import { CommandRunner, storageMark } from '../src/commands';

const cmd = (id: number) => ({ id, cmd: 'show_in_montra', args: { card: id } });

describe('CommandRunner', () => {
  it('runs each command once in id order across repeated polls', () => {
    const ran: number[] = [];
    const runner = new CommandRunner();
    runner.run([cmd(3), cmd(1), cmd(2)], (c) => ran.push(c.id));
    runner.run([cmd(2), cmd(3), cmd(4)], (c) => ran.push(c.id));
    runner.run([cmd(4)], (c) => ran.push(c.id));
    expect(ran).toEqual([1, 2, 3, 4]);
    expect(runner.last).toBe(4);
  });

  it('counts a failing command as executed and runs the rest', () => {
    const ran: number[] = [];
    const runner = new CommandRunner();
    const failed: number[] = [];
    const boom = (c: { id: number }) => { if (c.id === 1) throw new Error('boom'); ran.push(c.id); };
    runner.run([cmd(1), cmd(2)], boom, (c) => failed.push(c.id));
    runner.run([cmd(1), cmd(2)], (c) => ran.push(c.id));
    expect([ran, failed]).toEqual([[2], [1]]);
  });

  it('starts over after a server restart', () => {
    const runner = new CommandRunner(40);
    runner.reset();
    const ran: number[] = [];
    runner.run([cmd(1)], (c) => ran.push(c.id));
    expect(ran).toEqual([1]);
  });
});

describe('commands across page loads and tabs', () => {
  // A Storage of one browser, shared by its tabs.
  class Store {
    m = new Map<string, string>();
    get length() { return this.m.size; }
    key(i: number) { return [...this.m.keys()][i] ?? null; }
    getItem(k: string) { return this.m.get(k) ?? null; }
    setItem(k: string, v: string) { this.m.set(k, v); }
    removeItem(k: string) { this.m.delete(k); }
    clear() { this.m.clear(); }
  }

  it('a reloaded page and a second tab run nothing already run; a new server run starts afresh', () => {
    const storage = new Store() as unknown as Storage;
    const ran: string[] = [];
    const first = new CommandRunner();
    first.attach(storageMark(storage, 100));
    first.run([cmd(1), cmd(2)], (c) => ran.push(`a${c.id}`));
    const reloaded = new CommandRunner();
    reloaded.attach(storageMark(storage, 100));
    const tab = new CommandRunner();
    tab.attach(storageMark(storage, 100));
    reloaded.run([cmd(1), cmd(2), cmd(3)], (c) => ran.push(`b${c.id}`));
    tab.run([cmd(1), cmd(2), cmd(3)], (c) => ran.push(`c${c.id}`));
    expect(ran).toEqual(['a1', 'a2', 'b3']);
    const restarted = new CommandRunner();
    restarted.attach(storageMark(storage, 200));
    restarted.run([cmd(1)], (c) => ran.push(`d${c.id}`));
    expect(ran.at(-1)).toBe('d1');
    expect(storage.getItem('montra.cmd.100')).toBeNull();
  });
});
