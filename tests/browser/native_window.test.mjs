// Montra's native window (WebKitGTK) on virtual X screens (Xvfb) of a laptop's and a desktop's size: the
// desk drawn in it, its folder dialog, links to other sites sent to the system browser, downloads, a
// restart from the page, the end of everything when it closes, a failed start, and the app-mode browser
// where WebKitGTK cannot be loaded. There is no debugging port into WebKit: the window is found in the
// X window tree, driven with xdotool, closed as the desktop closes it, and looked at in screenshots (ImageMagick's import).
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { chmod, mkdir, mkdtemp, readFile, readdir, rm, symlink, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { after, before, describe, test } from 'node:test';
import { chromium, desktopEnv, ffmpeg, freePort, shots, stopApp, waitFor } from './page.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../..');
const run = promisify(execFile);
const exe = process.env.MONTRA_EXE;
const realChromium = process.env.MONTRA_CHROMIUM || '/usr/bin/chromium';

let tmp;
const screens = {};

// A virtual screen of its own: Xvfb picks a free display number and writes it to fd 3. -noreset: by
// default the server starts afresh whenever its last client leaves, and a program connecting just then
// (while xwininfo comes and goes) would find no display.
async function startXvfb(size) {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${size}x24`, '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let out = '';
  child.stdio[3].setEncoding('utf8');
  child.stdio[3].on('data', (c) => (out += c));
  const n = await waitFor('Xvfb to name its display', () => /(\d+)\n/.exec(out)?.[1], 30_000);
  return { child, display: `:${n}`, size };
}

// Two tiny clips the thumbnails of which are plain orange and teal, so the desk's tiles can be told in
// a screenshot; `slow` adds a clip that needs a proxy.
async function trip(name, { slow = false } = {}) {
  const dir = path.join(tmp, name);
  await mkdir(dir, { recursive: true });
  for (const [i, color] of ['teal', 'orange'].entries()) {
    await ffmpeg(['-f', 'lavfi', '-i', `color=c=${color}:size=320x180:rate=10`, '-t', '1', '-pix_fmt', 'yuv420p', path.join(dir, `clip${i}.mp4`)]);
  }
  if (slow) await ffmpeg(['-f', 'lavfi', '-i', 'testsrc=size=320x180:rate=10', '-t', '60', '-c:v', 'mpeg4', path.join(dir, 'long.avi')]);
  return dir;
}

// Tools in front of the real ones: an xdg-open that only notes what it was given, and an ffmpeg that
// makes proxies at the pace of playback, so one is surely running when the window closes.
async function toolsDir(dir) {
  await mkdir(dir, { recursive: true });
  const { stdout } = await run('sh', ['-c', 'command -v ffmpeg']);
  await writeFile(path.join(dir, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${path.join(dir, 'opened.txt')}'\n`);
  await writeFile(path.join(dir, 'ffmpeg'), `#!/bin/sh\ncase "$*" in\n  */proxies/*) exec ${stdout.trim()} -re "$@" ;;\n  *) exec ${stdout.trim()} "$@" ;;\nesac\n`);
  await chmod(path.join(dir, 'xdg-open'), 0o755);
  await chmod(path.join(dir, 'ffmpeg'), 0o755);
  return dir;
}

