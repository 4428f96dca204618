// The baseline of turn_latency_bench: a bare ACP client on the official SDK,
// nothing between it and the agent but the stdio pipes. It starts the agent
// command, runs initialize and session/new once, then prompts turn after
// turn and times, per turn, from the moment session/prompt is handed to the
// SDK to the first agent_message_chunk its notification handler sees, and to
// the prompt's response.
//
// Usage:
//   ACP_SDK_ROOT=<dir holding node_modules/@agentclientprotocol/sdk> \
//     node acp_bare_client.mjs <warm-up turns> <timed turns> <agent command> [args...]
//
// Prints one JSON line to stdout:
//   {"first_chunk_us":[...],"response_us":[...],"chunks":[...],"stop_reasons":[...]}
// one entry per timed turn (chunks: the agent_message_chunk updates of that
// turn). Exit status 1 on any failure (reason on stderr), the SDK not found
// included.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';
import { Writable, Readable } from 'node:stream';
import { fileURLToPath, pathToFileURL } from 'node:url';

// The benchmark checks that the SDK is there before it starts this client.
const here = path.dirname(fileURLToPath(import.meta.url));
const sdkRoot = process.env.ACP_SDK_ROOT ?? path.resolve(here, '..', '.node-peers');
const sdkEntry = createRequire(path.join(sdkRoot, 'package.json')).resolve('@agentclientprotocol/sdk');
const acp = await import(pathToFileURL(sdkEntry).href);

const [warmupArg, turnsArg, command, ...commandArgs] = process.argv.slice(2);
const warmups = Number.parseInt(warmupArg, 10);
const turns = Number.parseInt(turnsArg, 10);
if (!(warmups >= 0) || !(turns > 0) || !command) {
  process.stderr.write('usage: acp_bare_client.mjs <warm-up turns> <timed turns> <agent command> [args...]\n');
  process.exit(1);
}

const child = spawn(command, commandArgs, { stdio: ['pipe', 'pipe', 'inherit'] });
const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
child.stdin.on('error', () => {});
const stream = acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout));

// The turn being timed: when its prompt went out, when its first chunk
// came, how many chunks came.
let current = null;
const usSince = (start) => Number(process.hrtime.bigint() - start) / 1000;

const app = acp.client({ name: 'turn-latency-bare-client' }).onNotification(
  'session/update',
  ({ params }) => {
    if (current === null || params.update?.sessionUpdate !== 'agent_message_chunk') return;
    if (current.chunks++ === 0) current.firstChunkUs = usSince(current.sentAt);
  },
);

const result = { first_chunk_us: [], response_us: [], chunks: [], stop_reasons: [] };
try {
  await app.connectWith(stream, async (ctx) => {
    await ctx.request('initialize', {
      protocolVersion: 1,
      clientCapabilities: { fs: { readTextFile: false, writeTextFile: false }, terminal: false },
      clientInfo: { name: 'turn-latency-bare-client', version: '1' },
    });
    const { sessionId } = await ctx.request('session/new', { cwd: process.cwd(), mcpServers: [] });
    const prompt = [{ type: 'text', text: 'hi' }];
    for (let i = 0; i < warmups + turns; ++i) {
      current = { sentAt: process.hrtime.bigint(), chunks: 0, firstChunkUs: null };
      const answer = await ctx.request('session/prompt', { sessionId, prompt });
      const responseUs = usSince(current.sentAt);
      if (i < warmups) continue;
      result.first_chunk_us.push(current.firstChunkUs);
      result.response_us.push(responseUs);
      result.chunks.push(current.chunks);
      result.stop_reasons.push(answer?.stopReason ?? null);
    }
    current = null;
  });
} catch (error) {
  process.stderr.write(`acp_bare_client: ${error?.stack ?? error}\n`);
  child.kill('SIGKILL');
  process.exit(1);
}
child.stdin.end();
await exited;
process.stdout.write(`${JSON.stringify(result)}\n`);
