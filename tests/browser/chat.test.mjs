// The assistant chat from the desk page against the real binary and the real Claude Code, whose model is
// the scripted stand-in: a typed message, the reply and the tool call arriving live, the storyboard edit
// the assistant made through the desk's tools, a layout it offered accepted from the chat, and an outside
// assistant's build_film starting a chat run. Both languages, two screen sizes.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { spawn } from 'node:child_process';
import http from 'node:http';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { ffmpeg, Session, waitFor } from './page.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
let s;
let root;
let dir;
let model;
// Another site's server: every request it gets is a leak.
const leaks = [];
const leakServer = http.createServer((req, res) => {
  leaks.push(req.url);
  res.writeHead(200, { 'Content-Type': 'image/png' });
  res.end();
});
let leakUrl = '';
const page = () => s.page;

const RULES = (work) => [
  {
    match: 'put the first clip',
    steps: [
      { text: 'Adding **A_sea.mp4** to the storyboard.', tool: 'mcp__montra__storyboard_add', input: { items: [{ clip: 'A_sea.mp4' }] } },
      { text: 'Done:\n\n- the sea clip is card 1\n- nothing else changed' },
    ],
  },
  {
    match: 'offer a layout',
    steps: [
      { tool: 'Write', input: { file_path: path.join(work, 'claude_cut.json'), content: JSON.stringify({ title: 'Two shots', note: 'sea, then hills', items: [{ type: 'clip', file: 'A_sea.mp4' }, { type: 'clip', file: 'B_hills.mp4' }] }) } },
      { text: 'I have offered a layout of two shots.' },
    ],
  },
  { match: 'Build the film edit', steps: [{ text: 'Building the edit from your marks.' }] },
  // A reply steered by what the assistant read: a picture whose address would carry data out.
  { match: 'picture of the view', steps: [{ text: `Here it is: ![the view](${leakUrl}?board=secret)` }] },
];

async function startModel(folder) {
  const child = spawn('python3', [path.join(repo, 'tools/claude-standin/claude_standin.py'), '--port', '0',
    '--script', path.join(folder, 'rules.json'), '--log', path.join(folder, 'requests.jsonl')], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (c) => (out += c));
  const port = await waitFor('the model stand-in', () => /^(\d+)\n/.exec(out)?.[1], 20_000);
  return { child, port };
}

before(async () => {
  root = await mkdtemp(path.join(os.tmpdir(), 'montra-chat-'));
  dir = path.join(root, 'trip');
  await mkdir(dir, { recursive: true });
  for (const [name, src] of [['A_sea.mp4', 'testsrc2'], ['B_hills.mp4', 'smptebars']])
    await ffmpeg(['-f', 'lavfi', '-i', `${src}=size=320x180:rate=25:duration=4`, '-c:v', 'libx264', '-preset', 'ultrafast',
      '-pix_fmt', 'yuv420p', path.join(dir, name)]);
  await new Promise((r) => leakServer.listen(0, '127.0.0.1', r));
  leakUrl = `http://127.0.0.1:${leakServer.address().port}/leak.png`;
  const folder = path.join(root, 'model');
  await mkdir(folder, { recursive: true });
  await writeFile(path.join(folder, 'rules.json'), JSON.stringify({ rules: RULES(path.join(dir, '_montra')) }));
  model = await startModel(folder);
  s = await Session.open({
    footageDir: dir,
    viewport: { width: 1366, height: 768 },
    env: {
      ANTHROPIC_BASE_URL: `http://127.0.0.1:${model.port}`,
      ANTHROPIC_API_KEY: 'sk-ant-standin',
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
      DISABLE_AUTOUPDATER: '1',
      PATH: `${path.join(repo, 'tools/assistants/node_modules/.bin')}:${process.env.PATH}`,
    },
  });
  await page().waitForSelector('[data-testid=tile]');
  // The stand-in takes an API key: Claude Code gets one only once API billing is chosen.
  const billed = await s.api('/api/claude/billing', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ engine: 'claude', mode: 'key' }),
  });
  assert.equal(billed.status, 200);
});

after(async () => {
  await s?.close();
  model?.child.kill();
  leakServer.close();
  if (root) await rm(root, { recursive: true, force: true });
});

const cards = async () => (await s.api('/api/state')).body.board.length;

