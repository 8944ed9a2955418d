// The project screen: recent projects and places, a folder browser that marks projects and counts
// footage, a look into a folder, a refusal for a project open in another window, and opening another
// project, after which the page comes back by itself on the restarted server.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { Desk, homeEnv } from '../interop/desk.mjs';
import { ffmpeg, Session, waitFor } from './page.mjs';

let s;
let top;
let videos;
let current;

async function clips(dir, n, color = 'teal') {
  await mkdir(dir, { recursive: true });
  for (let i = 0; i < n; i++) {
    await ffmpeg(['-f', 'lavfi', '-i', `color=c=${color}:size=160x90:rate=10`, '-t', '1', '-pix_fmt', 'yuv420p', path.join(dir, `clip${i}.mp4`)]);
  }
}

async function project(dir, title) {
  await mkdir(path.join(dir, '_montra'), { recursive: true });
  await writeFile(path.join(dir, '_montra', 'state.json'), JSON.stringify({ settings: { title } }));
}

before(async () => {
  top = await mkdtemp(path.join(os.tmpdir(), 'montra-projects-'));
  videos = path.join(top, 'Videos');
  current = path.join(videos, 'Lake weekend');
  await clips(current, 2);
  await clips(path.join(videos, 'Altai 2024'), 3, 'orange');
  await project(path.join(videos, 'Altai 2024'), 'Altai: the long road');
  await clips(path.join(videos, 'Peru'), 2, 'purple');
  await clips(path.join(videos, 'Old cards', '2019', 'Crimea'), 1);
  await project(path.join(videos, 'Old cards', '2019', 'Crimea'), 'Crimea');
  await clips(path.join(videos, 'Old cards', 'Norway'), 1);
  await project(path.join(videos, 'Old cards', 'Norway'), '');
  await mkdir(path.join(videos, 'Empty'), { recursive: true });
  s = await Session.open({ footageDir: current, viewport: { width: 1366, height: 768 } });
  await mkdir(path.join(s.home, 'Videos'), { recursive: true });
  await s.page.waitForSelector('[data-testid=tile]');
});

after(async () => {
  await s?.close();
  if (top) await rm(top, { recursive: true, force: true });
});

const screen = () => s.page.locator('[data-testid=project-screen]');
const row = (name) => s.page.locator(`[data-testid=folder][data-name="${name}"]`);

async function openScreen() {
  await s.page.keyboard.press('Control+o');
  await screen().waitFor();
  await row('Altai 2024').waitFor();
}

