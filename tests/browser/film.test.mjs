// From storyboard to film on the desk page against the real montra binary: the Render button builds the
// render request from the storyboard, the progress shows, the finished film plays in the viewer;
// an assistant's `render` and `show_in_montra` with a render go through the same page.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { execFile } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { footage, Session, waitFor } from './page.mjs';

const run = promisify(execFile);
let s;
let dir;
let lib;
const page = () => s.page;

async function mcp(name, args) {
  const answer = await s.mcp(name, args);
  return { text: answer.result?.content?.[0]?.text ?? '', error: answer.result?.isError === true };
}

// The length of a finished render in seconds, as ffprobe reads it.
async function duration(file) {
  const { stdout } = await run('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', file]);
  return Number(stdout.trim());
}

// The newest finished render, waited for.
async function finished(after = null) {
  return waitFor('a finished render', async () => {
    const p = (await s.api('/api/render_progress')).body;
    if (p?.builtin && !p.active && p.finished && p.file !== after) {
      assert.ok(p.ok, JSON.stringify(p));
      return p.file;
    }
    return undefined;
  }, 240_000, 250);
}

before(async () => {
  dir = path.join(await mkdtemp(path.join(os.tmpdir(), 'montra-film-')), 'trip');
  await footage(dir);
  s = await Session.open({ footageDir: dir, viewport: { width: 1366, height: 768 } });
  lib = (await s.api('/api/library')).body;
  await page().waitForSelector('[data-testid=tile]');
});

after(async () => {
  await s?.close();
  if (dir) await rm(path.dirname(dir), { recursive: true, force: true });
});

