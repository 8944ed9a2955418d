// The desk page with a synthetic library of 5,000 items in headless Chromium: time until the grid shows
// its first thumbnails, frame intervals while scrolling through the grid, frame intervals while zooming
// and scrolling a storyboard of 500 cards, then a film of 300 cards and 10 sound tracks: the time from
// pressing Start render to the render request leaving the page, and the redraw after a volume point is
// dragged on a track and on a card. Also the page's size. A small local server answers the desk's
// routes with fixed data, so the figures are the page's own.
//   node bench/page/bench.mjs [items] [cards]
import { readFile, stat, mkdtemp, rm } from 'node:fs/promises';
import { createRequire } from 'node:module';
import os from 'node:os';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import path from 'node:path';
import http from 'node:http';
import { fileURLToPath } from 'node:url';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const { chromium } = createRequire(path.join(repo, 'ui', 'package.json'))('playwright-core');
const count = Number(process.argv[2]) || 5000;
const cardCount = Number(process.argv[3]) || 500;
const page = process.env.MONTRA_PAGE || path.join(repo, 'data', 'ui.html');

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
// The storyboard: clip cards over the library's videos, whole clips and fragments, a chapter every 25.
const videos = items.filter((i) => i.kind === 'video');
const clips = {};
const board = Array.from({ length: cardCount }, (_, i) => {
  if (i % 25 === 0) return { uid: `c${i}`, type: 'chapter', title: `Part ${i / 25 + 1}`, note: '' };
  const v = videos[(i * 7) % videos.length];
  if (i % 2) return { uid: `c${i}`, type: 'clip', clip: v.id, seg: null, note: '' };
  const seg = { id: `s${i}`, in: 0.5, out: Math.min(v.dur, 3.5), label: '', mode: 'loose', audio: '', src: 'user' };
  (clips[v.id] ??= { status: null, note: '', tags: [], segs: [], audio: '', place: '' }).segs.push(seg);
  return { uid: `c${i}`, type: 'clip', clip: v.id, seg: seg.id, note: '' };
});
let stateBody = '{"fresh": true}';
// A film: 300 cards, one in ten with a volume line and a text, and 10 tracks with volume lines.
const filmBoard = Array.from({ length: 300 }, (_, i) => {
  const v = videos[(i * 11) % videos.length];
  const card = { uid: `f${i}`, type: 'clip', clip: v.id, seg: null, note: '' };
  if (i % 10 === 0) Object.assign(card, { env: [[0, 1], [0.5, 0.4], [1.5, 1]], texts: [{ id: `t${i}`, text: `Place ${i}`, style: 'caption', start: 0, dur: 2 }] });
  return card;
});
const filmAudio = Array.from({ length: 10 }, (_, i) => ({
  id: `a${i}`, path: `audio/track${i}.mp3`, name: `track ${i}.mp3`, dur: 240, in: 0, len: 120 + i * 10, start: i * 60, vol: 0.5, fadeIn: 1.5, fadeOut: 3,
  duck: true, loop: false, env: Array.from({ length: 12 }, (_, k) => [k * 10, Math.round((0.4 + 0.6 * ((k * 7 + i) % 5) / 4) * 100) / 100]),
}));
const peaks = { rate: 10, peaks: Array.from({ length: 2400 }, (_, k) => Math.round(Math.abs(Math.sin(k / 7)) * 100) / 100) };
let renderPosts = 0;
const tmp = await mkdtemp(path.join(os.tmpdir(), 'montra-bench-page-'));
// One real 320×180 JPEG answered for every thumbnail and sprite, so image decoding stays in the loop.
await promisify(execFile)('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=s=320x180', '-frames:v', '1',
  path.join(tmp, 'thumb.jpg')]);
