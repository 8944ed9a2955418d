// The footage analysis from the desk page against the real montra binary: the Analysis panel starts the
// picture-and-sound stage, its progress shows, and the clip with a black middle gets its "dark" badge on
// the tile and its dark span and best pieces on the viewer's timeline; a clip with sound gets the speech
// badge; the rough cut then takes the lit piece instead of the middle. Both languages.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { ffmpeg, Session, waitFor } from './page.mjs';

let s;
let root;
let dir;
const page = () => s.page;

before(async () => {
  root = await mkdtemp(path.join(os.tmpdir(), 'montra-analysis-'));
  dir = path.join(root, 'trip');
  await mkdir(dir, { recursive: true });
  // 12 s of a lit test picture whose middle four seconds are black, with a steady tone: the dark span
  // is a problem, the lit ends hold the best pieces, and the sound counts as voice.
  await ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=25:duration=12', '-f', 'lavfi', '-i',
    'sine=frequency=300:sample_rate=48000:duration=12', '-vf', "drawbox=c=black:t=fill:enable='between(t,4,8)'",
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', path.join(dir, 'A_dark_middle.mp4')]);
  // A silent, evenly lit clip with nothing wrong.
  await ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=25:duration=6', '-c:v', 'libx264', '-preset', 'ultrafast',
    '-pix_fmt', 'yuv420p', path.join(dir, 'B_fine.mp4')]);
  s = await Session.open({ footageDir: dir, viewport: { width: 1366, height: 768 } });
  await page().waitForSelector('[data-testid=tile]');
});

after(async () => {
  await s?.close();
  if (root) await rm(root, { recursive: true, force: true });
});

describe('footage analysis', () => {
  test('the panel runs the picture-and-sound stage and the clips show what it found', async () => {
    await page().locator('[data-testid=analysis-open]').click();
    const panel = page().locator('[data-testid=analysis-panel]');
    await panel.waitFor();
    assert.equal(await page().locator('[data-testid=stage-basic]').isChecked(), true);
    assert.equal(await page().locator('[data-testid=stage-speech]').isChecked(), false);
    await page().locator('[data-testid=analysis-start]').click();
    // The run shows while it goes, and ends with every clip analysed.
    await waitFor('the run under way or done', async () => {
      const st = (await s.api('/api/analysis_status')).body;
      return st?.active === true || st?.counts?.basic === 2;
    }, 60_000, 50);
    await waitFor('both clips analysed', async () => {
      const st = (await s.api('/api/analysis_status')).body;
      return !st.active && st.counts?.basic === 2 ? st : undefined;
    }, 240_000, 250);
    const lib = (await s.api('/api/library')).body;
    const dark = lib.items.find((i) => i.name === 'A_dark_middle.mp4');
    const fine = lib.items.find((i) => i.name === 'B_fine.mp4');
    const darkTile = page().locator(`[data-testid=tile][data-key="${dark.key}"]`);
    await darkTile.locator('[data-testid=issue-badge][data-kind=dark]').waitFor({ timeout: 30_000 });
    await darkTile.locator('[data-testid=voice-badge]').waitFor();
    const fineTile = page().locator(`[data-testid=tile][data-key="${fine.key}"]`);
    assert.equal(await fineTile.locator('[data-testid=issue-badge]').count(), 0);
    assert.equal(await fineTile.locator('[data-testid=voice-badge]').count(), 0);
    await s.shot('analysis/panel');
    await page().keyboard.press('Escape');
    await panel.waitFor({ state: 'detached' });

    // The dark span lies over the black middle of the timeline; a best piece, a window of lit bins, may
    // take in at most one half-second bin of the black.
    await darkTile.click();
    const span = page().locator('[data-testid=issue-span][data-kind=dark]');
    await span.first().waitFor();
    const bar = await page().locator('[data-testid=timeline]').boundingBox();
    const box = await span.first().boundingBox();
    const from = ((box.x - bar.x) / bar.width) * 12;
    const to = ((box.x + box.width - bar.x) / bar.width) * 12;
    assert.ok(from > 3 && from < 5 && to > 7 && to < 9, `dark span drawn over ${from.toFixed(1)}–${to.toFixed(1)} s`);
    const best = page().locator('[data-testid=best-span]');
    assert.ok((await best.count()) >= 1, 'best pieces are drawn');
    for (const b of await best.all()) {
      const bb = await b.boundingBox();
      const a = ((bb.x - bar.x) / bar.width) * 12;
      const e = ((bb.x + bb.width - bar.x) / bar.width) * 12;
      const overlap = Math.max(0, Math.min(e, 8) - Math.max(a, 4));
      assert.ok(overlap <= 0.6, `a best piece ${a.toFixed(1)}–${e.toFixed(1)} s lies over the black`);
    }
    await page().locator('[data-testid=clip-analysis]').waitFor();
    await s.shot('analysis/timeline');

    // The rough cut now takes the clip's lit, sharp piece rather than its (black) middle.
    const cut = await s.mcp('auto_storyboard', {});
    assert.ok(!cut.result?.isError, JSON.stringify(cut));
    const st = (await s.api('/api/state')).body;
    const card = st.board.find((c) => c.clip === dark.id);
    assert.ok(card, JSON.stringify(st.board));
    const seg = st.clips[dark.id].segs.find((x) => x.id === card.seg);
    const overlap = Math.max(0, Math.min(seg.out, 8) - Math.max(seg.in, 4));
    assert.ok(overlap <= 0.6, `the rough cut took ${seg.in}–${seg.out} s of a clip black from 4 to 8 s`);

    // The cut checker sees the black span filling half of a piece (2–10 s of the clip).
    const uids = (await s.api('/api/state')).body.board.map((c) => c.uid);
    await s.mcp('storyboard_remove', { cards: uids });
    const added = await s.mcp('storyboard_add', { items: [{ type: 'clip', clip: dark.id, start: 2, end: 10 }] });
    assert.ok(!added.result?.isError, JSON.stringify(added));
    const report = (await s.mcp('check_cut', {})).result?.content?.[0]?.text ?? '';
    assert.match(report, /dark 4\.0–8\.0 s in the source/, report.slice(0, 600));
  });

  test('the panel in Russian on a large screen', async () => {
    await page().setViewportSize({ width: 1920, height: 1080 });
    await page().locator('.seg-switch [data-lang=ru]').click();
    await page().locator('[data-testid=analysis-open]').click();
    await page().locator('[data-testid=analysis-panel]').waitFor();
    assert.match(await page().locator('[data-testid=analysis-panel]').innerText(), /Картинка и звук/);
    await page().locator('[data-testid=analysis-counts]', { hasText: '2 / 2' }).waitFor();
    await s.shot('analysis/ru/panel');
  });
});
