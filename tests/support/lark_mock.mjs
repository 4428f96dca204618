// The Lark/Feishu open platform for the Lark plugin's tests, on 127.0.0.1
// at a port the system picks (printed as {"port":N} on stdout): the REST
// calls the plugin makes, the long-connection endpoint and its WebSocket,
// whose frames are encoded and decoded with protobufjs from the platform's
// own frame schema (lark_pbbp2.proto beside this file, proto2: a frame
// without SeqID, LogID, service, method, or a header without its key or
// value, does not decode).
//
//   node lark_mock.mjs <node_modules dir> [cert key]
//
// With a certificate the WebSocket is served over TLS on a second port
// (REST stays plain), and each handshake's ALPN and protocol are logged.
//
// It refuses what the platform refuses: a frame from the client that the
// schema does not decode closes the connection (1007, logged "bad-frame");
// a card sent or replaced without "config":{"update_multi":true} is refused
// (code 230001), since Lark replaces only shared cards; while rate limited,
// sends and replacements are answered HTTP 429, code 99991400 "request
// trigger frequency limit" with the seconds to wait in x-ogw-ratelimit-reset.
//
// REST (bodies as the platform answers them):
//   POST  /open-apis/auth/v3/tenant_access_token/internal  a token "t-mock-tenant-token"
//   GET   /open-apis/bot/v3/info                          bot "Mock Bot", open id "ou_bot"
//   POST  /open-apis/im/v1/messages                       message ids om_1, om_2, ...
//   POST  /open-apis/im/v1/messages/{id}/reply            message ids as a send's; the reply
//                                                        lands in the thread of {id} when the
//                                                        body has "reply_in_thread": true, else
//                                                        in the chat quoting {id} (logged
//                                                        "replied" with both)
//   PATCH /open-apis/im/v1/messages/{id}                  code 0
//   POST  /callback/ws/endpoint                           ws://127.0.0.1:PORT/ws?service_id=42&ticket=tk-mock-ticket
// Control, for the test:
//   POST /mock/config  {"ping_interval":N,"endpoint_failures":N,"endpoint_code":N,"ws_url":U,
//                       "rate_limits":N,"rate_limit_reset":S,"final_failures":N}: the next N sends or
//                      replacements each start a rate-limit window of S seconds; the next
//                      N replacements that carry buttons (a reply's last) fail with HTTP 500
//                      and a gateway's page, as the platform does when it fails in passing;
//                      "token_failures":N: the next N token requests fail with HTTP 500 and
//                      a gateway's page; "revoked":true: the app secret was reset, the token endpoint answers
//                      HTTP 400 code 10014 "app secret invalid" and the long-connection
//                      endpoint refuses the same way
//   POST /mock/send    {"frames":[frame...]} to the open socket; a frame is the
//                      PbFrame as JSON (payload as UTF-8 text, or payload_b64),
//                      headers as [[key, value], ...], or {"raw_b64": bytes} sent as they are
//   POST /mock/close   a close frame (1000); POST /mock/drop: the TCP connection cut
//   POST /mock/encode  {"frame":frame} -> {"b64": protobufjs bytes}
//   POST /mock/decode  {"b64":bytes}   -> {"frame": protobufjs fields} or {"error":...}
//   GET  /mock/log     every request and frame seen, in order
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const [modules, certFile, keyFile] = process.argv.slice(2);
const require = createRequire(path.join(modules, 'noop.js'));
const protobuf = require('protobufjs');
const { WebSocketServer } = require('ws');

const here = path.dirname(fileURLToPath(import.meta.url));
const Frame = new protobuf.Root()
  .loadSync(path.join(here, 'lark_pbbp2.proto'), { keepCase: true })
  .lookupType('pbbp2.Frame');

const log = [];
const config = {
  ping_interval: 1, endpoint_failures: 0, endpoint_code: 0, rate_limits: 0, rate_limit_reset: 1,
  final_failures: 0, revoked: false, token_failures: 0,
};
// The end (ms) of the rate-limit window in force.
let limitedUntil = 0;
let socket = null;
let messageCount = 0;
let port = 0;

