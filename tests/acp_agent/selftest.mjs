// Checks the scripted agent against a client built on the official SDK, so
// that a failing ACP test points at the code under test and not at its
// peer. Run by ctest; exit status 77 (skipped) when the SDK is not installed.
//
// Usage: ACP_SDK_ROOT=<dir holding node_modules/@agentclientprotocol/sdk> node selftest.mjs
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { Writable } from 'node:stream';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const sdkRoot = process.env.ACP_SDK_ROOT ?? path.resolve(here, '..', '..', '.node-peers');
let acp;
try {
  const require = createRequire(path.join(sdkRoot, 'package.json'));
  acp = await import(pathToFileURL(require.resolve('@agentclientprotocol/sdk')).href);
} catch (error) {
  process.stdout.write(`SKIP: @agentclientprotocol/sdk not found under ${sdkRoot}: ${error.message}\n`);
  process.exit(77);
}

const AGENT = path.join(here, 'scripted_agent.mjs');
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'acp-agent-selftest-'));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function readLog(file) {
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line));
}

// The raw lines the agent read whose JSON-RPC method is `method`, parsed.
function received(log, method) {
  return log.filter((e) => e.event === 'recv').flatMap((e) => {
    try {
      const message = JSON.parse(e.line);
      return message.method === method ? [message] : [];
    } catch {
      return [];
    }
  });
}

// Starts the agent on `script` (its log in a fresh directory), with stdout
// both fed to the SDK and kept raw.
function startAgent(name, script, { detached = false } = {}) {
  const dir = path.join(tmp, name);
  fs.mkdirSync(dir);
  const logFile = path.join(dir, 'agent.log');
  const scriptFile = path.join(dir, 'script.json');
  fs.writeFileSync(scriptFile, JSON.stringify({ log: logFile, ...script }));
  const child = spawn(process.execPath, [AGENT, scriptFile], {
    detached,
    env: { ...process.env, ACP_SDK_ROOT: sdkRoot },
  });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  child.stdin.on('error', () => {});
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  // The SDK cancels this stream when its connection closes; what the agent
  // writes after that is still kept raw.
  let cancelled = false;
  const readable = new ReadableStream({
    start(controller) {
      child.stdout.on('data', (d) => {
        out += d;
        if (!cancelled) controller.enqueue(new Uint8Array(d));
      });
      child.stdout.on('end', () => {
        if (!cancelled) controller.close();
      });
    },
    cancel() {
      cancelled = true;
    },
  });
  return {
    child,
    dir,
    exited,
    stream: acp.ndJsonStream(Writable.toWeb(child.stdin), readable),
    // Ends stdin; the agent's exit status then.
    close: () => {
      child.stdin.end();
      return exited;
    },
    out: () => out,
    err: () => err,
    log: () => readLog(logFile),
  };
}

// A client that records session updates and answers permission requests
// with `permission` (none registered: the SDK answers -32601).
function clientApp(updates, permission) {
  const app = acp.client({ name: 'selftest' })
    .onNotification('session/update', ({ params }) => { updates.push(params); });
  if (permission) app.onRequest('session/request_permission', ({ params }) => permission(params));
  return app;
}

const INIT = {
  protocolVersion: 1,
  clientCapabilities: { fs: { readTextFile: false } },
  clientInfo: { name: 'selftest', version: '0' },
};
const thought = { sessionUpdate: 'agent_thought_chunk', content: { type: 'text', text: 'hm' } };

async function pollFor(what, check, limitMs = 8000) {
  for (const deadline = Date.now() + limitMs; Date.now() < deadline; await sleep(20)) {
    const value = check();
    if (value) return value;
  }
  throw new Error(`timed out waiting for ${what}`);
}

