// End to end through the official MCP TypeScript SDK: the SDK's stdio
// client starts the built bridge, lists the tools and calls each of them on
// real TypeScript and Python files served by typescript-language-server and
// pyright; then the client closes the bridge's input, and the bridge must
// shut both language servers down and exit with status 0.
//
//   node mcp_client_e2e.mjs <bridge-binary> <node_modules-dir>
//
// Exits 77 (skipped) when the SDK or a language server is not installed,
// unless TESSARY_REQUIRE_REAL_LSP=1, which turns that into a failure.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const SKIP = 77;
const [bridge, nodeModules] = process.argv.slice(2);
if (!bridge || !nodeModules) {
  console.error('usage: node mcp_client_e2e.mjs <bridge-binary> <node_modules-dir>');
  process.exit(2);
}
const nodeBin = path.join(nodeModules, '.bin');

// Nothing here may hang: the whole run has one deadline.
const overall = setTimeout(() => {
  console.error('FAIL: the end-to-end run did not finish within 240 s');
  process.exit(1);
}, 240_000);
overall.unref();

function skipOrFail(why) {
  if (process.env.TESSARY_REQUIRE_REAL_LSP === '1') {
    console.error(`FAIL: ${why} (TESSARY_REQUIRE_REAL_LSP=1)`);
    process.exit(1);
  }
  console.log(`SKIP: ${why}`);
  process.exit(SKIP);
}

const sdkDir = path.join(nodeModules, '@modelcontextprotocol/sdk/dist/esm');
for (const needed of [
  path.join(sdkDir, 'client/index.js'),
  path.join(nodeBin, 'typescript-language-server'),
  path.join(nodeBin, 'pyright-langserver'),
]) {
  if (!fs.existsSync(needed)) skipOrFail(`${needed} is not installed (scripts/setup.sh installs it)`);
}
const { Client } = await import(pathToFileURL(path.join(sdkDir, 'client/index.js')).href);
const { StdioClientTransport } = await import(pathToFileURL(path.join(sdkDir, 'client/stdio.js')).href);

// --- A workspace with one TypeScript and one Python file, each with one error.
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tessary-e2e-'));
const tsFile = path.join(work, 'main.ts');
const pyFile = path.join(work, 'app.py');
const tsBroken =
  'export function greet(name: string): string {\n  return "hi " + name;\n}\nexport const n: number = greet("x");\n';
const tsFixed =
  'export function greet(name: string): string {\n  return "hi " + name;\n}\nexport const n: string = greet("x");\n';
const pyBroken = 'def add(a: int, b: int) -> int:\n    return a + b\n\n\ntotal: str = add(1, 2)\n';
const pyFixed = 'def add(a: int, b: int) -> int:\n    return a + b\n\n\ntotal: int = add(1, 2)\n';
fs.writeFileSync(tsFile, tsBroken);
fs.writeFileSync(pyFile, pyBroken);
// The Python server is given as one program: a wrapper that starts pyright
// and keeps a copy of everything the bridge writes to it, so the end of the
// run can show what pyright was sent. It ends when pyright ends.
const recorder = path.join(work, 'record-input.mjs');
fs.writeFileSync(
  recorder,
  `import { spawn } from 'node:child_process';
import fs from 'node:fs';
const [log, program, ...args] = process.argv.slice(2);
const server = spawn(program, args, { stdio: ['pipe', 'inherit', 'inherit'] });
server.stdin.on('error', () => {});
process.stdin.on('data', (d) => { fs.appendFileSync(log, d); server.stdin.write(d); });
process.stdin.on('end', () => server.stdin.end());
server.on('exit', (code) => process.exit(code ?? 1));
`,
);
const pyInput = path.join(work, 'pyright-input.log');
const pyright = path.join(work, 'pyright-wrapper');
fs.writeFileSync(
  pyright,
  `#!/bin/sh\nexec '${process.execPath}' '${recorder}' '${pyInput}' pyright-langserver --stdio\n`,
  { mode: 0o755 },
);

// The bodies of LSP-framed messages, in order.
function framedBodies(bytes) {
  const bodies = [];
  let at = 0;
  while (at < bytes.length) {
    const headerEnd = bytes.indexOf('\r\n\r\n', at);
    if (headerEnd < 0) break;
    const length = Number(/Content-Length: *(\d+)/i.exec(bytes.subarray(at, headerEnd).toString())[1]);
    const start = headerEnd + 4;
    bodies.push(JSON.parse(bytes.subarray(start, start + length).toString()));
    at = start + length;
  }
  return bodies;
}

