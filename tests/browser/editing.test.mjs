// Editing on the desk page in headless Chromium against the real montra binary: nothing the user did is
// lost or done twice (offers, window commands, typed text, undo, quick keys on a slow page), values are
// checked, and the editor's basics work — trimming, scrubbing, the storyboard as a timeline played in the
// viewer, selection keys, dragging clips in, and a layout that fits the screen.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { demoDesk, projectStateHas, readProjectState, waitFor } from './page.mjs';

let s;
let dir;
let lib;
const readState = () => readProjectState(dir);
const stateHas = (what, fn) => projectStateHas(dir, what, fn);
const page = () => s.page;
const tileOf = (item) => page().locator(`[data-testid=tile][data-key="${item.key}"]`);
const cards = () => page().locator('[data-testid=card]');
const byName = (name) => lib.items.find((i) => i.name === name);
const videos = () => lib.items.filter((i) => i.kind === 'video' && i.dur >= 3);

async function mcp(name, args) {
  const answer = await s.mcp(name, args);
  assert.ok(!answer.error && !answer.result?.isError, `${name}: ${JSON.stringify(answer)}`);
  return answer.result?.content?.[0]?.text ?? '';
}

// Puts these cards on the storyboard through the tools (a replacement on a busy storyboard would only be
// offered) and waits until the page shows them.
async function board(items) {
  const n = (await readState()).board?.length ?? 0;
  if (n) await mcp('storyboard_remove', { cards: Array.from({ length: n }, (_, i) => i + 1) });
  if (items.length) await mcp('storyboard_add', { items });
  const uids = JSON.stringify(((await readState()).board ?? []).map((c) => c.uid));
  await waitFor('the new storyboard on the page', async () =>
    JSON.stringify(await cards().evaluateAll((cs) => cs.map((c) => c.dataset.uid))) === uids);
  await dismissNotices();
}

async function dismissNotices() {
  const close = page().locator('[data-testid=notice] .x');
  while ((await close.count()) > 0) await close.first().click({ timeout: 1000 }).catch(() => undefined);
}

// The page has been through a whole poll since now: an assistant's change made now has reached it (its
// notice shows), and the window commands and the offer of that same poll have been handled.
let syncs = 0;
async function settled() {
  for (let round = 0; round < 2; round++) {
    const word = `sync ${++syncs}`;
    await mcp('set_wishes', { general: word });
    await page().locator('[data-testid=notice]', { hasText: 'film wishes' }).first().waitFor();
    await dismissNotices();
  }
}

async function reload() {
  await page().reload();
  await page().waitForSelector('[data-testid=tile]');
}

before(async () => {
  ({ s, dir, lib } = await demoDesk('editing'));
});

after(async () => {
  const errors = (s?.log ?? '').split('\n').filter((l) => l.includes('[page error]'));
  if (errors.length) console.log(errors.join('\n'));
  await s?.close();
  if (dir) await rm(path.dirname(dir), { recursive: true, force: true });
});

