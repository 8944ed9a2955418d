// Nothing the user made is lost, in headless Chromium against the real montra binary: an offered layout
// keeps the finishing of the pieces it keeps and names what it would drop, and can be looked at and played
// before it is accepted; the History brings back the project from before the offer, after a reload and a
// restart of the server, and undo outlives a reload; an edit made while the server is stopped arrives
// once it is back; a chat draft outlives a reload. Screenshots of the offer, the History and the offline
// bar in both languages at 1366×768 and 1920×1080.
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
const cards = () => page().locator('[data-testid=card]');
const videos = () => lib.items.filter((i) => i.kind === 'video' && i.dur >= 3);

async function mcp(name, args) {
  const answer = await s.mcp(name, args);
  assert.ok(!answer.error && !answer.result?.isError, `${name}: ${JSON.stringify(answer)}`);
  return answer.result?.content?.[0]?.text ?? '';
}

const dismissNotices = () => s.dismissNotices();

const shownUids = () => cards().evaluateAll((cs) => cs.map((c) => c.dataset.uid));
async function boardShows(uids) {
  await waitFor(`the storyboard to show ${uids.length} cards`, async () => JSON.stringify(await shownUids()) === JSON.stringify(uids) || undefined);
}

async function reload() {
  await page().reload();
  await page().waitForSelector('[data-testid=tile]');
}

// The screen at 1366×768 into the tutorial's pictures (tour/, tour/ru/) and at 1920×1080 beside them.
async function shots(name, lang = 'en') {
  await s.shot(lang === 'ru' ? `tour/ru/${name}` : `tour/${name}`);
  await page().setViewportSize({ width: 1920, height: 1080 });
  await s.shot(`keeping/${lang}/${name}-1920`);
  await page().setViewportSize({ width: 1366, height: 768 });
}

async function setLang(l) {
  await page().locator(`.seg-switch [data-lang=${l}]`).click();
  await page().waitForFunction((l) => document.documentElement.lang === l, l);
}

before(async () => {
  ({ s, dir, lib } = await demoDesk('keeping'));
});

after(async () => {
  const errors = (s?.log ?? '').split('\n').filter((l) => l.includes('[page error]') || l.includes('[page policy]'));
  if (errors.length) console.log(errors.join('\n'));
  await s?.close();
  if (dir) await rm(path.dirname(dir), { recursive: true, force: true });
});

