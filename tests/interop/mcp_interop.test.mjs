// Montra's MCP server as real MCP clients see it: the official TypeScript SDK over Streamable HTTP (the
// desk's /mcp) and over stdio (montra --mcp, the bridge an assistant starts), and the MCP Inspector CLI
// over both. Two desks run on two small footage folders so that switching between projects is visible.
//
// Environment: MONTRA_EXE (the montra binary), MONTRA_FIXTURES (the build's fixture folder, holding the
// footage made by tools/make-footage).

import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtemp, mkdir, copyFile, access, realpath, rm, readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { Desk, ffmpeg, homeEnv } from './desk.mjs';

const MONTRA = process.env.MONTRA_EXE;
const FIXTURES = process.env.MONTRA_FIXTURES;

// The JSON Schema validator the SDK itself uses, taken from where the SDK resolves it.
const sdkEntry = fileURLToPath(import.meta.resolve('@modelcontextprotocol/sdk/client/index.js'));
const sdkRequire = createRequire(sdkEntry);
const Ajv = sdkRequire('ajv').default;
const Ajv2020 = sdkRequire('ajv/dist/2020').default;

const READ_ONLY = [
  'project_overview',
  'search_footage',
  'list_clips',
  'get_clip',
  'view_frames',
  'get_storyboard',
  'list_notes',
  'render_status',
];

// Two projects: one with two videos and a photo, one with a single video. Their folder names are long
// enough that a part of one never turns up by chance in the random name of the temporary folder.
const ALTAI = 'altai-trek';
const ROME = 'rome-walk';
const PROJECTS = {
  [ALTAI]: { videos: ['plain.mp4', 'silent.mp4'], photos: ['summit.jpg'] },
  [ROME]: { videos: ['ntsc.mp4'], photos: [] },
};

function call(client, name, args = {}) {
  return client.callTool({ name, arguments: args });
}

function textOf(result) {
  assert.equal(result.content?.[0]?.type, 'text', JSON.stringify(result));
  return result.content[0].text;
}

function jsonOf(result) {
  assert.ok(result.isError !== true, `error result: ${textOf(result)}`);
  return JSON.parse(textOf(result));
}

const JPEG_START = Buffer.from([0xff, 0xd8]);
const JPEG_END = Buffer.from([0xff, 0xd9]);

let tmp;
let env;
const desks = {};
const folders = {};

async function connect(transport) {
  const client = new Client({ name: 'montra-interop-test', version: '1.0.0' });
  await client.connect(transport);
  return client;
}

function stdioTransport() {
  return new StdioClientTransport({
    command: MONTRA,
    args: ['--mcp'],
    env,
    // What the bridge logs shows up beside the test's own output.
    stderr: 'inherit',
  });
}

before(async () => {
  assert.ok(MONTRA, 'MONTRA_EXE must name the montra binary');
  assert.ok(FIXTURES, 'MONTRA_FIXTURES must name the fixture folder');
  const footage = path.join(FIXTURES, 'footage');
  await access(path.join(footage, 'plain.mp4')).catch(() => {
    throw new Error(`no fixture footage in ${footage}: build the montra_footage target first`);
  });

  tmp = await realpath(await mkdtemp(path.join(tmpdir(), 'montra-interop-')));
  const home = path.join(tmp, 'home');
  await mkdir(home);
  env = homeEnv(home);

  for (const [name, files] of Object.entries(PROJECTS)) {
    const folder = path.join(tmp, name);
    folders[name] = folder;
    await mkdir(folder);
    for (const video of files.videos) await copyFile(path.join(footage, video), path.join(folder, video));
    for (const photo of files.photos)
      await ffmpeg('-f', 'lavfi', '-i', 'testsrc2=size=160x90', '-frames:v', '1', path.join(folder, photo));
  }
  const started = await Promise.allSettled(
    Object.keys(PROJECTS).map(async (name) => (desks[name] = await Desk.start(MONTRA, folders[name], env))),
  );
  const failed = started.find((s) => s.status === 'rejected');
  if (failed) throw failed.reason;
});

after(async () => {
  await Promise.all(Object.values(desks).map((d) => d.stop()));
  if (tmp) await rm(tmp, { recursive: true, force: true });
});

