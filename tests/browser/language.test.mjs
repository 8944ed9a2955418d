// An English page never shows Russian: in headless Chromium against the real binary, the page in English
// walks the library, the footage analysis, the local model (simulated), the chat, a rough cut,
// a preview render and an error the server answers, and at each step finds no Cyrillic in any visible
// text, tooltip, placeholder or notice. Then two pages in different languages work on one desk at once
// and each reads the server's messages in its own language.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { chromium, ffmpeg, freePort, Session, waitFor } from './page.mjs';

let s;
let root;
const page = () => s.page;
const CYRILLIC = /[\u0400-\u04FF]/;

// Every piece of text a user can see or hover on the page: visible text, titles, placeholders, labels
// and the values of text fields, each with where it was found.
async function russianOnPage(p = page()) {
  return p.evaluate((source) => {
    const re = new RegExp(source);
    const found = [];
    const text = document.body.innerText;
    for (const line of text.split('\n')) if (re.test(line)) found.push(`text: ${line.trim()}`);
    for (const el of document.querySelectorAll('[title], [placeholder], [aria-label], [alt], input, textarea')) {
      for (const a of ['title', 'placeholder', 'aria-label', 'alt']) {
        const v = el.getAttribute(a);
        if (v && re.test(v)) found.push(`${a} of <${el.tagName.toLowerCase()} ${el.dataset.testid ?? ''}>: ${v}`);
      }
      if ((el.tagName === 'INPUT' || el.tagName === 'TEXTAREA') && re.test(el.value)) found.push(`value: ${el.value}`);
    }
    return found;
  }, CYRILLIC.source);
}

async function noRussian(where, p = page()) {
  const found = await russianOnPage(p);
  assert.deepEqual(found, [], `Russian on the English page (${where}):\n${found.join('\n')}`);
}

// Watches the page while `work` runs: what shows for a moment (a stage, a notice) counts too.
async function noRussianWhile(where, work) {
  const seen = new Set();
  let watching = true;
  const watch = (async () => {
    while (watching) {
      for (const f of await russianOnPage().catch(() => [])) seen.add(f);
      await new Promise((r) => setTimeout(r, 100));
    }
  })();
  try {
    await work();
  } finally {
    watching = false;
    await watch;
  }
  for (const f of await russianOnPage()) seen.add(f);
  assert.deepEqual([...seen], [], `Russian on the English page (${where}):\n${[...seen].join('\n')}`);
}

before(async () => {
  root = await mkdtemp(path.join(os.tmpdir(), 'montra-language-'));
  const dir = path.join(root, 'trip');
  await mkdir(dir, { recursive: true });
  // Three clips over two days, so a rough cut has chapters to name.
  for (const [name, src, when] of [
    ['A_sea.mp4', 'testsrc2', '2024-07-03T09:00:00Z'],
    ['B_hills.mp4', 'smptebars', '2024-07-03T15:00:00Z'],
    ['C_lake.mp4', 'rgbtestsrc', '2024-07-04T10:00:00Z'],
  ])
    await ffmpeg(['-f', 'lavfi', '-i', `${src}=size=320x180:rate=25:duration=6`, '-f', 'lavfi', '-i', 'sine=frequency=440:duration=6',
      '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest',
      '-metadata', `creation_time=${when}`, path.join(dir, name)]);
  s = await Session.open({ footageDir: dir, viewport: { width: 1366, height: 768 }, lang: 'en',
    env: { MONTRA_LLM_SIMULATE: '1', MONTRA_LLM_PORT: String(await freePort()) } });
  await page().waitForSelector('[data-testid=tile]');
});

after(async () => {
  // The model server outlives the desk by design: end it here whatever happened.
  await s?.api('/api/llm/stop', { method: 'POST' }).catch(() => undefined);
  await s?.close();
  if (root) await rm(root, { recursive: true, force: true });
});