describe('nothing the user made is lost', () => {
  test('an offer keeps the finishing, names what it drops, can be played first, and the History takes it back', async () => {
    const [a, b, c] = videos();
    await mcp('storyboard_add', { items: [{ type: 'clip', clip: a.id, start: 0.5, end: 2.5 }, { type: 'clip', clip: b.id }, { type: 'clip', clip: c.id }] });
    await mcp('storyboard_update', { card: 1, texts: [{ text: 'Day one', style: 'title' }], transition: { type: 'dissolve', dur: 0.8 } });
    await mcp('storyboard_update', { card: 2, note: 'keep the laugh' });
    const mine = (await readState()).board.map((x) => x.uid);
    await boardShows(mine);
    await dismissNotices();

    // An assistant offers the first clip (a little longer) and the third; the second has no place.
    const cut = { title: 'Tighter', items: [{ type: 'clip', file: a.id, in: 0.5, out: 3 }, { type: 'clip', file: c.id }] };
    await writeFile(path.join(dir, '_montra', 'claude_cut.json'), JSON.stringify(cut));
    const bar = page().locator('[data-testid=offer]');
    await bar.waitFor();
    const drops = bar.locator('[data-testid=offer-drops]');
    await waitFor('the drop named', async () => /#2 .*\(note\)/.test((await drops.textContent()) ?? '') || undefined);

    // A look at it on the storyboard, played there, changes nothing.
    await bar.locator('[data-testid=offer-look]').click();
    await waitFor('the offered layout on the board', async () => (await cards().count()) === 2 || undefined);
    await page().locator('[data-testid=board-panel].looking').waitFor();
    await shots('offer-look');
    await page().locator('[data-testid=play-board]').click();
    const monitor = page().locator('[data-testid=board-monitor]');
    await monitor.waitFor();
    assert.equal(await monitor.getAttribute('data-clip'), a.id);
    await page().locator('[data-testid=play-board]').click();
    assert.deepEqual((await readState()).board.map((x) => x.uid), mine, 'looking changed the project');
    await bar.locator('[data-testid=offer-look]').click();
    await boardShows(mine);

    await setLang('ru');
    await waitFor('the drop named in Russian', async () => /#2 .*\(заметка\)/.test((await drops.textContent()) ?? '') || undefined);
    await shots('offer-look', 'ru');
    await setLang('en');

    await bar.locator('[data-testid=offer-accept]').click();
    const st = await stateHas('the accepted layout', (st) => st.board.length === 2 && st);
    assert.equal(st.board[0].texts?.[0]?.text, 'Day one', 'the kept piece lost its text');
    assert.equal(st.board[0].tr?.type, 'dissolve', 'the kept piece lost its transition');
    assert.equal(st.board[0].clip, a.id);

    // After a reload the way back is the History: the point from before the offer.
    await reload();
    await page().locator('[data-testid=open-history]').click();
    const point = page().locator('[data-testid=history-point][data-why=offer]').first();
    await point.waitFor();
    await shots('history');
    await page().keyboard.press('Escape');
    await setLang('ru');
    await page().locator('[data-testid=open-history]').click();
    await waitFor('the History in Russian', async () => /Перед принятием раскладки/.test((await point.textContent()) ?? '') || undefined);
    await shots('history', 'ru');
    await page().keyboard.press('Escape');
    await setLang('en');
    await page().locator('[data-testid=open-history]').click();
    await point.locator('[data-testid=history-restore]').click();
    await stateHas('the board from before the offer', (st) => JSON.stringify(st.board.map((x) => x.uid)) === JSON.stringify(mine));
    assert.equal((await readState()).board[1].note, 'keep the laugh');

    // The restore is a change like any other: undone, also after a reload.
    await dismissNotices();
    await reload();
    await boardShows(mine);
    await page().keyboard.press('Control+z');
    await stateHas('the restore undone after a reload', (st) => st.board.length === 2);
  });

  test('an edit made while the server is stopped arrives once it is back, and the History restores after the restart', async () => {
    const before = (await readState()).board.length;
    await s.stopDesk();
    await page().locator('[data-testid=offline]').waitFor();
    await page().getByRole('button', { name: '+ Chapter' }).click();
    await waitFor('the change counted as waiting', async () => /1 change waiting/.test((await page().locator('[data-testid=offline]').textContent()) ?? '') || undefined);
    await shots('offline');
    await setLang('ru');
    await waitFor('the offline bar in Russian', async () => /не отвечает/.test((await page().locator('[data-testid=offline]').textContent()) ?? '') || undefined);
    await shots('offline', 'ru');
    await setLang('en');
    assert.equal((await readState()).board.length, before, 'nothing can have been saved yet');

    await s.restartDesk();
    // The page notices the new run, reloads, and sends what it kept.
    const st = await stateHas('the chapter made offline', (st) => st.board.length === before + 1 && st);
    assert.equal(st.board.at(-1).type, 'chapter');
    assert.equal(st.settings.uiLang, 'en', 'the language switched offline came back');
    await page().locator('[data-testid=offline]').waitFor({ state: 'detached' });
    await page().locator('[data-testid=notice]', { hasText: 'while the server was away' }).first().waitFor();

    // After the restart the History still takes the project back to before the offer.
    await dismissNotices();
    await page().locator('[data-testid=open-history]').click();
    const point = page().locator('[data-testid=history-point][data-why=offer]').first();
    await point.locator('[data-testid=history-restore]').click();
    await stateHas('the board from before the offer, after a restart', (st) => st.board.length === 3 && st.board[1].note === 'keep the laugh');
    await page().keyboard.press('Control+z');
    await stateHas('the restore undone', (st) => st.board.length === before + 1);
  });

  test('a save this window sent before a reload is its own, not another window\'s; a notice follows the language', async () => {
    await dismissNotices();
    const earlier = await page().evaluate(() => JSON.parse(sessionStorage.getItem('montra.clients')).at(-1));
    await reload();
    // The earlier page's last save lands after the reload, then a save of a real second window.
    const put = async (clientId, title) => {
      const now = await s.api('/api/state');
      const body = { ...now.body, settings: { ...now.body.settings, title } };
      const r = await fetch(`${s.url}/api/state`, { method: 'PUT', body: JSON.stringify(body),
        headers: { 'Content-Type': 'application/json', 'X-Client': clientId, 'X-Base-Rev': now.headers.get('X-State-Rev') } });
      assert.equal(r.status, 200);
    };
    await put(earlier, 'Alps, own');
    await page().locator('[data-testid=project-title]', { hasText: 'Alps, own' }).waitFor();
    await put('wother1', 'Alps, other');
    await page().locator('[data-testid=project-title]', { hasText: 'Alps, other' }).waitFor();
    await page().locator('[data-testid=notice]', { hasText: 'another window' }).first().waitFor();
    assert.equal(await page().locator('[data-testid=notice]', { hasText: 'another window' }).count(), 1);
    // A notice on screen follows a switch of the language.
    await setLang('ru');
    await page().locator('[data-testid=notice]', { hasText: 'другое окно' }).waitFor();
    assert.equal(await page().locator('[data-testid=notice]', { hasText: 'another window' }).count(), 0);
    await setLang('en');
    await dismissNotices();
  });

  test('a typed chat message outlives a reload, and a missing assistant is named in the chat with the way to set it up', async () => {
    await page().locator('[data-testid=chat-open]').click();
    await page().locator('[data-testid=chat-input]').fill('Make the ending calmer');
    await reload();
    if (!(await page().locator('[data-testid=chat-input]').count())) await page().locator('[data-testid=chat-open]').click();
    assert.equal(await page().locator('[data-testid=chat-input]').inputValue(), 'Make the ending calmer');

    // No assistant program on this machine: the chat says so where the message was typed, keeps it, and
    // leads to the setup.
    await page().locator('[data-testid=chat-input]').press('Enter');
    const problem = page().locator('[data-testid=chat-problem]');
    await problem.waitFor();
    assert.match(await problem.textContent(), /Claude Code is not installed/);
    await s.shot('keeping/en/chat-problem');
    assert.equal(await page().locator('[data-testid=chat-input]').inputValue(), 'Make the ending calmer');
    await problem.locator('[data-testid=chat-problem-fix]').click();
    await page().locator('[data-testid=assistants-panel]').waitFor();
  });
});
