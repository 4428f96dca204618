// A scripted ACP agent on the official SDK, shared by every test that drives
// an ACP client against a real peer. It answers what a per-test script says,
// and logs every line it reads plus the outcome of every request it makes, so
// a test can check both what the client sent and what the client answered.
//
// Usage:
//   ACP_SDK_ROOT=<dir holding node_modules/@agentclientprotocol/sdk> \
//     node scripted_agent.mjs <script.json>
// The script format is described in README.md beside this file. A script
// that does not follow it is refused at start-up (exit status 2, reason on
// stderr); a missing SDK gives exit status 1.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const started = Date.now();

function refuse(message) {
  process.stderr.write(`scripted_agent: ${message}\n`);
  process.exit(2);
}

// ---------------------------------------------------------------------------
// The script, checked in full before anything runs so that a typo in a test
// fails loudly instead of turning into a confusing protocol exchange.

// Fields each step accepts; `request` marks steps that only make sense while
// an incoming request waits for its answer.
const STEPS = {
  respond: { required: ['result'], optional: [], request: true },
  error: { required: ['code', 'message'], optional: ['data'], request: true },
  silent: { required: [], optional: [], request: true },
  updates: { required: ['updates'], optional: ['session_id'] },
  chunks: { required: ['count'], optional: ['text', 'session_id'] },
  request_permission: { required: [], optional: ['params', 'session_id', 'wait'] },
  call_client: { required: ['method'], optional: ['params', 'wait'] },
  notify_client: { required: ['method'], optional: ['params'] },
  stderr: { required: [], optional: ['text', 'bytes', 'pattern'] },
  stdout_raw: { required: [], optional: ['text', 'json', 'bytes', 'pattern'] },
  sleep: { required: ['ms'], optional: [] },
  write_file: { required: ['path', 'text'], optional: [] },
  wait_for: { required: ['method'], optional: ['count', 'timeout_ms', 'after_call'] },
  wait_for_file: { required: ['path'], optional: ['timeout_ms'] },
  spawn_child: { required: ['pid_file'], optional: ['command', 'hold_stdout', 'detached'] },
  exit: { required: [], optional: ['code'] },
  kill: { required: [], optional: ['signal'] },
  mcp_call: { required: ['server', 'tool'], optional: ['arguments', 'session_id'] },
};
const GLOBAL_FIELDS = ['log', 'pid_file', 'ignore_stdin_close', 'stray_stdout', 'on_start', 'methods',
  'unknown_session_error'];

const isObject = (v) => typeof v === 'object' && v !== null && !Array.isArray(v);