const transport = new StdioClientTransport({
  command: bridge,
  args: ['--stdio', '--lsp-command', pyright],
  cwd: work,
  env: {
    PATH: `${nodeBin}:${process.env.PATH}`,
    HOME: work,
    TESSARY_NODE_BIN_DIR: nodeBin,
    CMAKE_INSTALL_PREFIX: path.join(work, 'prefix'),
    ...(process.env.ASAN_OPTIONS ? { ASAN_OPTIONS: process.env.ASAN_OPTIONS } : {}),
    ...(process.env.TSAN_OPTIONS ? { TSAN_OPTIONS: process.env.TSAN_OPTIONS } : {}),
    ...(process.env.UBSAN_OPTIONS ? { UBSAN_OPTIONS: process.env.UBSAN_OPTIONS } : {}),
  },
  stderr: 'pipe',
});
let stderr = '';
transport.stderr.on('data', (chunk) => {
  stderr += chunk;
});
const client = new Client({ name: 'tessary-e2e', version: '1.0.0' });
await client.connect(transport);
// The SDK re-orders what it validates, so the answers are also kept as they
// were read, for the checks of key order.
const received = [];
const deliver = transport.onmessage;
transport.onmessage = (message, extra) => {
  received.push(message);
  deliver(message, extra);
};
// The SDK's own close() would send SIGTERM after 2 s; the bridge's input is
// closed directly instead, and its exit watched.
const child = transport._process;
assert.ok(child && child.pid, 'the SDK started the bridge');
const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));

const slow = { timeout: 120_000 };
const text = (result) => {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
};
const call = async (name, args) => client.callTool({ name, arguments: args }, undefined, slow);

let failed = false;
async function step(name, body) {
  try {
    await body();
    console.log(`ok   ${name}`);
  } catch (e) {
    failed = true;
    console.log(`FAIL ${name}\n${e.stack ?? e}`);
  }
}

await step('tools/list: four tools, sorted, with their schemas', async () => {
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), ['check_file', 'edit_file', 'hover', 'lsp_status']);
  const bytes = Object.fromEntries(tools.map((t) => [t.name, Buffer.byteLength(t.description, 'utf8')]));
  assert.deepEqual(bytes, { check_file: 412, edit_file: 282, hover: 447, lsp_status: 427 });
  const raw = received.findLast((m) => m.result && m.result.tools).result.tools;
  const schemas = Object.fromEntries(raw.map((t) => [t.name, t.inputSchema]));
  for (const name of ['check_file', 'edit_file', 'hover']) {
    assert.deepEqual(Object.keys(schemas[name]), ['$schema', 'required', 'type', 'properties'], name);
    assert.equal(schemas[name].$schema, 'https://json-schema.org/draft/2020-12/schema');
  }
  assert.deepEqual(schemas.hover.required, ['file', 'line', 'character']);
  assert.deepEqual(Object.keys(schemas.hover.properties), ['file', 'line', 'character']);
  assert.deepEqual(Object.entries(schemas.hover.properties.line), [
    ['description', 'Zero-based line (LSP convention).'],
    ['type', 'integer'],
    ['format', 'uint32'],
    ['minimum', 0],
  ]);
  assert.deepEqual(schemas.edit_file.required, ['file', 'content']);
  assert.deepEqual(schemas.check_file.required, ['file']);
  assert.equal(JSON.stringify(schemas.lsp_status), '{"type":"object","properties":{}}');
});

await step('lsp_status before any server started', async () => {
  const lines = text(await call('lsp_status', {})).split('\n');
  assert.equal(lines.length, 3);
  assert.equal(lines[0], `py: backend=${pyright} server=not-spawned-yet open_files=0 state=alive`);
  assert.match(lines[1], /^rs: backend=rust-analyzer server=/);
  assert.equal(
    lines[2],
    `ts: backend=${path.join(nodeBin, 'typescript-language-server')} --stdio server=not-spawned-yet open_files=0 state=alive`,
  );
});

await step('check_file: TypeScript diagnostics', async () => {
  const out = text(await call('check_file', { file: tsFile }));
  assert.match(out, /^count=1\nsev=1 code=2322 3:13 Type 'string' is not assignable to type 'number'\.\n$/);
});

await step('check_file: Python diagnostics', async () => {
  const out = text(await call('check_file', { file: pyFile }));
  assert.match(out, /^count=1\nsev=1 code=reportAssignmentType 4:13 .*"int".*"str"/s);
});

