// A loopback DingTalk open platform for the DingTalk end-to-end tests, on
// 127.0.0.1 at a port the system picks (printed as {"port":N} on stdout).
//
//   node dingtalk_mock.mjs <ws module dir> <log file> [talk]
//
// REST: the access token ("at-secret-1"), the robot info, the Stream
// registration (endpoint ws://127.0.0.1:N/stream, ticket "tk-secret-1"),
// the robot messages and the AI card calls. By default each Stream socket
// sends a bot message from staff u1 (messageId m1) and a SYSTEM ping with
// data "D-1" (messageId p1), and once both have been answered, a close
// frame. With "talk" the sockets stay open and send what the test asks
// for:
//   POST /mock/send {"frames":[...]}   each frame (an object, sent as JSON
//                                      text; a string, sent as it is) to the
//                                      newest open socket
//   POST /mock/rate-limit {"count":N}  the next N card and robot-message
//                                      calls are refused as DingTalk refuses
//                                      calls over their QPS limit: HTTP 429,
//                                      code "Forbidden.AccessDenied.QpsLimitForApi"
//                                      (logged "rate-limited")
//   POST /mock/fail-finals {"count":N}  the next N card updates that finish
//                                      a card (flowStatus "3") fail as the
//                                      platform's gateway does in passing:
//                                      HTTP 500, code "ServiceUnavailable"
//                                      (logged "failed")
//   POST /mock/revoke {}               the app secret was reset: the token and
//                                      the Stream registration are refused
//                                      with HTTP 400, code
//                                      "invalidClientIdOrSecret", and the open
//                                      sockets are cut
//   POST /mock/refuse-cards {"refuse":true}  card creation answers
//                                      {"success":false}
//   GET /mock/state                    {"open":<open sockets>}
//   GET /mock/cards                    {"cards":[...]}: every card instance
//                                      in the order created, as a chat shows
//                                      it (below)
// The AI card calls keep the card instances as DingTalk does: a creation
// with an outTrackId already taken, or a delivery, update or streaming
// write naming no card, is refused with HTTP 400 and DingTalk's error body
// ({"code":...,"message":...,"requestid":...}); a card's parameters are
// those of its creation, each update setting the keys it holds, each
// streaming write setting (isFull) or extending its key; a card is
// {"outTrackId","delivered","openSpaceId","params","finalized"} where
// finalized tells a streaming write with isFinalize arrived. Each refusal
// is logged ("refused").
// Every platform request (method, path, headers, body), the socket's URL
// and each text it receives go to the log file as one JSON line each.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const [wsDir, logFile, scenario] = process.argv.slice(2);
const talk = scenario === 'talk';
const { WebSocketServer } = await import(path.join(wsDir, 'wrapper.mjs'));
const record = (event) => fs.appendFileSync(logFile, JSON.stringify(event) + '\n');

let refuseCards = false;
let revoked = false;
let rateLimits = 0;
let failFinals = 0;
const sockets = [];
const cards = new Map();  // outTrackId -> card, in the order created

const refusal = (code, message) => ({
  status: 400, body: { code, message, requestid: 'r-1' },
});
const parsed = (body) => {
  try { return JSON.parse(body); } catch { return null; }
};
const cardOf = (request) => {
  const card = request && typeof request.outTrackId === 'string' && cards.get(request.outTrackId);
  return card || null;
};

function createCard(body) {
  const request = parsed(body);
  if (refuseCards) return { success: false };
  if (!request || typeof request.cardTemplateId !== 'string' || typeof request.outTrackId !== 'string') {
    return refusal('param.invalid', 'cardTemplateId and outTrackId are required');
  }
  if (cards.has(request.outTrackId)) return refusal('param.invalid', 'outTrackId already used');
  cards.set(request.outTrackId, {
    outTrackId: request.outTrackId, delivered: false, openSpaceId: null,
    params: { ...(request.cardData && request.cardData.cardParamMap) }, finalized: false,
  });
  return { success: true, result: request.outTrackId };
}

function deliverCard(body) {
  const request = parsed(body);
  const card = cardOf(request);
  if (!card) return refusal('card.instance.notExist', 'the card instance does not exist');
  card.delivered = true;
  card.openSpaceId = request.openSpaceId;
  return { success: true, result: [{ spaceId: request.openSpaceId, success: true }] };
}

function updateCard(body) {
  const request = parsed(body);
  const card = cardOf(request);
  if (!card) return refusal('card.instance.notExist', 'the card instance does not exist');
  Object.assign(card.params, request.cardData && request.cardData.cardParamMap);
  return { success: true, result: true };
}

function streamCard(body) {
  const request = parsed(body);
  const card = cardOf(request);
  if (!card) return refusal('card.instance.notExist', 'the card instance does not exist');
  if (typeof request.key !== 'string' || typeof request.guid !== 'string') {
    return refusal('param.invalid', 'key and guid are required');
  }
  const before = request.isFull ? '' : (card.params[request.key] || '');
  card.params[request.key] = before + (request.content || '');
  if (request.isFinalize) card.finalized = true;
  return { success: true, result: true };
}

