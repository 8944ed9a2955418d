// The library's search by meaning against the real binary: shot descriptions stored through the
// assistants' own tool, and the expansion answered by the fake Claude Code on the desk's search path.
// The literal match shows while the expansion is still held back; once it answers, a clip described as
// "golden hour over the sea" is found for "sunset on the beach" (and for the Russian query) while a harbour
// at noon, a mountain lake and a file merely named "sunset" are not. Screenshots at two screen sizes in
// both languages; the 1366-wide ones feed the tutorial.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { copyFile, mkdir, mkdtemp, readFile, rm, symlink } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { footage, Session, shots, waitFor } from './page.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

// What the fake assistant answers to every query: one group per idea of "sunset on the beach".
const GROUPS = [['sunset', 'dusk', 'golden'], ['beach', 'sea', 'shore', 'coast']];
const GOLDEN = 'Day 1/VID_20240703_175930.mp4';
const HARBOUR = 'phone/PXL_20240704_121530789.mp4';
const LAKE = 'Day 3/VID_20240705_090000.mp4';
const NAMED_SUNSET = 'Day 3/sunset.mp4';
const DESCRIPTIONS = [
  { clip: GOLDEN, desc: 'Golden hour over the sea, waves rolling onto the sand.', tags: ['sea', 'golden hour', 'waves', 'sand'] },
  { clip: HARBOUR, desc: 'A harbour at noon with fishing boats on the sea.', tags: ['sea', 'boats', 'harbour'] },
  { clip: LAKE, desc: 'A mountain lake at dawn, mist over the water.', tags: ['lake', 'mountains', 'mist'] },
];

let root;
let cliLog;
let s;
let keyOf;
const page = () => s.page;

// The clip ids of the tiles on screen, sorted.
const shownIds = () =>
  page().evaluate(() => [...document.querySelectorAll('[data-testid=tile]')].map((t) => t.getAttribute('title')).sort());
const note = () => page().locator('[data-testid=meaning-note]');
const noteState = () => note().getAttribute('data-state');
const waitNote = (state) => waitFor(`the meaning note to say ${state}`, async () => (await noteState()) === state, 30_000);
const waitShown = (what, ids) =>
  waitFor(what, async () => {
    const now = await shownIds();
    return JSON.stringify(now) === JSON.stringify([...ids].sort()) ? now : undefined;
  }, 30_000);
async function search(text) {
  await page().locator('[data-testid=filter-text]').fill(text);
}
// Where the search box and the meaning note start: what search by meaning says must never move them.
// (The head's height is left out: the preview counts after the note may wrap while previews are made.)
const headBoxes = () =>
  page().evaluate(() => {
    const head = document.querySelector('.library .filters');
    const at = (el) => {
      const r = el.getBoundingClientRect();
      return [Math.round(r.x), Math.round(r.y)];
    };
    const input = head.querySelector('[data-testid=filter-text]');
    return { input: [...at(input), Math.round(input.getBoundingClientRect().width)], note: at(head.querySelector('[data-testid=meaning-note]')) };
  });
// The room the meaning note has, for the layout check at each width.
const noteRoom = () => page().evaluate(() => {
  const el = document.querySelector('[data-testid=meaning-note]');
  return { room: el.clientWidth, needs: el.scrollWidth,
    row: [...el.parentElement.children].map((c) => `${c.className || c.tagName}:${Math.round(c.getBoundingClientRect().width)}:${c.textContent.slice(0, 20)}`).join(' | ') };
});

async function tutorialShot(lang) {
  const file = await s.shot(`search/meaning-1366-${lang}`);
  const tour = path.join(shots, 'tour', lang === 'ru' ? 'ru' : '', 'search.png');
  await mkdir(path.dirname(tour), { recursive: true });
  await copyFile(file, tour);
}

