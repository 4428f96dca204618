// An MCP server over stdio, on the official SDK, that serves skills as
// resources for the skill loader's tests:
//   skill://team/review  a skill with a front matter
//   skill://team/broken  a resource whose read fails
//   notes://readme       a resource that is not a skill
// It also offers one tool, since a client lists tools when it connects.
//
// Usage: node skill_server.mjs <directory holding node_modules/@modelcontextprotocol/sdk>
import { createRequire } from 'node:module';
import path from 'node:path';

const peers = process.argv[2];
if (!peers) {
  process.stderr.write('usage: skill_server.mjs <sdk root>\n');
  process.exit(1);
}
const require = createRequire(path.join(peers, 'package.json'));
const { McpServer } = await import(require.resolve('@modelcontextprotocol/sdk/server/mcp.js'));
const { StdioServerTransport } = await import(
  require.resolve('@modelcontextprotocol/sdk/server/stdio.js'));

const server = new McpServer({ name: 'docs', version: '1.0.0' });

server.registerResource('review', 'skill://team/review', { mimeType: 'text/markdown' },
  async (uri) => ({
    contents: [{
      uri: uri.href,
      mimeType: 'text/markdown',
      text: '---\ndescription: Review a change\nallowed-tools: Read, Grep\n---\nReview $ARGUMENTS carefully.\n',
    }],
  }));
server.registerResource('broken', 'skill://team/broken', {}, async () => {
  throw new Error('this skill cannot be read');
});
server.registerResource('readme', 'notes://readme', {}, async (uri) => ({
  contents: [{ uri: uri.href, text: '---\ndescription: not a skill\n---\n' }],
}));
server.registerTool('ping', { description: 'Answers pong' }, async () => ({
  content: [{ type: 'text', text: 'pong' }],
}));

await server.connect(new StdioServerTransport());