describe('desk /mcp over Streamable HTTP', () => {
  let client;
  let transport;

  before(async () => {
    transport = new StreamableHTTPClientTransport(new URL(`${desks[ALTAI].url}/mcp`));
    client = await connect(transport);
  });
  after(() => client?.close());

  test('initialize names the server and offers tools only', () => {
    assert.deepEqual(client.getServerVersion(), { name: 'montra', title: 'Montra', version: '1.0' });
    assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });
    assert.match(client.getInstructions(), /project_overview/);
    // The SDK offers its newest protocol version; the desk accepts it instead of falling back.
    assert.equal(transport.protocolVersion, '2025-11-25');
  });

  test('tools/list gives the 33 tools, the read-only ones marked', async () => {
    const { tools } = await client.listTools();
    assert.equal(tools.length, 33);
    const names = tools.map((t) => t.name);
    assert.equal(new Set(names).size, 33, 'tool names repeat');
    assert.equal(names[0], 'project_overview');
    assert.deepEqual(
      tools.filter((t) => t.annotations?.readOnlyHint === true).map((t) => t.name),
      READ_ONLY,
    );
    for (const t of tools) assert.ok(t.description.length > 0, `${t.name} has no description`);
  });

  test('every input schema compiles as JSON Schema and enforces its own rules', async () => {
    const { tools } = await client.listTools();
    // Strict mode turns schema mistakes that validators silently ignore (an unknown keyword, a required
    // name that is not a property) into errors; union types are legitimate JSON Schema.
    for (const [dialect, Validator] of [
      ['draft-07', Ajv],
      ['2020-12', Ajv2020],
    ]) {
      const ajv = new Validator({ strict: true, allowUnionTypes: true });
      for (const t of tools) {
        const where = `${t.name} (${dialect})`;
        let validate;
        assert.doesNotThrow(() => (validate = ajv.compile(t.inputSchema)), where);
        assert.equal(t.inputSchema.type, 'object', where);
        assert.equal(t.inputSchema.additionalProperties, false, where);
        const required = t.inputSchema.required ?? [];
        assert.equal(validate({}), required.length === 0, `${where}: no arguments`);
        assert.equal(validate({ no_such_argument: 1 }), false, `${where}: an unknown argument`);
      }
    }
  });

  test('project_overview describes the open folder', async () => {
    const overview = jsonOf(await call(client, 'project_overview'));
    assert.equal(overview.project, ALTAI);
    assert.equal(overview.folder, folders[ALTAI]);
    assert.equal(overview.footage.videos, PROJECTS[ALTAI].videos.length);
    assert.equal(overview.footage.photos, PROJECTS[ALTAI].photos.length);
    assert.equal(overview.storyboard.cards, 0);
    assert.equal(overview.open_notes, 0);
  });

  test('list_clips lists every clip of the folder', async () => {
    const listing = jsonOf(await call(client, 'list_clips'));
    const expected = [
      ...PROJECTS[ALTAI].videos.map((clip) => ({ clip, kind: 'video' })),
      ...PROJECTS[ALTAI].photos.map((clip) => ({ clip, kind: 'photo' })),
    ].sort((a, b) => a.clip.localeCompare(b.clip));
    assert.equal(listing.total, expected.length);
    assert.equal(listing.offset, 0);
    assert.deepEqual(
      listing.clips.map(({ clip, kind }) => ({ clip, kind })).sort((a, b) => a.clip.localeCompare(b.clip)),
      expected,
    );
  });

  test('view_frames returns JPEG frames of a video', async () => {
    const result = await call(client, 'view_frames', { clip: 'plain.mp4', count: 2 });
    assert.ok(result.isError !== true, `error result: ${textOf(result)}`);
    // A heading, then a label and a picture for every frame.
    assert.match(textOf(result), /^plain\.mp4 · /);
    const frames = result.content.slice(1);
    assert.equal(frames.length, 4, JSON.stringify(frames.map((b) => b.type)));
    for (let i = 0; i < frames.length; i += 2) {
      assert.equal(frames[i].type, 'text');
      assert.match(frames[i].text, /^@ /);
      const image = frames[i + 1];
      assert.equal(image.type, 'image');
      assert.equal(image.mimeType, 'image/jpeg');
      const bytes = Buffer.from(image.data, 'base64');
      assert.equal(bytes.toString('base64'), image.data, 'not standard Base64');
      assert.ok(bytes.subarray(0, 2).equals(JPEG_START), 'no JPEG start marker');
      assert.ok(bytes.subarray(-2).equals(JPEG_END), 'no JPEG end marker');
    }
  });

  test('an unknown tool is an error result, not a protocol error', async () => {
    const result = await call(client, 'no_such_tool');
    assert.equal(result.isError, true);
    assert.equal(textOf(result), 'Error: unknown tool no_such_tool');
  });
});

