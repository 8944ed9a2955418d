// A new user's first walk through the desk on generated footage: the library by days, a clip cut in the
// viewer, a storyboard put together by hand, an assistant's change and its offered layout. Every step
// checks what it shows and leaves a picture in MONTRA_SHOTS/tour (English) and tour/ru (the same screen
// with the Russian labels); scripts/tutorial-shots copies them into the tutorial.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { execFile } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { footage, projectStateHas, readProjectState, Session, waitFor } from './page.mjs';

let s;
let dir;
let lib;
const readState = () => readProjectState(dir);
const stateHas = (what, fn) => projectStateHas(dir, what, fn);

const byName = (name) => {
  const item = lib.items.find((i) => i.name === name);
  assert.ok(item, `${name} is in the demo footage`);
  return item;
};
const tileOf = (item) => s.page.locator(`[data-testid=tile][data-key="${item.key}"]`);
const boardTitle = { en: 'Storyboard', ru: 'Сториборд' };

// Away from every hover effect and focus ring, so that pictures show the page at rest.
async function rest() {
  await s.page.mouse.move(640, 18);
  await s.page.evaluate(() => document.activeElement?.blur?.());
}

async function setLang(l) {
  await s.page.locator(`[data-lang=${l}]`).click();
  await s.page.locator('.board .panel-title', { hasText: boardTitle[l] }).waitFor();
  await stateHas(`uiLang ${l}`, (st) => st.settings?.uiLang === l);
  await s.page.locator('.topbar .save.saved').waitFor();
}

// The same screen in both languages; `arrange` puts the mouse (or anything else language-independent)
// back where the picture wants it after the switch.
async function bothLanguages(name, arrange = rest) {
  await arrange();
  await s.shot(`tour/${name}`);
  await setLang('ru');
  await arrange();
  await s.shot(`tour/ru/${name}`);
  await setLang('en');
}

async function dismissNotices() {
  const close = s.page.locator('[data-testid=notice] .x');
  // A notice may also leave on its own timer between the count and the click.
  while ((await close.count()) > 0) await close.first().click({ timeout: 1000 }).catch(() => undefined);
}

// A frame of the clip on screen rather than a black one: the player has decoded the position it was sent to.
async function playerAt(sec) {
  const player = s.page.locator('[data-testid=player]');
  await s.page.waitForFunction(() => document.querySelector('[data-testid=player]')?.readyState >= 1);
  await player.evaluate((v, t) => (v.currentTime = t), sec);
  await s.page.waitForFunction(() => {
    const v = document.querySelector('[data-testid=player]');
    return v && !v.seeking && v.readyState >= 2;
  });
}

before(async () => {
  dir = path.join(await mkdtemp(path.join(os.tmpdir(), 'montra-tour-')), 'trip');
  await footage(dir);
  s = await Session.open({ footageDir: dir, viewport: { width: 1366, height: 768 } });
  lib = (await s.api('/api/library')).body;
  // Pictures of a library still making its previews would show empty tiles: wait for every thumbnail, and
  // for the hover sprite of the clip the tour scrubs (asked for first, as the page does for a clip in view),
  // then load the page afresh so that each tile asks once and gets its picture.
  const scrubbed = lib.items.find((i) => i.name === 'VID_20240703_103210.mp4');
  await s.api(`/api/bump/${encodeURIComponent(scrubbed.key)}`, { method: 'POST' });
  await waitFor('thumbnails and a sprite', async () => {
    const p = (await s.api('/api/progress')).body;
    if (!p || p.thumbs[0] !== p.thumbs[1]) return false;
    return (await fetch(`${s.url}/sprite/${encodeURIComponent(scrubbed.key)}.jpg`)).status === 200;
  }, 120_000, 250);
  await s.page.reload();
  await s.page.waitForSelector('[data-testid=tile]');
});

after(async () => {
  await s?.close();
  if (dir) await rm(path.dirname(dir), { recursive: true, force: true });
});