describe('from storyboard to film', () => {
  let first;
  let second;

  test('Render builds the film from the storyboard and the viewer plays it', async () => {
    const [a, b] = lib.items.filter((i) => i.kind === 'video' && i.dur >= 3);
    const added = await mcp('storyboard_add', { items: [
      { type: 'chapter', title: 'Day 1' },
      { type: 'clip', clip: a.id, start: 0.5, end: 2 },
      { type: 'gap', note: 'drone', seconds: 3 },
      { type: 'clip', clip: b.id, start: 1, end: 2 },
    ] });
    assert.ok(!added.error, added.text);
    await waitFor('the cards on the page', async () => (await page().locator('[data-testid=card]').count()) === 4);
    await page().locator('[data-testid=render-open]').click();
    await page().locator('[data-testid=render-panel]').waitFor();
    await s.shot('film/render-panel');
    await page().locator('[data-testid=render-start]').click();
    // The AI fragment has no footage yet: the user is told it is left out.
    await page().locator('[data-testid=notice]', { hasText: '#3' }).waitFor();
    first = await finished();
    await page().locator('[data-testid=watch-film]').click();
    const film = page().locator('[data-testid=film]');
    await page().waitForFunction(() => document.querySelector('[data-testid=film]')?.readyState >= 1, null, { timeout: 30_000 });
    const shown = await film.evaluate((v) => v.duration);
    const onDisk = await duration(path.join(dir, '_montra', 'studio', 'renders', first));
    // 1.5 s and 1 s of footage; the AI fragment and the chapter take no time.
    assert.ok(Math.abs(onDisk - 2.5) < 0.15, `film of ${onDisk} s`);
    assert.ok(Math.abs(shown - onDisk) < 0.1, `${shown} vs ${onDisk}`);
    await s.shot('film/watch');
    await page().locator('[data-testid=film-close]').click();
    // The render's ffmpeg runs are in the log drawer, each with its outcome.
    await page().locator('[data-testid=render-open]').click();
    await page().locator('[data-testid=open-fflog]').click();
    const runs = page().locator('[data-testid=fflog-entry][data-kind=render]');
    await runs.first().waitFor();
    assert.ok(await runs.count() >= 2, 'a segment per piece and the assembly');
    await runs.first().locator('.state.ok').waitFor();
    await s.shot('film/fflog');
    await page().locator('[data-testid=fflog] .x').click();
    // The render's version is listed with its film; a label typed there is kept; a version saved by hand
    // joins the list.
    const version = page().locator('[data-testid=version]', { hasText: 'v001' });
    await version.waitFor();
    await version.locator('[data-testid=version-label]').fill('first look');
    await version.locator('[data-testid=version-label]').press('Enter');
    await waitFor('the label', async () => (await s.api('/api/versions')).body.find((v) => v.id === 'v001')?.label === 'first look');
    await page().locator('[data-testid=save-version]').click();
    await page().locator('[data-testid=version]', { hasText: 'v002' }).waitFor();
    assert.equal((await s.api('/api/versions')).body.find((v) => v.id === 'v002')?.kind, 'manual');
    await page().locator('[data-testid=render-open]').click();
  });

  test('an assistant\'s render goes through the page, and a second one while it runs is refused', async () => {
    const started = await mcp('render', { kind: 'preview' });
    assert.ok(!started.error, started.text);
    await waitFor('the render under way', async () => (await s.api('/api/render_progress')).body?.active === true, 30_000, 50);
    const again = await mcp('render', { kind: 'preview' });
    assert.deepEqual(again, { text: 'Error: a render is already running (render_status)', error: true });
    // A reload while it runs: the page that comes back shows the progress the server reports (it only
    // grows, so the page's figure catches up with one read now within a poll), and still tells when the
    // film is ready.
    await page().reload();
    await page().waitForSelector('[data-testid=tile]');
    const server = (await s.api('/api/render_progress')).body;
    if (server?.active && typeof server.pct === 'number') {
      const want = Math.floor(server.pct * 100);
      await waitFor(`the page at ${want}% or past it`, async () => {
        const shown = await page().locator('[data-testid=render-percent]').textContent({ timeout: 1000 }).catch(() => null);
        if (shown === null) return (await s.api('/api/render_progress')).body?.active === false || undefined;
        return Number(shown.replace('%', '')) >= want || undefined;
      }, 30_000, 100);
    }
    second = await finished(first);
    assert.notEqual(second, first);
    await page().locator('[data-testid=notice]', { hasText: `The film is ready: ${second}` }).waitFor();
    // An assistant asks to show a moment of the film.
    const shown = await mcp('show_in_montra', { render: second, at: 1 });
    assert.ok(!shown.error, shown.text);
    await page().locator(`[data-testid=film-viewer][data-file="${second}"]`).waitFor({ timeout: 5000 });
    await page().waitForFunction(() => {
      const v = document.querySelector('[data-testid=film]');
      return v && v.readyState >= 1 && Math.abs(v.currentTime - 1) < 0.05;
    }, null, { timeout: 30_000 });

    // A review note at this moment of the film: kept with the render and the time, shown over the
    // picture there, and a click on its time seeks back to it.
    await page().locator('[data-testid=render-note-input]').fill('too dark here');
    await page().locator('[data-testid=render-note-input]').press('Enter');
    await waitFor('the note', async () => (await s.api('/api/state')).body.notes.some((n) => n.kind === 'render' && n.path === second && Math.abs(n.t - 1) < 0.05 && n.text === 'too dark here'));
    await page().locator('[data-testid=notes-on-screen]', { hasText: 'too dark here' }).waitFor();
    // The note at 1 s reaches the card that played then, by the film's own plan: the first clip piece
    // (card 2, after the chapter), 1 s into it.
    const listed = await mcp('list_notes', {});
    assert.ok(!listed.error, listed.text);
    const find = (x) => (Array.isArray(x) ? x.map(find).find(Boolean)
      : x && typeof x === 'object' ? (x.text === 'too dark here' ? x : Object.values(x).map(find).find(Boolean)) : undefined);
    const placed = find(JSON.parse(listed.text));
    assert.ok(placed, listed.text);
    assert.equal(placed.card, 2, JSON.stringify(placed));
    assert.ok(Math.abs(placed.seconds_into_card - 1) < 0.05, JSON.stringify(placed));
    await s.shot('film/notes');
    await page().locator('[data-testid=film]').evaluate((v) => (v.currentTime = 0));
    await page().locator('[data-testid=notes-on-screen]').waitFor({ state: 'detached' });
    await page().locator('[data-testid=render-note] button').first().click();
    await page().locator('[data-testid=notes-on-screen]', { hasText: 'too dark here' }).waitFor();
  });

  test('a text font that is not installed is named with the finished film, in English and in Russian', async () => {
    await page().locator('[data-testid=film-close]').click().catch(() => undefined);
    const [a] = lib.items.filter((i) => i.kind === 'video' && i.dur >= 3);
    const state = (await s.api('/api/state')).body;
    const board = [{ uid: 'ft1', type: 'clip', clip: a.id, seg: null, note: '',
      texts: [{ id: 'tx1', text: 'Hello', style: 'title', start: 0, dur: 1, font: 'Nowhere Sans Xyz' }] }];
    const put = await s.api('/api/state', { method: 'PUT', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ ...state, board, notes: [] }) });
    assert.equal(put.status, 200, JSON.stringify(put.body));
    await waitFor('the card on the page', async () => (await page().locator('[data-testid=card]').count()) === 1);
    await page().locator('[data-testid=render-open]').click();
    await page().locator('[data-testid=render-start]').click();
    const third = await finished(second);
    assert.deepEqual((await s.api('/api/render_progress')).body.warning_codes,
      [{ code: 'font_missing', font: 'Nowhere Sans Xyz', used: 'DejaVu Sans' }]);
    // Said as soon as the film is done, and kept with it in the render panel, in the page's language.
    await page().locator('[data-testid=notice]', { hasText: 'The font “Nowhere Sans Xyz” is not installed' }).waitFor();
    assert.equal(await page().locator('[data-testid=notice].error').count(), 0, 'a film that was made is no failure');
    await page().locator('[data-testid=render-open]').click();
    const warnings = page().locator('[data-testid=render-warnings]');
    await warnings.locator('li', { hasText: 'The font “Nowhere Sans Xyz” is not installed, so the texts were set in “DejaVu Sans”.' }).waitFor();
    assert.ok((await warnings.textContent()).includes(third));
    await s.shot('film/warnings');
    await page().locator('.seg-switch [data-lang=ru]').click();
    await warnings.locator('li', { hasText: 'Шрифт «Nowhere Sans Xyz» не установлен — тексты набраны шрифтом «DejaVu Sans».' }).waitFor();
    await page().locator('.seg-switch [data-lang=en]').click();
  });
});