function checkStep(step, where, inRequest) {
  if (!isObject(step)) refuse(`${where}: a step must be an object`);
  const spec = STEPS[step.step];
  if (!spec) refuse(`${where}: unknown step ${JSON.stringify(step.step)}`);
  for (const key of Object.keys(step)) {
    if (key !== 'step' && !spec.required.includes(key) && !spec.optional.includes(key)) {
      refuse(`${where}: step "${step.step}" has no field "${key}"`);
    }
  }
  for (const key of spec.required) {
    if (!(key in step)) refuse(`${where}: step "${step.step}" needs "${key}"`);
  }
  if (spec.request && !inRequest) refuse(`${where}: step "${step.step}" needs an incoming request`);
  const number = (key) => {
    if (key in step && !(Number.isInteger(step[key]) && step[key] >= 0)) {
      refuse(`${where}: "${key}" must be a non-negative integer`);
    }
  };
  ['count', 'bytes', 'ms', 'timeout_ms'].forEach(number);
  if (step.step === 'error' && !Number.isInteger(step.code)) refuse(`${where}: "code" must be an integer`);
  if (step.step === 'exit' && 'code' in step && !Number.isInteger(step.code)) {
    refuse(`${where}: "code" must be an integer`);
  }
  if (step.step === 'write_file' &&
      !(typeof step.path === 'string' && step.path !== '' && typeof step.text === 'string')) {
    refuse(`${where}: step "write_file" needs a non-empty "path" and a string "text"`);
  }
  if (step.step === 'wait_for_file' && !(typeof step.path === 'string' && step.path !== '')) {
    refuse(`${where}: step "wait_for_file" needs a non-empty "path"`);
  }
  if (step.step === 'updates' && !Array.isArray(step.updates)) refuse(`${where}: "updates" must be an array`);
  if (step.step === 'mcp_call' &&
      !(typeof step.server === 'string' && typeof step.tool === 'string' &&
        (!('arguments' in step) || isObject(step.arguments)))) {
    refuse(`${where}: step "mcp_call" needs text "server" and "tool" and an object "arguments"`);
  }
  if (step.step === 'spawn_child' && 'command' in step &&
      !(Array.isArray(step.command) && step.command.length > 0 &&
        step.command.every((s) => typeof s === 'string'))) {
    refuse(`${where}: "command" must be a non-empty array of strings`);
  }
  if (step.step === 'wait_for' && 'after_call' in step && typeof step.after_call !== 'boolean') {
    refuse(`${where}: "after_call" must be a boolean`);
  }
  for (const key of ['hold_stdout', 'detached']) {
    if (step.step === 'spawn_child' && key in step && typeof step[key] !== 'boolean') {
      refuse(`${where}: "${key}" must be a boolean`);
    }
  }
  if ((step.step === 'stderr' || step.step === 'stdout_raw') &&
      ['text', 'json', 'bytes'].filter((k) => k in step).length !== 1) {
    const kinds = step.step === 'stdout_raw' ? '"text", "json"' : '"text"';
    refuse(`${where}: step "${step.step}" needs exactly one of ${kinds} or "bytes"`);
  }
}

function checkSteps(steps, where, inRequest) {
  if (!Array.isArray(steps)) refuse(`${where}: a step list must be an array`);
  steps.forEach((step, i) => checkStep(step, `${where}[${i}]`, inRequest));
}

// Notifications the script may name; any other method is taken as a request.
const NOTIFICATIONS = new Set(['session/cancel', '$/cancel_request']);

