// The assistants' engines and connections from the desk page, against the real binary with the real
// Claude Code and Codex command-line tools (tools/assistants) on its search path: the engines show as
// installed and signed out, "Connect" for Claude Code registers the bridge through Claude Code's own
// command, and Claude Desktop gains its entry. Both languages, at two screen sizes.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { mkdir, mkdtemp, readFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { ffmpeg, Session, waitFor } from './page.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const assistants = path.join(repo, 'tools', 'assistants', 'node_modules', '.bin');

let root;
let dir;

before(async () => {
  root = await mkdtemp(path.join(os.tmpdir(), 'montra-studio-'));
  dir = path.join(root, 'trip');
  await mkdir(dir, { recursive: true });
  await ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=25:duration=3', '-c:v', 'libx264', '-preset', 'ultrafast',
    '-pix_fmt', 'yuv420p', path.join(dir, 'A_lake.mp4')]);
});

after(async () => {
  if (root) await rm(root, { recursive: true, force: true });
});

async function open(lang, viewport, extra = {}) {
  const env = { PATH: `${assistants}:/usr/bin:/bin`, APPIMAGE: '', ANTHROPIC_API_KEY: '', OPENAI_API_KEY: '', ...extra };
  const s = await Session.open({ footageDir: dir, lang, viewport, env });
  await s.page.waitForSelector('[data-testid=tile]');
  await s.page.locator(`[data-lang=${lang}]`).click();
  return s;
}

async function openPanel(s) {
  if (!(await s.page.locator('[data-testid=chat]').count())) await s.page.locator('[data-testid=chat-open]').click();
  await s.page.locator('[data-testid=assistants-open]').click();
  await s.page.locator('[data-testid=assistants-panel]').waitFor();
  // The status arrives from the probes of the real tools.
  await s.page.locator('[data-testid=engine-claude-state] .ok').waitFor({ timeout: 60_000 });
  await s.page.locator('[data-testid=conn-code-state]').waitFor();
}

describe('assistants: engines and connections', () => {
  test('Connect for Claude Code registers the bridge with the real tool; Desktop gains its entry', async () => {
    const s = await open('en', { width: 1366, height: 768 });
    try {
      await openPanel(s);
      const page = s.page;
      assert.match(await page.locator('[data-testid=engine-claude-state]').innerText(), /2\.1\.348 \(Claude Code\)/);
      assert.match(await page.locator('[data-testid=engine-codex-state]').innerText(), /codex-cli 0\.177\.3/);
      assert.match(await page.locator('[data-testid=engine-claude-login]').innerText(), /Not signed in/);
      assert.equal(await page.locator('[data-testid=engine-claude-signin]').count(), 1);
      assert.match(await page.locator('[data-testid=conn-code-state]').innerText(), /Not connected/);
      const command = await page.locator('[data-testid=conn-command]').innerText();
      assert.ok(command.startsWith('claude mcp add -s user montra -- ') && command.endsWith(' --mcp'), command);

      await page.locator('[data-testid=conn-code-connect]').click();
      await page.locator('[data-testid=conn-code-state] .ok').waitFor({ timeout: 60_000 });
      const cfg = JSON.parse(await readFile(path.join(s.home, '.claude', '.claude.json'), 'utf8'));
      assert.deepEqual(cfg.mcpServers.montra.args, ['--mcp']);
      assert.equal(cfg.mcpServers.montra.command, path.resolve(process.env.MONTRA_EXE));
      assert.equal(await page.locator('[data-testid=connections-error]').count(), 0);

      await page.locator('[data-testid=conn-desktop-connect]').click();
      await page.locator('[data-testid=conn-desktop-state] .ok').waitFor({ timeout: 30_000 });
      const desktop = JSON.parse(await readFile(path.join(s.home, '.config', 'Claude', 'claude_desktop_config.json'), 'utf8'));
      assert.deepEqual(desktop.mcpServers.montra.args, ['--mcp']);

      // "Check again" asks the tools afresh; "Reset permissions" answers with the status.
      await page.locator('[data-testid=engines-refresh]').click();
      await page.locator('[data-testid=engines-refresh]:not([disabled])').waitFor();
      await page.locator('[data-testid=settings-reset]').click();
      await page.locator('[data-testid=engines-note]').waitFor();
      await s.shot('studio/connections');
      // The tutorial's picture of the panel (scripts/tutorial-shots takes it from the tour's folder).
      await s.shot('tour/connections');
      await page.setViewportSize({ width: 1920, height: 1080 });
      await s.shot('studio/connections-1920');
    } catch (e) {
      console.log(s.log);
      throw e;
    } finally {
      await s.close();
    }
  });

  test('with an API key in the environment, Claude Code gets it only once API billing is chosen', async () => {
    const s = await open('en', { width: 1366, height: 768 }, { ANTHROPIC_API_KEY: 'sk-ant-test-key' });
    try {
      await openPanel(s);
      const page = s.page;
      const login = page.locator('[data-testid=engine-claude-login]');
      // No choice made yet: the key stays with the desk, and the tool is not signed in.
      assert.match(await login.innerText(), /Not signed in/);
      const billing = page.locator('[data-testid=engine-claude-billing]');
      await billing.waitFor();
      assert.equal(await page.locator('[data-testid=engine-codex-billing]').count(), 0);
      assert.equal(await billing.locator('input[type=radio]').nth(1).isChecked(), true);
      const file = path.join(s.home, '.config', 'editbay', 'billing.json');
      await billing.locator('input[type=radio]').first().check();
      await waitFor('the choice stored', async () => (await readFile(file, 'utf8').catch(() => '')).includes('"key"'));
      assert.deepEqual(JSON.parse(await readFile(file, 'utf8')), { claude: 'key' });
      // Asked again, the tool sees the key and counts it as signed in.
      await page.locator('[data-testid=engines-refresh]').click();
      await waitFor('Claude Code with the key', async () => /Signed in \(api_key\)/.test(await login.innerText()), 60_000);
      // The subscription hides it again.
      await billing.locator('input[type=radio]').nth(1).check();
      await waitFor('the choice stored', async () => (await readFile(file, 'utf8').catch(() => '')).includes('"sub"'));
      assert.deepEqual(JSON.parse(await readFile(file, 'utf8')), { claude: 'sub' });
      await page.locator('[data-testid=engines-refresh]').click();
      await waitFor('Claude Code without the key', async () => /Not signed in/.test(await login.innerText()), 60_000);
      assert.equal(await billing.locator('input[type=radio]').nth(1).isChecked(), true);
      await s.shot('studio/billing');
    } catch (e) {
      console.log(s.log);
      throw e;
    } finally {
      await s.close();
    }
  });

  test('the same panel in Russian, with a failing sign-in explained', async () => {
    const s = await open('ru', { width: 1366, height: 768 });
    try {
      await openPanel(s);
      const page = s.page;
      assert.match(await page.locator('[data-testid=engine-claude-login]').innerText(), /Вход не выполнен/);
      // No terminal program on this machine: the page says what to run instead.
      await page.locator('[data-testid=engine-claude-signin]').click();
      const err = page.locator('[data-testid=engines-error]');
      await err.waitFor();
      assert.match(await err.innerText(), /Не нашёл терминал — открой его сам и выполни: claude auth login/);
      await s.shot('studio/connections-ru');
      await s.shot('tour/ru/connections');
      await page.setViewportSize({ width: 1920, height: 1080 });
      await s.shot('studio/connections-ru-1920');
    } catch (e) {
      console.log(s.log);
      throw e;
    } finally {
      await s.close();
    }
  });
});
