// Finishing a film on the desk page against the real montra binary: on-screen texts placed over the
// picture, a colour look on one clip, a dissolve, music uploaded from a file, the Level button, and the
// render — then the film itself is measured: its length, the title's pixels, the look's colour, the
// levelled loudness of two pieces recorded 16 LU apart, and the music ducking under a piece with sound.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { execFile } from 'node:child_process';
import { mkdir, mkdtemp, readdir, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { ffmpeg, Session, waitFor } from './page.mjs';

const run = promisify(execFile);
let s;
let root;
let dir;
const page = () => s.page;

// A clip of one colour with a 1 kHz tone at a peak amplitude (0 for silence), `sec` seconds long.
async function clip(name, colour, amp, sec) {
  await ffmpeg(['-f', 'lavfi', '-i', `color=c=${colour}:size=320x180:rate=30:duration=${sec}`,
    '-f', 'lavfi', '-i', `aevalsrc=${amp}*sin(2*PI*1000*t):s=48000:d=${sec}`,
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-b:a', '128k', '-shortest', path.join(dir, name)]);
}

// The film's mean colour over a moment as [r, g, b], and over a horizontal band of the frame.
async function rgb(film, at, crop = null) {
  const vf = `${crop ? `crop=${crop},` : ''}scale=1:1:flags=area`;
  const { stdout } = await run('ffmpeg', ['-nostdin', '-v', 'error', '-ss', String(at), '-i', film, '-frames:v', '1', '-vf', vf,
    '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], { encoding: 'buffer' });
  return [...stdout.subarray(0, 3)];
}

// The film's sound between two times after a filter: integrated loudness (LUFS) and mean volume (dB).
async function loudness(film, from, to, filter) {
  const { stderr } = await run('ffmpeg', ['-nostdin', '-nostats', '-ss', String(from), '-t', String(to - from), '-i', film,
    '-af', `${filter},ebur128,volumedetect`, '-f', 'null', '-'], { maxBuffer: 1 << 24 });
  const lufs = [...stderr.matchAll(/I:\s+(-?[\d.]+) LUFS/g)].at(-1)?.[1];
  const mean = /mean_volume: (-?[\d.]+) dB/.exec(stderr)?.[1];
  return { lufs: Number(lufs), mean: Number(mean) };
}

async function selectCard(n) {
  await page().locator(`[data-testid=card][data-index="${n - 1}"]`).click();
  const tab = page().locator('[data-testid=tab-card]');
  if (await tab.isVisible()) await tab.click();
  await page().locator('[data-testid=card-inspector]').waitFor();
}

before(async () => {
  root = await mkdtemp(path.join(os.tmpdir(), 'montra-finish-'));
  dir = path.join(root, 'trip');
  await mkdir(dir, { recursive: true });
  // Two pieces of the same picture recorded 16 LU apart (about −30 and −14 LUFS), two silent grey ones.
  await clip('a_quiet.mp4', '0x406080', 0.0447, 3);
  await clip('b_loud.mp4', '0x406080', 0.2818, 3);
  await clip('c_silent.mp4', 'gray', 0, 3);
  await clip('d_silent.mp4', 'gray', 0, 3);
  // A whisper (about −45 LUFS, peaks near −42 dBFS): more than the usual gain can bring up.
  await clip('e_whisper.mp4', '0x203040', 0.0079, 3);
  // The music: a low tone, so it can be told apart from the pieces' own sound by frequency.
  await ffmpeg(['-f', 'lavfi', '-i', 'aevalsrc=0.5*sin(2*PI*200*t):s=48000:d=12', '-c:a', 'libmp3lame', path.join(root, 'walk.mp3')]);
  s = await Session.open({ footageDir: dir, viewport: { width: 1366, height: 768 } });
  await page().waitForSelector('[data-testid=tile]');
});

after(async () => {
  await s?.close();
  if (root) await rm(root, { recursive: true, force: true });
});

describe('finishing the film', () => {
  test('texts, a look, music, levelling and the render, measured in the film', async (t) => {
    const added = await s.mcp('storyboard_add', { items: [
      { type: 'clip', clip: 'a_quiet.mp4', start: 0, end: 2.5 },
      { type: 'clip', clip: 'b_loud.mp4', start: 0.5, end: 2.5 },
      { type: 'clip', clip: 'c_silent.mp4', start: 0, end: 2 },
      { type: 'clip', clip: 'd_silent.mp4', start: 0, end: 2 },
    ] });
    assert.ok(!added.result?.isError, JSON.stringify(added));
    await waitFor('the cards on the page', async () => (await page().locator('[data-testid=card]').count()) === 4);

    // A title on card 1, dragged to the upper part of the picture.
    await selectCard(1);
    await page().locator('[data-testid=add-text]').click();
    const title = page().locator('[data-testid=screen-text]');
    await title.waitFor();
    await page().locator('[data-testid=text-text]').fill('Alps 2026');
    await page().locator('[data-testid=text-text]').press('Enter');
    const frame = await page().locator('[data-testid=text-overlay]').boundingBox();
    const box = await title.boundingBox();
    await page().mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page().mouse.down();
    await page().mouse.move(frame.x + frame.width * 0.5, frame.y + frame.height * 0.3, { steps: 5 });
    await page().mouse.up();
    await waitFor('the title placed by hand', async () => {
      const tx = (await s.api('/api/state')).body.board[0].texts?.[0];
      return tx && tx.text === 'Alps 2026' && tx.style === 'title' && Math.abs(tx.y - 0.3) < 0.03 && Math.abs(tx.x - 0.5) < 0.03;
    });
    await s.shot('finish/texts');

    // A dissolve into card 2.
    await selectCard(2);
    await page().locator('[data-testid=card-inspector] select').filter({ has: page().locator('option[value=dissolve]') }).selectOption('dissolve');
    // A caption on card 3.
    await selectCard(3);
    await page().locator('[data-testid=add-text]').click();
    await page().locator('[data-testid=text-style]').selectOption('caption');
    await page().locator('[data-testid=text-text]').fill('Lake trail');
    await page().locator('[data-testid=text-text]').press('Enter');
    // The warm look on card 4's clip only.
    await selectCard(4);
    await page().locator('[data-testid=card-grade]').selectOption('warm');
    await waitFor('the clip\'s own look', async () => (await s.api('/api/state')).body.clips['d_silent.mp4']?.grade?.preset === 'warm');

    // Music from a file, as a track under the storyboard with its waveform.
    await page().locator('[data-testid=add-sound]').click();
    await page().locator('[data-testid=sound-file]').setInputFiles(path.join(root, 'walk.mp3'));
    await page().locator('[data-testid=track-lane] canvas').waitFor();
    // The page saves just after it draws: the track reaches the project a moment after its lane.
    const track = await waitFor('the track saved', async () => (await s.api('/api/state')).body.audio?.[0]);
    assert.equal(track.path, 'audio/walk.mp3');
    assert.equal(track.duck, true);

    // Level: the quiet piece comes up, the loud one down, the music sits under them.
    await page().locator('[data-testid=level]').click();
    await page().locator('[data-testid=notice]', { hasText: 'LUFS' }).waitFor({ timeout: 120_000 });
    const levelled = (await s.api('/api/state')).body;
    assert.equal(levelled.board[0].gain, 3, JSON.stringify(levelled.board[0]));
    assert.ok(Math.abs(levelled.board[1].gain - 0.5) < 0.03, JSON.stringify(levelled.board[1]));
    assert.ok(levelled.audio[0].vol < 0.5, JSON.stringify(levelled.audio[0]));
    await page().locator('[data-testid=track-block]').click();
    await page().locator('[data-testid=track-panel]').waitFor();
    await s.shot('finish/sound');
    await page().keyboard.press('Escape');

    await page().locator('[data-testid=render-open]').click();
    await page().locator('[data-testid=render-start]').click();
    const file = await waitFor('the film', async () => {
      const p = (await s.api('/api/render_progress')).body;
      if (p?.builtin && !p.active && p.finished) {
        assert.ok(p.ok, JSON.stringify(p));
        return p.file;
      }
      return undefined;
    }, 300_000, 250);
    await page().locator('[data-testid=watch-film]').click();
    await page().waitForFunction(() => document.querySelector('[data-testid=film]')?.readyState >= 1, null, { timeout: 30_000 });
    const film = path.join(dir, '_montra', 'studio', 'renders', file);

    // 2.5 + 2 + 2 + 2 s, less the 0.5 s dissolve.
    const { stdout } = await run('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', film]);
    assert.ok(Math.abs(Number(stdout) - 8) < 0.1, `film of ${stdout} s`);
    // The title's band on card 1 and on card 2, which shows the same picture without a title.
    const band = 'iw*0.4:ih*0.12:iw*0.3:ih*0.24';
    const withTitle = await rgb(film, 0.8, band);
    const without = await rgb(film, 3.2, band);
    assert.ok(withTitle.some((v, i) => Math.abs(v - without[i]) > 8), `${withTitle} vs ${without}`);
    // The warm look: card 4's grey turns redder than card 3's.
    const plain = await rgb(film, 5.0, 'iw:ih*0.3:0:0');
    const warm = await rgb(film, 7.0, 'iw:ih*0.3:0:0');
    assert.ok(warm[0] / warm[2] > (plain[0] / plain[2]) * 1.05, `warm ${warm} vs plain ${plain}`);
    // Levelled: the two pieces' own sound (the 1 kHz band) within 1 LU of each other.
    const speech = 'highpass=f=600,highpass=f=600';
    const a = await loudness(film, 0.2, 1.8, speech);
    const b = await loudness(film, 2.7, 3.8, speech);
    assert.ok(Math.abs(a.lufs - b.lufs) < 1, `${a.lufs} vs ${b.lufs} LUFS`);
    // Ducked: the music (the 200 Hz band) is at least 6 dB quieter under a piece with sound than under
    // a silent one.
    const music = 'lowpass=f=400,lowpass=f=400';
    const under = await loudness(film, 0.5, 1.8, music);
    const free = await loudness(film, 4.4, 5.6, music);
    assert.ok(free.mean - under.mean >= 6, `music ${under.mean} dB under sound, ${free.mean} dB in the silent span`);
    t.diagnostic(`film ${Number(stdout)} s; title band ${withTitle} vs ${without}; grey ${plain} → warm ${warm}; `
      + `pieces ${a.lufs} / ${b.lufs} LUFS; music ${under.mean} dB under sound, ${free.mean} dB in silence`);
  });

  test('the render panel and a text being placed, in Russian on a large screen', async () => {
    await page().setViewportSize({ width: 1920, height: 1080 });
    await page().locator('[data-testid=film-close]').click().catch(() => undefined);
    await page().locator('.seg-switch [data-lang=ru]').click();
    await selectCard(1);
    // A point on the card's volume line, put there with Ctrl+click; a plain click only picks the card.
    const line = page().locator('[data-testid=card-volume-line]');
    const lb = await line.boundingBox();
    await page().mouse.click(lb.x + lb.width * 0.5, lb.y + lb.height * 0.2);
    await page().keyboard.down('Control');
    await page().mouse.click(lb.x + lb.width * 0.5, lb.y + lb.height * 0.7);
    await page().keyboard.up('Control');
    await waitFor('one point on the line', async () => {
      const env = (await s.api('/api/state')).body.board[0].env ?? [];
      return env.length >= 1 && env.some(([t, v]) => Math.abs(t - 1.25) < 0.1 && v < 0.7);
    });
    await page().locator('[data-testid=text-row]').first().click();
    await page().locator('[data-testid=screen-text]').first().waitFor();
    await s.shot('finish/ru/texts');
    await page().locator('[data-testid=track-block]').click();
    await page().locator('[data-testid=track-panel]').waitFor();
    await s.shot('finish/ru/sound');
    await page().locator('[data-testid=render-open]').click();
    await page().locator('[data-testid=render-panel]').waitFor();
    assert.match(await page().locator('[data-testid=render-panel]').innerText(), /звук/iu);
    await s.shot('finish/ru/render-panel');
    // The storyboard for another editor: an MLT project and an EDL in the export folder.
    await page().locator('[data-testid=export-timeline]').click();
    await page().locator('[data-testid=notice]', { hasText: 'Монтаж выгружен' }).waitFor({ timeout: 60_000 });
    const exported = await readdir(path.join(dir, '_montra', 'export'));
    assert.ok(exported.some((f) => f.endsWith('.mlt')) && exported.some((f) => f.endsWith('.edl')), exported.join(', '));
  });

  test('Level says which piece stays short of the target and offers the stronger gain its peaks allow', async () => {
    await page().setViewportSize({ width: 1366, height: 768 });
    // A clean screen for the tutorial's picture: no panel open, no earlier notices.
    // Escape closes one thing at a time, the topmost first.
    const open = () => page().locator('[data-testid=track-panel], [data-testid=render-panel]');
    for (let i = 0; i < 5 && (await open().count()) > 0; i++) await page().keyboard.press('Escape');
    await open().first().waitFor({ state: 'detached' });
    await s.dismissNotices();
    await page().locator('.seg-switch [data-lang=en]').click();
    const n = (await s.api('/api/state')).body.board.length;
    await s.mcp('storyboard_remove', { cards: Array.from({ length: n }, (_, i) => i + 1) });
    await s.mcp('storyboard_add', { items: [{ type: 'clip', clip: 'e_whisper.mp4', start: 0, end: 3 }] });
    await waitFor('the whisper alone on the board', async () => (await page().locator('[data-testid=card]').count()) === 1);
    await page().locator('[data-testid=level]').click();
    const warn = page().locator('[data-testid=notice]', { hasText: 'could not bring everything' });
    await warn.waitFor({ timeout: 120_000 });
    assert.match(await warn.textContent(), /#1 is \d+\.\d LU short/);
    await page().locator('[data-testid=notice]', { hasText: 'storyboard' }).locator('.x').click().catch(() => undefined);
    assert.equal((await s.api('/api/state')).body.board[0].gain, 3);
    await s.shot('tour/level-short');
    // The same in Russian, from a fresh measurement: a notice keeps the language it was made in.
    await warn.locator('.x').click();
    await page().locator('.seg-switch [data-lang=ru]').click();
    await page().locator('[data-testid=level]').click();
    const ru = page().locator('[data-testid=notice]', { hasText: 'Не всё удалось' });
    await ru.waitFor({ timeout: 120_000 });
    assert.match(await ru.textContent(), /#1 тише на \d+\.\d LU/);
    await s.shot('tour/ru/level-short');
    await ru.locator('[data-testid=notice-action]').click();
    const gain = await waitFor('the stronger gain', async () => {
      const g = (await s.api('/api/state')).body.board[0].gain;
      return g > 3 ? g : undefined;
    });
    // −45 LUFS wants +25 dB; the peaks (about −42 dBTP) leave room for the 8× (+18 dB) limit.
    assert.equal(gain, 8);
  });
});
