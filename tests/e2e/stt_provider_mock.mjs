// A provider's live transcription socket for the speech-to-text tests, on
// 127.0.0.1 at a port the system picks (printed as {"port":N} on stdout).
//
//   node stt_provider_mock.mjs <ws module dir> <mode> <log file> [cert key]
//
// Every event is appended to the log file as one JSON line: the upgrade
// request (url, headers), each frame received (text as is, binary as
// base64) and the client's close (code). Modes:
//   deepgram        a partial for every binary frame; on CloseStream a final,
//                   then the server closes
//   openai          on the first append: deltas "A" and "B"; on commit:
//                   committed, then completed "AB."; closes when the client
//                   closes
//   openai-empty    on commit: the error input_audio_buffer_commit_empty
//   close-early     closes right after the upgrade
//   silent          records, answers nothing, never closes
//   refuse          answers the upgrade with 401 and a body
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';

const [wsDir, mode, logFile, certFile, keyFile] = process.argv.slice(2);
const { WebSocketServer } = await import(path.join(wsDir, 'wrapper.mjs'));

const record = (event) => fs.appendFileSync(logFile, JSON.stringify(event) + '\n');

const server = certFile
  ? https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) })
  : http.createServer();
const wss = new WebSocketServer({ noServer: true });

server.on('upgrade', (req, socket, head) => {
  record({ event: 'upgrade', url: req.url, headers: req.headers });
  if (mode === 'refuse') {
    const body = '{"err":"bad key"}';
    socket.end(`HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\n` +
               `Content-Length: ${body.length}\r\nConnection: close\r\n\r\n${body}`);
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => serve(ws));
});

function results(text, isFinal) {
  return JSON.stringify({ type: 'Results', is_final: isFinal,
                          channel: { alternatives: [{ transcript: text }] } });
}

function serve(ws) {
  let binaries = 0;
  let appended = false;
  if (mode === 'close-early') {
    setTimeout(() => ws.close(1000), 50);
  }
  ws.on('message', (data, isBinary) => {
    if (isBinary) {
      record({ event: 'binary', data: Buffer.from(data).toString('base64') });
      binaries += 1;
      if (mode === 'deepgram') ws.send(results(`partial ${binaries}`, false));
      return;
    }
    const text = data.toString();
    record({ event: 'text', data: text });
    let message = {};
    try { message = JSON.parse(text); } catch {}
    if (mode === 'deepgram' && message.type === 'CloseStream') {
      ws.send(JSON.stringify({ type: 'Metadata' }));
      ws.send(results('hello world', true));
      setTimeout(() => ws.close(1000), 20);
    }
    if (mode === 'openai' && message.type === 'input_audio_buffer.append' && !appended) {
      appended = true;
      ws.send(JSON.stringify({ type: 'input_audio_buffer.speech_started' }));
      ws.send(JSON.stringify({ type: 'conversation.item.input_audio_transcription.delta',
                               item_id: 'item1', delta: 'A' }));
      ws.send(JSON.stringify({ type: 'conversation.item.input_audio_transcription.delta',
                               item_id: 'item1', delta: 'B' }));
    }
    if (mode === 'openai' && message.type === 'input_audio_buffer.commit') {
      ws.send(JSON.stringify({ type: 'input_audio_buffer.committed', item_id: 'item1' }));
      ws.send(JSON.stringify({ type: 'conversation.item.input_audio_transcription.completed',
                               item_id: 'item1', transcript: 'AB.' }));
    }
    if (mode === 'openai-empty' && message.type === 'input_audio_buffer.commit') {
      ws.send(JSON.stringify({ type: 'error',
                               error: { code: 'input_audio_buffer_commit_empty',
                                        message: 'buffer too small' } }));
    }
  });
  ws.on('close', (code) => record({ event: 'close', code }));
}

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
});