describe('nothing is lost or done twice', () => {
  test('an accepted layout is done: no second Accept, the user\'s board comes back, a reload does not offer it again', async () => {
    const [a, b] = videos();
    await board([{ type: 'chapter', title: 'Mine' }, { type: 'clip', clip: a.id }]);
    const mine = (await readState()).board.map((c) => c.uid);
    const cut = { title: 'Draft', note: 'auto_storyboard', items: [{ type: 'clip', file: b.id, in: 0.5, out: 2 }] };
    await writeFile(path.join(dir, '_montra', 'claude_cut.json'), JSON.stringify(cut));
    const bar = page().locator('[data-testid=offer]');
    await bar.waitFor();
    // The rough cut's note is told in words, not as the tool's name.
    assert.doesNotMatch(await bar.textContent(), /auto_storyboard/);
    await bar.getByRole('button', { name: 'Accept layout' }).click();
    await stateHas('the accepted layout', (st) => st.board.length === 1 && st.board[0].clip === b.id);
    await bar.getByText('Layout accepted').waitFor();
    assert.equal(await bar.getByRole('button', { name: 'Accept layout' }).count(), 0);
    await bar.getByRole('button', { name: 'Restore previous' }).click();
    await stateHas('the user\'s own board', (st) => JSON.stringify(st.board.map((c) => c.uid)) === JSON.stringify(mine));
    await bar.waitFor({ state: 'detached' });
    await reload();
    await settled();
    assert.equal(await bar.count(), 0, 'an offer already accepted is not offered again');
  });

  test('an offer waiting when the page opens is offered; a dismissed one is not, in a new tab either', async () => {
    const [a] = videos();
    await writeFile(path.join(dir, '_montra', 'claude_cut.json'), JSON.stringify({ title: 'While away', note: '', items: [{ type: 'clip', file: a.id }] }));
    await reload();
    const bar = page().locator('[data-testid=offer]', { hasText: 'While away' });
    await bar.waitFor({ timeout: 5000 });
    await bar.getByRole('button', { name: 'Dismiss' }).click();
    await stateHas('the offer settled', (st) => typeof st.cutSeen === 'number');
    const other = await s.browser.newPage();
    await other.goto(s.url + '/');
    await other.waitForSelector('[data-testid=tile]');
    await new Promise((r) => setTimeout(r, 2500));
    assert.equal(await other.locator('[data-testid=offer]').count(), 0);
    await other.close();
  });

  test('a stale offer is over once an assistant builds straight into the empty storyboard', async () => {
    const [a, b] = videos();
    await board([{ type: 'clip', clip: a.id }]);
    await writeFile(path.join(dir, '_montra', 'claude_cut.json'), JSON.stringify({ title: 'Old idea', note: '', items: [{ type: 'clip', file: b.id }] }));
    const bar = page().locator('[data-testid=offer]', { hasText: 'Old idea' });
    await bar.waitFor();
    await mcp('storyboard_remove', { cards: [1] });
    await waitFor('an empty storyboard', async () => (await cards().count()) === 0);
    await mcp('storyboard_add', { items: [{ type: 'clip', clip: a.id }, { type: 'clip', clip: b.id }] });
    await waitFor('the built cards', async () => (await cards().count()) === 2);
    await bar.waitFor({ state: 'detached', timeout: 3000 });
  });

  test('window commands run once: a reload does not select the card again', async () => {
    const vs = videos();
    await board(vs.slice(0, 3).map((v) => ({ type: 'clip', clip: v.id })));
    const st = await readState();
    await mcp('show_in_montra', { card: '#2' });
    await page().locator(`[data-testid=card][data-uid="${st.board[1].uid}"].sel`).waitFor({ timeout: 3000 });
    await page().keyboard.press('Escape');
    await reload();
    await settled();
    assert.equal(await page().locator('[data-testid=card].sel').count(), 0, 'the old command ran again after the reload');
    // A new command still runs, by the number written as text.
    await mcp('show_in_montra', { card: '3' });
    await page().locator(`[data-testid=card][data-uid="${st.board[2].uid}"].sel`).waitFor({ timeout: 3000 });
    await page().keyboard.press('Escape');
  });

  test('deleting a fragment takes its cards along and says so', async () => {
    const v = videos()[1];
    const made = await mcp('add_fragment', { clip: v.id, start: 0.5, end: 2 });
    const st0 = await readState();
    const seg = st0.clips[v.id].segs.find((x) => x.in === 0.5);
    assert.ok(seg, made);
    await board([{ type: 'clip', clip: v.id, fragment_id: seg.id }, { type: 'chapter', title: 'Keep' }]);
    await tileOf(v).click();
    const row = page().locator('[data-testid=fragment]').filter({ hasText: '0:00.50' });
    await row.locator('[data-testid=remove-fragment]').click();
    await stateHas('fragment and card gone', (st) => !st.clips[v.id].segs.some((x) => x.id === seg.id) && st.board.length === 1 && st.board[0].type === 'chapter');
    await page().locator('[data-testid=notice]', { hasText: '1 card removed' }).waitFor();
    await dismissNotices();
  });

  test('typed text is saved while typing and survives a reload at once', async () => {
    const v = videos()[0];
    await tileOf(v).click();
    const note = page().locator('[data-testid=clip-panel] .fields input').first();
    await note.click();
    await note.pressSequentially('frozen lake');
    await page().locator('[data-testid=save-state]', { hasText: 'Unsaved' }).waitFor();
    await reload();
    await stateHas('the typed note', (st) => st.clips?.[v.id]?.note === 'frozen lake');
    await tileOf(v).click();
    assert.equal(await page().locator('[data-testid=clip-panel] .fields input').first().inputValue(), 'frozen lake');
  });

  test('undo leaves the interface language alone', async () => {
    const v = videos()[0];
    await tileOf(v).click();
    await page().keyboard.press('1');
    await stateHas('the mark', (st) => st.clips?.[v.id]?.status === 'must');
    await page().locator('[data-lang=ru]').click();
    await stateHas('Russian', (st) => st.settings?.uiLang === 'ru');
    await page().keyboard.press('Control+z');
    await stateHas('the mark undone in Russian', (st) => st.clips?.[v.id]?.status !== 'must' && st.settings?.uiLang === 'ru');
    await page().locator('.board .panel-title', { hasText: 'Сториборд' }).waitFor();
    await page().locator('[data-lang=en]').click();
    await stateHas('English', (st) => st.settings?.uiLang === 'en');
  });

  test('Ctrl+Z in a list box does not undo the project', async () => {
    const v = videos()[0];
    await tileOf(v).click();
    await page().keyboard.press('1');
    await stateHas('the mark', (st) => st.clips?.[v.id]?.status === 'must');
    await page().locator('[data-testid=filter-kind]').focus();
    await page().keyboard.press('Control+z');
    await new Promise((r) => setTimeout(r, 500));
    assert.equal((await readState()).clips[v.id].status, 'must');
    await page().evaluate(() => document.activeElement?.blur?.());
  });

  test('values out of the document\'s range are refused with the reason; photos have no speed', async () => {
    const photo = lib.items.find((i) => i.kind === 'photo');
    await board([{ type: 'gap', note: 'drone', seconds: 5 }, { type: 'clip', clip: photo.id }]);
    await cards().nth(0).click();
    const length = page().locator('[data-testid=card-length]');
    for (const bad of ['-3', '9999']) {
      await length.fill(bad);
      await length.press('Enter');
      await page().locator('[data-testid=notice]', { hasText: 'between 0.5 and 600' }).first().waitFor();
      await dismissNotices();
    }
    await length.fill('7.5');
    await length.press('Enter');
    await stateHas('the good length', (st) => st.board[0].dur === 7.5);
    await cards().nth(1).click();
    await page().locator('[data-testid=card-inspector]').waitFor();
    assert.equal(await page().locator('[data-testid=card-speed]').count(), 0);
  });

  test('selecting another clip puts away the card\'s settings', async () => {
    const [a, b] = videos();
    await board([{ type: 'clip', clip: a.id }]);
    await cards().nth(0).click();
    await page().locator('[data-testid=card-inspector]').waitFor();
    await tileOf(b).click();
    await page().locator('[data-testid=card-inspector]').waitFor({ state: 'detached' });
  });

  test('K stops and the next play is at normal speed', async () => {
    await tileOf(videos()[0]).click();
    await page().waitForFunction(() => document.querySelector('[data-testid=player]')?.readyState >= 1);
    for (const k of ['l', 'l', 'l']) await page().keyboard.press(k);
    await page().waitForFunction(() => document.querySelector('[data-testid=player]').playbackRate === 4);
    await page().keyboard.press('k');
    await page().keyboard.press('Space');
    await page().waitForFunction(() => !document.querySelector('[data-testid=player]').paused);
    assert.equal(await page().locator('[data-testid=player]').evaluate((v) => v.playbackRate), 1);
    await page().keyboard.press('k');
  });

  test('a clip\'s subtitle file is its speech in the viewer', async () => {
    const v = videos()[2];
    await writeFile(path.join(dir, path.dirname(v.id), `${path.parse(v.name).name}.srt`),
      '1\n00:00:00,500 --> 00:00:01,500\nLook at the glacier\n');
    await tileOf(v).click();
    await page().locator('[data-testid=phrase]', { hasText: 'Look at the glacier' }).waitFor();
  });

  test('keys pressed right after a click on a busy page all land', async () => {
    await board([]);
    // A busy page handles the input that queued up meanwhile back to back, before it draws again: each
    // click on a tile and the B after it arrive here in one go, as they do then.
    const picks = lib.items.slice(0, 5);
    await page().evaluate((keys) => {
      for (const key of keys) {
        document.querySelector(`[data-testid=tile][data-key="${key}"]`).click();
        document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'b', bubbles: true, cancelable: true }));
      }
    }, picks.map((i) => i.key));
    await stateHas('five cards in order', (st) => st.board?.length === 5 && st.board.every((c, i) => c.clip === picks[i].id));
  });

  test('minor: the count follows the filters, an excluded clip is added with a word, no icon request fails', async () => {
    const failed = [];
    page().on('response', (r) => r.status() >= 400 && failed.push(r.url()));
    await reload();
    const photos = lib.items.filter((i) => i.kind === 'photo');
    await page().locator('[data-testid=filter-kind]').selectOption('photo');
    await page().locator('[data-testid=item-count]', { hasText: `${photos.length} of ${lib.items.length}` }).waitFor();
    await page().locator('[data-testid=filter-kind]').selectOption('');
    const v = videos()[3];
    await tileOf(v).click();
    await page().keyboard.press('3');
    await page().keyboard.press('b');
    await page().locator('[data-testid=notice]', { hasText: 'excluded' }).waitFor();
    await dismissNotices();
    assert.deepEqual(failed.filter((u) => /favicon/.test(u)), []);
  });
});

