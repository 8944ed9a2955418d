// Montra as a desktop program, on a virtual X screen (Xvfb) with Debian's Chromium: the app-mode window
// it opens itself, a restart and another project in the same window, the end of the program when the
// window closes, and what a start that fails shows. The window's page is driven through Chromium's
// debugging port, which a small wrapper in front of the real browser adds.
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { chmod, mkdir, mkdtemp, readFile, readdir, rm, writeFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { after, before, describe, test } from 'node:test';
import { desktopEnv, ffmpeg, freePort, shots, stopApp, waitFor } from './page.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../..');
const require = createRequire(path.join(repo, 'ui', 'package.json'));
const { chromium } = require('playwright-core');
const run = promisify(execFile);
const exe = process.env.MONTRA_EXE;
const realChromium = process.env.MONTRA_CHROMIUM || '/usr/bin/chromium';

let tmp;
let xvfb;
let display;

// A virtual screen of its own: Xvfb picks a free display number and writes it to fd 3.
async function startXvfb() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1440x900x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let out = '';
  child.stdio[3].setEncoding('utf8');
  child.stdio[3].on('data', (c) => (out += c));
  const n = await waitFor('Xvfb to name its display', () => (/(\d+)\n/.exec(out)?.[1]), 30_000);
  return { child, display: `:${n}` };
}

// A folder of tiny clips, and optionally the project's own settings.
async function trip(name, settings) {
  const dir = path.join(tmp, name);
  await mkdir(dir, { recursive: true });
  for (const [i, color] of ['teal', 'orange'].entries()) {
    await ffmpeg(['-f', 'lavfi', '-i', `color=c=${color}:size=160x90:rate=10`, '-t', '1', '-pix_fmt', 'yuv420p', path.join(dir, `clip${i}.mp4`)]);
  }
  if (settings) {
    await mkdir(path.join(dir, '_montra'), { recursive: true });
    await writeFile(path.join(dir, '_montra', 'state.json'), JSON.stringify({ settings }));
  }
  return dir;
}

// A `chromium` in front of the real one that opens a debugging port (and, as root, runs without the
// sandbox, which Chromium refuses to run as root with).
async function browserWrapper(dir, cdpPort) {
  await mkdir(dir, { recursive: true });
  const extra = [`--remote-debugging-port=${cdpPort}`, '--test-type', '--disable-gpu', '--disable-dev-shm-usage', '--password-store=basic'];
  if (process.getuid?.() === 0) extra.push('--no-sandbox');
  const file = path.join(dir, 'chromium');
  await writeFile(file, `#!/bin/sh\nPATH=/usr/local/bin:/usr/bin:/bin\nexport PATH\nexec ${realChromium} ${extra.join(' ')} "$@"\n`);
  await chmod(file, 0o755);
  return dir;
}

class App {
  // Starts montra as the desktop starts it: no --no-browser, no terminal (its output is a pipe).
  static async start({ folder, home, pathDirs, cdpPort }) {
    const a = new App();
    a.home = home;
    a.cdpPort = cdpPort;
    await mkdir(home, { recursive: true });
    // The app-mode browser even where the native window would load (native_window.test.mjs has that).
    const env = desktopEnv({ home, display, pathDirs, dataDir: path.join(repo, 'data'), extra: { EDITBAY_WINDOW: 'browser' } });
    const base = 20000 + Math.floor(Math.random() * 39000);
    a.out = '';
    a.child = spawn(exe, [folder, '--port', String(base)].filter(Boolean), { env, stdio: ['ignore', 'pipe', 'pipe'] });
    a.child.stdout.on('data', (c) => (a.out += c));
    a.child.stderr.on('data', (c) => (a.out += c));
    a.exited = new Promise((r) => a.child.once('exit', (code, signal) => r({ code, signal })));
    return a;
  }

  logFile() {
    return path.join(this.home, '.config', 'editbay', 'editbay.log');
  }

  async log() {
    return (await readFile(this.logFile(), 'utf8').catch(() => '')) + this.out;
  }

