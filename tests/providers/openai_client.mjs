// Reads one streamed chat completion with the official `openai` npm client
// and prints what the client assembled from the stream, as one JSON line:
//   {"text": "...", "tool_calls": [{"id": "...", "name": "...", "arguments": "..."}]}
//
// Usage: node openai_client.mjs <baseURL> <node peers directory>
// The client posts to "<baseURL>/chat/completions"; the peers directory holds
// node_modules/openai.
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [baseURL, peers] = process.argv.slice(2);
if (!baseURL || !peers) {
  console.error('usage: node openai_client.mjs <baseURL> <node peers directory>');
  process.exit(2);
}

const entry = pathToFileURL(join(peers, 'node_modules', 'openai', 'index.mjs')).href;
const { default: OpenAI } = await import(entry);

const client = new OpenAI({ baseURL, apiKey: 'sk-node-client', maxRetries: 0, timeout: 30000 });
const runner = client.chat.completions.stream({
  model: 'gpt-test',
  messages: [{ role: 'user', content: 'hi' }],
  tools: [
    { type: 'function', function: { name: 'Read', parameters: { type: 'object' } } },
    { type: 'function', function: { name: 'Grep', parameters: { type: 'object' } } },
  ],
  stream_options: { include_usage: true },
});
const completion = await runner.finalChatCompletion();
const message = completion.choices[0].message;
const toolCalls = (message.tool_calls ?? []).map((call) => ({
  id: call.id,
  name: call.function.name,
  arguments: call.function.arguments,
}));
process.stdout.write(JSON.stringify({ text: message.content ?? '', tool_calls: toolCalls }) + '\n');