describe('desk tour', () => {
  test('the loading screen names the project and counts the files read', async () => {
    for (const l of ['en', 'ru']) {
      const p = await s.browser.newPage();
      await p.setViewportSize({ width: 1366, height: 768 });
      if (l === 'ru') await p.addInitScript(() => Object.defineProperty(navigator, 'language', { get: () => 'ru-RU' }));
      const answer = { boot: 1, ready: false, error: null, root: '/home/anna/Videos/Alps 2024', title: 'Alps 2024', scan: [112, 347], loading: true };
      await p.route('**/api/ping', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answer) }));
      await p.goto(s.url + '/');
      await p.getByText(l === 'ru' ? '112 из 347 файлов' : '112 of 347 files').waitFor();
      await p.getByText('Alps 2024', { exact: true }).waitFor();
      await p.screenshot({ path: await s.shotPath(l === 'ru' ? 'tour/ru/loading' : 'tour/loading') });
      await p.close();
    }
  });

  test('the library shows every item under its shooting day, each with its picture, and scrubs on hover', async () => {
    const heads = await s.page.locator('[data-testid=day]').evaluateAll((hs) => hs.map((h) => h.dataset.day));
    assert.deepEqual(heads, ['1', '2', '3']);
    // Every item has its tile: the grid mounts the rows near the screen, so go through it once.
    const seen = await s.page.evaluate(async () => {
      const grid = document.querySelector('[data-testid=grid]');
      const keys = new Set();
      for (let top = 0; ; top += grid.clientHeight / 2) {
        grid.scrollTop = top;
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        document.querySelectorAll('[data-testid=tile]').forEach((t) => keys.add(t.dataset.key));
        if (top >= grid.scrollHeight) break;
      }
      grid.scrollTop = 0;
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return keys.size;
    });
    assert.equal(seen, lib.items.length);
    // Every tile in view has its thumbnail decoded, none is a blank placeholder.
    await waitFor('every thumbnail shown', () =>
      s.page.locator('[data-testid=tile] img.thumb').evaluateAll((imgs) => imgs.length > 0 && imgs.every((i) => i.complete && i.naturalWidth > 0)));
    const video = byName('VID_20240703_103210.mp4');
    const hover = async () => {
      const box = await tileOf(video).locator('.frame').boundingBox();
      await s.page.mouse.move(box.x + box.width * 0.62, box.y + box.height / 2);
      await tileOf(video).locator('.sprite[data-frame="6"]').waitFor();
      // The sprite sheet itself has arrived, not just the element that will show it.
      await s.page.waitForFunction(async (key) => {
        const img = new Image();
        img.src = `/sprite/${encodeURIComponent(key)}.jpg`;
        await img.decode();
        return img.naturalWidth > 0;
      }, video.key);
    };
    await bothLanguages('library', hover);
  });

  test('a clip in the viewer gets a ★ and a fragment cut with I, O and Enter, with its label and notes', async () => {
    const item = byName('VID_20240703_103210.mp4');
    await tileOf(item).click();
    await s.page.keyboard.press('1');
    await playerAt(1);
    await s.page.keyboard.press('i');
    await s.page.keyboard.press('Shift+ArrowRight');
    await s.page.keyboard.press('Shift+ArrowRight');
    await s.page.keyboard.press('o');
    await s.page.keyboard.press('Enter');
    const frag = s.page.locator('[data-testid=fragment]');
    await frag.waitFor();
    await frag.locator('input.grow').fill('morning on the lake');
    await frag.locator('input.grow').press('Tab');
    await frag.locator('input[type=checkbox]').check();
    const fields = s.page.locator('.clip-panel .fields input');
    await fields.nth(0).fill('still water, mountains reflected');
    await fields.nth(1).fill('Lake Seealp');
    await fields.nth(2).fill('lake, morning');
    await fields.nth(2).press('Tab');
    const st = await stateHas('the mark, the fragment and the notes', (st) => {
      const c = st.clips?.[item.id];
      return c?.status === 'must' && c.segs?.length === 1 && c.segs[0].mode === 'exact' && c.segs[0].label && c.tags?.length === 2 && c;
    });
    const seg = st.segs[0];
    assert.ok(Math.abs(seg.in - 1) < 0.05 && Math.abs(seg.out - 3) < 0.05, JSON.stringify(seg));
    assert.equal(seg.label, 'morning on the lake');
    assert.deepEqual([st.note, st.place, st.tags], ['still water, mountains reflected', 'Lake Seealp', ['lake', 'morning']]);
    await tileOf(item).locator('[data-testid=mark]', { hasText: '★' }).waitFor();
    // A new In point waiting for its Out shows on the timeline.
    await playerAt(3.6);
    await s.page.keyboard.press('i');
    await s.page.locator('[data-testid=in]', { hasText: '0:03.60' }).waitFor();
    await bothLanguages('viewer');
  });

  test('the storyboard takes a chapter, clip pieces, a photo and an AI fragment; the selected card shows its settings', async () => {
    const item = byName('VID_20240703_103210.mp4');
    const wide = byName('VID_20240703_175930.mp4');
    const photo = byName('IMG_20240703_184500.jpg');
    const inspector = s.page.locator('[data-testid=card-inspector]');
    const cards = s.page.locator('[data-testid=card]');

    await s.page.getByRole('button', { name: '+ Chapter' }).click();
    await inspector.locator('input').first().fill('Day 1 · The lake');
    await inspector.locator('input').first().press('Tab');
    // The chapter's settings took the place under the picture; the clip's panel is the other tab.
    await s.page.locator('[data-testid=tab-clip]').click();
    await s.page.locator('[data-testid=fragment]').getByRole('button', { name: 'To storyboard' }).click();
    await s.page.getByRole('button', { name: '+ AI fragment' }).click();
    await inspector.locator('input').first().fill('drone shot over the lake at dawn');
    await inspector.locator('input').first().press('Tab');
    for (const it of [wide, photo]) {
      await tileOf(it).click();
      await s.page.keyboard.press('b');
    }
    await waitFor('five cards', async () => (await cards.count()) === 5);

    await cards.nth(1).click();
    await inspector.locator('select').nth(0).selectOption('0.5');
    await inspector.locator('select').nth(1).selectOption('zoomin');
    await inspector.locator('select').nth(2).selectOption('dissolve');
    const st = await stateHas('the cards and the settings', (st) => st.board?.length === 5 && st.board[1].tr && st.board[1].motion && st.board[1].speed && st);
    const fragId = st.clips[item.id].segs[0].id;
    assert.deepEqual(st.board.map((c) => [c.type, c.clip ?? c.title ?? c.note]), [
      ['chapter', 'Day 1 · The lake'],
      ['clip', item.id],
      ['gap', 'drone shot over the lake at dawn'],
      ['clip', wide.id],
      ['clip', photo.id],
    ]);
    assert.equal(st.board[1].seg, fragId);
    assert.deepEqual([st.board[1].speed, st.board[1].motion, st.board[1].tr.type], [0.5, 'zoomin', 'dissolve']);
    // 2 s at half speed, 5 s of placeholder, the 6 s clip and a 4 s photo.
    await s.page.locator('[data-testid=board-total]', { hasText: '5 · Total 19.0s' }).waitFor();
    await playerAt(1.4);
    await bothLanguages('storyboard', async () => {
      await rest();
      const ru = (await readState()).settings?.uiLang === 'ru';
      await inspector.getByText(ru ? 'Переход перед' : 'Transition before').waitFor();
    });
  });

  test('the storyboard is a timeline: an edge trims a card, the whole cut plays in the viewer', async () => {
    const cards = s.page.locator('[data-testid=card]');
    const gap = cards.nth(2);
    await gap.click();
    const box = await gap.boundingBox();
    const perSecond = box.width / 5;
    const grip = await gap.locator('[data-testid=trim-out]').boundingBox();
    await s.page.mouse.move(grip.x + grip.width / 2, grip.y + grip.height / 2);
    await s.page.mouse.down();
    await s.page.mouse.move(grip.x + grip.width / 2 - perSecond, grip.y + grip.height / 2, { steps: 8 });
    await s.page.mouse.up();
    await stateHas('the AI fragment a second shorter', (st) => Math.abs(st.board[2].dur - 4) < 0.15);
    await s.page.locator('[data-testid=board-total]', { hasText: '5 · Total 18.0s' }).waitFor();
    await bothLanguages('timeline', async () => {
      await rest();
      await s.page.locator('[data-testid=card-inspector]').waitFor();
    });
    // Played through from the start: the viewer shows each piece in turn, the playhead runs along.
    const monitor = s.page.locator('[data-testid=board-monitor]');
    for (const l of ['en', 'ru']) {
      await setLang(l);
      await s.page.keyboard.press('Escape');
      await s.page.locator('[data-testid=play-board]').click();
      await monitor.and(s.page.locator('[data-type=gap]')).waitFor({ timeout: 20_000 });
      await s.page.mouse.move(640, 18);
      await s.shot(l === 'ru' ? 'tour/ru/playback' : 'tour/playback');
      await s.page.keyboard.press('Escape');
      await monitor.waitFor({ state: 'detached' });
    }
    await setLang('en');
  });

  test('the key sheet lists what every key does', async () => {
    const sheet = s.page.locator('[data-testid=key-sheet]');
    for (const l of ['en', 'ru']) {
      await setLang(l);
      await rest();
      await s.page.keyboard.press('?');
      await sheet.getByText(l === 'ru' ? 'стоп и обычная скорость' : 'stop and back to normal speed').waitFor();
      await s.shot(l === 'ru' ? 'tour/ru/keys' : 'tour/keys');
      await s.page.keyboard.press('Escape');
      await sheet.waitFor({ state: 'detached' });
    }
    await setLang('en');
  });

  test('the desk uses a small and a large screen', async () => {
    for (const [name, width, height] of [['narrow', 1024, 768], ['wide', 1920, 1080]]) {
      await s.page.setViewportSize({ width, height });
      await bothLanguages(name, async () => {
        await rest();
        await s.page.waitForFunction((w) => window.innerWidth === w && document.documentElement.scrollWidth <= w, width);
      });
    }
    await s.page.setViewportSize({ width: 1366, height: 768 });
  });

  test('a card gets a title placed over the picture, and music goes under the storyboard', async () => {
    const cards = s.page.locator('[data-testid=card]');
    await cards.nth(3).click();
    if (await s.page.locator('[data-testid=tab-card]').isVisible()) await s.page.locator('[data-testid=tab-card]').click();
    await s.page.locator('[data-testid=add-text]').click();
    await s.page.locator('[data-testid=text-text]').fill('Lake Bled');
    await s.page.locator('[data-testid=text-text]').press('Enter');
    await stateHas('the title', (st) => st.board?.[3]?.texts?.[0]?.text === 'Lake Bled' && st.board[3].texts[0].style === 'title');
    await playerAt(1);
    await bothLanguages('texts', async () => {
      await rest();
      await s.page.locator('[data-testid=screen-text]', { hasText: 'Lake Bled' }).waitFor();
    });

    const song = path.join(path.dirname(dir), 'evening walk.mp3');
    await promisify(execFile)('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i',
      'aevalsrc=0.3*sin(2*PI*220*t)*(0.6+0.4*sin(2*PI*0.5*t)):s=44100:d=30', '-c:a', 'libmp3lame', song]);
    await s.page.locator('[data-testid=add-sound]').click();
    await s.page.locator('[data-testid=sound-file]').setInputFiles(song);
    await s.page.locator('[data-testid=track-lane] canvas').waitFor();
    await stateHas('the track', (st) => st.audio?.[0]?.path === 'audio/evening walk.mp3');
    await s.page.locator('[data-testid=track-block]').click({ position: { x: 60, y: 8 } });
    await s.page.locator('[data-testid=track-panel]').waitFor();
    await dismissNotices();
    await bothLanguages('sound', async () => {
      await rest();
      await s.page.locator('[data-testid=track-panel]').waitFor();
    });
    await s.page.keyboard.press('Escape');
    await s.page.locator('[data-testid=track-panel]').waitFor({ state: 'detached' });
  });

  test('the storyboard is rendered into a film that plays in the viewer', async () => {
    const panel = s.page.locator('[data-testid=render-panel]');
    for (const l of ['en', 'ru']) {
      await setLang(l);
      await rest();
      await s.page.locator('[data-testid=render-open]').click();
      await panel.waitFor();
      await s.shot(l === 'ru' ? 'tour/ru/render' : 'tour/render');
      await s.page.locator('[data-testid=render-open]').click();
      await panel.waitFor({ state: 'detached' });
    }
    await setLang('en');
    await s.page.locator('[data-testid=render-open]').click();
    await s.page.locator('[data-testid=render-start]').click();
    await s.page.locator('[data-testid=render-progress]').waitFor();
    await dismissNotices();
    await s.page.locator('[data-testid=watch-film]').waitFor({ timeout: 240_000 });
    await s.page.locator('[data-testid=watch-film]').click();
    await s.page.waitForFunction(() => document.querySelector('[data-testid=film]')?.readyState >= 2, null, { timeout: 30_000 });
    await s.page.locator('[data-testid=film]').evaluate((v) => (v.currentTime = 1.2));
    await s.page.waitForFunction(() => {
      const v = document.querySelector('[data-testid=film]');
      return v && !v.seeking && v.readyState >= 2;
    });
    await dismissNotices();
    // A review note at this moment: listed under the film and shown over the picture here.
    await s.page.locator('[data-testid=render-note-input]').fill('the title could stay a little longer');
    await s.page.locator('[data-testid=render-note-input]').press('Enter');
    await s.page.locator('[data-testid=notes-on-screen]').waitFor();
    // A frame of the film decoded and the next ones ready, so the picture shows no loading spinner.
    await bothLanguages('film', async () => {
      await rest();
      await s.page.waitForFunction(() => {
        const v = document.querySelector('[data-testid=film]');
        return v && !v.seeking && v.readyState >= 4;
      });
    });
    await s.page.locator('[data-testid=film-close]').click();
  });

  test("an assistant's change appears at once with who made it and what it was", async () => {
    const cards = s.page.locator('[data-testid=card]');
    const added = await s.mcp('storyboard_add', { items: [{ type: 'chapter', title: 'Day 2 · The pass' }] });
    assert.ok(!added.error && !added.result?.isError, JSON.stringify(added));
    await cards.filter({ hasText: 'Day 2 · The pass' }).waitFor({ timeout: 3000 });
    await s.page.locator('[data-testid=notice]', { hasText: 'Changed by an assistant over MCP' }).waitFor({ timeout: 3000 });
    await rest();
    await s.shot('tour/assistant-change');
    await dismissNotices();
    await setLang('ru');
    const renamed = await s.mcp('storyboard_update', { card: 6, title: 'День 2 · Перевал' });
    assert.ok(!renamed.error && !renamed.result?.isError, JSON.stringify(renamed));
    await cards.filter({ hasText: 'День 2 · Перевал' }).waitFor({ timeout: 3000 });
    await s.page.locator('[data-testid=notice]', { hasText: 'Изменил(а) ассистент по MCP' }).waitFor({ timeout: 3000 });
    await rest();
    await s.shot('tour/ru/assistant-change');
    await setLang('en');
    // The English pictures that follow show the English title again.
    await s.mcp('storyboard_update', { card: 6, title: 'Day 2 · The pass' });
    await s.page.locator('[data-testid=notice]', { hasText: 'Changed by an assistant over MCP' }).waitFor({ timeout: 3000 });
    await dismissNotices();
  });

  test("a rough cut asked for on a busy board is offered, accepted, and the previous board restored", async () => {
    const previous = (await readState()).board.map((c) => c.uid);
    const offer = s.page.locator('[data-testid=offer]');
    const cut = await s.mcp('auto_storyboard', {});
    assert.ok(!cut.error && !cut.result?.isError, JSON.stringify(cut));
    const offered = JSON.parse(await readFile(path.join(dir, '_montra', 'claude_cut.json'), 'utf8'));
    assert.ok(offered.items.length > 0);
    assert.deepEqual((await readState()).board.map((c) => c.uid), previous, 'the board on disk is left alone');
    // The offer's own title, not the words of its note.
    await offer.locator('.offer-title', { hasText: 'Rough cut ·' }).waitFor({ timeout: 5000 });
    await rest();
    await s.shot('tour/offer');
    // The offer's title is written in the language the page last spoke, so the Russian picture asks again.
    await setLang('ru');
    await s.mcp('auto_storyboard', {});
    await offer.locator('.offer-title', { hasText: 'Черновая сборка ·' }).waitFor({ timeout: 5000 });
    await rest();
    await s.shot('tour/ru/offer');
    await setLang('en');
    await dismissNotices();

    await s.page.getByRole('button', { name: 'Accept layout' }).click();
    const st = await stateHas('the accepted layout', (st) => st.board.length === offered.items.length && st);
    assert.deepEqual(st.prevBoard.map((c) => c.uid), previous);
    assert.deepEqual(st.board.map((c) => c.type), offered.items.map((i) => (i.type === 'photo' ? 'clip' : i.type)));
    await s.page.getByRole('button', { name: 'Restore previous' }).click();
    await stateHas('the previous board', (st) => JSON.stringify(st.board.map((c) => c.uid)) === JSON.stringify(previous));
  });

  test('the analysis measures the storyboard\'s clips and marks what it found', async () => {
    await dismissNotices();
    await s.page.locator('[data-testid=analysis-open]').click();
    const panel = s.page.locator('[data-testid=analysis-panel]');
    await panel.waitFor();
    await s.page.locator('[data-testid=analysis-scope]').selectOption('board');
    await s.page.locator('[data-testid=analysis-start]').click();
    await waitFor('the storyboard\'s clips analysed', async () => {
      const st = (await s.api('/api/analysis_status')).body;
      return st && !st.active && st.finished && (st.counts?.basic ?? 0) > 0;
    }, 240_000, 250);
    await dismissNotices();
    // The panel follows the run by its own poll: the picture waits until it shows the run ended.
    await s.page.locator('[data-testid=analysis-start]').waitFor();
    await bothLanguages('analysis', async () => {
      await rest();
      await s.page.locator('[data-testid=analysis-start]').waitFor();
    });
    await s.page.keyboard.press('Escape');
  });
});