// The test's JSON form of a frame, written with the platform's schema:
// the required fields always, the optional ones when given.
function toWire(frame) {
  if (frame.raw_b64 !== undefined) return Buffer.from(frame.raw_b64, 'base64');
  const out = {
    SeqID: String(frame.seq_id ?? 0),
    LogID: String(frame.log_id ?? 0),
    service: frame.service ?? 0,
    method: frame.method ?? 0,
    headers: (frame.headers ?? []).map(([key, value]) => ({ key, value })),
  };
  if (frame.payload_encoding) out.payload_encoding = frame.payload_encoding;
  if (frame.payload_type) out.payload_type = frame.payload_type;
  if (frame.log_id_new) out.LogIDNew = frame.log_id_new;
  if (frame.payload_b64 !== undefined) out.payload = Buffer.from(frame.payload_b64, 'base64');
  else if (frame.payload !== undefined) out.payload = Buffer.from(frame.payload, 'utf8');
  return Frame.encode(Frame.fromObject(out)).finish();
}

// Decodes with the schema: throws, as the platform's decoder does, on a
// missing required field ("missing required 'SeqID'") or broken bytes.
function fromWire(bytes) {
  const object = Frame.toObject(Frame.decode(bytes), { longs: String, defaults: true, arrays: true });
  const payload = Buffer.from(object.payload ?? []);
  return {
    seq_id: object.SeqID, log_id: object.LogID, service: object.service,
    method: object.method, headers: object.headers.map((h) => [h.key, h.value]),
    payload_encoding: object.payload_encoding, payload_type: object.payload_type,
    payload: payload.toString('utf8'),
    payload_b64: payload.toString('base64'),
    log_id_new: object.LogIDNew,
  };
}

// A card as Lark takes it for a send or a replacement: JSON whose config
// declares it shared.
function cardRefusal(body) {
  let card;
  try {
    card = JSON.parse(JSON.parse(body).content);
  } catch (e) {
    return 'content is no JSON card';
  }
  if (card?.config?.update_multi !== true) return 'card is not shared: config.update_multi must be true';
  return null;
}

// True (and answered) when the request falls in a rate-limit window, or
// starts one.
function rateLimited(req, res) {
  const now = Date.now();
  if (now >= limitedUntil && config.rate_limits > 0) {
    config.rate_limits -= 1;
    limitedUntil = now + config.rate_limit_reset * 1000;
  }
  if (now >= limitedUntil) return false;
  const reset = Math.max(1, Math.ceil((limitedUntil - now) / 1000));
  log.push({ event: 'rate-limited', at: now, url: req.url, reset });
  const text = JSON.stringify({ code: 99991400, msg: 'request trigger frequency limit' });
  res.writeHead(429, {
    'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text),
    'x-ogw-ratelimit-limit': '50', 'x-ogw-ratelimit-reset': String(reset),
  });
  res.end(text);
  return true;
}

function answer(res, status, body) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

