// The desk page in headless Chromium against the real montra binary on generated footage: what the user
// sees and does lands in state.json, and changes made by others reach the page.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import http from 'node:http';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { footage, projectStateHas, readProjectState, Session, waitFor } from './page.mjs';

let s;
let dir;
let lib;
const readState = () => readProjectState(dir);
const stateHas = (what, fn) => projectStateHas(dir, what, fn);

before(async () => {
  dir = path.join(await mkdtemp(path.join(os.tmpdir(), 'montra-trip-')), 'trip');
  await footage(dir);
  s = await Session.open({ footageDir: dir });
  lib = (await s.api('/api/library')).body;
  await s.page.waitForSelector('[data-testid=tile]');
});

after(async () => {
  await s?.close();
  if (dir) await rm(path.dirname(dir), { recursive: true, force: true });
});

// The shooting date of an item as the page groups it with no project offset.
const dateOf = (it) => (typeof it.t_utc === 'number' ? new Date(it.t_utc * 1000).toISOString().slice(0, 10) : (it.t_local ?? '1970-01-01').slice(0, 10));

const tileOf = (item) => s.page.locator(`[data-testid=tile][data-key="${item.key}"]`);
const firstVideo = () => lib.items.find((i) => i.kind === 'video' && i.dur >= 3);

