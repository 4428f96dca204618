// A loopback DingTalk open platform for the DingTalk end-to-end test, on
// 127.0.0.1 at a port the system picks (printed as {"port":N} on stdout).
//
//   node dingtalk_mock.mjs <ws module dir> <log file>
//
// REST: the access token ("at-secret-1"), the robot info, the Stream
// registration (endpoint ws://127.0.0.1:N/stream, ticket "tk-secret-1") and
// the robot messages. The Stream socket sends a bot message from staff u1
// (messageId m1) and a SYSTEM ping with data "D-1" (messageId p1), and once
// both have been answered, a close frame. Every request (path, headers,
// body), the socket's URL and each text it receives go to the log file as
// one JSON line each.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const [wsDir, logFile] = process.argv.slice(2);
const { WebSocketServer } = await import(path.join(wsDir, 'wrapper.mjs'));
const record = (event) => fs.appendFileSync(logFile, JSON.stringify(event) + '\n');

const answers = {
  '/v1.0/oauth2/accessToken': { accessToken: 'at-secret-1', expireIn: 7200 },
  '/v1.0/im/robot/info': { nick: 'E2E Bot', robotUserId: 'r1' },
  '/v1.0/robot/oToMessages/batchSend': { processQueryKey: 'pq1' },
  '/v1.0/robot/groupMessages/send': { processQueryKey: 'pq2' },
};

const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (chunk) => { body += chunk; });
  req.on('end', () => {
    record({ kind: 'request', path: req.url, headers: req.headers, body });
    let answer = answers[req.url];
    if (req.url === '/v1.0/gateway/connections/open') {
      answer = { endpoint: `ws://127.0.0.1:${server.address().port}/stream`, ticket: 'tk-secret-1' };
    }
    if (!answer) {
      res.writeHead(404, { 'content-type': 'application/json' });
      res.end('{"code":"notFound"}');
      return;
    }
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify(answer));
  });
});

const wss = new WebSocketServer({ noServer: true });
server.on('upgrade', (req, socket, head) => {
  record({ kind: 'upgrade', url: req.url });
  wss.handleUpgrade(req, socket, head, (ws) => {
    let answered = 0;
    ws.on('message', (data) => {
      record({ kind: 'frame', text: data.toString() });
      answered += 1;
      if (answered === 2) ws.close(1000, 'bye');
    });
    const message = {
      msgId: 'x1', msgtype: 'text', text: { content: 'hello' },
      senderStaffId: 'u1', senderNick: 'Ann', conversationType: '1',
    };
    ws.send(JSON.stringify({
      specVersion: '1.0', type: 'CALLBACK',
      headers: { topic: '/v1.0/im/bot/messages/get', messageId: 'm1', contentType: 'application/json' },
      data: JSON.stringify(message),
    }));
    ws.send(JSON.stringify({ type: 'SYSTEM', headers: { topic: 'ping', messageId: 'p1' }, data: 'D-1' }));
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
});