describe('the editing basics', () => {
  test('Enter with In at Out says why, and Out before In is refused', async () => {
    const v = videos()[0];
    await tileOf(v).click();
    await page().waitForFunction(() => document.querySelector('[data-testid=player]')?.readyState >= 1);
    await page().locator('[data-testid=player]').evaluate((el) => (el.currentTime = 2));
    await page().keyboard.press('i');
    await page().keyboard.press('o');
    await page().locator('[data-testid=notice]', { hasText: 'Out must be after In' }).waitFor();
    await page().keyboard.press('Shift+ArrowLeft');
    await page().keyboard.press('o');
    await page().locator('[data-testid=notice]', { hasText: 'Out must be after In' }).nth(1).waitFor();
    assert.equal(await page().locator('[data-testid=out]').textContent(), '—');
    // One frame after In is a bound, but too short a piece for Enter.
    await page().keyboard.press('Shift+ArrowRight');
    await page().keyboard.press('ArrowRight');
    await page().keyboard.press('o');
    const before = (await readState()).clips?.[v.id]?.segs?.length ?? 0;
    await page().keyboard.press('Enter');
    await page().locator('[data-testid=notice]', { hasText: 'too close' }).waitFor();
    assert.equal((await readState()).clips?.[v.id]?.segs?.length ?? 0, before);
    await dismissNotices();
  });

  test('dragging a fragment\'s edge on the viewer\'s timeline trims it; press and drag scrubs', async () => {
    const v = videos()[0];
    await mcp('add_fragment', { clip: v.id, start: 1, end: 2 });
    await tileOf(v).click();
    await page().waitForFunction(() => document.querySelector('[data-testid=player]')?.readyState >= 1);
    const st0 = await readState();
    const seg = st0.clips[v.id].segs.find((x) => x.in === 1 && x.out === 2);
    const bar = await page().locator('[data-testid=timeline]').boundingBox();
    const xAt = (sec) => bar.x + (sec / v.dur) * bar.width;
    const edge = await page().locator(`[data-testid=seg-band][data-seg="${seg.id}"] [data-edge=out]`).boundingBox();
    await page().mouse.move(edge.x + edge.width / 2, edge.y + edge.height / 2);
    await page().mouse.down();
    await page().mouse.move(xAt(2.6), edge.y + edge.height / 2, { steps: 6 });
    await page().mouse.up();
    await stateHas('the trimmed fragment', (st) => Math.abs(st.clips[v.id].segs.find((x) => x.id === seg.id).out - 2.6) < 0.1);
    // Scrub: press at a quarter, drag to three quarters.
    const y = bar.y + bar.height - 2;
    await page().mouse.move(xAt(v.dur * 0.25), y);
    await page().mouse.down();
    await page().mouse.move(xAt(v.dur * 0.75), y, { steps: 5 });
    await page().mouse.up();
    await page().waitForFunction((d) => Math.abs(document.querySelector('[data-testid=player]').currentTime - d * 0.75) < 0.2, v.dur);
  });

  test('a card\'s edge on the storyboard trims it', async () => {
    await board([{ type: 'gap', note: 'drone', seconds: 4 }, { type: 'chapter', title: 'Next' }]);
    await page().locator('[data-testid=zoom-fit]').click();
    const card = cards().nth(0);
    const box = await card.boundingBox();
    const perSecond = box.width / 4;
    const grip = await card.locator('[data-testid=trim-out]').boundingBox();
    await page().mouse.move(grip.x + grip.width / 2, grip.y + grip.height / 2);
    await page().mouse.down();
    await page().mouse.move(grip.x + grip.width / 2 - perSecond, grip.y + grip.height / 2, { steps: 6 });
    await page().mouse.up();
    await stateHas('a gap a second shorter', (st) => Math.abs(st.board[0].dur - 3) < 0.15);
  });

  test('the storyboard plays in the viewer, piece after piece', async () => {
    const [a, b] = videos();
    const photo = lib.items.find((i) => i.kind === 'photo');
    await board([
      { type: 'clip', clip: a.id, start: 0, end: 0.8 },
      { type: 'chapter', title: 'Then' },
      { type: 'clip', clip: photo.id, seconds: 0.6 },
      { type: 'clip', clip: b.id, start: 1, end: 1.8 },
    ]);
    await page().locator('[data-testid=play-board]').click();
    const monitor = page().locator('[data-testid=board-monitor]');
    const seen = [];
    await waitFor('every piece on screen in turn', async () => {
      const clip = await monitor.getAttribute('data-clip', { timeout: 500 }).catch(() => null);
      if (clip && seen.at(-1) !== clip) seen.push(clip);
      return (await monitor.count()) === 0 && seen.length >= 3;
    }, 30_000, 30);
    assert.deepEqual(seen, [a.id, photo.id, b.id]);
  });

  test('selection: Shift and Ctrl pick cards, Ctrl+D duplicates, Delete removes, Esc deselects', async () => {
    await board(['A', 'B', 'C', 'D'].map((title) => ({ type: 'chapter', title })));
    await cards().nth(0).click();
    await cards().nth(2).click({ modifiers: ['Shift'] });
    assert.equal(await page().locator('[data-testid=card].sel').count(), 3);
    await cards().nth(1).click({ modifiers: ['Control'] });
    assert.equal(await page().locator('[data-testid=card].sel').count(), 2);
    await page().keyboard.press('Control+d');
    await stateHas('two copies after C', (st) => st.board.map((c) => c.title).join('') === 'ABCACD');
    await page().keyboard.press('Delete');
    await stateHas('the copies removed', (st) => st.board.map((c) => c.title).join('') === 'ABCD');
    await cards().nth(3).click();
    await page().keyboard.press('Escape');
    assert.equal(await page().locator('[data-testid=card].sel').count(), 0);
    await page().keyboard.press('Delete');
    await new Promise((r) => setTimeout(r, 400));
    assert.equal((await readState()).board.length, 4, 'Delete with nothing selected removes nothing');
  });

  test('a clip dragged from the library lands where it is dropped', async () => {
    await board(['A', 'B', 'C'].map((title) => ({ type: 'gap', note: title, seconds: 3 })));
    const v = videos()[1];
    const target = await cards().nth(1).boundingBox();
    await tileOf(v).dragTo(cards().nth(1), { targetPosition: { x: 5, y: target.height / 3 } });
    await stateHas('the clip between A and B', (st) => st.board.length === 4 && st.board[1].clip === v.id);
  });

  test('the key sheet opens with ? and closes with Esc', async () => {
    await page().keyboard.press('?');
    const sheet = page().locator('[data-testid=key-sheet]');
    await sheet.getByText('stop and back to normal speed').waitFor();
    await page().keyboard.press('Escape');
    await sheet.waitFor({ state: 'detached' });
  });

  test('short pieces of a long storyboard keep their picture and number at the fitting zoom', async () => {
    const vs = videos();
    await board(Array.from({ length: 90 }, (_, k) => ({ type: 'clip', clip: vs[k % vs.length].id, start: 0.2, end: k % 9 === 0 ? 3 : 1.8 })));
    await page().locator('[data-testid=zoom-fit]').click();
    const thin = page().locator('[data-testid=card].thin.clip');
    await waitFor('slivers on the strip', async () => (await thin.count()) > 10 || undefined);
    const looks = await thin.evaluateAll((cs) => cs.slice(0, 20).map((c) => ({
      n: Number(c.dataset.index) + 1, num: c.querySelector('.num')?.textContent ?? null, width: c.getBoundingClientRect().width,
      picture: getComputedStyle(c).backgroundImage,
    })));
    for (const l of looks) {
      assert.match(l.picture, /\/thumb\//, `card #${l.n} has no picture`);
      if (l.width >= 7) assert.equal(l.num, String(l.n), `card #${l.n} has no number`);
    }
    await board([]);
  });

  test('the desk fits 1024, 1366 and 1920 wide screens in both languages', async () => {
    const v = videos()[0];
    await board([{ type: 'chapter', title: 'Day 1' }, { type: 'clip', clip: v.id, start: 1, end: 2.6 }, { type: 'gap', note: 'drone over the lake', seconds: 4 },
      { type: 'clip', clip: videos()[1].id }]);
    await tileOf(v).click();
    await cards().nth(1).click();
    for (const l of ['en', 'ru']) {
      await page().locator(`[data-lang=${l}]`).click();
      await stateHas(`uiLang ${l}`, (st) => st.settings?.uiLang === l);
      for (const [w, h] of [[1024, 768], [1366, 768], [1920, 1080]]) {
        await page().setViewportSize({ width: w, height: h });
        await page().waitForFunction((w) => window.innerWidth === w, w);
        const overflow = await page().evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert.ok(overflow <= 0, `${w}: ${overflow}px wider than the window`);
        // The picture and the card's settings are both on screen, the settings reachable in their tab.
        const screen = await page().locator('.viewer .screen').boundingBox();
        assert.ok(screen && screen.height > 150 && screen.y + screen.height <= h, `${w}: the picture is off screen`);
        await page().locator('[data-testid=card-inspector]').waitFor();
        await page().mouse.move(w / 2, 18);
        await s.shot(`layout/${l}-${w}`);
      }
    }
    await page().setViewportSize({ width: 1366, height: 768 });
    await page().locator('[data-lang=en]').click();
  });
});
