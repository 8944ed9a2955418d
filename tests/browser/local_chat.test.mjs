// The chat's local model from the desk page against the real binary in the simulation mode (the
// stand-in server plays llama-server): a card picked on the storyboard, "make this card shorter" sent to
// the local model, its reply in the chat and the change offered over the busy storyboard, accepted from
// the chat; then longer in Russian, as long as the clip allows (it keeps a margin at its ends). The 1366-wide pictures feed the chat chapter of the tutorial.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { copyFile, mkdir, mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { ffmpeg, freePort, Session, shots, waitFor } from './page.mjs';

let s;
let root;
const page = () => s.page;

// The offer at both screen sizes; the 1366-wide one is the tutorial's picture.
async function offerShots(ru) {
  const name = ru ? 'offer-ru' : 'offer';
  const file = await s.shot(`local-chat/${name}`);
  const tour = path.join(shots, 'tour', ru ? 'ru' : '', 'chat-local.png');
  await mkdir(path.dirname(tour), { recursive: true });
  await copyFile(file, tour);
  await page().setViewportSize({ width: 1920, height: 1080 });
  await s.shot(`local-chat/${name}-1920`);
  await page().setViewportSize({ width: 1366, height: 768 });
}

// Card 2's piece reaches this length on the storyboard once the offer is accepted.
async function cardBecomes(len) {
  await waitFor(`card 2 at ${len} s on the storyboard`, async () => {
    const now = await seconds(2);
    return now !== undefined && Math.abs(now - len) < 0.05 ? now : undefined;
  }, 30_000).catch(async (e) => {
    const st = (await s.api('/api/state')).body;
    throw new Error(`${e.message}: ${JSON.stringify(st.board)} ${JSON.stringify(st.clips)}`);
  });
}

const board = async () => (await s.api('/api/state')).body.board;
const seconds = async (n) => {
  const card = (await board())[n - 1];
  const state = (await s.api('/api/state')).body;
  const seg = state.clips[card.clip]?.segs?.find((x) => x.id === card.seg);
  return seg ? seg.out - seg.in : undefined;
};

before(async () => {
  root = await mkdtemp(path.join(os.tmpdir(), 'montra-local-chat-'));
  const dir = path.join(root, 'trip');
  await mkdir(dir, { recursive: true });
  for (const [name, src] of [['A_sea.mp4', 'testsrc2'], ['B_hills.mp4', 'smptebars'], ['C_lake.mp4', 'rgbtestsrc']])
    await ffmpeg(['-f', 'lavfi', '-i', `${src}=size=320x180:rate=25:duration=4`, '-c:v', 'libx264', '-preset', 'ultrafast',
      '-pix_fmt', 'yuv420p', path.join(dir, name)]);
  s = await Session.open({ footageDir: dir, viewport: { width: 1366, height: 768 },
    env: { MONTRA_LLM_SIMULATE: '1', MONTRA_LLM_PORT: String(await freePort()) } });
  await page().waitForSelector('[data-testid=tile]');
  // The model running, and taken into use by the desk.
  assert.equal((await s.api('/api/llm/download', { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ id: 'qwen3-vl-2b' }) })).status, 200);
  await waitFor('the local model', async () => {
    const st = (await s.api('/api/llm')).body;
    return st.running?.ready && st.task?.phase === 'done' ? st : undefined;
  }, 120_000);
  const added = await s.mcp('storyboard_add', { items: [{ clip: 'A_sea.mp4' }, { clip: 'B_hills.mp4' }, { clip: 'C_lake.mp4' }] });
  assert.ok(!added.result?.isError, JSON.stringify(added));
  await waitFor('three cards on the page', async () => (await page().locator('[data-testid=card]').count()) === 3 || undefined, 30_000);
});

after(async () => {
  // The model server outlives the desk by design: end it here whatever happened.
  await s?.api('/api/llm/stop', { method: 'POST' }).catch(() => undefined);
  await s?.close();
  if (root) await rm(root, { recursive: true, force: true });
});

async function converse(text, reply) {
  await page().locator('[data-testid=card]').nth(1).click();
  await page().locator('[data-testid=chat-context]', { hasText: '#2' }).waitFor();
  await page().locator('[data-testid=chat-input]').fill(text);
  await page().locator('[data-testid=chat-input]').press('Enter');
  await page().locator('[data-testid=chat-reply]', { hasText: reply }).waitFor({ timeout: 120_000 });
  // The storyboard is not the assistant's alone: the change waits for the user.
  const accept = page().locator('[data-testid=chat-accept]');
  await accept.waitFor({ timeout: 60_000 });
  return accept;
}

describe('the local model in the chat', () => {
  test('a card made shorter by the local model, offered and accepted from the chat', async () => {
    await page().locator('[data-testid=chat-open]').click();
    await page().locator('[data-testid=chat]').waitFor();
    await page().locator('[data-testid=chat-engine] [data-engine=local]').click();
    await page().locator('[data-testid=chat-engine] [data-engine=local].on').waitFor();
    const accept = await converse('Make this card shorter', 'Prepared an edit: card #2 — 4.0 s → 2.8 s, the others are untouched.');
    assert.equal((await board()).length, 3);
    assert.equal(await seconds(2), undefined, 'nothing changed before the user accepts');
    await offerShots(false);
    await accept.click();
    await cardBecomes(2.8);
    assert.equal((await board()).length, 3);
    assert.equal(await seconds(1), undefined, 'the other cards keep their whole clips');
  });

  test('the same conversation in Russian', async () => {
    await page().locator('[data-lang=ru]').click();
    await page().locator('[data-testid=chat-send]', { hasText: 'Отправить' }).waitFor();
    const accept = await converse('Сделай эту карточку длиннее', 'Подготовил правку: карточка #2 — 2.8 с → 3.8 с, остальные не трогал.');
    await offerShots(true);
    await accept.click();
    await cardBecomes(3.8);
  });
});