const cases = {
  async 'initialize answer, updates in order, then the scripted stop reason'() {
    const initAnswer = {
      protocolVersion: 1,
      agentCapabilities: { loadSession: true },
      authMethods: [{ id: 'login', name: 'Log in' }],
      notInTheSchema: 'kept',
    };
    const agent = startAgent('updates', {
      methods: {
        initialize: [{ step: 'respond', result: initAnswer }],
        'session/prompt': [
          { step: 'updates', updates: [thought] },
          { step: 'chunks', count: 500, text: 'c{i};' },
          { step: 'respond', result: { stopReason: 'max_tokens' } },
        ],
      },
    });
    const updates = [];
    await clientApp(updates).connectWith(agent.stream, async (ctx) => {
      assert.deepEqual(await ctx.request('initialize', INIT), initAnswer);
      const { sessionId } = await ctx.request('session/new', { cwd: '/', mcpServers: [] });
      assert.equal(sessionId, 'sess-1');
      const prompt = [{ type: 'text', text: 'hi' }];
      const answer = await ctx.request('session/prompt', { sessionId, prompt });
      assert.deepEqual(answer, { stopReason: 'max_tokens' });
    });
    assert.equal(updates.length, 501);
    assert.ok(updates.every((u) => u.sessionId === 'sess-1'));
    assert.equal(updates[0].update.sessionUpdate, 'agent_thought_chunk');
    const text = updates.slice(1).map((u) => u.update.content.text).join('');
    assert.equal(text, Array.from({ length: 500 }, (_, i) => `c${i};`).join(''));
    assert.deepEqual(await agent.close(), { code: 0, signal: null });
    const log = agent.log();
    assert.deepEqual(received(log, 'initialize').map((m) => m.params), [INIT]);
    assert.ok(log.some((e) => e.event === 'stdin_closed'));
  },

  async 'errors keep code, message and data; the n-th call has its own steps'() {
    const agent = startAgent('errors', {
      methods: {
        'session/set_mode': {
          calls: [[{ step: 'error', code: -32042, message: 'mode is locked', data: { mode: 'plan' } }]],
        },
      },
    });
    await clientApp([]).connectWith(agent.stream, async (ctx) => {
      await ctx.request('initialize', INIT);
      const params = { sessionId: 's', modeId: 'plan' };
      await assert.rejects(ctx.request('session/set_mode', params),
        (e) => e.code === -32042 && e.message === 'mode is locked' && e.data?.mode === 'plan');
      assert.deepEqual(await ctx.request('session/set_mode', params), {});
      await assert.rejects(ctx.request('session/list', {}), (e) => e.code === -32601);
    });
    assert.deepEqual(await agent.close(), { code: 0, signal: null });
  },

  async 'permission round trip; a method the client never offered gets -32601'() {
    const agent = startAgent('permission', {
      methods: {
        'session/prompt': [
          { step: 'request_permission' },
          {
            step: 'call_client',
            method: 'fs/read_text_file',
            params: { sessionId: 'sess-1', path: '/etc/hostname' },
          },
        ],
      },
    });
    const asked = [];
    const choice = { outcome: { outcome: 'selected', optionId: 'allow' } };
    const app = clientApp([], (params) => {
      asked.push(params);
      return choice;
    });
    await app.connectWith(agent.stream, async (ctx) => {
      await ctx.request('initialize', INIT);
      const { sessionId } = await ctx.request('session/new', { cwd: '/', mcpServers: [] });
      const answer = await ctx.request('session/prompt', { sessionId, prompt: [] });
      assert.equal(answer.stopReason, 'end_turn');
    });
    assert.equal(asked.length, 1);
    assert.equal(asked[0].sessionId, 'sess-1');
    assert.deepEqual(asked[0].options.map((o) => o.optionId), ['allow', 'reject']);
    const log = agent.log();
    const answered = log.filter((e) => e.event === 'client_result');
    assert.deepEqual(answered.map(({ method, result }) => ({ method, result })),
      [{ method: 'session/request_permission', result: choice }]);
    const refused = log.filter((e) => e.event === 'client_error');
    assert.equal(refused.length, 1);
    assert.equal(refused[0].method, 'fs/read_text_file');
    assert.equal(refused[0].error.code, -32601);
    assert.deepEqual(await agent.close(), { code: 0, signal: null });
  },

  async 'a prompt waiting for session/cancel answers cancelled'() {
    const agent = startAgent('cancel', {
      methods: {
        'session/prompt': [
          { step: 'chunks', count: 1 },
          { step: 'wait_for', method: 'session/cancel' },
          { step: 'respond', result: { stopReason: 'cancelled' } },
        ],
      },
    });
    const updates = [];
    await clientApp(updates).connectWith(agent.stream, async (ctx) => {
      await ctx.request('initialize', INIT);
      const { sessionId } = await ctx.request('session/new', { cwd: '/', mcpServers: [] });
      const prompt = ctx.request('session/prompt', { sessionId, prompt: [] });
      await pollFor('the first chunk', () => updates.length === 1);
      await ctx.notify('session/cancel', { sessionId });
      assert.deepEqual(await prompt, { stopReason: 'cancelled' });
    });
    const cancels = agent.log().filter((e) => e.event === 'cancel');
    assert.deepEqual(cancels.map((e) => e.params), [{ sessionId: 'sess-1' }]);
    assert.deepEqual(await agent.close(), { code: 0, signal: null });
  },

  async 'after_call: a later prompt waits for a cancel of its own'() {
    for (const afterCall of [false, true]) {
      const agent = startAgent(`cancel-after-${afterCall}`, {
        methods: {
          'session/prompt': [
            { step: 'chunks', count: 1 },
            { step: 'wait_for', method: 'session/cancel', after_call: afterCall },
            { step: 'respond', result: { stopReason: 'cancelled' } },
          ],
        },
      });
      const updates = [];
      await clientApp(updates).connectWith(agent.stream, async (ctx) => {
        await ctx.request('initialize', INIT);
        const { sessionId } = await ctx.request('session/new', { cwd: '/', mcpServers: [] });
        const first = ctx.request('session/prompt', { sessionId, prompt: [] });
        await pollFor('the first chunk', () => updates.length === 1);
        await ctx.notify('session/cancel', { sessionId });
        assert.deepEqual(await first, { stopReason: 'cancelled' });
        let settled = false;
        const second = ctx.request('session/prompt', { sessionId, prompt: [] });
        second.then(() => { settled = true; });
        await pollFor('the second chunk', () => updates.length === 2);
        // Answered after the second prompt's wait began: had the earlier
        // cancel counted, the prompt's answer would have come first.
        await ctx.request('session/set_mode', { sessionId, modeId: 'default' });
        assert.equal(settled, !afterCall, `after_call ${afterCall}`);
        if (afterCall) {
          await ctx.notify('session/cancel', { sessionId });
          assert.deepEqual(await second, { stopReason: 'cancelled' });
        } else {
          await second;
        }
      });
      assert.deepEqual(await agent.close(), { code: 0, signal: null });
    }
  },

  async 'stray stdout is skipped, stderr comes through, exit mid-request keeps its code'() {
    const agent = startAgent('exit', {
      stray_stdout: ['not json at all'],
      on_start: [
        { step: 'stderr', text: 'agent starting\n' },
        { step: 'stderr', bytes: 100000, pattern: 'e' },
      ],
      methods: { 'session/prompt': [{ step: 'chunks', count: 2 }, { step: 'exit', code: 3 }] },
    });
    // Not connectWith: it fails as a whole once the agent goes away.
    const connection = clientApp([]).connect(agent.stream);
    await connection.agent.request('initialize', INIT);
    const { sessionId } = await connection.agent.request('session/new', { cwd: '/', mcpServers: [] });
    await assert.rejects(connection.agent.request('session/prompt', { sessionId, prompt: [] }));
    assert.deepEqual(await agent.exited, { code: 3, signal: null });
    assert.ok(agent.out().startsWith('not json at all\n'), agent.out());
    assert.ok(agent.err().startsWith(`agent starting\n${'e'.repeat(100000)}`));
    assert.ok(agent.log().some((e) => e.event === 'exit' && e.code === 3));
  },

  async 'a silent initialize never answers; SIGTERM ends the agent by default'() {
    const agent = startAgent('silent', { methods: { initialize: [{ step: 'silent' }] } });
    const app = clientApp([]);
    const connection = app.connect(agent.stream);
    const init = connection.agent.request('initialize', INIT);
    init.catch(() => {});
    await pollFor('the initialize request', () => received(agent.log(), 'initialize').length === 1);
    const first = await Promise.race([init.then(() => 'answered'), sleep(300).then(() => 'silent')]);
    assert.equal(first, 'silent');
    agent.child.kill('SIGTERM');
    assert.deepEqual(await agent.exited, { code: null, signal: 'SIGTERM' });
    connection.close();
    assert.ok(agent.log().some((e) => e.event === 'signal' && e.signal === 'SIGTERM' && !e.ignored));
  },

  async 'the kill step ends the agent by its signal'() {
    const agent = startAgent('kill', { on_start: [{ step: 'kill', signal: 'SIGKILL' }] });
    assert.deepEqual(await agent.exited, { code: null, signal: 'SIGKILL' });
  },

  async 'ignoring stdin close and SIGTERM; the child shares the agent group'() {
    const agentPidFile = path.join(tmp, 'ignore-agent.pid');
    const childPidFile = path.join(tmp, 'ignore-child.pid');
    const agent = startAgent('ignore', {
      ignore_stdin_close: true,
      pid_file: agentPidFile,
      on_start: [{ step: 'spawn_child', pid_file: childPidFile }],
    }, { detached: true });
    const childPid = Number(await pollFor('the child pid', () =>
      fs.existsSync(childPidFile) && fs.readFileSync(childPidFile, 'utf8')));
    assert.equal(Number(fs.readFileSync(agentPidFile, 'utf8')), agent.child.pid);
    // Field 5 of /proc/<pid>/stat is the process group.
    const group = (pid) => Number(fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ')[2]);
    assert.equal(group(childPid), agent.child.pid);
    agent.child.stdin.end();
    await pollFor('stdin_closed', () => agent.log().some((e) => e.event === 'stdin_closed'));
    agent.child.kill('SIGTERM');
    await pollFor('the ignored SIGTERM', () => agent.log().some((e) => e.event === 'signal' && e.ignored));
    await sleep(100);
    assert.equal(agent.child.exitCode, null);
    assert.equal(agent.child.signalCode, null);
    process.kill(-agent.child.pid, 'SIGKILL');
    assert.deepEqual(await agent.exited, { code: null, signal: 'SIGKILL' });
    await pollFor('the child to end', () => {
      try {
        process.kill(childPid, 0);
        return false;
      } catch {
        return true;
      }
    });
  },

  async 'mcp_call starts a server of the session and logs the tool result'() {
    const everything = path.join(sdkRoot, 'node_modules', '.bin', 'mcp-server-everything');
    if (!fs.existsSync(everything)) return;
    const agent = startAgent('mcp-call', {
      methods: {
        'session/prompt': [
          { step: 'mcp_call', server: 'everything', tool: 'echo', arguments: { message: 'hi' } },
          { step: 'mcp_call', server: 'absent', tool: 'echo' },
        ],
      },
    });
    const server = { name: 'everything', command: everything, args: ['stdio'], env: [] };
    await clientApp([]).connectWith(agent.stream, async (ctx) => {
      await ctx.request('initialize', INIT);
      const { sessionId } = await ctx.request('session/new', { cwd: '/', mcpServers: [server] });
      await ctx.request('session/prompt', { sessionId, prompt: [] });
    });
    assert.deepEqual(await agent.close(), { code: 0, signal: null });
    const results = agent.log().filter((e) => e.event === 'mcp_result');
    assert.equal(results.length, 2);
    assert.equal(results[0].server, 'everything');
    assert.match(results[0].result.content[0].text, /hi/);
    assert.equal(results[1].error, 'no MCP server "absent" in session sess-1');
  },

  async 'with unknown_session_error only the sessions of this process are served'() {
    const agent = startAgent('unknown-session', {
      unknown_session_error: { code: -32603, message: 'Internal error',
                               data: { details: 'Session {sessionId} not found' } },
    });
    await clientApp([]).connectWith(agent.stream, async (ctx) => {
      await ctx.request('initialize', INIT);
      await assert.rejects(ctx.request('session/prompt', { sessionId: 'old', prompt: [] }),
        (error) => error.code === -32603 && error.data?.details === 'Session old not found');
      const { sessionId } = await ctx.request('session/new', { cwd: '/', mcpServers: [] });
      assert.deepEqual(await ctx.request('session/prompt', { sessionId, prompt: [] }),
        { stopReason: 'end_turn' });
      await ctx.request('session/load', { sessionId: 'loaded', cwd: '/', mcpServers: [] });
      assert.deepEqual(await ctx.request('session/prompt', { sessionId: 'loaded', prompt: [] }),
        { stopReason: 'end_turn' });
    });
    assert.deepEqual(await agent.close(), { code: 0, signal: null });
    assert.deepEqual(agent.log().filter((e) => e.event === 'unknown_session')
      .map(({ method, sessionId }) => ({ method, sessionId })),
    [{ method: 'session/prompt', sessionId: 'old' }]);
  },

  async 'a malformed script is refused with its reason'() {
    const agent = startAgent('malformed',
      { methods: { 'session/prompt': [{ step: 'respnd', result: {} }] } });
    assert.deepEqual(await agent.exited, { code: 2, signal: null });
    assert.match(agent.err(), /methods\.session\/prompt\[0\]: unknown step "respnd"/);
  },
};

const outcomes = await Promise.all(Object.entries(cases).map(async ([name, run]) => {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error('timed out after 15 s')), 15000);
  });
  try {
    await Promise.race([run(), limit]);
    return { name };
  } catch (error) {
    return { name, error };
  } finally {
    clearTimeout(timer);
  }
}));

let failed = 0;
for (const { name, error } of outcomes) {
  if (error) {
    ++failed;
    process.stdout.write(`FAIL ${name}\n  ${error.stack ?? error}\n  (files under ${tmp})\n`);
  } else {
    process.stdout.write(`ok   ${name}\n`);
  }
}
if (failed === 0) fs.rmSync(tmp, { recursive: true, force: true });
process.exit(failed === 0 ? 0 : 1);