class App {
  // Starts montra as the desktop starts it: no --no-browser, no terminal (its output is a pipe).
  static async start({ folder, home, screen, pathDirs = process.env.PATH.split(':'), env: extra = {}, dataDir }) {
    const a = new App();
    a.home = home;
    await mkdir(home, { recursive: true });
    const env = desktopEnv({ home, display: screen.display, pathDirs, dataDir: dataDir ?? path.join(repo, 'data'), extra });
    const base = 20000 + Math.floor(Math.random() * 39000);
    a.out = '';
    a.child = spawn(exe, [folder, '--port', String(base)], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    a.child.stdout.on('data', (c) => (a.out += c));
    a.child.stderr.on('data', (c) => (a.out += c));
    a.exited = new Promise((r) => a.child.once('exit', (code, signal) => r({ code, signal })));
    return a;
  }

  async log() {
    return (await readFile(path.join(this.home, '.config', 'editbay', 'editbay.log'), 'utf8').catch(() => '')) + this.out;
  }

  async port() {
    return Number(await waitFor('the address in editbay.log', async () => /http:\/\/127\.0\.0\.1:(\d+)\//.exec(await this.log())?.[1], 60_000));
  }

  async waitLog(what, pattern, ms = 60_000) {
    return waitFor(what, async () => pattern.test(await this.log()) || undefined, ms).catch(async (e) => {
      throw new Error(`${e.message}\n--- the program's log ---\n${(await this.log()).slice(-3000)}`);
    });
  }

  // The program's window titled `title` once it is on the screen.
  async window(screen, title = 'Montra') {
    return waitFor(`the "${title}" window on ${screen.size}`, async () => (await windowsTitled(screen, title))[0], 60_000)
      .catch(async (e) => {
        const { stdout } = await run('xwininfo', ['-display', screen.display, '-root', '-tree']).catch(() => ({ stdout: '' }));
        throw new Error(`${e.message}\n--- the screen's windows ---\n${stdout}\n--- the program's log ---\n${(await this.log()).slice(-3000)}`);
      });
  }

  async ended(ms = 30_000) {
    return Promise.race([this.exited, new Promise((r) => setTimeout(() => r('still running'), ms))]);
  }

  async stop() {
    await this.browser?.close().catch(() => undefined);
    await stopApp(this.child, this.exited);
  }
}

// The top-level windows titled `title` that are on the screen (not the 10×10 leader GTK keeps hidden),
// as {id, width, height}.
async function windowsTitled(screen, title) {
  const { stdout } = await run('xwininfo', ['-display', screen.display, '-root', '-tree']);
  const out = [];
  for (const line of stdout.split('\n')) {
    const m = /^\s*(0x[0-9a-f]+) "(.*)": \("montra" "Montra"\)\s+(\d+)x(\d+)/.exec(line);
    if (m && m[2] === title && Number(m[3]) > 10) out.push({ id: m[1], width: Number(m[3]), height: Number(m[4]) });
  }
  return out;
}


const xdotool = (screen, ...args) => run('xdotool', args, { env: { ...process.env, DISPLAY: screen.display } });

// Asks a window to close as the desktop's close button does (WM_DELETE_WINDOW; the virtual screen has
// no window manager to send it), through libX11 from Python's ctypes.
const closeScript = `
import ctypes, sys
x = ctypes.cdll.LoadLibrary('libX11.so.6')
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
class ClientMessage(ctypes.Structure):
    _fields_ = [('type', ctypes.c_int), ('serial', ctypes.c_ulong), ('send_event', ctypes.c_int),
                ('display', ctypes.c_void_p), ('window', ctypes.c_ulong), ('message_type', ctypes.c_ulong),
                ('format', ctypes.c_int), ('data', ctypes.c_long * 5)]
class Event(ctypes.Union):
    _fields_ = [('xclient', ClientMessage), ('pad', ctypes.c_long * 24)]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(Event)]
x.XFlush.argtypes = [ctypes.c_void_p]
x.XCloseDisplay.argtypes = [ctypes.c_void_p]
d = x.XOpenDisplay(sys.argv[1].encode())
if not d:
    sys.exit('no display ' + sys.argv[1])
e = Event()
e.xclient.type = 33
e.xclient.window = int(sys.argv[2], 16)
e.xclient.message_type = x.XInternAtom(d, b'WM_PROTOCOLS', 0)
e.xclient.format = 32
e.xclient.data[0] = x.XInternAtom(d, b'WM_DELETE_WINDOW', 0)
x.XSendEvent(d, e.xclient.window, 0, 0, ctypes.byref(e))
x.XFlush(d)
x.XCloseDisplay(d)
`;
const closeWindow = (screen, id) => run('python3', ['-c', closeScript, screen.display, id]);

async function screenshot(screen, id, name) {
  await mkdir(shots, { recursive: true });
  const file = path.join(shots, `${name}.png`);
  await run('import', ['-display', screen.display, '-window', id, file]);
  return file;
}

// How many pixels of a picture are within `fuzz` of `color`.
async function pixels(file, color, fuzz = '12%') {
  const { stdout } = await run('convert', [file, '-alpha', 'off', '-fuzz', fuzz, '-fill', 'white', '-opaque', color,
    '-fill', 'black', '+opaque', 'white', '-format', '%[fx:round(mean*w*h)]', 'info:']);
  return Number(stdout.trim());
}

// The desk is drawn once its library shows the two clips' tiles (each some 180×100 pixels of its colour).
async function deskDrawn(screen, id, name) {
  return waitFor('the desk with its tiles in the window', async () => {
    const file = await screenshot(screen, id, name);
    return (await pixels(file, '#ffa500')) > 8000 && (await pixels(file, '#008080')) > 8000 ? file : undefined;
  }, 60_000, 500);
}

const ping = (url) => fetch(`${url}/api/ping`).then((r) => r.json(), () => undefined);

// Every process below `pid`, as the kernel lists children per thread.
async function descendants(pid) {
  const out = [];
  const tasks = await readdir(`/proc/${pid}/task`).catch(() => []);
  for (const t of tasks) {
    const text = await readFile(`/proc/${pid}/task/${t}/children`, 'utf8').catch(() => '');
    for (const child of text.split(/\s+/).filter(Boolean).map(Number)) out.push(child, ...(await descendants(child)));
  }
  return out;
}

const commandOf = (pid) => readFile(`/proc/${pid}/cmdline`, 'utf8').then((t) => t.replaceAll('\0', ' '), () => '');

// Running, not a zombie left for someone to collect.
async function alive(pid) {
  const stat = await readFile(`/proc/${pid}/stat`, 'utf8').catch(() => '');
  return stat !== '' && stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
}

async function allEnded(pids) {
  for (const p of pids) if (await alive(p)) return false;
  return true;
}

before(async () => {
  assert.ok(exe, 'MONTRA_EXE names the montra binary');
  tmp = await mkdtemp(path.join(os.tmpdir(), 'montra-native-'));
  screens.laptop = await startXvfb('1366x768');
  screens.desktop = await startXvfb('1920x1080');
});

after(async () => {
  for (const s of Object.values(screens)) s.child.kill('SIGTERM');
  if (tmp) await rm(tmp, { recursive: true, force: true });
});

describe('the native window', () => {
  test('shows the desk, picks folders in its own dialog, sends other sites to the browser, restarts in place and ends everything when closed', async () => {
    const screen = screens.laptop;
    const folder = await trip('Lake trip', { slow: true });
    const tools = await toolsDir(path.join(tmp, 'tools'));
    const app = await App.start({
      folder, home: path.join(tmp, 'home'), screen,
      pathDirs: [tools, ...process.env.PATH.split(':')],
      // As if the page followed a link to another site once it has loaded.
      env: { EDITBAY_WINDOW_LINK: 'https://example.org/route?day=1' },
    });
    try {
      const port = await app.port();
      const url = `http://127.0.0.1:${port}`;
      const win = await app.window(screen);
      // Fitted to the screen, not the 1440×900 a larger one gets.
      assert.deepEqual([win.width, win.height], [1366, 768]);
      await deskDrawn(screen, win.id, 'native-window-1366x768');
      assert.match(await app.log(), /Native window on http:\/\/127\.0\.0\.1:\d+\//);
      assert.doesNotMatch(await app.log(), /No native window/);

      // The other site went to the system browser, and the window kept the desk.
      const opened = await waitFor('the link in the system browser', async () =>
        (await readFile(path.join(tools, 'opened.txt'), 'utf8').catch(() => '')) || undefined, 30_000);
      assert.equal(opened, 'https://example.org/route?day=1\n');
      assert.doesNotMatch(await app.log(), /has loaded https:\/\/example/);
      await deskDrawn(screen, win.id, 'native-window-after-link');

      // "Choose folder…" asks the window, which shows its dialog at the start folder.
      assert.equal((await (await fetch(`${url}/api/projects`)).json()).native, true);
      const pick = async (key) => {
        let answer;
        fetch(`${url}/api/projects/pick`, { method: 'POST', headers: { 'X-Lang': 'en' }, body: JSON.stringify({ start: folder }) })
          .then((r) => r.json()).then((a) => (answer = a), (e) => (answer = { failed: String(e) }));
        // A key pressed while the dialog is still being drawn is lost: pressed again until it answers.
        return waitFor('the folder dialog to answer', async () => {
          if (answer) return answer;
          const dialog = (await windowsTitled(screen, 'Montra — open the project folder'))[0];
          if (dialog) {
            await xdotool(screen, 'windowfocus', '--sync', dialog.id).catch(() => undefined);
            await xdotool(screen, 'key', key);
          }
          return undefined;
        }, 60_000, 1000);
      };
      assert.deepEqual(await pick('Escape'), { cancel: true });
      assert.deepEqual(await pick('Return'), { path: folder });

      // A restart from the page: the same process and port, a fresh window with its own web processes.
      const before = await ping(url);
      const oldWeb = await descendants(app.child.pid);
      await fetch(`${url}/api/restart`, { method: 'POST', headers: { 'X-Lang': 'en' } });
      await waitFor('the restarted server', async () => {
        const p = await ping(url);
        return p && p.boot !== before.boot && p.ready ? p : undefined;
      }, 90_000);
      await app.waitLog('the new window to load the desk', /has loaded http:[^\n]*\n(.|\n)*has loaded http:/);
      assert.equal(app.child.exitCode, null, 'the process lives on');
      await waitFor('the old window\'s web processes to end', () => allEnded(oldWeb), 30_000);
      const again = await app.window(screen);
      await deskDrawn(screen, again.id, 'native-window-restarted');

      // Closing the window ends the program, its web processes and the proxy being made.
      const proxy = await waitFor('a proxy being made', async () => {
        for (const p of await descendants(app.child.pid)) if (/ffmpeg .*-re /.test(await commandOf(p))) return p;
        return undefined;
      }, 60_000);
      const started = await descendants(app.child.pid);
      assert.ok(started.includes(proxy));
      await closeWindow(screen, again.id);
      assert.deepEqual(await app.ended(), { code: 0, signal: null });
      await waitFor('everything montra started to end', () => allEnded(started), 30_000);
    } finally {
      await app.stop();
    }
  });

  test('saves a download from the page where the user says, on a desktop screen', async () => {
    const screen = screens.desktop;
    // The program's data with one more tutorial file, of a kind the window cannot show.
    const data = path.join(tmp, 'data');
    await mkdir(path.join(data, 'docs', 'tutorials'), { recursive: true });
    await symlink(path.join(repo, 'data', 'ui.html'), path.join(data, 'ui.html'));
    const route = '<gpx><trk><name>Lake loop</name></trk></gpx>\n';
    await writeFile(path.join(data, 'docs', 'tutorials', 'lake-loop.gpx'), route);
    const home = path.join(tmp, 'home-download');
    await mkdir(path.join(home, 'Downloads'), { recursive: true });
    const chosen = path.join(tmp, 'chosen');
    await mkdir(chosen);
    const app = await App.start({
      folder: await trip('Coast trip'), home, screen, dataDir: data,
      env: { EDITBAY_WINDOW_LINK: '/help/lake-loop.gpx' },
    });
    try {
      const win = await app.window(screen);
      assert.deepEqual([win.width, win.height], [1440, 900]);
      // The save dialog offers the file's own name; the user types another folder and name over it.
      const saved = path.join(chosen, 'lake loop.gpx');
      await waitFor('the download where the user said', async () => {
        if (await readFile(saved, 'utf8').catch(() => undefined) === route) return true;
        const dialog = (await windowsTitled(screen, 'Montra — save the file'))[0];
        if (dialog) {
          await xdotool(screen, 'windowfocus', '--sync', dialog.id).catch(() => undefined);
          await xdotool(screen, 'key', 'ctrl+a');
          await xdotool(screen, 'type', saved);
          await xdotool(screen, 'key', 'Return');
        }
        return undefined;
      }, 60_000, 1000);
      assert.match(await app.log(), /Download saved: .*lake loop\.gpx/);
      assert.deepEqual(await readdir(path.join(home, 'Downloads')), []);
      await deskDrawn(screen, win.id, 'native-window-1920x1080');
      // The whole screen too: with no window manager to maximize it, the window keeps its 1440×900.
      await screenshot(screen, 'root', 'native-screen-1920x1080');
      await closeWindow(screen, win.id);
      assert.deepEqual(await app.ended(), { code: 0, signal: null });
    } finally {
      await app.stop();
    }
  });

  test('shows why the server did not start', async () => {
    const screen = screens.laptop;
    // No ffmpeg on the search path: the server gives up at once.
    const bin = path.join(tmp, 'empty-bin');
    await mkdir(bin, { recursive: true });
    const app = await App.start({ folder: await trip('No tools'), home: path.join(tmp, 'home-failed'), screen, pathDirs: [bin] });
    try {
      await app.waitLog('the failure line', /Montra не запустился: ffmpeg not found/);
      await app.waitLog('the failure page in the window', /has loaded about:blank/);
      const win = await app.window(screen);
      const file = await waitFor('the failure page drawn', async () => {
        const f = await screenshot(screen, win.id, 'native-window-failure');
        return (await pixels(f, '#dddddd', '5%')) > 500 ? f : undefined;
      }, 30_000, 500);
      // The page's own background, with its text on it.
      assert.ok((await pixels(file, '#0b0c0f', '1%')) > 0.9 * win.width * win.height);
      await closeWindow(screen, win.id);
      assert.deepEqual(await app.ended(), { code: 0, signal: null });
    } finally {
      await app.stop();
    }
  });

  test('where WebKitGTK cannot be loaded, the app-mode browser shows the desk', async () => {
    const screen = screens.laptop;
    // A library of WebKitGTK's name that is no library, found first.
    const broken = path.join(tmp, 'broken-webkit');
    await mkdir(broken, { recursive: true });
    await writeFile(path.join(broken, 'libwebkit2gtk-4.1.so.0'), '');
    // A `chromium` in front of the real one that opens a debugging port (without the sandbox as root).
    const cdpPort = await freePort();
    const bin = path.join(tmp, 'browser-bin');
    await mkdir(bin, { recursive: true });
    const extra = [`--remote-debugging-port=${cdpPort}`, '--test-type', '--disable-gpu', '--disable-dev-shm-usage', '--password-store=basic'];
    if (process.getuid?.() === 0) extra.push('--no-sandbox');
    await writeFile(path.join(bin, 'chromium'), `#!/bin/sh\nexec ${realChromium} ${extra.join(' ')} "$@"\n`);
    await chmod(path.join(bin, 'chromium'), 0o755);
    const app = await App.start({
      folder: await trip('Forest trip'), home: path.join(tmp, 'home-browser'), screen,
      pathDirs: [bin, ...process.env.PATH.split(':')], env: { LD_LIBRARY_PATH: broken },
    });
    try {
      const url = `http://127.0.0.1:${await app.port()}`;
      await app.waitLog('the reason in the log', /No native window, the app-mode browser instead: .*libwebkit2gtk-4\.1\.so\.0/);
      app.browser = await waitFor('the browser to take debugging connections', () =>
        chromium.connectOverCDP(`http://127.0.0.1:${cdpPort}`).catch(() => undefined), 60_000);
      const page = await waitFor('the app window on the desk', () =>
        app.browser.contexts().flatMap((c) => c.pages()).find((p) => p.url().startsWith(url)), 30_000);
      await page.waitForSelector('[data-testid=tile]', { timeout: 60_000 });
      assert.deepEqual(await windowsTitled(screen, 'Montra'), [], 'no native window');
      await page.close();
      assert.deepEqual(await app.ended(), { code: 0, signal: null });
    } finally {
      await app.stop();
    }
  });
});
