// Shared pieces of the browser tests: a desk on generated footage in a temporary home, and a headless
// Chromium page on it. Screenshots go to MONTRA_SHOTS (default: tests/browser/shots).
import { spawn, execFile } from 'node:child_process';
import { createHash } from 'node:crypto';
import { cp, mkdtemp, mkdir, readFile, rename, rm, stat } from 'node:fs/promises';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { homeEnv as montraEnv } from '../interop/desk.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../..');
// playwright-core comes with the page's own packages (ui/node_modules), installed from its lock file.
const require = createRequire(path.join(repo, 'ui', 'package.json'));
export const { chromium } = require('playwright-core');
const run = promisify(execFile);

// Runs ffmpeg quietly, overwriting, for footage a test makes itself.
export const ffmpeg = (args) => run('ffmpeg', ['-nostdin', '-hide_banner', '-v', 'error', '-y', ...args], { maxBuffer: 1 << 26 });

export const shots = process.env.MONTRA_SHOTS || path.join(here, 'shots');

// A port nobody listens on now, for a server a test starts itself (the local model's stand-in).
export const freePort = () =>
  new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });

// The environment of Montra started from the desktop with a fresh home on the X screen `display`: no
// terminal's leftovers (serve-only, an adopted browser, a window choice, Wayland, a fixed port) unless
// `extra` sets them.
export function desktopEnv({ home, display, pathDirs, dataDir, extra = {} }) {
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_DATA_HOME: path.join(home, '.local', 'share'),
    CLAUDE_CONFIG_DIR: path.join(home, '.claude'),
    MONTRA_DATA_DIR: dataDir,
    DISPLAY: display,
    PATH: pathDirs.join(':'),
  };
  for (const name of ['EDITBAY_SERVE_ONLY', 'EDITBAY_BROWSER_PID', 'EDITBAY_WINDOW', 'WAYLAND_DISPLAY', 'MONTRA_PORT']) delete env[name];
  return { ...env, ...extra };
}

// Ends a Montra started from a test as the desktop ends it (SIGINT), SIGKILL when it has not gone in 15 s.
export async function stopApp(child, exited) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGINT');
  const timer = setTimeout(() => child.kill('SIGKILL'), 15_000);
  await exited;
  clearTimeout(timer);
}

export async function waitFor(what, check, timeoutMs = 30_000, intervalMs = 50) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value !== undefined && value !== false && value !== null) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}

// The interop tests' environment for a temporary home, reading the page from the source tree.
function homeEnv(home) {
  return { ...montraEnv(home), MONTRA_DATA_DIR: path.join(repo, 'data') };
}

// Generated footage: the demo trip spans three shooting days. Making it takes most of half a minute on a
// busy machine, so one copy per version of the generator is kept in the temporary folder and each test
// gets its own copy of that (times kept: one file's shooting time is its modification time).
// The project's state.json as the desk wrote it ({} while there is none yet), and a wait until it
// satisfies a check.
export const readProjectState = async (dir) =>
  JSON.parse(await readFile(path.join(dir, '_montra', 'state.json'), 'utf8').catch(() => '{}'));
export const projectStateHas = (dir, what, fn) => waitFor(what, async () => fn(await readProjectState(dir)) || undefined, 10_000);

export async function footage(dir) {
  const script = path.join(repo, 'tools', 'make-demo-footage');
  const version = createHash('sha1').update(await readFile(script)).digest('hex').slice(0, 12);
  const kept = path.join(os.tmpdir(), `montra-demo-footage-${version}`);
  if (!(await stat(kept).catch(() => null))) {
    const fresh = await mkdtemp(`${kept}.part-`);
    await run(script, [fresh], { maxBuffer: 1 << 24 });
    // Another test may have finished the same copy first; either one will do.
    await rename(fresh, kept).catch(() => rm(fresh, { recursive: true, force: true }));
  }
  await cp(kept, dir, { recursive: true, preserveTimestamps: true });
  return dir;
}

// A desk on a fresh copy of the demo footage in a folder of its own, with its library read and the page
// showing it: what most browser tests start from. `dir` is the footage folder; remove its parent after.
export async function demoDesk(prefix, options = {}) {
  const dir = path.join(await mkdtemp(path.join(os.tmpdir(), `montra-${prefix}-`)), 'trip');
  await footage(dir);
  const s = await Session.open({ footageDir: dir, viewport: { width: 1366, height: 768 }, ...options });
  const lib = (await s.api('/api/library')).body;
  await s.page.waitForSelector('[data-testid=tile]');
  return { s, dir, lib };
}

