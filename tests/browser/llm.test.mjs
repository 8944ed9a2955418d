// The local model page against the real montra binary in the simulation mode (nothing is fetched; the
// stand-in server plays llama-server): the machine and the catalogue with the recommendation, a
// download with its progress bar, the model running, and stop. Screenshots in both languages at two
// screen sizes; the 1366-wide ones also feed the tutorial.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { copyFile, mkdir, mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { ffmpeg, freePort, Session, shots, waitFor } from './page.mjs';

let s;
let root;
const page = () => s.page;

async function shotBoth(name) {
  // The tutorial takes its pictures from tour/ (tour/ru for the Russian page).
  const file = await s.shot(name);
  const ru = name.endsWith('-ru');
  const tour = path.join(shots, 'tour', ru ? 'ru' : '', 'llm.png');
  await mkdir(path.dirname(tour), { recursive: true });
  await copyFile(file, tour);
}

before(async () => {
  root = await mkdtemp(path.join(os.tmpdir(), 'montra-llm-'));
  const dir = path.join(root, 'trip');
  await mkdir(dir, { recursive: true });
  await ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=25:duration=3', '-c:v', 'libx264', '-preset', 'ultrafast',
    '-pix_fmt', 'yuv420p', path.join(dir, 'A.mp4')]);
  const llmPort = await freePort();
  s = await Session.open({ footageDir: dir, viewport: { width: 1366, height: 768 },
    env: { MONTRA_LLM_SIMULATE: '1', MONTRA_LLM_PORT: String(llmPort) } });
  await page().waitForSelector('[data-testid=tile]');
});

after(async () => {
  // The model server outlives the desk by design: end it here whatever happened.
  await s?.api('/api/llm/stop', { method: 'POST' }).catch(() => undefined);
  await s?.close();
  if (root) await rm(root, { recursive: true, force: true });
});

describe('local model page', () => {
  test('download, start and stop a model from the page', async () => {
    await page().locator('[data-testid=llm-open]').click();
    const panel = page().locator('[data-testid=llm-panel]');
    await panel.waitFor();
    await page().locator('[data-testid=llm-machine]').waitFor();
    assert.equal(await page().locator('[data-testid^=llm-row-]').count(), 4);
    // One model is recommended, and its row offers the download.
    const best = page().locator('tr:has([data-testid=llm-best])');
    assert.equal(await best.count(), 1);
    const id = (await best.getAttribute('data-testid')).replace('llm-row-', '');
    await page().locator(`[data-testid=llm-download-${id}]`).click();

    // The progress bar moves while the model downloads.
    await waitFor('the model download under way', async () => {
      const st = (await s.api('/api/llm')).body;
      return st.task?.active && st.task.phase === 'model' && st.task.fdone > 0 ? st : undefined;
    }, 60_000, 50);
    const bar = page().locator('[data-testid=llm-progress]');
    await bar.waitFor();
    await waitFor('the bar to fill a little', async () => {
      const w = await bar.evaluate((el) => el.getBoundingClientRect().width);
      return w > 0 ? w : undefined;
    }, 20_000, 50);
    await shotBoth('llm');

    // It starts by itself when the download ends, and shows as running.
    await page().locator('[data-testid=llm-running].ok').waitFor({ timeout: 90_000 });
    await page().locator('[data-testid=llm-task][data-phase=done]').waitFor({ timeout: 30_000 });
    const st = (await s.api('/api/llm')).body;
    assert.equal(st.running.ready, true);
    assert.equal(st.running.model, id);
    assert.equal(st.models.find((m) => m.id === id).downloaded, true);
    await waitFor('the server log in the page', async () => /args:/.test(await page().locator('[data-testid=llm-log]').innerText()) || undefined, 20_000);

    // The server's stages and steps come as codes: the English page reads no Russian, the Russian one
    // reads its own words for the same steps.
    const task = page().locator('[data-testid=llm-task]');
    assert.match(await task.innerText(), /Done: the model is running/);
    assert.doesNotMatch(await panel.innerText(), /[а-яё]/i);
    await page().locator('[data-lang=ru]').click();
    await page().locator('[data-testid=llm-open]', { hasText: 'Локальная модель' }).waitFor();
    assert.match(await task.innerText(), /Готово: модель работает/);
    assert.doesNotMatch(await task.innerText(), /Done: the model/);
    await shotBoth('llm-ru');
    await page().setViewportSize({ width: 1920, height: 1080 });
    await s.shot('llm-ru-1920');
    await page().locator('[data-lang=en]').click();
    await page().locator('[data-testid=llm-open]', { hasText: 'Local model' }).waitFor();
    await s.shot('llm-1920');
    await page().setViewportSize({ width: 1366, height: 768 });

    await page().locator(`[data-testid=llm-stop-${id}]`).click();
    await page().locator(`[data-testid=llm-start-${id}]`).waitFor({ timeout: 30_000 });
    assert.equal((await s.api('/api/llm')).body.running, null);
    await page().keyboard.press('Escape');
    await panel.waitFor({ state: 'detached' });
  });
});