describe('assistant chat', () => {
  test('a message runs Claude Code, its reply and tool call arrive live, and its edit lands on the storyboard', async () => {
    await page().locator('[data-testid=chat-open]').click();
    await page().locator('[data-testid=chat]').waitFor();
    // The engine shows as installed once its status is read.
    await page().locator('[data-testid=chat-engine] [data-engine=claude] .dot.ok').waitFor({ timeout: 60_000 });
    await page().locator('[data-testid=chat-input]').fill('Please put the first clip on the storyboard');
    await page().locator('[data-testid=chat-input]').press('Enter');
    await page().locator('[data-testid=chat-user]').waitFor();
    await page().locator('[data-testid=chat-working]').waitFor();
    const tool = page().locator('[data-testid=chat-tool]').first();
    await tool.waitFor({ timeout: 120_000 });
    assert.match(await tool.textContent(), /storyboard_add/);
    await page().locator('[data-testid=chat-result]').waitFor({ timeout: 120_000 });
    // The reply is Markdown: a list, bold text.
    const replies = page().locator('[data-testid=chat-reply]');
    assert.equal(await replies.first().locator('b').textContent(), 'A_sea.mp4');
    assert.equal(await replies.last().locator('li').count(), 2);
    assert.match(await tool.textContent(), /✓/);
    // The edit came through the desk's own tools and is on the page's storyboard.
    await waitFor('the card on the board', async () => (await cards()) === 1 || undefined, 30_000);
    await page().locator('[data-testid=card]').first().waitFor();
    await page().locator('[data-testid=chat-working]').waitFor({ state: 'detached' });
    await s.shot('chat/chat');
    await page().setViewportSize({ width: 1920, height: 1080 });
    await s.shot('chat/chat-1920');
    await page().setViewportSize({ width: 1366, height: 768 });
  });

  test('a layout the assistant offers is accepted from the chat', async () => {
    await page().locator('[data-testid=chat-input]').fill('Now offer a layout of both clips');
    await page().locator('[data-testid=chat-send]').click();
    const accept = page().locator('[data-testid=chat-accept]');
    await accept.waitFor({ timeout: 120_000 });
    await accept.click();
    await waitFor('the offered layout on the board', async () => (await cards()) === 2 || undefined, 30_000);
    const convs = (await s.api('/api/claude/convs')).body;
    assert.equal(convs.length, 1, 'the second message went into the same conversation');
    assert.equal(convs[0].title, 'Please put the first clip on the storyboard');
  });

  test("an outside assistant's build_film starts a chat run on the open page", async () => {
    const answer = await s.mcp('build_film', { instructions: 'keep it under a minute' });
    assert.ok(!answer.result?.isError, JSON.stringify(answer));
    await waitFor('the build request in the chat', async () =>
      (await page().locator('[data-testid=chat-user]').allTextContents()).some((t) => t.includes('Build the film edit') && t.includes('keep it under a minute')) || undefined, 60_000);
    await waitFor('its reply', async () =>
      (await page().locator('[data-testid=chat-reply]').allTextContents()).some((t) => t.includes('Building the edit')) || undefined, 120_000);
  });

  test('a picture from another site in a reply is offered as a link, never fetched', async () => {
    await page().locator('[data-testid=chat-input]').fill('Please show me a picture of the view');
    await page().locator('[data-testid=chat-send]').click();
    const link = page().locator('[data-testid=chat-reply] a', { hasText: 'the view' });
    await link.waitFor({ timeout: 120_000 });
    assert.equal(await page().locator('[data-testid=chat-reply] img').count(), 0);
    assert.equal(await link.getAttribute('rel'), 'noopener noreferrer');
    await s.shot('chat/outside-picture');
    // Not even a picture put on the page some other way reaches another site: the page's policy holds.
    const loaded = await page().evaluate((u) => new Promise((done) => {
      const img = new Image();
      img.onload = () => done(true);
      img.onerror = () => done(false);
      img.src = u;
    }), leakUrl);
    assert.equal(loaded, false);
    assert.deepEqual(leaks, []);
  });

  test('the chat in Russian', async () => {
    await page().locator('[data-lang=ru]').click();
    await page().locator('[data-testid=chat-send]', { hasText: 'Отправить' }).waitFor();
    assert.match(await page().locator('[data-testid=chat-input]').getAttribute('placeholder'), /Сообщение ассистенту/);
    await s.shot('chat/ru/chat');
    await page().setViewportSize({ width: 1920, height: 1080 });
    await s.shot('chat/ru/chat-1920');
  });
});