export class Session {
  static async open({ exe = process.env.MONTRA_EXE, footageDir, lang = 'en', viewport = { width: 1440, height: 900 }, env = {} } = {}) {
    if (!exe) throw new Error('MONTRA_EXE names the montra binary');
    const s = new Session();
    s.tmp = await mkdtemp(path.join(os.tmpdir(), 'montra-browser-'));
    s.home = path.join(s.tmp, 'home');
    await mkdir(s.home, { recursive: true });
    s.folder = footageDir;
    const base = 20000 + Math.floor(Math.random() * 39000);
    s.log = '';
    s.spawnArgs = { exe, footageDir, env };
    await s.startDesk(base);
    try {
      // A fresh profile per session: nothing cached or remembered from another run.
      s.browser = await chromium.launchPersistentContext(path.join(s.tmp, 'chromium'), {
        executablePath: process.env.MONTRA_CHROMIUM || '/usr/bin/chromium',
        headless: true,
        args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
          '--disable-component-update', '--disable-sync'],
        viewport,
        locale: lang === 'ru' ? 'ru-RU' : 'en-US',
      });
    } catch (e) {
      await s.close();
      throw e;
    }
    s.page = s.browser.pages()[0] ?? (await s.browser.newPage());
    s.page.on('pageerror', (e) => (s.log += `\n[page error] ${e.message}`));
    // Anything the page's own policy refused: the desk must need nothing it forbids.
    s.page.on('console', (m) => /Content Security Policy/.test(m.text()) && (s.log += `\n[page policy] ${m.text()}`));
    await s.page.goto(s.url + '/');
    return s;
  }

  // Starts the desk on `port` (the first free one from there) and waits until its project is open.
  async startDesk(port) {
    const { exe, footageDir, env } = this.spawnArgs;
    const from = this.log.length;
    this.child = spawn(exe, [footageDir, '--port', String(port), '--no-browser'], { env: { ...homeEnv(this.home), ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    this.child.stdout.setEncoding('utf8');
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (c) => (this.log += c));
    this.child.stdout.on('data', (c) => (this.log += c));
    const got = await waitFor('the desk address', () => /http:\/\/127\.0\.0\.1:(\d+)\//.exec(this.log.slice(from))?.[1], 60_000);
    this.url = `http://127.0.0.1:${got}`;
    await waitFor('the project to open', async () => {
      const p = await fetch(`${this.url}/api/ping`).then((r) => r.json(), () => null);
      if (p?.error) throw new Error(p.error);
      return p?.ready;
    }, 60_000);
  }

  // Stops the desk (as Ctrl+C in its terminal does) and waits until it has exited.
  async stopDesk() {
    const child = this.child;
    if (!child || child.exitCode !== null || child.signalCode !== null) return;
    const done = new Promise((r) => child.once('exit', r));
    child.kill('SIGINT');
    const timer = setTimeout(() => child.kill('SIGKILL'), 15_000);
    await done;
    clearTimeout(timer);
  }

  // The same desk again on the same address, as a user starting it after it was stopped.
  async restartDesk() {
    const port = Number(new URL(this.url).port);
    await this.stopDesk();
    await this.startDesk(port);
    if (Number(new URL(this.url).port) !== port) throw new Error(`the desk came back on another port: ${this.url}`);
  }

  // Closes every notice on the page, for a clean screen or a count of new ones.
  async dismissNotices() {
    const close = this.page.locator('[data-testid=notice] .x');
    while ((await close.count()) > 0) await close.first().click({ timeout: 1000 }).catch(() => undefined);
  }

  async api(p, init) {
    const r = await fetch(this.url + p, init);
    const text = await r.text();
    return { status: r.status, body: text ? JSON.parse(text) : null, headers: r.headers };
  }

  async mcp(name, args) {
    const r = await this.api('/mcp', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name, arguments: args } }),
    });
    return r.body;
  }

  async shotPath(name) {
    const file = path.join(shots, `${name}.png`);
    await mkdir(path.dirname(file), { recursive: true });
    return file;
  }

  async shot(name) {
    const file = await this.shotPath(name);
    await this.page.screenshot({ path: file });
    return file;
  }

  async close() {
    await this.browser?.close().catch(() => undefined);
    // A desk that died of a signal has a signalCode and no exitCode; waiting for its exit would hang.
    if (this.child && this.child.exitCode === null && this.child.signalCode === null) {
      const done = new Promise((r) => this.child.once('exit', r));
      this.child.kill('SIGINT');
      const timer = setTimeout(() => this.child.kill('SIGKILL'), 15_000);
      await done;
      clearTimeout(timer);
    }
    await rm(this.tmp, { recursive: true, force: true });
  }
}
