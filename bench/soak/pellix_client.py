"""Loopback clients of a running pellixcore, the scripted ACP agent's
launchers and a stand-in for the Node download, shared by the soak
(bench/soak/soak.py), bench/load/quit_at_random.py and the release smoke
(tests/release_smoke/release_smoke.py). Python standard library only.

  * HttpPool: keep-alive HTTP/1.1 requests with JSON bodies;
  * ws_connect / ws_register / ws_read_message: a /ws client;
  * install_scripted_agent: tests/acp_agent/scripted_agent.mjs behind a
    launcher named like the command an agent is configured with;
  * the script steps the drivers compose agents from;
  * db_rows: a conversation's stored message rows, read from the database;
  * HeldMirror: a loopback stand-in for the Node runtime's download.
"""

import asyncio
import base64
import json
import os
import shutil
import sqlite3
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
AGENT_PROGRAM = os.path.join(ROOT, "tests", "acp_agent", "scripted_agent.mjs")
DB_NAME = "pellix-backend.db"


def now():
    return time.time()


# --------------------------------------------------------------------------
# Minimal HTTP/1.1 and WebSocket clients on asyncio streams (stdlib only).


class HttpError(Exception):
    pass


async def read_http_response(reader):
    status_line = await reader.readline()
    if not status_line:
        raise HttpError("connection closed")
    parts = status_line.decode("latin-1").split(" ", 2)
    if len(parts) < 2 or not parts[0].startswith("HTTP/"):
        raise HttpError("bad status line %r" % status_line[:80])
    status = int(parts[1])
    headers = {}
    while True:
        line = await reader.readline()
        if not line:
            raise HttpError("connection closed in headers")
        if line in (b"\r\n", b"\n"):
            break
        k, _, v = line.decode("latin-1").partition(":")
        headers[k.strip().lower()] = v.strip()
    body = b""
    if headers.get("transfer-encoding", "").lower() == "chunked":
        chunks = []
        while True:
            size = int((await reader.readline()).split(b";")[0].strip() or b"0", 16)
            if size == 0:
                while (await reader.readline()) not in (b"\r\n", b"\n", b""):
                    pass
                break
            chunks.append(await reader.readexactly(size))
            await reader.readline()
        body = b"".join(chunks)
    elif "content-length" in headers:
        body = await reader.readexactly(int(headers["content-length"]))
    elif headers.get("connection", "").lower() == "close":
        body = await reader.read()
    keep = headers.get("connection", "").lower() != "close"
    return status, body, keep


class HttpPool:
    """Keep-alive connections to one loopback port, one request per
    connection at a time. The server closes a connection idle for 75 s, so
    one idle for `max_idle` is not reused, and a request whose reused
    connection turns out closed before any answer is sent once more on a
    new one (the server never read it)."""

    max_idle = 20.0

    def __init__(self, port):
        self.port = port
        self.idle = []  # (reader, writer, last use)

    async def call(self, method, path, body=None, timeout=15.0):
        while self.idle:
            reader, writer, used = self.idle.pop()
            if time.monotonic() - used < self.max_idle:
                try:
                    return await self.send(method, path, body, timeout, (reader, writer))
                except (HttpError, ConnectionError) as e:
                    if not isinstance(e, ConnectionError) and str(e) != "connection closed":
                        raise
            else:
                writer.close()
        return await self.send(method, path, body, timeout, None)

    async def send(self, method, path, body, timeout, conn):
        try:
            if conn is None:
                conn = await asyncio.wait_for(
                    asyncio.open_connection("127.0.0.1", self.port), timeout)
            reader, writer = conn
            data = b"" if body is None else json.dumps(body).encode()
            head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % (method, path, self.port)
            if body is not None:
                head += "Content-Type: application/json\r\n"
            if body is not None or method in ("POST", "PUT", "PATCH"):
                head += "Content-Length: %d\r\n" % len(data)
            writer.write(head.encode() + b"\r\n" + data)
            status, payload, keep = await asyncio.wait_for(read_http_response(reader), timeout)
        except BaseException:
            if conn is not None:
                conn[1].close()
            raise
        if keep:
            self.idle.append((conn[0], conn[1], time.monotonic()))
        else:
            conn[1].close()
        return status, payload

    async def json(self, method, path, body=None, timeout=15.0):
        status, payload = await self.call(method, path, body, timeout)
        try:
            return status, json.loads(payload or b"null")
        except ValueError:
            return status, None

    def close(self):
        for _, w, _ in self.idle:
            w.close()
        self.idle = []


async def ws_connect(port, timeout=10.0):
    reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), timeout)
    key = base64.b64encode(os.urandom(16)).decode()
    writer.write(("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n" % (port, key)).encode())
    line = await asyncio.wait_for(reader.readline(), timeout)
    if b" 101 " not in line:
        writer.close()
        raise HttpError("no upgrade: %r" % line[:80])
    while (await asyncio.wait_for(reader.readline(), timeout)) not in (b"\r\n", b"\n", b""):
        pass
    return reader, writer


def ws_frame(opcode, payload):
    mask = os.urandom(4)
    n = len(payload)
    if n < 126:
        head = bytes([0x80 | opcode, 0x80 | n])
    elif n < 65536:
        head = bytes([0x80 | opcode, 0x80 | 126]) + n.to_bytes(2, "big")
    else:
        head = bytes([0x80 | opcode, 0x80 | 127]) + n.to_bytes(8, "big")
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return head + mask + masked