describe('desk page', () => {
  test('the library shows every item under its shooting day', async () => {
    // Each tile's section is the last day heading above its row.
    const placed = await s.page.evaluate(() => {
      const heads = [...document.querySelectorAll('[data-testid=day]')].map((h) => ({ date: h.dataset.date, day: Number(h.dataset.day), top: parseFloat(h.style.top) }));
      const tiles = [...document.querySelectorAll('[data-testid=tile]')].map((t) => ({ key: t.dataset.key, top: parseFloat(t.parentElement.style.top) }));
      return { heads, tiles: tiles.map((t) => ({ key: t.key, date: heads.filter((h) => h.top < t.top).at(-1)?.date })) };
    });
    assert.equal(placed.tiles.length, lib.items.length);
    const expected = Object.fromEntries(lib.items.map((i) => [i.key, dateOf(i)]));
    assert.deepEqual(Object.fromEntries(placed.tiles.map((t) => [t.key, t.date])), expected);
    const dates = [...new Set(Object.values(expected))].sort();
    assert.deepEqual(placed.heads.map((h) => h.date), dates);
    assert.deepEqual(placed.heads.map((h) => h.day), dates.map((_, i) => i + 1));
    await s.shot('library');
  });

  test('filters narrow the grid by kind, day and text', async () => {
    const tiles = s.page.locator('[data-testid=tile]');
    const kind = s.page.locator('[data-testid=filter-kind]');
    const day = s.page.locator('[data-testid=filter-day]');
    const text = s.page.locator('[data-testid=filter-text]');
    const photos = lib.items.filter((i) => i.kind === 'photo');
    await kind.selectOption('photo');
    await waitFor('only photos', async () => (await tiles.count()) === photos.length);
    await kind.selectOption('');
    const firstDate = lib.items.map(dateOf).sort()[0];
    await day.selectOption(firstDate);
    await waitFor('one day', async () => (await tiles.count()) === lib.items.filter((i) => dateOf(i) === firstDate).length);
    await day.selectOption('');
    const one = lib.items[lib.items.length - 1];
    await text.fill(one.name);
    await waitFor('one name', async () => (await tiles.count()) === 1 && (await tiles.first().getAttribute('data-key')) === one.key);
    await text.fill('');
    await waitFor('everything back', async () => (await tiles.count()) === lib.items.length);
  });

  test('hovering a video tile scrubs through the sprite', async () => {
    const tile = tileOf(firstVideo());
    const box = await tile.locator('.frame').boundingBox();
    await s.page.mouse.move(box.x + box.width * 0.05, box.y + box.height / 2);
    const left = await tile.locator('.sprite').getAttribute('data-frame');
    const posLeft = await tile.locator('.sprite').evaluate((e) => e.style.backgroundPosition);
    await s.page.mouse.move(box.x + box.width * 0.95, box.y + box.height / 2);
    const right = await tile.locator('.sprite').getAttribute('data-frame');
    const posRight = await tile.locator('.sprite').evaluate((e) => e.style.backgroundPosition);
    assert.deepEqual([left, right], ['0', '9']);
    assert.notEqual(posLeft, posRight);
    await s.page.mouse.move(0, 0);
  });

  test('the ★ key marks the clip in state.json', async () => {
    const item = firstVideo();
    await tileOf(item).click();
    await s.page.keyboard.press('1');
    await stateHas('the must mark', (st) => st.clips?.[item.id]?.status === 'must');
    await tileOf(item).locator('[data-testid=mark]').waitFor();
  });

  test('text being typed survives a reload caused by an assistant and is saved when the box is left', async () => {
    const item = firstVideo();
    const other = lib.items.find((i) => i.kind === 'photo');
    await tileOf(item).click();
    const place = s.page.locator('.clip-panel .fields input').nth(1);
    await place.click();
    await place.pressSequentially('Lake See');
    const answer = await s.mcp('mark_clips', { clips: [other.id], status: 'must' });
    assert.ok(!answer.error && !answer.result?.isError, JSON.stringify(answer));
    await tileOf(other).locator('[data-testid=mark]').waitFor();
    assert.equal(await place.inputValue(), 'Lake See');
    await place.pressSequentially('alp');
    await place.press('Tab');
    await stateHas('the typed place and the assistant\'s mark', (st) =>
      st.clips?.[item.id]?.place === 'Lake Seealp' && st.clips?.[other.id]?.status === 'must');
    await s.page.evaluate(() => document.activeElement?.blur?.());
  });

  test('L plays, K stops, → steps one frame, J goes back', async () => {
    await s.page.waitForFunction(() => document.querySelector('[data-testid=player]')?.readyState >= 1);
    const player = s.page.locator('[data-testid=player]');
    await s.page.keyboard.press('l');
    await s.page.waitForFunction(() => !document.querySelector('[data-testid=player]').paused);
    await s.page.keyboard.press('k');
    await s.page.waitForFunction(() => document.querySelector('[data-testid=player]').paused);
    await player.evaluate((v) => (v.currentTime = 1));
    await s.page.keyboard.press('ArrowRight');
    const stepped = await player.evaluate((v) => v.currentTime);
    assert.ok(stepped > 1.01 && stepped < 1.06, String(stepped));
    await s.page.keyboard.press('j');
    await s.page.waitForFunction(() => document.querySelector('[data-testid=player]').currentTime < 0.9);
    await s.page.keyboard.press('k');
    await player.evaluate((v) => (v.currentTime = 0));
  });

  test('I and O with Enter cut a fragment into state.json', async () => {
    const item = firstVideo();
    await s.page.waitForFunction(() => document.querySelector('[data-testid=player]')?.readyState >= 1);
    await s.page.keyboard.press('Shift+ArrowRight');
    await s.page.keyboard.press('i');
    await s.page.keyboard.press('Shift+ArrowRight');
    await s.page.keyboard.press('Shift+ArrowRight');
    await s.page.keyboard.press('o');
    await s.page.keyboard.press('Enter');
    const st = await stateHas('the fragment', (st) => st.clips?.[item.id]?.segs?.length === 1 && st);
    const seg = st.clips[item.id].segs[0];
    assert.ok(Math.abs(seg.in - 1) < 0.05 && Math.abs(seg.out - 3) < 0.05, JSON.stringify(seg));
    await s.page.locator('[data-testid=fragment]').first().waitFor();
    await s.shot('viewer');
  });

  test('an assistant adding a card shows up within 2 s with its source named', async () => {
    const answer = await s.mcp('storyboard_add', { items: [{ type: 'chapter', title: 'Arrival' }, { type: 'gap', note: 'drone over the lake', seconds: 4 }] });
    assert.ok(!answer.error && !answer.result?.isError, JSON.stringify(answer));
    const shown = Date.now();
    await s.page.locator('[data-testid=card]', { hasText: 'Arrival' }).waitFor({ timeout: 2000 });
    const notice = s.page.locator('[data-testid=notice]', { hasText: 'mcp' }).last();
    await notice.waitFor({ timeout: 2000 - Math.min(1900, Date.now() - shown) });
    await s.shot('storyboard-mcp');
  });

  test('dragging a card reorders the storyboard on disk', async () => {
    const before = (await readState()).board.map((c) => c.uid);
    assert.equal(before.length, 2);
    const cards = s.page.locator('[data-testid=card]');
    await cards.nth(1).dragTo(cards.nth(0));
    await stateHas('the new order', (st) => JSON.stringify(st.board.map((c) => c.uid)) === JSON.stringify([before[1], before[0]]));
    await s.page.keyboard.press('Control+z');
    await stateHas('the order undone', (st) => JSON.stringify(st.board.map((c) => c.uid)) === JSON.stringify(before));
    await s.page.keyboard.press('Control+Shift+z');
    await stateHas('the order redone', (st) => JSON.stringify(st.board.map((c) => c.uid)) === JSON.stringify([before[1], before[0]]));
  });

  test('show_in_montra selects the card', async () => {
    const st = await readState();
    const answer = await s.mcp('show_in_montra', { card: 2 });
    assert.ok(!answer.result?.isError, JSON.stringify(answer));
    await s.page.locator(`[data-testid=card][data-uid="${st.board[1].uid}"].sel`).waitFor({ timeout: 3000 });
  });

  test('a save refused as a conflict reloads the project and keeps the lost edit on screen', async () => {
    const item = lib.items.find((i) => i.kind === 'photo');
    await tileOf(item).click();
    // Hold the page's revision poll so that it cannot notice the assistant's change before it saves.
    const held = [];
    await s.page.route('**/api/rev*', (route) => held.push(route));
    await waitFor('a held poll', () => held.length > 0);
    const answer = await s.mcp('storyboard_add', { items: [{ type: 'chapter', title: 'Evening' }] });
    assert.ok(!answer.result?.isError, JSON.stringify(answer));
    await s.page.keyboard.press('3');
    await s.page.locator('[data-testid=notice]', { hasText: item.name }).waitFor({ timeout: 5000 });
    await s.page.locator('[data-testid=card]', { hasText: 'Evening' }).waitFor({ timeout: 2000 });
    const st = await readState();
    assert.ok(st.board.some((c) => c.title === 'Evening'));
    assert.notEqual(st.clips?.[item.id]?.status, 'out');
    await s.shot('conflict');
    await s.page.unroute('**/api/rev*');
    for (const route of held) await route.continue().catch(() => undefined);
  });

  test('an offered layout can be accepted and the previous board restored', async () => {
    const item = firstVideo();
    const previous = (await readState()).board.map((c) => c.uid);
    const cut = { title: 'First draft', note: 'lake first', items: [{ type: 'chapter', title: 'Lake' }, { type: 'clip', file: item.id, in: 0.5, out: 2, label: 'shore' }] };
    await writeFile(path.join(dir, '_montra', 'claude_cut.json'), JSON.stringify(cut, null, 1));
    await s.page.locator('[data-testid=offer]').waitFor({ timeout: 5000 });
    await s.shot('offer');
    await s.page.getByRole('button', { name: 'Accept layout' }).click();
    const st = await stateHas('the accepted layout', (st) => st.board.length === 2 && st.board[1].clip === item.id && st);
    assert.deepEqual(st.prevBoard.map((c) => c.uid), previous);
    assert.equal(st.cutBase.title, 'First draft');
    await s.page.getByRole('button', { name: 'Restore previous' }).click();
    await stateHas('the previous board', (st) => JSON.stringify(st.board.map((c) => c.uid)) === JSON.stringify(previous));
  });

  test('another site can neither frame the desk nor use its media, and the desk itself still loads', async () => {
    const video = firstVideo();
    // A page of another local web app: it frames the desk and asks for a thumbnail, a clip's original
    // and the library.
    const hits = [];
    const foreign = http.createServer((req, res) => {
      hits.push(req.url);
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(`<!doctype html><iframe id="desk" src="${s.url}/"></iframe>
        <img id="thumb" src="${s.url}/thumb/${video.key}.jpg">
        <video id="orig" src="${s.url}/orig/${video.key}" preload="metadata"></video>
        <script>window.lib = fetch('${s.url}/api/library').then((r) => r.status, () => 'blocked');</script>`);
    });
    await new Promise((r) => foreign.listen(0, '127.0.0.1', r));
    const other = await s.browser.newPage();
    try {
      const refused = [];
      other.on('response', (r) => r.url().startsWith(s.url) && refused.push([new URL(r.url()).pathname, r.status()]));
      // A refusal the browser does not even hand to the page (its JSON for a picture) ends as a failure.
      other.on('requestfailed', (r) => r.url().startsWith(s.url) && refused.push([new URL(r.url()).pathname, 'failed']));
      // The desk's page shows the same thumbnail, so it is in the browser's cache already.
      await waitFor('the thumbnail on the desk', () => s.page.evaluate((key) =>
        document.querySelector(`[data-testid=tile][data-key="${key}"] img`)?.naturalWidth > 0, video.key) || undefined);
      await other.goto(`http://127.0.0.1:${foreign.address().port}/`);
      await waitFor('the frame, the thumbnail and the original refused', () => other.evaluate(() => {
        const img = document.getElementById('thumb');
        return img.complete && img.naturalWidth === 0 && document.getElementById('orig').error !== null;
      }) || undefined, 30_000);
      assert.ok(refused.some(([p, st]) => p.startsWith('/thumb/') && (st === 403 || st === 'failed')), JSON.stringify(refused));
      assert.ok(refused.some(([p, st]) => p === '/' && st === 403), JSON.stringify(refused));
      assert.notEqual(await other.evaluate(() => window.lib), 200);
      // The framed desk is not drawn.
      const framed = other.frames().find((f) => f !== other.mainFrame());
      assert.equal(await framed.locator('[data-testid=tile]').count(), 0);
    } finally {
      await other.close();
      foreign.close();
    }
    // The desk's own page, its thumbnails, help pictures and fonts load under its policy.
    const page = await s.page.goto(s.url + '/');
    assert.match(page.headers()['content-security-policy'], /frame-ancestors 'none'/);
    await s.page.waitForSelector(`[data-testid=tile][data-key="${video.key}"] img`);
    await waitFor('a thumbnail drawn', () => s.page.evaluate(() =>
      [...document.querySelectorAll('[data-testid=tile] img')].some((i) => i.naturalWidth > 0)) || undefined);
    assert.doesNotMatch(s.log, /\[page policy\]/);
  });

  test('while the project opens the page shows the scan and the title, then an opening error', async () => {
    const p = await s.browser.newPage();
    let answer = { boot: 1, ready: false, error: null, root: '/trips/alps', title: 'Alps 2024', scan: [3, 16], loading: true };
    await p.route('**/api/ping', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answer) }));
    await p.goto(s.url + '/');
    await p.getByText('3 of 16 files').waitFor();
    await p.getByText('Alps 2024').waitFor();
    await p.screenshot({ path: await s.shotPath('loading') });
    answer = { ...answer, error: 'The folder /trips/alps does not exist' };
    await p.locator('[data-testid=load-error]', { hasText: 'does not exist' }).waitFor();
    await p.close();
  });

  test('Russian switches the labels, is saved, and the server\'s messages come as codes the page words', async () => {
    await s.page.locator('[data-lang=ru]').click();
    await s.page.getByText('Сториборд', { exact: true }).waitFor();
    await stateHas('uiLang', (st) => st.settings?.uiLang === 'ru');
    await rm(path.join(dir, '_montra', 'claude_cut.json'));
    const answer = await s.api('/api/claude_cut');
    assert.equal(answer.status, 404);
    // The server says what happened by its code; the words are the page's, in the page's language.
    assert.equal(answer.body.code, 'cut_missing');
    assert.match(answer.body.error, /no _montra\/claude_cut.json yet/);
    await s.shot('russian');
    await s.page.locator('[data-lang=en]').click();
  });

  test('help opens at the chapter for the screen, shows its pictures, follows its links, in both languages', async () => {
    const help = s.page.locator('[data-testid=help]');
    // With the render panel open, F1 opens the chapter on making the film.
    await s.page.locator('[data-testid=render-open]').click();
    await s.page.locator('body').press('F1');
    await help.waitFor();
    const text = s.page.locator('[data-testid=help-text]');
    assert.equal(await text.getAttribute('data-file'), '06-film.md');
    await text.locator('h1', { hasText: 'Rendering the film' }).waitFor();
    await s.page.waitForFunction(() => [...document.querySelectorAll('[data-testid=help-text] img')].some((i) => i.complete && i.naturalWidth > 0));
    // The chapter list is the tutorial's, by title; a chapter opens from it.
    const chapters = await s.page.locator('[data-testid=help-chapter]').allTextContents();
    assert.ok(chapters.includes('Sound and music') && chapters.length >= 6, chapters.join(' | '));
    await s.page.locator('[data-testid=help-chapter]', { hasText: 'Sound and music' }).click();
    await text.locator('h1', { hasText: 'Sound and music' }).waitFor();
    await s.shot('help');
    await s.page.keyboard.press('Escape');
    await help.waitFor({ state: 'detached' });
    await s.page.keyboard.press('Escape');
    // In Russian the chapters and their pictures come from ru/.
    await s.page.locator('[data-lang=ru]').click();
    await s.page.locator('[data-testid=open-help]').click();
    await text.locator('h1').first().waitFor();
    assert.match(await text.getAttribute('data-file'), /^ru\//);
    await s.page.locator('[data-testid=help-chapter]', { hasText: 'Рендер фильма' }).click();
    await s.page.waitForFunction(() => [...document.querySelectorAll('[data-testid=help-text] img')].some((i) => i.complete && i.naturalWidth > 0 && i.src.includes('/help/ru/img/')));
    await s.shot('ru/help');
    await s.page.keyboard.press('Escape');
    await s.page.locator('[data-lang=en]').click();
    assert.equal((await s.api('/api/help?lang=ru')).body[0].file.startsWith('ru/'), true);
  });
});
