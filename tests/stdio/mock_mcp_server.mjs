// A scripted MCP server for the stdio transport's tests: reads JSON-RPC lines
// on stdin and answers according to its mode.
//
// Usage: node mock_mcp_server.mjs <mode> [record-file]
//   echo       answers each request with {"method","params"} as its result
//   chatty     before each answer: a notification, a server request reusing
//              the client's id, blank and white-space lines, an answer for
//              an id nobody waits for; then the answer
//   error      answers with error -32601 "Method not found" (with data)
//   null       answers with "result": null
//   garbage    before the first answer, writes a line that is not JSON
//   anon-error writes an error answer without id (a parse error)
//   exit       exits at the first request without answering
//   silent     starts a grandchild that sleeps, never answers
//   reverse    holds two requests, answers the second first
//   partial    answers with no line feed after the last message, then exits
//   env        answers with the value of MOCK_SECRET and the current directory
//   deep-schema, lone-surrogate, huge-number, too-deep
//              a server that initialises and then lists one tool whose answer
//              is odd: an input schema nested 150 objects deep, a lone
//              "\ud800" escape in its description, a minimum of -1e400, or a
//              schema nested 3000 objects deep
// Every line read is appended to record-file when given.
import fs from 'node:fs';
import readline from 'node:readline';
import { spawn } from 'node:child_process';

const mode = process.argv[2] ?? 'echo';
const record = process.argv[3];
const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
const answer = (msg, result) => out({ jsonrpc: '2.0', id: msg.id, result });
const held = [];
let garbled = false;

if (mode === 'silent') {
  spawn('sleep', ['1000'], { stdio: 'ignore' });
}

// The one odd tools/list answer of the modes above, as raw text.
function oddTools(id) {
  // Written as text: JSON.stringify itself cannot go 3000 levels deep.
  const nest = (levels) => '{"type":"object","properties":{"a":'.repeat(levels) +
                            '{"type":"object"}' + '}}'.repeat(levels);
  const line = (tool, schema) =>
    JSON.stringify({ jsonrpc: '2.0', id, result: { tools: [tool] } })
      .replace('"SCHEMA"', schema);
  switch (mode) {
    case 'deep-schema': return line({ name: 'deep', inputSchema: 'SCHEMA' }, nest(150));
    case 'lone-surrogate':
      return line({ name: 'half', description: 'bad \ud800 half', inputSchema: 'SCHEMA' },
                  nest(0));
    case 'huge-number':
      return line({ name: 'huge', inputSchema: 'SCHEMA' },
                  '{"type":"object","properties":{"n":{"type":"number","minimum":-1e400}}}');
    case 'too-deep': return line({ name: 'abyss', inputSchema: 'SCHEMA' }, nest(3000));
  }
  return null;
}
const oddModes = new Set(['deep-schema', 'lone-surrogate', 'huge-number', 'too-deep']);

const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  if (record) fs.appendFileSync(record, line + '\n');
  const msg = JSON.parse(line);
  if (msg.id === undefined) return;  // a notification
  if (oddModes.has(mode)) {
    if (msg.method === 'initialize') {
      answer(msg, { protocolVersion: msg.params.protocolVersion, capabilities: { tools: {} },
                    serverInfo: { name: 'odd', version: '1.0.0' } });
    } else if (msg.method === 'tools/list') {
      process.stdout.write(oddTools(msg.id) + '\n');
    } else {
      answer(msg, {});
    }
    return;
  }
  switch (mode) {
    case 'echo':
      answer(msg, { method: msg.method, params: msg.params ?? null });
      break;
    case 'chatty':
      out({ jsonrpc: '2.0', method: 'notifications/message', params: { level: 'info' } });
      out({ jsonrpc: '2.0', id: msg.id, method: 'ping' });
      process.stdout.write('\n   \n\t\n');
      out({ jsonrpc: '2.0', id: msg.id + 1000, result: { stray: true } });
      answer(msg, { method: msg.method });
      break;
    case 'error':
      out({ jsonrpc: '2.0', id: msg.id,
            error: { code: -32601, message: 'Method not found', data: { m: msg.method } } });
      break;
    case 'null':
      answer(msg, null);
      break;
    case 'garbage':
      if (!garbled) process.stdout.write('Server starting... not json\n');
      garbled = true;
      answer(msg, { method: msg.method });
      break;
    case 'anon-error':
      out({ jsonrpc: '2.0', id: null, error: { code: -32700, message: 'Parse error' } });
      break;
    case 'exit':
      process.exit(0);
      break;
    case 'silent':
      break;
    case 'reverse':
      held.push(msg);
      if (held.length === 2) {
        answer(held[1], { method: held[1].method });
        answer(held[0], { method: held[0].method });
        held.length = 0;
      }
      break;
    case 'partial':
      process.stdout.write(JSON.stringify({ jsonrpc: '2.0', id: msg.id, result: { last: true } }),
                           () => process.exit(0));
      break;
    case 'env':
      answer(msg, { secret: process.env.MOCK_SECRET ?? null, cwd: process.cwd() });
      break;
  }
});
