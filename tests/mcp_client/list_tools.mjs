// Starts an MCP server over stdio as a client of the official SDK would,
// and prints the names of the tools it offers, one per line.
//
// Usage:
//   NODE_PATH=<dir holding @modelcontextprotocol/sdk> \
//     node list_tools.mjs '<SessionMcpServer JSON or {"command","args","env"}>'
// Exit status 1 with a message on stderr on any failure.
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
  const stdio = entry.transport ?? entry;
  const transport = new StdioClientTransport({
    command: stdio.command,
    args: stdio.args ?? [],
    env: { ...process.env, ...(stdio.env ?? {}) },
  });
  const client = new Client({ name: 'list-tools', version: '1.0.0' });
  await client.connect(transport);
  const { tools } = await client.listTools();
  process.stdout.write(tools.map((t) => t.name).join('\n') + '\n');
  await client.close();
  process.exit(0);
} catch (error) {
  process.stderr.write(`${error?.stack ?? error}\n`);
  process.exit(1);
}