function loadScript(file) {
  let script;
  try {
    script = JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch (error) {
    refuse(`cannot read the script ${file}: ${error.message}`);
  }
  if (!isObject(script)) refuse('the script must be a JSON object');
  for (const key of Object.keys(script)) {
    if (!GLOBAL_FIELDS.includes(key)) refuse(`unknown script field "${key}"`);
  }
  if ('stray_stdout' in script &&
      !(Array.isArray(script.stray_stdout) && script.stray_stdout.every((s) => typeof s === 'string'))) {
    refuse('"stray_stdout" must be an array of strings');
  }
  if ('unknown_session_error' in script) {
    const e = script.unknown_session_error;
    if (!(isObject(e) && Number.isInteger(e.code) && typeof e.message === 'string' &&
          Object.keys(e).every((k) => ['code', 'message', 'data'].includes(k)))) {
      refuse('"unknown_session_error" must be {"code": <integer>, "message": <string>, "data"?}');
    }
  }
  checkSteps(script.on_start ?? [], 'on_start', false);
  const methods = script.methods ?? {};
  if (!isObject(methods)) refuse('"methods" must be an object');
  for (const [method, entry] of Object.entries(methods)) {
    const where = `methods.${method}`;
    const inRequest = !NOTIFICATIONS.has(method);
    if (Array.isArray(entry)) {
      checkSteps(entry, where, inRequest);
      continue;
    }
    if (!isObject(entry)) refuse(`${where}: must be a step list or {"calls", "default"}`);
    for (const key of Object.keys(entry)) {
      if (key !== 'calls' && key !== 'default') refuse(`${where}: unknown field "${key}"`);
    }
    if ('calls' in entry && !Array.isArray(entry.calls)) refuse(`${where}.calls: must be an array`);
    (entry.calls ?? []).forEach((steps, i) => {
      if (steps !== null) checkSteps(steps, `${where}.calls[${i}]`, inRequest);
    });
    if ('default' in entry) checkSteps(entry.default, `${where}.default`, inRequest);
  }
  return script;
}

if (process.argv.length !== 3) refuse('usage: node scripted_agent.mjs <script.json>');
const script = loadScript(process.argv[2]);

// ---------------------------------------------------------------------------
// The log: one JSON object a line, written with a plain write(2) each, so a
// test reading it while the agent still runs never sees half a line.

const logFd = script.log ? fs.openSync(script.log, 'a') : null;

function log(entry) {
  if (logFd === null) return;
  fs.writeSync(logFd, `${JSON.stringify({ t: Date.now() - started, ...entry })}\n`);
}

function logException(where, error) {
  const entry = { event: 'exception', where, message: String(error?.message ?? error) };
  if (error?.stack) entry.stack = String(error.stack);
  log(entry);
  process.stderr.write(`scripted_agent: ${where}: ${entry.stack ?? entry.message}\n`);
}

process.on('uncaughtException', (error) => logException('uncaught', error));
process.on('unhandledRejection', (error) => logException('unhandled rejection', error));

// Written to a temporary name first, so a test that polls for the file never
// reads a partial number.
function writePidFile(file, pid) {
  const temporary = `${file}.${process.pid}.tmp`;
  fs.writeFileSync(temporary, `${pid}\n`);
  fs.renameSync(temporary, file);
}

// Before the SDK loads, which can take a while on a busy machine.
if (script.pid_file) writePidFile(script.pid_file, process.pid);

// ---------------------------------------------------------------------------
// The SDK.

const sdkRoot = process.env.ACP_SDK_ROOT ??
  path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', '.node-peers');
let acp;
try {
  const require = createRequire(path.join(sdkRoot, 'package.json'));
  acp = await import(pathToFileURL(require.resolve('@agentclientprotocol/sdk')).href);
} catch (error) {
  process.stderr.write(
    `scripted_agent: cannot load @agentclientprotocol/sdk from ${sdkRoot} (set ACP_SDK_ROOT): ` +
    `${error.message}\n`);
  process.exit(1);
}
const { RequestError } = acp;

// ---------------------------------------------------------------------------
// Standard streams. Pipes are written synchronously by Node on Linux, so a
// line written here is in the pipe before the next step runs, and an `exit`
// step loses nothing already sent.

let stdoutBroken = false;
process.stdout.on('error', (error) => {
  if (!stdoutBroken) log({ event: 'stdout_error', message: error.message });
  stdoutBroken = true;
});
process.stderr.on('error', () => {});

function writeStdout(data) {
  if (!stdoutBroken) process.stdout.write(data);
}

// `text`, `json`, or `bytes` bytes of `pattern` repeated (for flooding a pipe).
function payloadOf(step) {
  if ('json' in step) return JSON.stringify(step.json);
  if ('text' in step) return String(step.text);
  const pattern = step.pattern ?? 'x';
  return pattern.repeat(Math.ceil(step.bytes / Math.max(pattern.length, 1))).slice(0, step.bytes);
}

function terminate(code) {
  log({ event: 'exit', code });
  process.exit(code);
}

const ignoreStdinClose = script.ignore_stdin_close === true;
for (const signal of ['SIGTERM', 'SIGHUP']) {
  process.on(signal, () => {
    log({ event: 'signal', signal, ignored: ignoreStdinClose });
    if (ignoreStdinClose) return;
    // Die of the signal itself, as an agent without a handler would.
    process.removeAllListeners(signal);
    process.kill(process.pid, signal);
  });
}
// With stdin gone nothing else keeps the event loop alive.
if (ignoreStdinClose) setInterval(() => {}, 1 << 30);

// Every line read from stdin is logged raw before the SDK parses it.
let pending = Buffer.alloc(0);
function logReceivedLines(chunk) {
  let data = Buffer.concat([pending, chunk]);
  let newline;
  while ((newline = data.indexOf(0x0a)) !== -1) {
    log({ event: 'recv', line: data.subarray(0, newline).toString('utf8') });
    data = data.subarray(newline + 1);
  }
  pending = data;
}

const input = new ReadableStream({
  start(controller) {
    process.stdin.on('data', (chunk) => {
      logReceivedLines(chunk);
      controller.enqueue(new Uint8Array(chunk));
    });
    process.stdin.on('error', (error) => log({ event: 'stdin_error', message: error.message }));
    process.stdin.on('end', () => {
      if (pending.length > 0) log({ event: 'recv', line: pending.toString('utf8') });
      log({ event: 'stdin_closed' });
      // An agent that ignores the close keeps the SDK connection open too, so
      // steps still running can go on writing.
      if (!ignoreStdinClose) terminate(0);
    });
  },
});

const sdkStream = acp.ndJsonStream(
  new WritableStream({ write: (bytes) => writeStdout(bytes) }), input);

// A `respond` step goes on only once its answer is out, so that a following
// `exit` or update cannot overtake it. Answers are recognised here, on their
// way to stdout.
const answerWaiters = new Map();
let connectionClosed = false;

function answerWritten(id) {
  if (connectionClosed) return Promise.resolve();
  return new Promise((resolve) => {
    const key = JSON.stringify(id);
    answerWaiters.set(key, [...(answerWaiters.get(key) ?? []), resolve]);
  });
}

const stream = {
  readable: sdkStream.readable,
  writable: new WritableStream({
    async write(message) {
      const writer = sdkStream.writable.getWriter();
      try {
        await writer.write(message);
      } finally {
        writer.releaseLock();
      }
      if (isObject(message) && !('method' in message) && 'id' in message) {
        const key = JSON.stringify(message.id);
        const waiters = answerWaiters.get(key) ?? [];
        answerWaiters.delete(key);
        waiters.forEach((resolve) => resolve());
      }
    },
  }),
};

// ---------------------------------------------------------------------------
// Calls and their steps.

const DEFAULT_RESULTS = {
  initialize: () => ({
    protocolVersion: 1,
    agentCapabilities: { loadSession: false },
    authMethods: [],
    agentInfo: { name: 'scripted-agent', version: '1.0.0' },
  }),
  authenticate: () => ({}),
  'session/new': (n) => ({ sessionId: `sess-${n}` }),
  'session/load': () => ({}),
  'session/prompt': () => ({ stopReason: 'end_turn' }),
  'session/set_mode': () => ({}),
  'session/set_model': () => ({}),
  'session/set_config_option': () => ({ configOptions: [] }),
};

// The sessions this process opened or loaded, for `unknown_session_error`.
const knownSessions = new Set();
// `value` with every "{sessionId}" in its strings replaced by `id`.
function withSessionId(value, id) {
  if (typeof value === 'string') return value.replaceAll('{sessionId}', id);
  if (Array.isArray(value)) return value.map((v) => withSessionId(v, id));
  if (isObject(value)) {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, withSessionId(v, id)]));
  }
  return value;
}
// Requests that name a session without needing this process to know it.
const OPENING_METHODS = new Set(['initialize', 'authenticate', 'session/new', 'session/load']);