describe('project screen', () => {
  test('Ctrl+O shows recent projects, places, and folders marked as projects with their footage', async () => {
    await openScreen();
    const recent = s.page.locator('[data-testid=recent]');
    await recent.first().waitFor();
    assert.match(await recent.first().textContent(), /Lake weekend.*open now/);
    const places = await s.page.locator('[data-testid=places] button').allTextContents();
    assert.ok(places.some((p) => p.includes('Home')), places.join(' | '));
    assert.ok(places.some((p) => p.includes('Videos')), places.join(' | '));

    assert.equal(await row('Altai 2024').locator('[data-testid=project-mark]').textContent(), 'Altai: the long road');
    assert.equal(await row('Altai 2024').locator('[data-testid=media-count]').textContent(), '3 videos and photos');
    assert.equal(await row('Peru').locator('[data-testid=project-mark]').count(), 0);
    assert.equal(await row('Peru').locator('[data-testid=media-count]').textContent(), '2 videos and photos');
    assert.equal(await row('Empty').locator('[data-testid=media-count]').count(), 0);
    await row('Altai 2024').click();
    await waitFor('the look into Altai', async () => (await s.page.locator('[data-testid=peek-media]').textContent().catch(() => ''))?.includes('3') || undefined);
    for (const [w, h] of [[1366, 768], [1920, 1080]]) {
      await s.page.setViewportSize({ width: w, height: h });
      await s.shot(w === 1366 ? 'projects' : `projects-${w}`);
    }
    await s.page.setViewportSize({ width: 1366, height: 768 });
  });

  test('a folder that holds projects says so and leads to them', async () => {
    await row('Old cards').click();
    const subs = s.page.locator('[data-testid=subprojects] button');
    await subs.first().waitFor();
    assert.deepEqual((await subs.allTextContents()).map((t) => t.trim()), ['Crimea', 'Norway']);
    assert.match(await s.page.locator('[data-testid=open-project]').textContent(), /Open as a new project/);
    await subs.first().click();
    const crimea = path.join(videos, 'Old cards', '2019', 'Crimea');
    await waitFor('the listing of Crimea', async () => (await s.page.inputValue('[data-testid=folder-path]')) === crimea || undefined);
    await s.page.click('[data-testid=folder-up]');
    await s.page.click('[data-testid=folder-up]');
    await s.page.click('[data-testid=folder-up]');
    await row('Peru').waitFor();
  });

  test('in Russian, at both screen sizes', async () => {
    await s.page.keyboard.press('Escape');
    await screen().waitFor({ state: 'detached' });
    await s.page.click('.topbar [data-lang=ru]');
    await openScreen();
    await row('Altai 2024').click();
    await waitFor('the Russian look', async () => (await s.page.locator('[data-testid=peek-media]').textContent().catch(() => ''))?.includes('Внутри 3') || undefined);
    assert.equal(await row('Peru').locator('[data-testid=media-count]').textContent(), '2 видео и фото');
    for (const [w, h] of [[1366, 768], [1920, 1080]]) {
      await s.page.setViewportSize({ width: w, height: h });
      await s.shot(w === 1366 ? 'projects-ru' : `projects-ru-${w}`);
    }
    await s.page.setViewportSize({ width: 1366, height: 768 });
    await s.page.keyboard.press('Escape');
    await screen().waitFor({ state: 'detached' });
    await s.page.click('.topbar [data-lang=en]');
  });

  test('a project open in another window is refused, with the way to that window', async () => {
    const other = await Desk.start(process.env.MONTRA_EXE, path.join(videos, 'Altai 2024'), { ...homeEnv(s.home), MONTRA_DATA_DIR: path.join(process.cwd(), '..', '..', 'data') });
    try {
      await openScreen();
      await row('Altai 2024').click();
      await s.page.locator('[data-testid=open-project]').waitFor();
      await s.page.click('[data-testid=open-project]');
      const outcome = s.page.locator('[data-testid=open-outcome]');
      await outcome.waitFor();
      assert.match(await outcome.textContent(), new RegExp(`already open in another Montra window \\(port ${other.port}\\)`));
      assert.equal(await s.page.locator('[data-testid=switch-window]').count(), 1);
      await s.shot('projects-other-window');
      const p = await s.api('/api/ping');
      assert.equal(p.body.root, current, 'nothing restarted');
    } finally {
      await other.stop();
    }
  });

  test('opening another project restarts on the same address and the page comes back on it', async () => {
    const before = (await s.api('/api/ping')).body;
    await row('Peru').click();
    await waitFor('the look into Peru', async () => (await s.page.locator('[data-testid=peek-media]').textContent().catch(() => ''))?.includes('2') || undefined);
    await s.page.click('[data-testid=open-project]');
    await s.page.locator('[data-testid=restarting]').waitFor();
    const after = await waitFor('the server on Peru', async () => {
      const p = await fetch(`${s.url}/api/ping`).then((r) => r.json(), () => undefined);
      return p && p.root === path.join(videos, 'Peru') && p.ready ? p : undefined;
    }, 90_000);
    assert.notEqual(after.boot, before.boot);
    await waitFor('the page on Peru', async () =>
      (await s.page.locator('.topbar [data-testid=project-title]').textContent().catch(() => '')) === 'Peru' || undefined, 60_000);
    await waitFor('Peru\'s two clips', async () => (await s.page.locator('[data-testid=tile]').count()) === 2 || undefined, 60_000);
    assert.equal(s.child.exitCode, null, 'the same process serves on');
    const projects = (await s.api('/api/projects')).body;
    assert.equal(projects.recent[0].root, path.join(videos, 'Peru'));
    // The other window's project came in between; the one this page had open is still listed.
    assert.ok(projects.recent.some((r) => r.root === current && !r.current), JSON.stringify(projects.recent));
  });

  test('a project that cannot be opened leads to another one from its error screen', async () => {
    const env = { ...homeEnv(s.home), MONTRA_DATA_DIR: path.join(process.cwd(), '..', '..', 'data') };
    const altai = path.join(videos, 'Altai 2024');
    const holder = await Desk.start(process.env.MONTRA_EXE, altai, env);
    const base = 20000 + Math.floor(Math.random() * 39000);
    const refused = spawn(process.env.MONTRA_EXE, [altai, '--port', String(base), '--no-browser'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    refused.stdout.on('data', (c) => (out += c));
    try {
      const port = await waitFor('the refused desk\'s address', () => /http:\/\/127\.0\.0\.1:(\d+)\//.exec(out)?.[1], 60_000);
      const url = `http://127.0.0.1:${port}`;
      await s.page.goto(url + '/');
      const error = s.page.locator('[data-testid=load-error]');
      await error.waitFor({ timeout: 60_000 });
      assert.match(await error.textContent(), /already open in another Montra window/);
      await s.page.click('[data-testid=open-other]');
      await row('Lake weekend').waitFor();
      await row('Lake weekend').click();
      await waitFor('the look into Lake weekend', async () => (await s.page.locator('[data-testid=peek-media]').textContent().catch(() => ''))?.includes('2') || undefined);
      await s.page.click('[data-testid=open-project]');
      await waitFor('the refused desk on Lake weekend', async () => {
        const p = await fetch(`${url}/api/ping`).then((r) => r.json(), () => undefined);
        return p && p.root === current && p.ready ? p : undefined;
      }, 90_000);
      await waitFor('the page on Lake weekend', async () =>
        (await s.page.locator('.topbar [data-testid=project-title]').textContent().catch(() => '')) === 'Lake weekend' || undefined, 60_000);
      assert.equal(refused.exitCode, null, 'the same process serves on');
    } finally {
      if (refused.exitCode === null && refused.signalCode === null) {
        const ended = new Promise((r) => refused.once('exit', r));
        refused.kill('SIGINT');
        await ended;
      }
      await holder.stop();
    }
  });
});