// A hover can come before the server has finished its analysis; a client
// asks again then, and so does this test, a few times.
async function hoverUntilAnswered(args) {
  let out = '';
  for (let attempt = 0; attempt < 5; attempt++) {
    out = text(await call('hover', args));
    if (!out.startsWith('no hover at ')) break;
    await new Promise((r) => setTimeout(r, 1000));
  }
  return out;
}

await step('hover: TypeScript signature', async () => {
  const out = await hoverUntilAnswered({ file: tsFile, line: 0, character: 17 });
  assert.match(out, /function greet\(name: string\): string/);
});

await step('hover: Python signature', async () => {
  const out = await hoverUntilAnswered({ file: pyFile, line: 0, character: 5 });
  assert.match(out, /def add\(\s*a: int,\s*b: int\s*\) -> int/);
});

await step('edit_file then check_file: the in-memory fix clears the diagnostics', async () => {
  assert.equal(
    text(await call('edit_file', { file: tsFile, content: tsFixed })),
    `edited, ${Buffer.byteLength(tsFixed)} bytes — run check_file for updated diagnostics`,
  );
  assert.equal(text(await call('check_file', { file: tsFile })), 'count=0\n');
  assert.equal(
    text(await call('edit_file', { file: pyFile, content: pyFixed })),
    `edited, ${Buffer.byteLength(pyFixed)} bytes — run check_file for updated diagnostics`,
  );
  assert.equal(text(await call('check_file', { file: pyFile })), 'count=0\n');
  // The disk is never written.
  assert.equal(fs.readFileSync(tsFile, 'utf8'), tsBroken);
  assert.equal(fs.readFileSync(pyFile, 'utf8'), pyBroken);
});

await step('errors: undecodable arguments, unsupported file, unreadable file', async () => {
  const bad = await call('hover', { file: tsFile, line: -1, character: 0 });
  assert.equal(bad.isError, true);
  assert.equal(text(bad), 'failed to deserialize parameters: invalid value: integer `-1`, expected u32');
  await assert.rejects(call('check_file', { file: path.join(work, 'notes.txt') }), (e) => {
    assert.equal(e.code, -32602);
    assert.match(e.message, /unsupported file type \.txt: /);
    return true;
  });
  await assert.rejects(call('check_file', { file: path.join(work, 'missing.py') }), (e) => {
    assert.equal(e.code, -32603);
    assert.match(e.message, /cannot read .*missing\.py: No such file or directory \(os error 2\)/);
    return true;
  });
});

await step('lsp_status with both servers running', async () => {
  const lines = text(await call('lsp_status', {})).split('\n');
  assert.match(lines[0], /^py: backend=.* server=\S.* open_files=1 state=alive$/);
  assert.doesNotMatch(lines[0], /not-spawned-yet/);
  assert.match(lines[2], /^ts: backend=.* server=\S.* open_files=1 state=alive$/);
  assert.doesNotMatch(lines[2], /not-spawned-yet/);
});

// The language servers are the bridge's children.
function childrenOf(pid) {
  const kids = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid) kids.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return kids;
}

await step('end of input: servers shut down, bridge exits 0', async () => {
  const servers = childrenOf(child.pid);
  assert.equal(servers.length, 2, `two language servers run under the bridge: ${servers}`);
  const closedAt = Date.now();
  child.stdin.end();
  const timer = setTimeout(() => child.kill('SIGKILL'), 60_000);
  const { code, signal } = await exited;
  clearTimeout(timer);
  const took = Date.now() - closedAt;
  assert.equal(signal, null);
  assert.equal(code, 0);
  // A server that ignored shutdown and exit would be killed only after a
  // 10 s grace period.
  assert.ok(took < 10_000, `the servers ended on their own (${took} ms)`);
  for (const pid of servers) assert.equal(fs.existsSync(`/proc/${pid}`), false, `server ${pid} is gone`);
  // pyright was told to shut down and exit, in that order, and nothing after.
  const sent = framedBodies(fs.readFileSync(pyInput));
  assert.deepEqual(
    sent.slice(-2).map((m) => [m.method, 'id' in m, 'params' in m ? m.params : 'absent']),
    [['shutdown', true, null], ['exit', false, 'absent']],
  );
});

await client.close();
fs.rmSync(work, { recursive: true, force: true });
if (stderr) console.log(`bridge standard error:\n${stderr}`);
process.exit(failed ? 1 : 0);