describe('an English page', () => {
  test('the library, with the tooltips of its tiles', async () => {
    await page().locator('[data-testid=tile]').first().hover();
    await noRussian('library');
  });

  test('the footage analysis, while it runs and after', async () => {
    await page().locator('[data-testid=analysis-open]').click();
    await page().locator('[data-testid=analysis-panel]').waitFor();
    await noRussianWhile('analysis', async () => {
      await page().locator('[data-testid=analysis-start]').click();
      await waitFor('the clips analysed', async () => {
        const st = (await s.api('/api/analysis_status')).body;
        return !st.active && st.counts?.basic === 3 ? st : undefined;
      }, 240_000, 250);
      await page().locator('[data-testid=analysis-panel] [data-testid=analysis-start]').waitFor();
    });
    await page().keyboard.press('Escape');
  });

  test('the local model: its download, start and messages', async () => {
    await page().locator('[data-testid=llm-open]').click();
    await page().locator('[data-testid=llm-panel]').waitFor();
    await page().locator('[data-testid=llm-machine]').waitFor();
    const best = page().locator('tr:has([data-testid=llm-best])');
    const id = (await best.getAttribute('data-testid')).replace('llm-row-', '');
    await noRussianWhile('local model', async () => {
      await page().locator(`[data-testid=llm-download-${id}]`).click();
      await page().locator('[data-testid=llm-running].ok').waitFor({ timeout: 120_000 });
      await page().locator('[data-testid=llm-task][data-phase=done]').waitFor({ timeout: 60_000 });
    });
    // A second download while the model is there: the server says no, in the page's words.
    const again = await s.api('/api/llm/download', { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Lang': 'en' },
      body: JSON.stringify({ id: 'no-such-model' }) });
    assert.ok(again.status >= 400, `a download of an unknown model: ${again.status}`);
    assert.ok(!CYRILLIC.test(again.body?.error ?? ''), `the English words of an error: ${again.body?.error}`);
    assert.equal(typeof again.body?.code, 'string', 'the error carries its code');
    await page().keyboard.press('Escape');
  });

  test('the chat with the local model, and a rough cut with its chapters named in English', async () => {
    // This window's user chose English: it stays so whatever another window chooses.
    await page().locator('.seg-switch [data-lang=en]').click();
    await page().locator('[data-testid=chat-open]').click();
    await page().locator('[data-testid=chat]').waitFor();
    await page().locator('[data-testid=chat-engine] [data-engine=local]').click();
    await page().locator('[data-testid=chat-engine] [data-engine=local].on').waitFor();
    await noRussianWhile('chat', async () => {
      await page().locator('[data-testid=chat-input]').fill('What can you do with this footage?');
      await page().locator('[data-testid=chat-input]').press('Enter');
      await page().locator('[data-testid=chat-reply]').first().waitFor({ timeout: 120_000 });
      await page().locator('[data-testid=chat-working]').waitFor({ state: 'detached', timeout: 120_000 });
    });
    // The rough cut as an assistant asks for it from this page (the request carries the page's language).
    await noRussianWhile('rough cut', async () => {
      const cut = await s.api('/mcp', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Lang': 'en' },
        body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'auto_storyboard', arguments: {} } }),
      });
      assert.ok(!cut.body?.result?.isError, JSON.stringify(cut.body));
      await waitFor('the rough cut on the storyboard', async () => (await page().locator('[data-testid=card]').count()) >= 3 || undefined, 60_000);
    });
    const board = (await s.api('/api/state')).body.board;
    const chapters = board.filter((c) => c.type === 'chapter').map((c) => c.title);
    assert.ok(chapters.length >= 2, `chapters for the two days: ${JSON.stringify(board)}`);
    for (const title of chapters) assert.ok(!CYRILLIC.test(title), `an English chapter title: ${title}`);
  });

  test('a preview render, its progress and the film at the end', async () => {
    await page().locator('[data-testid=render-open]').click();
    await page().locator('[data-testid=render-panel]').waitFor();
    await noRussianWhile('render', async () => {
      await page().locator('[data-testid=render-start]').click();
      await waitFor('the render to end', async () => {
        const st = (await s.api('/api/render_progress')).body;
        return st && !st.active && st.ok !== undefined && st.file ? st : undefined;
      }, 240_000, 250);
      await page().locator('[data-testid=watch-film]').waitFor({ timeout: 30_000 });
    });
    const st = (await s.api('/api/render_progress')).body;
    assert.equal(st.ok, true, JSON.stringify(st));
    assert.ok(!CYRILLIC.test(st.stage ?? ''), `the stage's English words: ${st.stage}`);
  });
});

describe('two languages at once', () => {
  test('a Russian page and an English page each read the server in their own language', async () => {
    // The second window is a Russian user's: its own browser profile and language.
    const other = await chromium.launchPersistentContext(path.join(root, 'chromium-ru'), {
      executablePath: process.env.MONTRA_CHROMIUM || '/usr/bin/chromium',
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
      viewport: { width: 1366, height: 768 },
      locale: 'ru-RU',
    });
    try {
      const ru = other.pages()[0] ?? (await other.newPage());
      await ru.goto(s.url + '/');
      await ru.waitForSelector('[data-testid=tile]');
      await ru.locator('.seg-switch [data-lang=ru]').click();
      await ru.locator('.seg-switch [data-lang=ru].on').waitFor();
      // The two pages ask at the same time, over and over; every answer is in the asker's language.
      const ask = (lang) => s.api('/mcp', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Lang': lang },
        body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'check_cut', arguments: {} } }),
      }).then((a) => ({ lang, text: JSON.stringify(a.body) }));
      const answers = await Promise.all(Array.from({ length: 40 }, (_, i) => ask(i % 2 ? 'ru' : 'en')));
      for (const a of answers) {
        if (a.lang === 'en') assert.ok(!CYRILLIC.test(a.text), `an English request answered in Russian: ${a.text}`);
        else assert.ok(CYRILLIC.test(a.text), `a Russian request answered in English: ${a.text}`);
      }
      // The English page still speaks English after the Russian one spoke.
      await page().reload();
      await page().waitForSelector('[data-testid=tile]');
      await page().waitForFunction(() => document.documentElement.lang === 'en');
      await noRussian('after a Russian page worked beside it');
    } finally {
      await other.close();
    }
  });
});