  async port() {
    return Number(await waitFor('the address in editbay.log', async () => /http:\/\/127\.0\.0\.1:(\d+)\//.exec(await this.log())?.[1], 60_000));
  }

  // The page of the app window, through the browser's debugging port.
  async windowPage(url) {
    this.browser = await waitFor('the browser to take debugging connections', () =>
      chromium.connectOverCDP(`http://127.0.0.1:${this.cdpPort}`).catch(() => undefined), 60_000)
      .catch(async (e) => {
        throw new Error(`${e.message}\n--- the program's log ---\n${(await this.log()).slice(-3000)}`);
      });
    return waitFor('the app window', () => this.browser.contexts().flatMap((c) => c.pages()).find((p) => p.url().startsWith(url)), 30_000);
  }

  async stop() {
    await this.browser?.close().catch(() => undefined);
    await stopApp(this.child, this.exited);
  }
}

// Titles of the windows on the X screen with their classes, as the window list shows them.
async function windows() {
  const { stdout } = await run('xwininfo', ['-display', display, '-root', '-tree']);
  return stdout;
}

async function screenshot(name) {
  const file = path.join(shots, `${name}.png`);
  await mkdir(shots, { recursive: true });
  await ffmpeg(['-f', 'x11grab', '-video_size', '1440x900', '-i', display, '-frames:v', '1', file]);
  return file;
}

const ping = (url) => fetch(`${url}/api/ping`).then((r) => r.json(), () => undefined);

// The children of a process, as the kernel lists them per thread.
async function childrenOf(pid) {
  const tasks = await readdir(`/proc/${pid}/task`).catch(() => []);
  const out = [];
  for (const t of tasks) {
    const text = await readFile(`/proc/${pid}/task/${t}/children`, 'utf8').catch(() => '');
    out.push(...text.split(/\s+/).filter(Boolean).map(Number));
  }
  return out;
}

before(async () => {
  assert.ok(exe, 'MONTRA_EXE names the montra binary');
  tmp = await mkdtemp(path.join(os.tmpdir(), 'montra-window-'));
  ({ child: xvfb, display } = await startXvfb());
});

after(async () => {
  xvfb?.kill('SIGTERM');
  if (tmp) await rm(tmp, { recursive: true, force: true });
});

describe('the application window', () => {
  test('opens on the desk, survives a restart, opens another project in place, and its closing ends the program', async () => {
    const first = await trip('Lake trip');
    const second = await trip('Mountain trip', { tz: 2, title: 'Mountains' });
    // A port free now: a random one may be held by another program's connection.
    const cdpPort = await freePort();
    const bin = await browserWrapper(path.join(tmp, 'bin'), cdpPort);
    const app = await App.start({ folder: first, home: path.join(tmp, 'home'), pathDirs: [bin, ...process.env.PATH.split(':')], cdpPort });
    try {
      const port = await app.port();
      const url = `http://127.0.0.1:${port}`;
      const page = await app.windowPage(url);
      await page.waitForSelector('[data-testid=tile]', { timeout: 60_000 });
      // The window is a real one on the screen, with the program's own window class.
      await waitFor('the Montra window on the X screen', async () => /"Montra"\)/.test(await windows()) || undefined, 30_000);
      assert.match(await app.log(), /Montra 1\.5 · code/, 'the log went to editbay.log');
      await screenshot('window');

      // A restart from the page: the same window, the same process, a new server run; the page
      // reconnects and comes back by itself.
      const before = await ping(url);
      // A mark on this page's window: it is gone once the page has really reloaded on the new run,
      // and the old page's tiles cannot pass for the new one's.
      await page.evaluate(() => { window.__beforeRestart = true; });
      await page.evaluate(() => fetch('/api/restart', { method: 'POST', headers: { 'X-Lang': 'en' } }));
      const again = await waitFor('the restarted server', async () => {
        const p = await ping(url);
        return p && p.boot !== before.boot && p.ready ? p : undefined;
      }, 90_000);
      assert.equal(again.root, first);
      assert.equal(app.child.exitCode, null, 'the process lives on');
      await waitFor('the page to reload on the new run', async () => {
        const reloaded = await page.evaluate(() => window.__beforeRestart === undefined).catch(() => false);
        return reloaded && (await page.locator('[data-testid=tile]').count()) > 0 ? true : undefined;
      }, 60_000);
      assert.match(await app.log(), /Restarting…/);

      // Another project from the project screen: Ctrl+O, the folder typed in, Open.
      await page.keyboard.press('Control+o');
      await page.waitForSelector('[data-testid=project-screen]');
      await page.fill('[data-testid=folder-path]', second);
      await page.press('[data-testid=folder-path]', 'Enter');
      // The look must be the second trip's own (its title), not one still showing the folder before.
      await waitFor('the look into the second trip', async () => {
        const peek = (await page.locator('[data-testid=peek]').textContent().catch(() => '')) ?? '';
        return (peek.includes('Mountains') && (await page.locator('[data-testid=peek-media]').textContent().catch(() => ''))?.includes('2')) || undefined;
      }, 60_000);
      await page.locator('[data-testid=open-project]').click({ timeout: 60_000 });
      const opened = await waitFor('the server on the second trip', async () => {
        const p = await ping(url);
        return p && p.root === second && p.ready ? p : undefined;
      }, 90_000);
      assert.equal(opened.title, 'Mountains');
      await waitFor('the window to show the second trip', async () =>
        (await page.locator('.topbar [data-testid=project-title]').textContent().catch(() => '')) === 'Mountains' || undefined, 60_000);
      const lib = await (await fetch(`${url}/api/library`)).json();
      assert.equal(lib.tz, 2, 'the other project brought its time zone');
      assert.match(await app.log(), new RegExp(`Opening project: ${second}`));
      await screenshot('window-second');

      // Closing the window ends the program.
      await page.close();
      const end = await Promise.race([app.exited, new Promise((r) => setTimeout(() => r('still running'), 30_000))]);
      assert.deepEqual(end, { code: 0, signal: null });
    } finally {
      await app.stop();
    }
  });

  test('a start without ffmpeg shows why in a dialog', async () => {
    // Only zenity on the search path: no ffmpeg, no browser.
    const bin = path.join(tmp, 'zenity-only');
    await mkdir(bin, { recursive: true });
    const { stdout } = await run('sh', ['-c', 'command -v zenity']);
    await run('ln', ['-sf', stdout.trim(), path.join(bin, 'zenity')]);
    const app = await App.start({ folder: await trip('No tools'), home: path.join(tmp, 'home-failed'), pathDirs: [bin], cdpPort: 0 });
    try {
      await waitFor('the failure line in editbay.log', async () => (await app.log()).includes('Montra не запустился: ffmpeg not found.') || undefined, 30_000);
      await waitFor('the dialog on the X screen', async () => /"Montra": \("zenity"/.test(await windows()) || undefined, 30_000);
      await screenshot('failure');
      // Dismissing the dialog ends the program.
      const dialog = await waitFor('zenity as montra\'s child', async () => (await childrenOf(app.child.pid))[0], 10_000);
      process.kill(dialog, 'SIGTERM');
      const end = await Promise.race([app.exited, new Promise((r) => setTimeout(() => r('still running'), 30_000))]);
      assert.deepEqual(end, { code: 0, signal: null });
    } finally {
      await app.stop();
    }
  });

  test('without zenity the window itself shows the failure page', async () => {
    // A port free now: a random one may be held by another program's connection.
    const cdpPort = await freePort();
    const bin = await browserWrapper(path.join(tmp, 'browser-only'), cdpPort);
    const app = await App.start({ folder: await trip('No tools either'), home: path.join(tmp, 'home-page'), pathDirs: [bin], cdpPort });
    try {
      const page = await app.windowPage('data:text/html');
      const text = await waitFor('the failure page', async () => {
        const t = await page.textContent('body').catch(() => '');
        return t?.includes('ffmpeg not found') ? t : undefined;
      }, 30_000);
      assert.match(text, /Montra не запустился/);
      await screenshot('failure-page');
      await page.close();
      const end = await Promise.race([app.exited, new Promise((r) => setTimeout(() => r('still running'), 30_000))]);
      assert.deepEqual(end, { code: 0, signal: null });
    } finally {
      await app.stop();
    }
  });
});
