import { describe, expect, it } from 'vitest';
import { CommandRunner } from '../src/commands';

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