const answers = {
  'POST /v1.0/oauth2/accessToken': () => ({ accessToken: 'at-secret-1', expireIn: 7200 }),
  'POST /v1.0/im/robot/info': () => ({ nick: 'E2E Bot', robotUserId: 'r1' }),
  'POST /v1.0/robot/oToMessages/batchSend': () => ({ processQueryKey: 'pq1' }),
  'POST /v1.0/robot/groupMessages/send': () => ({ processQueryKey: 'pq2' }),
  'POST /v1.0/gateway/connections/open': () => ({
    endpoint: `ws://127.0.0.1:${server.address().port}/stream`, ticket: 'tk-secret-1',
  }),
  'POST /v1.0/card/instances': createCard,
  'POST /v1.0/card/instances/deliver': deliverCard,
  'PUT /v1.0/card/instances': updateCard,
  'PUT /v1.0/card/streaming': streamCard,
};

function control(req, body) {
  if (req.url === '/mock/state') return { open: sockets.filter((ws) => ws.readyState === 1).length };
  if (req.url === '/mock/cards') return { cards: [...cards.values()] };
  if (req.url === '/mock/refuse-cards') {
    refuseCards = JSON.parse(body).refuse === true;
    return { refuse: refuseCards };
  }
  if (req.url === '/mock/revoke') {
    revoked = true;
    for (const ws of sockets) ws.terminate();
    return { revoked };
  }
  if (req.url === '/mock/fail-finals') {
    failFinals = JSON.parse(body).count;
    return { count: failFinals };
  }
  if (req.url === '/mock/rate-limit') {
    rateLimits = JSON.parse(body).count;
    return { count: rateLimits };
  }
  if (req.url === '/mock/send') {
    const open = sockets.filter((ws) => ws.readyState === 1);
    if (open.length === 0) return { error: 'no open socket' };
    for (const frame of JSON.parse(body).frames) {
      open[open.length - 1].send(typeof frame === 'string' ? frame : JSON.stringify(frame));
    }
    return { sent: true };
  }
  return null;
}

const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (chunk) => { body += chunk; });
  req.on('end', () => {
    let answer;
    if (req.url.startsWith('/mock/')) {
      answer = control(req, body);
    } else {
      record({ kind: 'request', method: req.method, path: req.url, headers: req.headers, body });
      const limited = req.url.startsWith('/v1.0/card/') || req.url.startsWith('/v1.0/robot/');
      if (limited && rateLimits > 0) {
        rateLimits -= 1;
        record({ kind: 'rate-limited', method: req.method, path: req.url });
        res.writeHead(429, { 'content-type': 'application/json' });
        res.end(JSON.stringify({
          code: 'Forbidden.AccessDenied.QpsLimitForApi', requestid: 'r-1',
          message: 'the QPS limit of this API was exceeded',
        }));
        return;
      }
      const finishing = req.method === 'PUT' && req.url === '/v1.0/card/instances' &&
        parsed(body)?.cardData?.cardParamMap?.flowStatus === '3';
      if (finishing && failFinals > 0) {
        failFinals -= 1;
        record({ kind: 'failed', method: req.method, path: req.url });
        res.writeHead(500, { 'content-type': 'application/json' });
        res.end(JSON.stringify({
          code: 'ServiceUnavailable', requestid: 'r-1',
          message: 'The request has failed due to a temporary failure of the server.',
        }));
        return;
      }
      const credentialed = req.url === '/v1.0/oauth2/accessToken' ||
        req.url === '/v1.0/gateway/connections/open';
      const make = revoked && credentialed
        ? () => refusal('invalidClientIdOrSecret', '无效的clientId或者clientSecret')
        : answers[`${req.method} ${req.url}`];
      answer = make && make(body);
    }
    if (!answer) {
      res.writeHead(404, { 'content-type': 'application/json' });
      res.end('{"code":"notFound"}');
      return;
    }
    if (answer.status) record({ kind: 'refused', method: req.method, path: req.url, answer: answer.body });
    const status = answer.status || 200;
    res.writeHead(status, { 'content-type': 'application/json' });
    res.end(JSON.stringify(answer.status ? answer.body : answer));
  });
});

const wss = new WebSocketServer({ noServer: true });
server.on('upgrade', (req, socket, head) => {
  record({ kind: 'upgrade', url: req.url });
  wss.handleUpgrade(req, socket, head, (ws) => {
    sockets.push(ws);
    let answered = 0;
    ws.on('message', (data) => {
      record({ kind: 'frame', text: data.toString() });
      answered += 1;
      if (!talk && answered === 2) ws.close(1000, 'bye');
    });
    if (talk) return;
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
