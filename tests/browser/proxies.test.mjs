// Proxies from the cameras' low-resolution copies on the desk page: a GoPro clip whose copy becomes its
// proxy as it is, one whose copy (key frames 4 s apart) is encoded into the proxy, and a clip without a
// copy. The library's tiles tell the first two apart by a badge whose tooltip names the copy, in both
// languages, and the progress counts every proxy alike.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { ffmpeg, Session, waitFor } from './page.mjs';

let root;
let dir;

const hevc = (size, secs, file) =>
  ffmpeg(['-f', 'lavfi', '-i', `testsrc2=size=${size}:rate=30:duration=${secs}`, '-f', 'lavfi', '-i',
    `sine=frequency=440:duration=${secs}`, '-c:v', 'libx265', '-preset', 'ultrafast', '-x265-params', 'log-level=error',
    '-pix_fmt', 'yuv420p', '-tag:v', 'hvc1', '-c:a', 'aac', '-shortest', path.join(dir, file)]);
const copy = (secs, gop, file) =>
  ffmpeg(['-f', 'lavfi', '-i', `testsrc2=size=320x180:rate=30:duration=${secs}`, '-f', 'lavfi', '-i',
    `sine=frequency=440:duration=${secs}`, '-c:v', 'libx264', '-preset', 'ultrafast', '-g', String(gop),
    '-keyint_min', String(gop), '-sc_threshold', '0', '-bf', '0', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest',
    '-f', 'mp4', path.join(dir, file)]);

before(async () => {
  root = await mkdtemp(path.join(os.tmpdir(), 'montra-proxies-'));
  dir = path.join(root, 'trip');
  await mkdir(dir, { recursive: true });
  await hevc('640x360', 2, 'GX010001.MP4');
  await copy(2, 15, 'GL010001.LRV');
  await hevc('640x360', 6, 'GX010002.MP4');
  await copy(6, 120, 'GL010002.LRV');
  await hevc('640x360', 2, 'GX010003.MP4');
});

after(async () => {
  if (root) await rm(root, { recursive: true, force: true });
});

const expected = {
  'GX010001.MP4': { src: 'camera', en: /camera's own low-resolution copy GL010001\.LRV/, ru: /уменьшенная копия камеры GL010001\.LRV/ },
  'GX010002.MP4': { src: 'camera_encoded', en: /encoded from the camera's low-resolution copy GL010002\.LRV/, ru: /из уменьшенной копии камеры GL010002\.LRV/ },
};

describe('proxies from the cameras\' copies', () => {
  for (const lang of ['en', 'ru']) {
    test(`the tiles tell which proxies came from the camera (${lang})`, async () => {
      const s = await Session.open({ footageDir: dir, lang, viewport: { width: 1366, height: 768 } });
      try {
        const page = s.page;
        await page.waitForSelector('[data-testid=tile]');
        // The copies are no items of their own, and every proxy counts alike.
        const lib = (await s.api('/api/library')).body;
        assert.deepEqual(lib.items.map((i) => i.name).sort(), ['GX010001.MP4', 'GX010002.MP4', 'GX010003.MP4']);
        await waitFor('every proxy', async () => {
          const p = (await s.api('/api/progress')).body;
          return p.proxies[0] === 3 && p.proxies[1] === 3;
        }, 240_000, 250);
        const items = await waitFor('the library with its proxies', async () => {
          const l = (await s.api('/api/library')).body;
          return l.items.every((i) => i.proxy === 'done') ? l.items : undefined;
        }, 30_000, 250);
        for (const item of items) {
          const tile = page.locator(`[data-testid=tile][data-key="${item.key}"]`);
          const want = expected[item.name];
          const badge = tile.locator('[data-testid=proxy-src]');
          if (!want) {
            assert.equal(item.proxy_src, undefined);
            assert.equal(await badge.count(), 0, item.name);
            continue;
          }
          assert.equal(item.proxy_src, want.src, item.name);
          await badge.waitFor({ timeout: 30_000 });
          assert.equal(await badge.getAttribute('data-src'), want.src);
          assert.equal((await badge.textContent()).trim(), 'LRV');
          assert.match(await badge.getAttribute('title'), want[lang], item.name);
        }
        // The proxy the camera made plays in the viewer.
        const first = items.find((i) => i.name === 'GX010001.MP4');
        await page.locator(`[data-testid=tile][data-key="${first.key}"]`).click();
        await waitFor('the viewer to load the proxy', () => page.evaluate(() => {
          const v = document.querySelector('video');
          return v && v.readyState >= 2 && v.duration > 1.5;
        }), 30_000);
        // The page's own count goes once every proxy is there.
        await waitFor('the proxy count to go from the page', async () =>
          !/(Proxies|Прокси) \d/.test(await page.locator('.library .filters').innerText()), 30_000);
        await page.mouse.move(5, 5);
        await s.shot(lang === 'ru' ? 'tour/ru/camera-proxy' : 'tour/camera-proxy');
        await page.setViewportSize({ width: 1920, height: 1080 });
        await waitFor('the grid laid out again', () => page.evaluate(() => document.querySelector('[data-testid=grid]')?.clientWidth > 600));
        await s.shot(`proxies/camera-proxy-1920-${lang}`);
        assert.doesNotMatch(s.log, /\[page error\]/);
      } finally {
        await s.close();
      }
    });
  }
});