const thumb = await readFile(path.join(tmp, 'thumb.jpg'));
// A plain local HTTP server stands in for the desk, so thumbnails travel the way they do from the real
// one (a request each, cacheable) instead of through the browser's request interception.
const html = await readFile(page, 'utf8');
const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://x');
  const send = (status, type, body, extra = {}) => { res.writeHead(status, { 'Content-Type': type, ...extra }); res.end(body); };
  if (url.pathname === '/') return send(200, 'text/html', html);
  if (url.pathname.startsWith('/thumb/') || url.pathname.startsWith('/sprite/')) return send(200, 'image/jpeg', thumb, { 'Cache-Control': 'max-age=3600' });
  if (url.pathname === '/api/state') {
    if (req.method === 'PUT') {
      req.resume();
      return send(200, 'application/json', '{"rev": 2}');
    }
    return send(200, 'application/json', stateBody, { 'X-State-Rev': '1' });
  }
  if (url.pathname === '/api/audio_peaks') return send(200, 'application/json', JSON.stringify(peaks));
  if (url.pathname === '/api/render_builtin') {
    renderPosts++;
    req.resume();
    return send(200, 'application/json', '{"ok": true, "file": "v001_preview.mp4"}');
  }
  if (url.pathname === '/api/render_progress') return send(200, 'application/json', '{"active": false}');
  const body = answers[url.pathname];
  return send(body ? 200 : 404, 'application/json', JSON.stringify(body ?? { error: 'unknown' }));
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const base = `http://127.0.0.1:${server.address().port}/`;
const ctx = await chromium.launchPersistentContext(path.join(tmp, 'profile'), {
  executablePath: process.env.MONTRA_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
  viewport: { width: 1440, height: 900 },
});
try {
  const p = ctx.pages()[0] ?? (await ctx.newPage());
  const t0 = Date.now();
  await p.goto(base);
  await p.waitForSelector('[data-testid=tile] img.ok');
  const firstGrid = Date.now() - t0;
  // Two ways through the grid, frame intervals recorded by requestAnimationFrame: a fling (a quarter
  // screen per frame through the whole grid) and a wheel-like scroll (40 px per frame for 12,000 px).
  // "Over 16 ms" counts every interval above one 60 Hz period; "dropped" those that missed a vsync.
  const run = (perFrame, limit) => p.evaluate(async ([perFrame, limit]) => {
    const grid = document.querySelector('[data-testid=grid]');
    grid.scrollTop = 0;
    await new Promise((r) => setTimeout(r, 500));
    const frames = [];
    let last = performance.now();
    let running = true;
    const tick = (now) => { frames.push(now - last); last = now; if (running) requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
    const step = perFrame || grid.clientHeight / 4;
    const end = Math.min(limit || Infinity, grid.scrollHeight - grid.clientHeight - 1);
    while (grid.scrollTop < end) {
      grid.scrollTop += step;
      await new Promise((r) => requestAnimationFrame(() => r()));
    }
    running = false;
    const loaded = document.querySelectorAll('[data-testid=tile] img.ok').length;
    const tiles = document.querySelectorAll('[data-testid=tile]').length;
    const sorted = frames.slice().sort((a, b) => a - b);
    const r1 = (x) => Math.round(x * 10) / 10;
    return { frames: frames.length, over_16ms: frames.filter((f) => f > 16.7).length, dropped: frames.filter((f) => f > 25).length,
      median_ms: r1(sorted[sorted.length >> 1]), p95_ms: r1(sorted[Math.floor(sorted.length * 0.95)]), worst_ms: Math.round(sorted[sorted.length - 1]),
      tiles_in_dom: tiles, thumbs_shown: loaded, grid_px: grid.scrollHeight };
  }, [perFrame, limit]);
  // Main-thread work per frame from the browser's own counters: less sensitive to other load on the
  // machine than frame intervals are.
  const cdp = await ctx.newCDPSession(p);
  await cdp.send('Performance.enable');
  const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  const measured = async (perFrame, limit) => {
    const before = await metrics();
    const r = await run(perFrame, limit);
    const after = await metrics();
    const per = (k) => Math.round(((after[k] - before[k]) * 1000 * 100) / r.frames) / 100;
    return { ...r, main_thread_ms_per_frame: { task: per('TaskDuration'), script: per('ScriptDuration'), layout: per('LayoutDuration'), style: per('RecalcStyleDuration') } };
  };
  const fling = await measured(0, 0);
  const wheel = await measured(40, 12000);

  // The storyboard of 500 cards: zoomed in step by step from fit to close up and back, then scrolled
  // end to end at a close zoom, one step per frame.
  stateBody = JSON.stringify({ version: 1, settings: {}, clips, board, boardMode: 'anchors', notes: [] });
  await p.goto(base);
  await p.waitForSelector('[data-testid=card]');
  const strip = async (what) => {
    const before = await metrics();
    const r = await p.evaluate(async (what) => {
      const el = document.querySelector('[data-testid=board]');
      const zoom = document.querySelector('[data-testid=zoom]');
      const setZoom = (v) => {
        zoom.value = String(v);
        zoom.dispatchEvent(new Event('input', { bubbles: true }));
      };
      const frames = [];
      let last = performance.now();
      let running = true;
      const tick = (now) => { frames.push(now - last); last = now; if (running) requestAnimationFrame(tick); };
      const next = () => new Promise((r) => requestAnimationFrame(() => r()));
      if (what === 'scroll') {
        setZoom(0.55);
        await new Promise((r) => setTimeout(r, 300));
        el.scrollLeft = 0;
      }
      requestAnimationFrame(tick);
      if (what === 'zoom') {
        for (let i = 0; i <= 60; i++) { setZoom(i / 60); await next(); }
        for (let i = 60; i >= 0; i--) { setZoom(i / 60); await next(); }
      } else {
        const end = el.scrollWidth - el.clientWidth - 1;
        while (el.scrollLeft < end) { el.scrollLeft += 60; await next(); }
      }
      running = false;
      const sorted = frames.slice().sort((a, b) => a - b);
      const r1 = (x) => Math.round(x * 10) / 10;
      return { frames: frames.length, over_16ms: frames.filter((f) => f > 16.7).length, dropped: frames.filter((f) => f > 25).length,
        median_ms: r1(sorted[sorted.length >> 1]), p95_ms: r1(sorted[Math.floor(sorted.length * 0.95)]), worst_ms: Math.round(sorted[sorted.length - 1]),
        cards_in_dom: document.querySelectorAll('[data-testid=card]').length, strip_px: el.scrollWidth };
    }, what);
    const after = await metrics();
    const per = (k) => Math.round(((after[k] - before[k]) * 1000 * 100) / r.frames) / 100;
    return { ...r, main_thread_ms_per_frame: { task: per('TaskDuration'), script: per('ScriptDuration'), layout: per('LayoutDuration'), style: per('RecalcStyleDuration') } };
  };
  const hasZoom = (await p.locator('[data-testid=zoom]').count()) > 0;
  const board_zoom = hasZoom ? await strip('zoom') : null;
  const board_scroll = hasZoom ? await strip('scroll') : null;

  // The film: from the click on Start render to the request leaving the page (the render request built
  // from the whole document and sent), and from letting go of a dragged volume point to the storyboard
  // redrawn (script, style and layout of that frame).
  stateBody = JSON.stringify({ version: 1, settings: {}, clips: {}, board: filmBoard, boardMode: 'anchors', notes: [], audio: filmAudio });
  await p.addInitScript(() => {
    const real = window.fetch;
    window.__posted = [];
    window.fetch = (input, init) => {
      if (String(input).includes('/api/render_builtin')) window.__posted.push(performance.now());
      return real(input, init);
    };
    window.__drag = [];
    // From letting go to the redraw laid out: the handler, the page's render (a microtask) and the
    // style and layout forced in the next task, without the wait for the next display frame.
    window.addEventListener('pointerup', () => {
      const t0 = performance.now();
      const ch = new MessageChannel();
      ch.port1.onmessage = () => {
        void document.body.offsetHeight;
        window.__drag.push(performance.now() - t0);
      };
      ch.port2.postMessage(0);
    }, true);
    window.addEventListener('click', (e) => {
      if (e.target?.closest?.('[data-testid=render-start]')) window.__clicked = performance.now();
    }, true);
  });
  await p.goto(base);
  await p.waitForSelector('[data-testid=track-block]');
  const specMs = [];
  for (let i = 0; i < 10; i++) {
    await p.locator('[data-testid=render-open]:not([disabled])').click({ timeout: 10_000 });
    await p.locator('[data-testid=render-start]').click();
    await p.waitForFunction((n) => window.__posted.length > n, i);
    specMs.push(await p.evaluate(() => window.__posted.at(-1) - window.__clicked));
    await p.waitForSelector('[data-testid=render-open]:not([disabled])', { timeout: 10_000 });
  }
  const dragOn = async (line) => {
    const times = [];
    const before = await metrics();
    for (let k = 0; k < 10; k++) {
      const point = p.locator(`[data-testid=${line}] [data-testid=volume-point]`).nth(k % 3);
      const b = await point.boundingBox();
      await p.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
      await p.mouse.down();
      await p.mouse.move(b.x + b.width / 2 + 6, b.y + b.height / 2 + (k % 2 ? 4 : -4), { steps: 3 });
      const before = await p.evaluate(() => window.__drag.length);
      await p.mouse.up();
      await p.waitForFunction((n) => window.__drag.length > n, before);
      times.push(await p.evaluate(() => window.__drag.at(-1)));
    }
    // The browser's own counters over each whole drag (press, three moves, let go): the page's work,
    // apart from painting and the harness.
    const after = await metrics();
    const per = (k) => Math.round(((after[k] - before[k]) * 1000 * 10) / times.length) / 10;
    times.main_thread_ms_per_drag = { script: per('ScriptDuration'), layout: per('LayoutDuration'), style: per('RecalcStyleDuration') };
    return times;
  };
  await p.locator('[data-testid=track-block]').first().click({ position: { x: 40, y: 5 } });
  const trackDrag = await dragOn('track-volume-line');
  // Close enough that the first card is wide and shows its line once picked.
  await p.evaluate(() => {
    const zoom = document.querySelector('[data-testid=zoom]');
    zoom.value = '0.7';
    zoom.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await p.waitForTimeout(300);
  await p.evaluate(() => (document.querySelector('[data-testid=board]').scrollLeft = 0));
  await p.locator('[data-testid=card][data-index="0"]').click({ position: { x: 20, y: 60 } });
  const cardDrag = await dragOn('card-volume-line');
  const stats = (xs) => {
    const sorted = xs.slice().sort((a, b) => a - b);
    const r1 = (x) => Math.round(x * 10) / 10;
    return { runs: xs.length, median_ms: r1(sorted[sorted.length >> 1]), worst_ms: r1(sorted[sorted.length - 1]),
      ...(xs.main_thread_ms_per_drag ? { main_thread_ms_per_drag: xs.main_thread_ms_per_drag } : {}) };
  };
  const film = { cards: filmBoard.length, tracks: filmAudio.length, render_request: stats(specMs), render_posts: renderPosts,
    track_point_drag: stats(trackDrag), card_point_drag: stats(cardDrag) };
  const size = (await stat(page)).size;
  console.log(JSON.stringify({ items: count, first_thumbs_ms: firstGrid, fling, wheel, cards: cardCount, board_zoom, board_scroll, film, ui_html_bytes: size }));
} finally {
  await ctx.close();
  server.close();
  await rm(tmp, { recursive: true, force: true });
}
