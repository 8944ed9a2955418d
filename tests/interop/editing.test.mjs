// An assistant edits a project through the official MCP client over Streamable HTTP: marks, fragments,
// cards, a rough cut on an empty storyboard and another one offered over the filled storyboard. Every
// change must reach the page's revision poll as the assistant's, with its description.
//
// Environment: MONTRA_EXE (the montra binary), MONTRA_FIXTURES (the build's fixture folder).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, mkdir, copyFile, realpath, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { Desk, homeEnv } from './desk.mjs';

const MONTRA = process.env.MONTRA_EXE;
const FIXTURES = process.env.MONTRA_FIXTURES;

let tmp;
let desk;
let client;

async function tool(name, args = {}) {
  const result = await client.callTool({ name, arguments: args });
  const text = result.content?.[0]?.text;
  assert.notEqual(result.isError, true, `${name}: ${text}`);
  return text;
}

async function get(pathAndQuery) {
  const response = await fetch(`${desk.url}${pathAndQuery}`);
  assert.equal(response.status, 200, `${pathAndQuery}: ${response.status}`);
  return response.json();
}

// The revision poll after a change: the assistant's revision with this description.
async function expectChange(previous, what) {
  const rev = await get('/api/rev');
  assert.ok(rev.rev > previous.rev, `no new revision for ${what}`);
  assert.equal(rev.source, 'mcp');
  assert.equal(rev.what, what);
  return rev;
}

before(async () => {
  assert.ok(MONTRA && FIXTURES, 'MONTRA_EXE and MONTRA_FIXTURES must be set');
  tmp = await realpath(await mkdtemp(path.join(tmpdir(), 'montra-editing-')));
  const home = path.join(tmp, 'home');
  const folder = path.join(tmp, 'lake-trip');
  await mkdir(home);
  await mkdir(folder);
  for (const clip of ['plain.mp4', 'silent.mp4', 'ntsc.mp4'])
    await copyFile(path.join(FIXTURES, 'footage', clip), path.join(folder, clip));
  desk = await Desk.start(MONTRA, folder, homeEnv(home));
  client = new Client({ name: 'montra-editing-test', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(`${desk.url}/mcp`)));
});

after(async () => {
  await client?.close();
  await desk?.stop();
  if (tmp) await rm(tmp, { recursive: true, force: true });
});

test('every edit arrives at the revision poll as the assistant’s', async () => {
  let rev = await get('/api/rev');

  assert.equal(await tool('mark_clips', { clips: ['plain.mp4'], status: 'must', tags_add: ['lake'] }),
    'OK: 1 clip(s) updated');
  rev = await expectChange(rev, 'marks: 1 clip(s)');

  const fragment = JSON.parse(await tool('add_fragment', { clip: 'plain.mp4', start: 0.2, end: 1.5, label: 'wave' }));
  assert.deepEqual({ start: fragment.start, end: fragment.end }, { start: 0.2, end: 1.5 });
  rev = await expectChange(rev, 'fragment plain.mp4 0:00.2–0:01.5');

  assert.equal(
    await tool('storyboard_add', {
      items: [
        { type: 'chapter', title: 'Morning' },
        { clip: 'plain.mp4', fragment_id: fragment.fragment_id },
        { clip: 'silent.mp4', start: 0.5, end: 1.5 },
      ],
    }),
    'OK: added 3 card(s) at #1',
  );
  rev = await expectChange(rev, 'storyboard: +3 cards');

  const card = JSON.parse(await tool('storyboard_update', { card: 3, note: 'slower', speed: 0.5 }));
  assert.equal(card.note, 'slower');
  assert.equal(card.speed, 0.5);
  rev = await expectChange(rev, 'storyboard: card #3');

  assert.equal(await tool('storyboard_move', { card: 3, to: 1 }), 'OK: moved #3 → #1');
  rev = await expectChange(rev, 'storyboard: card #3 → #1');

  assert.equal(await tool('storyboard_remove', { cards: [2] }), 'OK: removed 1 card(s)');
  rev = await expectChange(rev, 'storyboard: −1 cards');

  const state = await get('/api/state');
  assert.deepEqual(state.board.map((c) => c.type), ['clip', 'clip']);
  assert.equal(state.clips['plain.mp4'].status, 'must');
  assert.deepEqual(state.clips['plain.mp4'].tags, ['lake']);

  // A rough cut over an empty storyboard is written into it.
  assert.equal(await tool('storyboard_remove', { cards: [1, 2] }), 'OK: removed 2 card(s)');
  rev = await expectChange(rev, 'storyboard: −2 cards');
  const first = await tool('auto_storyboard', { minutes: 1 });
  assert.match(first, /Rough cut is in the storyboard/);
  rev = await get('/api/rev');
  assert.equal(rev.source, 'mcp');
  assert.match(rev.what, /^rough cut: \d+ pieces$/);
  const built = await get('/api/state');
  assert.ok(built.board.length > 0);
  assert.equal(rev.cut, null);

  // A second one over the filled storyboard is only offered.
  const second = await tool('auto_storyboard', { minutes: 1 });
  assert.match(second, /offered/);
  const after = await get('/api/rev');
  assert.equal(after.rev, rev.rev, 'an offer must not change the project');
  assert.notEqual(after.cut, null);
  assert.deepEqual((await get('/api/state')).board, built.board);
  const offer = await get('/api/claude_cut');
  assert.equal(offer.note, 'auto_storyboard');
  assert.ok(offer.items.length > 0);
});