async def ws_read_message(reader, writer):
    """The next text message (str), or None at a close frame."""
    parts = []
    while True:
        b0, b1 = await reader.readexactly(2)
        opcode = b0 & 0x0F
        n = b1 & 0x7F
        if n == 126:
            n = int.from_bytes(await reader.readexactly(2), "big")
        elif n == 127:
            n = int.from_bytes(await reader.readexactly(8), "big")
        if b1 & 0x80:
            mask = await reader.readexactly(4)
            data = bytes(b ^ mask[i % 4] for i, b in enumerate(await reader.readexactly(n)))
        else:
            data = await reader.readexactly(n)
        if opcode == 0x8:
            return None
        if opcode == 0x9:
            writer.write(ws_frame(0xA, data))
            continue
        if opcode == 0xA:
            continue
        parts.append(data)
        if b0 & 0x80:
            return b"".join(parts).decode("utf-8", "replace")


async def ws_register(port, subscriber="soak"):
    """A /ws connection the server already broadcasts to: the reply to a
    show-open subscription proves the connection was added."""
    reader, writer = await ws_connect(port)
    writer.write(ws_frame(0x1, json.dumps(
        {"name": "subscribe-show-open", "data": {"id": subscriber}}).encode()))
    deadline = now() + 10
    while now() < deadline:
        text = await asyncio.wait_for(ws_read_message(reader, writer), 10)
        if text is None:
            raise HttpError("closed before registration")
        if '"show-open-request"' in text:
            return reader, writer
    raise HttpError("no registration answer")


# --------------------------------------------------------------------------
# The scripted ACP agent.


def acp_sdk_root():
    return os.environ.get("ACP_SDK_ROOT") or os.path.join(ROOT, ".node-peers")


def scripted_agent_unavailable():
    """Why the scripted agent cannot run here, or None when it can."""
    if not shutil.which("node"):
        return "node is not on PATH"
    sdk = acp_sdk_root()
    if not os.path.exists(os.path.join(sdk, "node_modules", "@agentclientprotocol", "sdk")):
        return ("the ACP SDK is not installed under %s (scripts/setup-node-peers.sh)" % sdk)
    return None


def install_scripted_agent(bin_dir, agent_dir, name, script):
    """Writes `script` to agent_dir/script.json and the launcher
    bin_dir/`name`, which runs the scripted agent on it: a server with
    bin_dir on its PATH starts the agent as the command `name`."""
    path = os.path.join(agent_dir, "script.json")
    with open(path, "w") as f:
        json.dump(script, f)
    launcher = os.path.join(bin_dir, name)
    with open(launcher, "w") as f:
        f.write("#!/usr/bin/env node\n"
                "process.argv.splice(2, process.argv.length, %s);\n"
                "process.env.ACP_SDK_ROOT = process.env.ACP_SDK_ROOT || %s;\n"
                "import(%s);\n" % (json.dumps(path), json.dumps(acp_sdk_root()),
                                   json.dumps("file://" + AGENT_PROGRAM)))
    os.chmod(launcher, 0o750)
    return path


def chunks_step(count, text):
    return {"step": "chunks", "count": count, "text": text}


def chunk_text(count, text):
    return "".join(text.replace("{i}", str(i)) for i in range(count))


def end_turn():
    return {"step": "respond", "result": {"stopReason": "end_turn"}}


def quick_script(log, text):
    return {"log": log, "methods": {"session/prompt": [chunks_step(1, text), end_turn()]}}, text


# --------------------------------------------------------------------------
# The database.


def db_rows(data_dir, cid):
    """The stored message rows of one conversation in insertion order, with
    the text of text rows."""
    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(data_dir, DB_NAME), uri=True,
                         timeout=30)
    try:
        rows = db.execute("SELECT position, type, content, msg_id, created_at FROM messages "
                          "WHERE conversation_id = ? ORDER BY rowid", (cid,)).fetchall()
    finally:
        db.close()
    out = []
    for position, typ, content, msg_id, created_at in rows:
        try:
            text = json.loads(content).get("content", "")
        except (ValueError, AttributeError):
            text = ""
        out.append({"position": position, "type": typ, "at": created_at / 1000.0,
                    "text": text if isinstance(text, str) else "", "msg_id": msg_id})
    return out


# --------------------------------------------------------------------------
# The Node runtime's download.


class HeldMirror:
    """A loopback mirror for the server's start-up download of the Node
    runtime (in the default managed-resources mode, download): it holds
    every request until released (or closed) and then hands it to
    `answer`, which writes the answer through the http.server handler."""

    def __init__(self, answer):
        self.released = threading.Event()
        self.requested = threading.Event()
        self.requests = 0
        mirror = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                mirror.requests += 1
                mirror.requested.set()
                mirror.released.wait()
                try:
                    answer(self)
                except OSError:
                    pass  # the server quit first

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def env(self, base):
        """`base` with the server's download pointed here (the digest is
        never met) and loopback kept off any proxy."""
        env = dict(base)
        env["QUROUI_NODE_DOWNLOAD_URL"] = "http://127.0.0.1:%d/node.tar.gz" % (
            self.server.server_address[1])
        env["QUROUI_NODE_DOWNLOAD_SHA256"] = "a" * 64
        for key in ("no_proxy", "NO_PROXY"):
            env[key] = ",".join(filter(None, [env.get(key), "127.0.0.1", "localhost"]))
        return env

    def close(self):
        self.released.set()
        self.server.shutdown()
        self.server.server_close()
