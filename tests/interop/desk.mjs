// Starting and ending real montra desk processes for the interoperability tests: each test run gets its
// own home (HOME and the XDG folders in a temporary folder), so the user's registry and settings are never
// touched, and every desk started here is ended when the run ends, however it ends.

import { spawn, execFile } from 'node:child_process';
import { access } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);

const live = new Set();
// A run that dies between start and stop must not leave desks behind holding ports and folders.
process.on('exit', () => {
  for (const child of live) child.kill('SIGKILL');
});

// Polls `check` until it returns something other than undefined; `what` names the condition in the error.
export async function waitFor(what, check, timeoutMs = 60_000, intervalMs = 50) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value !== undefined) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, intervalMs));
  }
}

// The environment of every montra process of one run: the temporary home, and no MONTRA_PORT, so the
// bridge chooses among the desks by itself.
export function homeEnv(home) {
  const env = { ...process.env };
  delete env.MONTRA_PORT;
  env.HOME = home;
  env.XDG_CONFIG_HOME = path.join(home, '.config');
  env.XDG_DATA_HOME = path.join(home, '.local', 'share');
  env.CLAUDE_CONFIG_DIR = path.join(home, '.claude');
  return env;
}

export function registryFile(home, port) {
  return path.join(home, '.config', 'editbay', 'servers', `${port}.json`);
}

export async function ffmpeg(...args) {
  await run('ffmpeg', ['-nostdin', '-hide_banner', '-v', 'error', '-y', ...args]);
}

export class Desk {
  constructor(child) {
    this.child = child;
    this.log = '';
    this.port = 0;
    // A binary that cannot be started reports an error and never exits.
    this.exited = new Promise((resolve) => {
      child.once('exit', (code, signal) => resolve({ code, signal }));
      child.once('error', (error) => resolve({ code: null, signal: null, error }));
    });
    this.exited.then(() => live.delete(child));
    child.stdout.setEncoding('utf8');
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => (this.log += chunk));
  }

  // Starts montra on `folder` and resolves once its project is open and it has announced itself in the
  // registry, which is what the stdio bridge reads.
  static async start(exe, folder, env) {
    // A random base port keeps runs beside other test suites apart; the desk moves up from a taken one.
    const base = 20000 + Math.floor(Math.random() * 39000);
    const child = spawn(exe, [folder, '--port', String(base), '--no-browser'], {
      env,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    live.add(child);
    const desk = new Desk(child);
    try {
      desk.port = await new Promise((resolve, reject) => {
        const noAddress = () => reject(new Error(`no address in the start log:\n${desk.log}`));
        setTimeout(noAddress, 60_000).unref();
        child.stdout.on('data', (chunk) => {
          desk.log += chunk;
          const m = /http:\/\/127\.0\.0\.1:(\d+)\//.exec(desk.log);
          if (m) resolve(Number(m[1]));
        });
        desk.exited.then(({ code, signal, error }) => {
          const ended = `montra ended (code ${code}, signal ${signal}) before serving:\n${desk.log}`;
          reject(error ?? new Error(ended));
        });
      });
      const ping = await waitFor(`${folder} to open`, async () => {
        if (desk.child.exitCode !== null) throw new Error(`montra ended while opening:\n${desk.log}`);
        const answer = await fetch(`${desk.url}/api/ping`).then(
          (r) => r.json(),
          () => undefined,
        );
        return answer && (answer.ready === true || answer.error != null) ? answer : undefined;
      });
      if (ping.error != null) throw new Error(`the project did not open: ${ping.error}\n${desk.log}`);
      await waitFor(`the registry entry of port ${desk.port}`, () =>
        access(registryFile(env.HOME, desk.port)).then(
          () => true,
          () => undefined,
        ),
      );
    } catch (e) {
      await desk.stop();
      throw e;
    }
    return desk;
  }

  get url() {
    return `http://127.0.0.1:${this.port}`;
  }

  // Interrupts the desk as Ctrl+C would and waits for it to end; kills it when it does not end in time.
  async stop(timeoutMs = 15_000) {
    if (this.child.pid !== undefined && this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill('SIGINT');
      const timer = setTimeout(() => this.child.kill('SIGKILL'), timeoutMs);
      const result = await this.exited;
      clearTimeout(timer);
      return result;
    }
    return this.exited;
  }
}