// Types a query while its expansion is held back (`held` collects the page's requests to the desk), then
// lets the expansion through.
async function literalThenMeaning(asked, held) {
  const idle = await headBoxes();
  await search('sunset');
  // The file named "sunset" is there while the expansion is held back.
  await waitShown('the literal match', [NAMED_SUNSET]);
  await waitNote('pending');
  assert.equal(held.length, 1);
  assert.deepEqual(await shownIds(), [NAMED_SUNSET]);
  assert.equal((await note().textContent()).trim(), 'by meaning…');
  assert.match(await note().getAttribute('title'), /^Searching by meaning/);
  const pending = await headBoxes();
  // The page sent the query, the chat's assistant and the library's tags, the most frequent first.
  assert.equal(asked.length, 1);
  assert.equal(asked[0].q, 'sunset');
  assert.equal(asked[0].engine, 'claude');
  assert.equal(asked[0].vocab[0], 'sea');
  assert.deepEqual([...asked[0].vocab].sort(), ['boats', 'golden hour', 'harbour', 'lake', 'mist', 'mountains', 'sand', 'sea', 'waves']);

  await held[0].continue();
  await waitNote('done');
  await waitShown('the clip found by meaning', [NAMED_SUNSET, GOLDEN]);
  assert.equal((await note().textContent()).trim(), '+1 by meaning');
  const title = await note().getAttribute('title');
  assert.match(title, /Claude Code/);
  assert.match(title, /sunset, dusk, golden/);
  assert.match(title, /beach, sea, shore, coast/);
  assert.deepEqual(await headBoxes(), pending);
  assert.deepEqual(pending, idle);
  // Claude Code got the query and the tags, never a description.
  const args = await readFile(path.join(cliLog, 'claude.args'), 'utf8');
  assert.match(args, /User's search query \(any language\): sunset/);
  assert.match(args, /Tags that exist in the library: sea, /);
  assert.doesNotMatch(args, /rolling|fishing boats/);
}

before(async () => {
  root = await mkdtemp(path.join(os.tmpdir(), 'montra-search-'));
  const dir = await footage(path.join(root, 'trip'));
  const bin = path.join(root, 'bin');
  cliLog = path.join(root, 'cli');
  await mkdir(bin, { recursive: true });
  await mkdir(cliLog, { recursive: true });
  await symlink(path.join(repo, 'tests/fixtures/fake-assistant-cli'), path.join(bin, 'claude'));
  s = await Session.open({ footageDir: dir, viewport: { width: 1366, height: 768 }, env: {
    PATH: `${bin}:${process.env.PATH}`, FAKE_CLI_LOG: cliLog, FAKE_CLI_ANSWER: JSON.stringify({ groups: GROUPS }) } });
  const lib = (await s.api('/api/library')).body;
  keyOf = new Map(lib.items.map((i) => [i.id, i.key]));
  for (const id of [GOLDEN, HARBOUR, LAKE, NAMED_SUNSET]) assert.ok(keyOf.has(id), id);
  // The preview counts share the row with the meaning note: the pictures are taken once they are gone.
  await waitFor('every preview and proxy', async () => {
    const p = (await s.api('/api/progress')).body;
    return p.thumbs?.[0] === p.thumbs?.[1] && p.proxies?.[0] === p.proxies?.[1] ? p : undefined;
  }, 300_000, 500);
  const stored = await s.mcp('set_descriptions', { items: DESCRIPTIONS, by: 'claude' });
  assert.ok(!stored.result?.isError, JSON.stringify(stored));
  // The page reads the summaries at its start.
  const summaries = page().waitForResponse((r) => r.url().endsWith('/api/analysis') && r.status() === 200);
  await page().reload();
  await summaries;
  await page().waitForSelector('[data-testid=tile]');
});

after(async () => {
  await s?.close();
  if (root) await rm(root, { recursive: true, force: true });
});

describe('search by meaning', () => {
  test('the literal match shows at once; the meaning adds the described clip once it answers', async () => {
    const asked = [];
    const held = [];
    const record = (r) => r.url().endsWith('/api/search_expand') && asked.push(JSON.parse(r.postData()));
    page().on('request', record);
    await page().route('**/api/search_expand', (route) => held.push(route));
    try {
      await literalThenMeaning(asked, held);
    } finally {
      await page().unroute('**/api/search_expand');
      page().off('request', record);
    }
  });

  test('"sunset on the beach" finds the golden hour over the sea and nothing unrelated', async () => {
    // Another wording at each width, so that each one is asked and answered anew.
    const queries = { 1024: 'beach at sunset', 1366: 'sunset on the beach', 1920: 'sunset by the sea' };
    for (const w of [1024, 1366, 1920]) {
      await page().setViewportSize({ width: w, height: w === 1920 ? 1080 : 768 });
      await search('');
      await waitFor('every clip', async () => (await page().locator('[data-testid=item-count]').textContent()) === '16 items');
      const idle = await headBoxes();
      await search(queries[w]);
      await waitNote('done');
      await waitShown('only the golden hour', [GOLDEN]);
      assert.equal((await note().textContent()).trim(), '+1 by meaning');
      assert.deepEqual(await headBoxes(), idle, `the library head at ${w} px`);
      const { room, needs, row } = await noteRoom();
      assert.ok(needs <= room, `the note fits at ${w} px: ${needs} > ${room}: ${row}`);
      if (w === 1366) await tutorialShot('en');
      if (w === 1920) await s.shot('search/meaning-1920-en');
    }
    assert.match(await page().locator('[data-testid=item-count]').textContent(), /^1 of 16$/);
    // Back to an earlier query: its answer is kept, nothing is asked again.
    let asked = 0;
    const count = (r) => r.url().endsWith('/api/search_expand') && asked++;
    page().on('request', count);
    await page().setViewportSize({ width: 1366, height: 768 });
    await search('sunset on the beach');
    await waitShown('only the golden hour again', [GOLDEN]);
    assert.equal(await noteState(), 'done');
    await search('sunset');
    await waitShown('the earlier answer', [NAMED_SUNSET, GOLDEN]);
    assert.equal(await noteState(), 'done');
    page().off('request', count);
    assert.equal(asked, 0);
  });

  test('in Russian, a Russian query finds the same clip', async () => {
    await page().locator('[data-lang=ru]').click();
    await search('закат на пляже');
    await waitNote('done');
    await waitShown('only the golden hour', [GOLDEN]);
    assert.equal((await note().textContent()).trim(), '+1 по смыслу');
    const { room, needs, row } = await noteRoom();
    assert.ok(needs <= room, `the note fits: ${needs} > ${room}: ${row}`);
    assert.match(await note().getAttribute('title'), /Claude Code/);
    assert.match(await note().getAttribute('title'), /по смыслу/);
    await tutorialShot('ru');
    await page().setViewportSize({ width: 1920, height: 1080 });
    await waitFor('the grid laid out again', () => page().evaluate(() => document.querySelector('[data-testid=grid]')?.clientWidth > 900));
    await s.shot('search/meaning-1920-ru');
    await page().setViewportSize({ width: 1366, height: 768 });
    await page().locator('[data-lang=en]').click();
  });

  test('a failed expansion leaves the literal match and says why in its tooltip', async () => {
    // The local model as the chat's assistant, and none running.
    await page().evaluate(() => localStorage.setItem('montra.chat.engine', 'local'));
    await page().reload();
    await page().waitForSelector('[data-testid=tile]');
    const idle = await headBoxes();
    await search('sunset');
    await waitNote('error');
    assert.deepEqual(await shownIds(), [NAMED_SUNSET]);
    assert.match(await note().textContent(), /by meaning/);
    assert.match(await note().getAttribute('title'), /failed: no model/);
    assert.deepEqual(await headBoxes(), idle);
    await s.shot('search/meaning-error-1366-en');
    assert.doesNotMatch(s.log, /\[page error\]/);
  });
});