describe('montra --mcp over stdio', () => {
  let client;
  let projects;

  // What the bridge says about the running desks; `active` is the desk its tool calls go to.
  async function currentProjects() {
    return jsonOf(await call(client, 'montra_projects'));
  }

  before(async () => {
    client = await connect(stdioTransport());
    projects = await currentProjects();
  });
  after(() => client?.close());

  test('initialize is answered by the bridge itself', () => {
    assert.equal(client.getServerVersion().name, 'montra');
    assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });
  });

  test('tools/list puts the two bridge tools before the desk tools', async () => {
    const { tools } = await client.listTools();
    assert.equal(tools.length, 35);
    assert.deepEqual(
      tools.slice(0, 2).map((t) => t.name),
      ['montra_projects', 'montra_use_project'],
    );
    assert.deepEqual(tools[1].inputSchema.required, ['project']);
    const desk = await connect(new StreamableHTTPClientTransport(new URL(`${desks[ALTAI].url}/mcp`)));
    try {
      assert.deepEqual(tools.slice(2), (await desk.listTools()).tools);
    } finally {
      await desk.close();
    }
  });

  test('montra_projects lists both running desks and picks one', () => {
    const byPort = (a, b) => a.port - b.port;
    assert.deepEqual(
      [...projects.running].sort(byPort),
      Object.keys(PROJECTS)
        .map((name) => ({ port: desks[name].port, project: name, folder: folders[name] }))
        .sort(byPort),
    );
    // With no choice made, the newest desk is active, and it heads the list.
    assert.deepEqual(projects.active, projects.running[0]);
  });

  test('a tool call reaches the active desk', async () => {
    // Only a desk knows its tool table: the bridge forwards the unknown name and relays the desk's answer.
    const result = await call(client, 'no_such_tool');
    assert.equal(result.isError, true);
    assert.equal(textOf(result), 'Error: unknown tool no_such_tool');
  });

  test('montra_use_project switches by port and by part of the folder name', async () => {
    const first = projects.active;
    const other = projects.running.find((p) => p.port !== first.port);
    let answer = jsonOf(await call(client, 'montra_use_project', { project: other.port }));
    assert.deepEqual(answer.active, other);
    assert.deepEqual((await currentProjects()).active, other);

    const part = path.basename(first.folder).slice(1).toUpperCase();
    answer = jsonOf(await call(client, 'montra_use_project', { project: part }));
    assert.deepEqual(answer.active, first);
  });

  test('montra_use_project without a match is an error result', async () => {
    const result = await call(client, 'montra_use_project', { project: 'no-such-film' });
    assert.equal(result.isError, true);
    assert.equal(textOf(result), 'Error: no such running project');
  });

  test('project_overview follows the switch between desks', async () => {
    for (const target of [...projects.running].reverse()) {
      await call(client, 'montra_use_project', { project: target.port });
      const overview = jsonOf(await call(client, 'project_overview'));
      assert.equal(overview.folder, target.folder);
      assert.equal(overview.footage.videos, PROJECTS[target.project].videos.length);
    }
  });
});

describe('MCP Inspector CLI', () => {
  const pkgJson = fileURLToPath(import.meta.resolve('@modelcontextprotocol/inspector/package.json'));
  let inspectorBin;

  before(async () => {
    const pkg = JSON.parse(await readFile(pkgJson, 'utf8'));
    assert.equal(pkg.version, '1.0.5');
    inspectorBin = path.join(path.dirname(pkgJson), pkg.bin['mcp-inspector']);
  });

  // Runs the inspector from node_modules (never through a download) and parses what it prints.
  async function inspect(...args) {
    const { stdout } = await promisify(execFile)(process.execPath, [inspectorBin, '--cli', ...args], {
      env,
      timeout: 60_000,
      maxBuffer: 16 << 20,
    }).catch((e) => {
      throw new Error(`inspector ${args.join(' ')} failed: ${e.message}\n${e.stderr}`);
    });
    return JSON.parse(stdout);
  }

  const inspectCall = (target, tool) => inspect(...target, '--method', 'tools/call', '--tool-name', tool);

  const http = () => [`${desks[ALTAI].url}/mcp`, '--transport', 'http'];
  const stdio = () => [MONTRA, '--mcp'];

  test('lists the desk tools over HTTP and the bridge tools over stdio', async () => {
    const overHttp = await inspect(...http(), '--method', 'tools/list');
    assert.equal(overHttp.tools.length, 33);
    const overStdio = await inspect(...stdio(), '--method', 'tools/list');
    assert.equal(overStdio.tools.length, 35);
    assert.deepEqual(overStdio.tools.slice(2), overHttp.tools);
  });

  test('calls montra_projects through the bridge', async () => {
    const projects = jsonOf(await inspectCall(stdio(), 'montra_projects'));
    const ports = (list) => list.map((x) => x.port).sort();
    assert.deepEqual(ports(projects.running), ports(Object.values(desks)));
  });

  test('calls project_overview over HTTP and over stdio', async () => {
    const overHttp = await inspectCall(http(), 'project_overview');
    assert.equal(jsonOf(overHttp).folder, folders[ALTAI]);

    // A fresh bridge talks to the newest desk.
    const newest = jsonOf(await inspectCall(stdio(), 'montra_projects'));
    const overStdio = await inspectCall(stdio(), 'project_overview');
    assert.equal(jsonOf(overStdio).folder, newest.active.folder);
  });
});

test('desks end cleanly when interrupted', async () => {
  for (const [name, desk] of Object.entries(desks)) {
    assert.deepEqual(await desk.stop(), { code: 0, signal: null }, `${name}:\n${desk.log}`);
  }
});
