// The desk page with a synthetic library of 5,000 items in headless Chromium: time until the grid shows
// its first tiles, frames slower than 16 ms while scrolling through the whole grid, and the page's size.
// The server is simulated by request interception, so the figures are the page's own.
//   node bench/page/bench.mjs [items]
import { readFile, stat, mkdtemp, rm } from 'node:fs/promises';
import { createRequire } from 'node:module';
import os from 'node:os';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const { chromium } = createRequire(path.join(repo, 'ui', 'package.json'))('playwright-core');
const count = Number(process.argv[2]) || 5000;
const page = path.join(repo, 'data', 'ui.html');

// A seeded generator so every run sees the same library: 30 shooting days, one in five a photo.
let seed = 12345;
const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
const start = Date.UTC(2024, 6, 1) / 1000;
const items = Array.from({ length: count }, (_, i) => {
  const photo = rnd() < 0.2;
  const name = `${photo ? 'IMG' : 'VID'}_${String(i).padStart(5, '0')}.${photo ? 'jpg' : 'mp4'}`;
  return {
    key: `k${i}`, id: `day/${name}`, name, kind: photo ? 'photo' : 'video', size: 1e6,
    t_utc: start + Math.floor((i / count) * 30) * 86400 + Math.floor(rnd() * 40000), t_local: null, tsrc: 'meta',
    dur: photo ? null : 2 + Math.round(rnd() * 300) / 10, w: 1920, h: 1080, fps: 30, vcodec: 'h264', audio: true,
    hdr: false, direct: true, orient: 0, thumb: false, sprite: false, ...(photo ? {} : { proxy: 'direct' }),
  };
});
const answers = {
  '/api/ping': { boot: 1, ready: true, error: null, root: '/trip', title: 'Bench trip', scan: [count, count] },
  '/api/library': { root: '/trip', work: '/trip/_montra', items, ver: 1, tz: 0, version: '1.5' },
  '/api/progress': { ver: 1, thumbs: [count, count], proxies: [0, 0], sprites: [0, 0], running: {}, queue: 0 },
  '/api/rev': { rev: 1, source: 'external', what: '', at: 0, cmds: [], cut: null },
};
const tmp = await mkdtemp(path.join(os.tmpdir(), 'montra-bench-page-'));
// One real 320×180 JPEG answered for every thumbnail and sprite, so image decoding stays in the loop.
await promisify(execFile)('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=s=320x180', '-frames:v', '1',
  path.join(tmp, 'thumb.jpg')]);
const thumb = await readFile(path.join(tmp, 'thumb.jpg'));
const ctx = await chromium.launchPersistentContext(path.join(tmp, 'profile'), {
  executablePath: process.env.MONTRA_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
  viewport: { width: 1440, height: 900 },
});
try {
  const html = await readFile(page, 'utf8');
  await ctx.route('http://bench.local/**', (route) => {
    const url = new URL(route.request().url());
    if (url.pathname === '/') return route.fulfill({ contentType: 'text/html', body: html });
    if (url.pathname.startsWith('/thumb/') || url.pathname.startsWith('/sprite/')) return route.fulfill({ contentType: 'image/jpeg', body: thumb });
    if (url.pathname === '/api/state') return route.fulfill({ contentType: 'application/json', headers: { 'X-State-Rev': '1' }, body: '{"fresh": true}' });
    const body = answers[url.pathname];
    return route.fulfill({ status: body ? 200 : 404, contentType: 'application/json', body: JSON.stringify(body ?? { error: 'unknown' }) });
  });
  const p = ctx.pages()[0] ?? (await ctx.newPage());
  const t0 = Date.now();
  await p.goto('http://bench.local/');
  await p.waitForSelector('[data-testid=tile]');
  const firstGrid = Date.now() - t0;
  // Scroll the whole grid a screen at a time per frame-ish step and count frames that took over 16 ms.
  const scroll = await p.evaluate(async () => {
    const grid = document.querySelector('[data-testid=grid]');
    const frames = [];
    let last = performance.now();
    let running = true;
    const tick = (now) => { frames.push(now - last); last = now; if (running) requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
    const step = grid.clientHeight / 4;
    while (grid.scrollTop + grid.clientHeight < grid.scrollHeight - 1) {
      grid.scrollTop += step;
      await new Promise((r) => requestAnimationFrame(() => r()));
    }
    running = false;
    const tiles = document.querySelectorAll('[data-testid=tile]').length;
    const sorted = frames.slice().sort((a, b) => a - b);
    return { frames: frames.length, slow: frames.filter((f) => f > 16.7).length, worst: Math.max(...frames), median: sorted[sorted.length >> 1], p95: sorted[Math.floor(sorted.length * 0.95)], tiles, height: grid.scrollHeight };
  });
  const size = (await stat(page)).size;
  console.log(JSON.stringify({ items: count, first_grid_ms: firstGrid, scroll_frames: scroll.frames, frames_over_16ms: scroll.slow,
    worst_frame_ms: Math.round(scroll.worst), median_frame_ms: Math.round(scroll.median * 10) / 10, p95_frame_ms: Math.round(scroll.p95 * 10) / 10, tiles_in_dom: scroll.tiles, grid_px: scroll.height, ui_html_bytes: size }));
} finally {
  await ctx.close();
  await rm(tmp, { recursive: true, force: true });
}