function route(req, body, res) {
  const url = new URL(req.url, 'http://x');
  if (url.pathname.startsWith('/mock/')) {
    const input = body ? JSON.parse(body) : {};
    switch (url.pathname) {
      case '/mock/config': Object.assign(config, input); return answer(res, 200, config);
      case '/mock/log': return answer(res, 200, log);
      case '/mock/send':
        if (!socket) return answer(res, 409, { error: 'no socket' });
        if (!Array.isArray(input.frames)) return answer(res, 400, { error: 'frames is no array' });
        for (const frame of input.frames) socket.send(toWire(frame), { binary: true });
        return answer(res, 200, { sent: input.frames.length });
      case '/mock/close':
        if (socket) socket.close(1000);
        return answer(res, 200, {});
      case '/mock/drop':
        if (socket) socket.terminate();
        return answer(res, 200, {});
      case '/mock/encode':
        return answer(res, 200, { b64: Buffer.from(toWire(input.frame)).toString('base64') });
      case '/mock/decode':
        try {
          return answer(res, 200, { frame: fromWire(Buffer.from(input.b64, 'base64')) });
        } catch (e) {
          return answer(res, 200, { error: String(e.message) });
        }
      default: return answer(res, 404, {});
    }
  }
  log.push({ event: 'http', at: Date.now(), method: req.method, url: req.url, headers: req.headers, body });
  const refusal = { code: 10014, msg: 'app secret invalid' };
  if (req.method === 'POST' && url.pathname === '/open-apis/auth/v3/tenant_access_token/internal') {
    if (config.token_failures > 0) {
      config.token_failures -= 1;
      return answer(res, 500, '<html><body>500 Internal Server Error</body></html>');
    }
    if (config.revoked) return answer(res, 400, refusal);
    return answer(res, 200, { code: 0, msg: 'ok', tenant_access_token: 't-mock-tenant-token', expire: 7200 });
  }
  if (req.method === 'GET' && url.pathname === '/open-apis/bot/v3/info') {
    return answer(res, 200, { code: 0, msg: 'ok', bot: { app_name: 'Mock Bot', open_id: 'ou_bot' } });
  }
  const reply = req.method === 'POST' && url.pathname.match(/^\/open-apis\/im\/v1\/messages\/([^/]+)\/reply$/);
  const isCardCall = (req.method === 'POST' && url.pathname === '/open-apis/im/v1/messages') || reply ||
    (req.method === 'PATCH' && url.pathname.startsWith('/open-apis/im/v1/messages/'));
  if (isCardCall && rateLimited(req, res)) return undefined;
  if (isCardCall) {
    const refusal = cardRefusal(body);
    if (refusal) {
      log.push({ event: 'card-refused', url: req.url, reason: refusal });
      return answer(res, 400, { code: 230001, msg: refusal });
    }
  }
  if (req.method === 'POST' && url.pathname === '/open-apis/im/v1/messages') {
    messageCount += 1;
    return answer(res, 200, { code: 0, msg: 'ok', data: { message_id: `om_${messageCount}` } });
  }
  if (reply) {
    messageCount += 1;
    const input = JSON.parse(body);
    log.push({ event: 'replied', to: reply[1], in_thread: input.reply_in_thread === true, message_id: `om_${messageCount}`, body });
    return answer(res, 200, { code: 0, msg: 'ok', data: { message_id: `om_${messageCount}` } });
  }
  if (req.method === 'PATCH' && url.pathname.startsWith('/open-apis/im/v1/messages/')) {
    if (config.final_failures > 0 && body.includes('\\"tag\\":\\"action\\"')) {
      config.final_failures -= 1;
      log.push({ event: 'card-failed', url: req.url });
      return answer(res, 500, '<html><body>500 Internal Server Error</body></html>');
    }
    log.push({ event: 'card-replaced', url: req.url, body });
    return answer(res, 200, { code: 0, msg: 'ok' });
  }
  if (req.method === 'POST' && url.pathname === '/callback/ws/endpoint') {
    if (config.revoked) return answer(res, 200, refusal);
    if (config.endpoint_failures > 0) {
      config.endpoint_failures -= 1;
      return answer(res, 500, 'not json');
    }
    if (config.endpoint_code !== 0) return answer(res, 200, { code: config.endpoint_code, msg: 'refused' });
    const scheme = certFile ? 'wss' : 'ws';
    return answer(res, 200, {
      code: 0, msg: 'ok',
      data: {
        URL: config.ws_url ??
          `${scheme}://127.0.0.1:${wsPort}/ws?device_id=d1&service_id=42&ticket=tk-mock-ticket`,
        ClientConfig: { PingInterval: config.ping_interval, ReconnectCount: -1, ReconnectInterval: 120, ReconnectNonce: 30 },
      },
    });
  }
  return answer(res, 404, { code: 404, msg: 'not found' });
}

// REST always on plain HTTP; with a certificate the WebSocket has a TLS
// server of its own, which the endpoint answer names.
const server = http.createServer();
const wsServer = certFile
  ? https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile), ALPNProtocols: ['http/1.1'] })
  : server;
let wsPort = 0;
server.on('request', (req, res) => {
  let body = '';
  req.setEncoding('utf8');
  req.on('data', (chunk) => { body += chunk; });
  req.on('end', () => route(req, body, res));
});
if (certFile) {
  wsServer.on('secureConnection', (tls) => {
    log.push({ event: 'tls', alpn: tls.alpnProtocol, protocol: tls.getProtocol() });
  });
}
const wss = new WebSocketServer({ noServer: true });
wsServer.on('upgrade', (req, sock, head) => {
  log.push({ event: 'upgrade', url: req.url });
  wss.handleUpgrade(req, sock, head, (ws) => {
    socket = ws;
    ws.on('message', (data, isBinary) => {
      if (!isBinary) return log.push({ event: 'text', data: String(data) });
      try {
        log.push({ event: 'frame', at: Date.now(), frame: fromWire(data) });
      } catch (e) {
        // The platform does not read on past a frame it cannot decode.
        log.push({ event: 'bad-frame', error: String(e.message), b64: Buffer.from(data).toString('base64') });
        ws.close(1007, 'frame does not decode');
      }
    });
    ws.on('close', (code) => {
      log.push({ event: 'closed', code });
      if (socket === ws) socket = null;
    });
  });
});
server.listen(0, '127.0.0.1', () => {
  port = server.address().port;
  const ready = () => process.stdout.write(JSON.stringify({ port }) + '\n');
  if (wsServer === server) {
    wsPort = port;
    return ready();
  }
  wsServer.listen(0, '127.0.0.1', () => {
    wsPort = wsServer.address().port;
    ready();
  });
});