const callCounts = new Map();
let countWaiters = [];
let lastSessionId;
// The `mcpServers` each `session/new` brought, by the session id answered.
const sessionMcpServers = new Map();

// Starts `entry` (an ACP stdio MCP server: command, args, env as
// [{name, value}]) as the official MCP SDK's client does, calls one tool
// and closes the server again. What the server wrote to stderr is kept.
async function callMcpTool(entry, tool, args) {
  const require = createRequire(path.join(sdkRoot, 'package.json'));
  const load = (name) => import(pathToFileURL(require.resolve(name)).href);
  const { Client } = await load('@modelcontextprotocol/sdk/client/index.js');
  const { StdioClientTransport } = await load('@modelcontextprotocol/sdk/client/stdio.js');
  const env = { ...process.env };
  for (const { name, value } of entry.env ?? []) env[name] = value;
  const transport = new StdioClientTransport({
    command: entry.command, args: entry.args ?? [], env, stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr?.on('data', (d) => { stderr += d; });
  const client = new Client({ name: 'scripted-agent', version: '1.0.0' });
  try {
    await client.connect(transport);
    const result = await client.callTool({ name: tool, arguments: args });
    return { result, stderr };
  } catch (error) {
    return { error: String(error?.message ?? error), stderr };
  } finally {
    await client.close().catch(() => {});
  }
}

function stepsFor(method, n) {
  const entry = script.methods?.[method];
  if (entry === undefined) return undefined;
  if (Array.isArray(entry)) return entry;
  return entry.calls?.[n - 1] ?? entry.default;
}

function countArrival(method) {
  const n = (callCounts.get(method) ?? 0) + 1;
  callCounts.set(method, n);
  countWaiters = countWaiters.filter((waiter) => !waiter());
  return n;
}

function waitForCalls(method, count, timeoutMs) {
  return new Promise((resolve) => {
    let timer;
    const waiter = () => {
      if ((callCounts.get(method) ?? 0) < count) return false;
      clearTimeout(timer);
      resolve(true);
      return true;
    };
    if (waiter()) return;
    countWaiters.push(waiter);
    if (timeoutMs !== undefined) {
      timer = setTimeout(() => {
        countWaiters = countWaiters.filter((w) => w !== waiter);
        resolve(false);
      }, timeoutMs);
    }
  });
}

// Resolves true once `target` exists, false after `timeoutMs` (never
// without one). The file is how a test tells the agent to go on at a point
// only the test can see.
function waitForFile(target, timeoutMs) {
  return new Promise((resolve) => {
    const started = Date.now();
    const check = () => {
      if (fs.existsSync(target)) return resolve(true);
      if (timeoutMs !== undefined && Date.now() - started >= timeoutMs) return resolve(false);
      setTimeout(check, 10);
    };
    check();
  });
}

const DEFAULT_PERMISSION = {
  toolCall: { toolCallId: 'call-1', title: 'Run a command', kind: 'execute', status: 'pending' },
  options: [
    { optionId: 'allow', name: 'Allow', kind: 'allow_once' },
    { optionId: 'reject', name: 'Reject', kind: 'reject_once' },
  ],
};

// Sends a request to the client and logs how it was answered; a RequestError
// carries the client's code/message/data, anything else (the connection
// closed) only a message.
async function callClient(client, method, params) {
  try {
    const result = await client.request(method, params);
    log({ event: 'client_result', method, result: result ?? null });
  } catch (error) {
    const answer = { message: String(error?.message ?? error) };
    if (error instanceof RequestError) {
      answer.code = error.code;
      if (error.data !== undefined) answer.data = error.data;
    }
    log({ event: 'client_error', method, error: answer });
  }
}

// Runs `steps` for one call. `call` holds the method, its params, the SDK's
// client context and, for a request, `answer(outcome)` which sends the
// response and resolves once it is written.
async function runSteps(steps, call) {
  const sessionId = (step) => step.session_id ?? call.sessionId ?? lastSessionId;
  for (const step of steps) {
    switch (step.step) {
      case 'respond':
      case 'error':
      case 'silent':
        if (!call.answer) throw new Error(`step "${step.step}" while handling notification ${call.method}`);
        await call.answer(step);
        break;
      case 'updates':
        for (const update of step.updates) {
          await call.client.notify('session/update', { sessionId: sessionId(step), update });
        }
        break;
      case 'chunks': {
        // Queued back to back without waiting in between: a burst.
        const text = step.text ?? 'chunk {i} ';
        const sent = [];
        for (let i = 0; i < step.count; ++i) {
          sent.push(call.client.notify('session/update', {
            sessionId: sessionId(step),
            update: {
              sessionUpdate: 'agent_message_chunk',
              content: { type: 'text', text: text.replaceAll('{i}', String(i)) },
            },
          }));
        }
        await Promise.all(sent);
        break;
      }
      case 'request_permission': {
        const params = { sessionId: sessionId(step), ...(step.params ?? DEFAULT_PERMISSION) };
        const done = callClient(call.client, 'session/request_permission', params);
        if (step.wait !== false) await done;
        break;
      }
      case 'call_client': {
        const done = callClient(call.client, step.method, step.params ?? {});
        if (step.wait !== false) await done;
        break;
      }
      case 'notify_client':
        await call.client.notify(step.method, step.params ?? {});
        break;
      case 'stderr':
        process.stderr.write(payloadOf(step));
        break;
      case 'stdout_raw': {
        const text = payloadOf(step);
        writeStdout(text.endsWith('\n') ? text : `${text}\n`);
        break;
      }
      case 'sleep':
        await new Promise((resolve) => setTimeout(resolve, step.ms));
        break;
      case 'write_file': {
        // A relative path is taken in the agent's working directory, where
        // the client started it, as a tool of a real agent would write.
        const target = path.resolve(process.cwd(), step.path);
        fs.writeFileSync(target, step.text);
        log({ event: 'file_written', path: target });
        break;
      }
      case 'wait_for': {
        // `after_call` counts only what arrived after the call this step
        // serves: a prompt that ends when it is cancelled is not ended by the
        // cancel of an earlier prompt.
        const before = step.after_call ? (call.countsAtArrival?.get(step.method) ?? 0) : 0;
        const arrived = await waitForCalls(step.method, before + (step.count ?? 1), step.timeout_ms);
        if (!arrived) log({ event: 'wait_timeout', method: step.method, count: step.count ?? 1 });
        break;
      }
      case 'wait_for_file': {
        const target = path.resolve(process.cwd(), step.path);
        if (!(await waitForFile(target, step.timeout_ms))) {
          log({ event: 'wait_timeout', path: target });
        }
        break;
      }
      case 'spawn_child': {
        const [command, ...args] = step.command ?? ['sleep', '1000'];
        // By default not detached: the child stays in this agent's process
        // group, like a tool an agent runs. `detached` makes it a session
        // leader of its own (setsid), out of the group; `hold_stdout` hands
        // it this agent's stdout, so the pipe outlives the agent.
        const child = spawn(command, args, {
          stdio: ['ignore', step.hold_stdout ? 'inherit' : 'ignore', 'ignore'],
          detached: step.detached ?? false,
        });
        child.on('error', (error) => logException(`spawn_child ${command}`, error));
        child.unref();
        if (child.pid !== undefined) {
          writePidFile(step.pid_file, child.pid);
          log({ event: 'child_spawned', pid: child.pid });
        }
        break;
      }
      case 'mcp_call': {
        const id = sessionId(step);
        const entry = (sessionMcpServers.get(id) ?? []).find((server) => server.name === step.server);
        const outcome = entry
          ? await callMcpTool(entry, step.tool, step.arguments ?? {})
          : { error: `no MCP server "${step.server}" in session ${id}` };
        log({ event: 'mcp_result', server: step.server, tool: step.tool, ...outcome });
        break;
      }
      case 'exit':
        terminate(step.code ?? 0);
        break;
      case 'kill': {
        const signal = step.signal ?? 'SIGKILL';
        log({ event: 'kill', signal });
        process.removeAllListeners(signal);
        process.kill(process.pid, signal);
        await new Promise(() => {});
        break;
      }
    }
  }
}

function handleNotification(ctx) {
  const n = countArrival(ctx.method);
  if (ctx.method === 'session/cancel') log({ event: 'cancel', params: ctx.params ?? null });
  const steps = stepsFor(ctx.method, n);
  if (!steps) return;
  const call = { method: ctx.method, client: ctx.client, sessionId: ctx.params?.sessionId,
                 countsAtArrival: new Map(callCounts) };
  runSteps(steps, call).catch((error) => logException(`${ctx.method} #${n}`, error));
}

function handleRequest(ctx) {
  const { method, params } = ctx;
  const n = countArrival(method);
  const countsAtArrival = new Map(callCounts);
  const unknown = script.unknown_session_error;
  if (unknown && !OPENING_METHODS.has(method) && typeof params?.sessionId === 'string' &&
      !knownSessions.has(params.sessionId)) {
    // As the SDK's example agent: a session of another process is unknown.
    log({ event: 'unknown_session', method, sessionId: params.sessionId });
    throw new RequestError(unknown.code, withSessionId(unknown.message, params.sessionId),
      withSessionId(unknown.data, params.sessionId));
  }
  const steps = stepsFor(method, n);
  if (steps === undefined && !(method in DEFAULT_RESULTS)) throw RequestError.methodNotFound(method);
  const defaultResult = () => DEFAULT_RESULTS[method]?.(n) ?? null;
  const respondStep = (steps ?? []).find((step) => step.step === 'respond');
  const plannedSession = method === 'session/new'
    ? (respondStep ? respondStep.result?.sessionId : defaultResult().sessionId)
    : params?.sessionId;
  if (method === 'session/new') sessionMcpServers.set(plannedSession, params?.mcpServers ?? []);

  return new Promise((resolve, reject) => {
    let answered = false;
    // What the SDK gets back from this handler becomes the response: a value
    // as the result, a RequestError as the error, verbatim.
    const answer = async (step) => {
      if (answered) throw new Error(`${method} #${n} answered twice`);
      answered = true;
      if (step.step === 'silent') return;
      const written = answerWritten(ctx.requestId);
      if (step.step === 'respond') {
        if (method === 'session/new' && typeof step.result?.sessionId === 'string') {
          lastSessionId = step.result.sessionId;
          knownSessions.add(step.result.sessionId);
        }
        if (method === 'session/load' && typeof params?.sessionId === 'string') {
          knownSessions.add(params.sessionId);
        }
        resolve(step.result);
      } else {
        reject(new RequestError(step.code, step.message, step.data));
      }
      await written;
    };
    const call = { method, client: ctx.client, sessionId: plannedSession, answer, countsAtArrival };
    runSteps(steps ?? [], call).then(
      () => {
        if (!answered) return answer({ step: 'respond', result: defaultResult() });
      },
      (error) => {
        logException(`${method} #${n}`, error);
        if (!answered) {
          answered = true;
          reject(error);
        }
      });
  });
}

// ---------------------------------------------------------------------------
// Start.

log({ event: 'started', pid: process.pid });

// Wildcard handlers see every method raw: no parameter validation, no
// initialization gate, results and errors sent exactly as scripted.
const app = acp.agent({ name: 'scripted-agent' })
  .onRequest('*', handleRequest)
  .onNotification('*', handleNotification);
const connection = app.connect(stream);
connection.signal.addEventListener('abort', () => {
  connectionClosed = true;
  for (const waiters of answerWaiters.values()) waiters.forEach((resolve) => resolve());
  answerWaiters.clear();
  log({ event: 'connection_closed' });
});

const onStart = [
  ...(script.stray_stdout ?? []).map((text) => ({ step: 'stdout_raw', text })),
  ...(script.on_start ?? []),
];
runSteps(onStart, { method: 'on_start', client: connection.client })
  .catch((error) => logException('on_start', error));
