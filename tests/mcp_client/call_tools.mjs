// Starts an MCP server over stdio as a client of the official SDK would,
// lists its tools and makes the given tool calls one after the other.
// Prints one JSON object: {"tools": [names in listing order], "calls":
// [{"result": <CallToolResult>} or {"error": {"code", "message"}}]}.
//
// Usage:
//   MCP_SDK_ROOT=<dir holding node_modules/@modelcontextprotocol/sdk> \
//     node call_tools.mjs '{"command","args","env"}' '[{"name","arguments"}...]'
// Exit status 1 with a message on stderr when the session cannot be set up.
import { createRequire } from 'node:module';
import path from 'node:path';

const peers = process.env.MCP_SDK_ROOT;
if (!peers) {
  process.stderr.write('MCP_SDK_ROOT is not set\n');
  process.exit(1);
}
const require = createRequire(path.join(peers, 'package.json'));
const { Client } = await import(require.resolve('@modelcontextprotocol/sdk/client/index.js'));
const { StdioClientTransport } = await import(
  require.resolve('@modelcontextprotocol/sdk/client/stdio.js'));

try {
  const entry = JSON.parse(process.argv[2]);
  const calls = JSON.parse(process.argv[3] ?? '[]');
  const transport = new StdioClientTransport({
    command: entry.command,
    args: entry.args ?? [],
    env: { ...process.env, ...(entry.env ?? {}) },
    stderr: 'inherit',
  });
  const client = new Client({ name: 'call-tools', version: '1.0.0' });
  await client.connect(transport);
  const { tools } = await client.listTools();
  const out = { tools: tools.map((t) => t.name), calls: [] };
  for (const call of calls) {
    try {
      out.calls.push({ result: await client.callTool(call) });
    } catch (error) {
      out.calls.push({ error: { code: error?.code ?? null, message: String(error?.message) } });
    }
  }
  process.stdout.write(JSON.stringify(out) + '\n');
  await client.close();
  process.exit(0);
} catch (error) {
  process.stderr.write(`${error?.stack ?? error}\n`);
  process.exit(1);
}
