#!/usr/bin/env python3
"""Soak run of pellixcore: minutes of mixed load with faults injected.

    bench/soak/soak.py [--minutes M] [--smoke] [--keep] [BINARY]

One `pellixcore --local` on a fresh data directory, loopback only, and
against it at once:
  * 100 /ws clients reading every frame (a helper process);
  * 200 requests/s over the read routes of every feature (a helper
    process), each request's latency and status recorded;
  * 8 conversations chatting with the scripted ACP agent: six with long
    replies that stop for a tool permission the driver answers, two whose
    every turn the driver cancels;
  * a team of two scripted agents messaged every 15 s;
  * two scheduled jobs firing every 10 s;
  * one Telegram bot on a loopback Bot API, a paired user writing to it
    every 10 s.
Faults, each once, each followed by its recovery checks (the next send
works, the server lists every message, no turn is left running): an agent
killed mid-turn, an agent flooding 100 MB without a newline, the Bot API
answering 500 and then not answering, the server killed with SIGKILL
mid-stream and restarted on the same data directory, the data directory's
file system full for 10 s (a size-limited tmpfs: needs root and mount,
skipped with a reason otherwise), an exclusive SQLite lock held by another
process for 5 s.

At the end every stored message row of the chat conversations is compared
with what was sent and what the agents answered (no row lost, none
duplicated, in order), and the verdict is printed with the report tables:
errors and p50/p99 per route, the server's RSS and open descriptors
sampled every 10 s. Requests in flight during a fault's window are tagged
and judged apart. Exit status 1 when a check fails, 2 on bad usage, 77 when
node or the ACP SDK peers are missing.

Defaults: 10 minutes, the release build
(build/release/src/quroui_app/pellixcore). --smoke: a run of 30-40 s
with the faults overlapped and a fifth of the read and /ws load, judging
errors, rows and turns but neither
latency nor flatness (which need minutes). Needs node and the ACP SDK peers
(scripts/setup-node-peers.sh) and, for the disk-full fault, root.
"""

import argparse
import asyncio
import datetime
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from pellix_client import (DB_NAME, ROOT, HttpError, HttpPool, chunk_text, chunks_step,
                           db_rows, end_turn, install_scripted_agent, now, quick_script,
                           scripted_agent_unavailable, ws_read_message, ws_register)

BOT_TOKEN = "5151:soak-bot-token"
TG_USER = 4242
BOT_FAULT = "Bot API answers 500, then times out"

WS_CLIENTS = 100
WS_PROCESSES = 4
READ_RATE = 200  # requests/s
# The smoke run only proves that every path and fault still works: a fifth
# of the read load and of the /ws clients, whose cost under the sanitizers
# was most of the smoke's CPU time.
SMOKE_WS_CLIENTS = 20
SMOKE_WS_PROCESSES = 2
SMOKE_READ_RATE = 40
CHATS = 8
CANCELLING_CHATS = 2  # the last ones of the eight
P99_LIMIT_MS = 50.0
FLAT_TOLERANCE = 0.10


# --------------------------------------------------------------------------
# Helper processes: the read load and the /ws clients. Both run until the
# stop file exists and then write their records as JSON.


async def load_role(cfg):
    routes = cfg["routes"]
    pool_size = 24
    pools = [HttpPool(cfg["port"]) for _ in range(pool_size)]
    queue = asyncio.Queue()
    records = []  # [start, ms, route, status, error]

    async def worker(pool):
        while True:
            name, path = await queue.get()
            t0 = now()
            try:
                status, _ = await pool.call("GET", path, timeout=10)
                err = ""
            except Exception as e:  # noqa: BLE001 - every failure is a record
                status, err = 0, type(e).__name__ + ": " + str(e)[:120]
            records.append([t0, (now() - t0) * 1000.0, name, status, err])

    workers = [asyncio.ensure_future(worker(p)) for p in pools]
    interval = 1.0 / cfg["rate"]
    next_at = time.monotonic()
    i = 0
    while not os.path.exists(cfg["stop_file"]):
        next_at += interval
        name, path = routes[i % len(routes)]
        i += 1
        if queue.qsize() < 2000:
            queue.put_nowait((name, path))
        delay = next_at - time.monotonic()
        if delay > 0:
            await asyncio.sleep(delay)
    await asyncio.sleep(0.5)
    for w in workers:
        w.cancel()
    with open(cfg["out"], "w") as f:
        json.dump(records, f)


async def ws_role(cfg):
    stats = {"frames": 0, "bytes": 0, "backpressure": 0, "drops": [], "connect_failures": []}
    stop = cfg["stop_file"]

    async def client():
        connected = False
        while not os.path.exists(stop):
            try:
                reader, writer = await ws_register(cfg["port"])
                connected = True
            except Exception:  # noqa: BLE001
                stats["connect_failures"].append(now())
                await asyncio.sleep(0.5)
                continue
            try:
                while not os.path.exists(stop):
                    try:
                        text = await asyncio.wait_for(ws_read_message(reader, writer), 1.0)
                    except asyncio.TimeoutError:
                        continue
                    if text is None:
                        raise HttpError("closed")
                    stats["frames"] += 1
                    stats["bytes"] += len(text)
                    if "REALTIME_BACKPRESSURE" in text:
                        stats["backpressure"] += 1
            except Exception:  # noqa: BLE001
                if connected and not os.path.exists(stop):
                    stats["drops"].append(now())
                await asyncio.sleep(0.2)
            finally:
                writer.close()

    tasks = [asyncio.ensure_future(client()) for _ in range(cfg["clients"])]
    while not os.path.exists(stop):
        await asyncio.sleep(0.2)
    await asyncio.sleep(1.5)
    for t in tasks:
        t.cancel()
    with open(cfg["out"], "w") as f:
        json.dump(stats, f)


# --------------------------------------------------------------------------
# The loopback Bot API.


class FakeBotApi:
    """getMe, long-polled getUpdates, sendMessage, editMessageText and
    answerCallbackQuery under /bot<token>/. `fault` makes it answer 500
    ("error") or hold requests unanswered and then drop them ("hang")."""

    def __init__(self, token):
        self.token = token
        self.cv = threading.Condition()
        self.updates = []
        self.calls = []
        self.next_id = 1000
        self.mode = "ok"
        self.closed = False
        api = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                api.serve(self, b"")

            def do_POST(self):
                n = int(self.headers.get("Content-Length") or 0)
                api.serve(self, self.rfile.read(n))

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def base(self):
        return "http://127.0.0.1:%d" % self.server.server_address[1]

    def push_text(self, update_id, user, text):
        update = {"update_id": update_id,
                  "message": {"message_id": update_id,
                              "from": {"id": user, "is_bot": False, "first_name": "User"},
                              "chat": {"id": user, "type": "private"},
                              "date": int(now()), "text": text}}
        with self.cv:
            self.updates.append((update_id, update))
            self.cv.notify_all()

    def set_mode(self, mode):
        with self.cv:
            self.mode = mode
            self.cv.notify_all()

    def wait_calls(self, pred, limit):
        deadline = now() + limit
        with self.cv:
            while not pred(self.calls) and not self.closed:
                left = deadline - now()
                if left <= 0:
                    return False
                self.cv.wait(left)
            return True

    @staticmethod
    def answer(handler, status, obj):
        data = json.dumps(obj).encode()
        try:
            handler.send_response(status)
            handler.send_header("Content-Type", "application/json")
            handler.send_header("Content-Length", str(len(data)))
            handler.end_headers()
            handler.wfile.write(data)
        except OSError:
            # The server gave up the request (its timeout, its restart).
            handler.close_connection = True

    def serve(self, h, body):
        target = h.path
        method = target.rsplit("/", 1)[-1].split("?", 1)[0]
        with self.cv:
            self.calls.append({"method": method, "target": target,
                               "body": body.decode("utf-8", "replace"), "at": now()})
            self.cv.notify_all()
            mode = self.mode
        if mode == "error":
            return self.answer(h, 500, {"ok": False, "error_code": 500,
                                        "description": "Internal Server Error"})
        if mode == "hang":
            with self.cv:
                self.cv.wait_for(lambda: self.mode != "hang", 60)
            h.close_connection = True
            try:
                h.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return None
        if not target.startswith("/bot" + self.token + "/"):
            return self.answer(h, 401, {"ok": False, "error_code": 401,
                                        "description": "Unauthorized"})
        if method == "getMe":
            return self.answer(h, 200, {"ok": True, "result": {
                "id": 777, "is_bot": True, "first_name": "Soak Bot", "username": "soak_bot"}})
        if method == "getUpdates":
            m = re.search(r"[?&]offset=(-?\d+)", target)
            offset = int(m.group(1)) if m else 0
            with self.cv:
                self.cv.wait_for(lambda: self.mode != "ok" or any(
                    u[0] >= offset for u in self.updates), 1.0)
                result = [u[1] for u in self.updates if u[0] >= offset]
                self.updates = [u for u in self.updates if u[0] >= offset]
            return self.answer(h, 200, {"ok": True, "result": result})
        if method == "answerCallbackQuery":
            return self.answer(h, 200, {"ok": True, "result": True})
        if method in ("sendMessage", "editMessageText"):
            try:
                msg = json.loads(body or b"{}")
            except ValueError:
                msg = {}
            if "chat_id" not in msg or "text" not in msg:
                return self.answer(h, 400, {"ok": False, "error_code": 400,
                                            "description": "Bad Request: message text is empty"})
            with self.cv:
                if method == "sendMessage":
                    self.next_id += 1
                    mid = self.next_id
                else:
                    mid = msg.get("message_id", 0)
            return self.answer(h, 200, {"ok": True, "result": {
                "message_id": mid, "chat": {"id": msg["chat_id"], "type": "private"},
                "date": int(now()), "text": msg["text"]}})
        return self.answer(h, 404, {"ok": False, "error_code": 404, "description": "Not Found"})

    def close(self):
        with self.cv:
            self.mode = "ok"
            self.closed = True
            self.cv.notify_all()
        self.server.shutdown()


# --------------------------------------------------------------------------
# Agent scripts. Replies are the same on every turn of a conversation, so
# that what is stored can be compared with what the agent sent however the
# agent processes were restarted.


def chat_script(k, log):
    # About 5 KB a reply in 60 chunks, a tool permission in between.
    head, tail = (40, "c%d w{i} lorem ipsum dolor sit amet consectetur adipiscing " % k), \
        (20, "c%d v{i} sed do eiusmod tempor incididunt ut labore et dolore " % k)
    permission = {"toolCall": {"toolCallId": "perm-%d" % k, "title": "Run step",
                               "kind": "execute", "status": "pending"},
                  "options": [{"optionId": "allow", "name": "Allow", "kind": "allow_once"},
                              {"optionId": "reject", "name": "Reject", "kind": "reject_once"}]}
    steps = [chunks_step(*head), {"step": "request_permission", "params": permission},
             chunks_step(*tail), end_turn()]
    return {"log": log, "methods": {"session/prompt": steps}}, \
        chunk_text(*head) + chunk_text(*tail)


def cancelling_script(k, log, turns):
    # The n-th prompt of an agent process streams its reply and then waits
    # for the n-th cancel of that process; a cancel that never comes ends
    # the wait after 20 s.
    body = (30, "k%d x{i} magna aliqua ut enim ad minim veniam quis nostrud " % k)
    calls = [[chunks_step(*body),
              {"step": "wait_for", "method": "session/cancel", "count": n, "timeout_ms": 20000},
              {"step": "respond", "result": {"stopReason": "cancelled"}}]
             for n in range(1, turns + 1)]
    return {"log": log, "methods": {"session/prompt": {"calls": calls}}}, chunk_text(*body)


def slow_script(log, pid_file):
    return {"log": log, "pid_file": pid_file, "methods": {"session/prompt": [
        chunks_step(10, "slow {i} "), {"step": "sleep", "ms": 4000},
        chunks_step(10, "late {i} "), end_turn()]}}, \
        chunk_text(10, "slow {i} ") + chunk_text(10, "late {i} ")


def flood_script(log, reply):
    # The first prompt floods; an agent the server keeps answers the next
    # ones normally (and the driver rewrites the script for a new one).
    return {"log": log, "methods": {"session/prompt": {
        "calls": [[chunks_step(1, "flooding "),
                   {"step": "stdout_raw", "bytes": 100 * 1000 * 1000, "pattern": "x"},
                   end_turn()]],
        "default": [chunks_step(1, reply), end_turn()]}}}


# --------------------------------------------------------------------------
# The driver.


class Stats:
    """Every request the driver made: route, start, latency, outcome."""

    def __init__(self):
        self.records = []

    def add(self, route, t0, ms, ok, detail=""):
        self.records.append([t0, ms, route, 200 if ok else 0, detail])


class Soak:
    def __init__(self, args):
        self.args = args
        self.duration = args.minutes * 60.0
        self.smoke = args.smoke
        self.ws_clients = SMOKE_WS_CLIENTS if self.smoke else WS_CLIENTS
        self.ws_processes = SMOKE_WS_PROCESSES if self.smoke else WS_PROCESSES
        self.read_rate = SMOKE_READ_RATE if self.smoke else READ_RATE
        self.binary = os.path.abspath(args.binary)
        self.work = tempfile.mkdtemp(prefix="pellix-soak-")
        self.data = os.path.join(self.work, "data")
        self.bin = os.path.join(self.work, "bin")
        self.home = os.path.join(self.work, "home")
        self.workspace = os.path.join(self.work, "workspace")
        for d in (self.data, self.bin, self.home, self.workspace):
            os.makedirs(d)
        self.mounted = False
        self.stats = Stats()
        self.fault_windows = []  # (name, start, end)
        self.fault_results = []  # (name, status, detail)
        self.problems = []  # failed checks outside the faults
        self.samples = []  # (t, pid, rss_kb, fds)
        self.server = None
        self.server_started_at = 0.0
        self.restarts = 0
        self.port = 0
        self.api = None
        self.listeners = {}  # conversation id -> asyncio.Queue
        self.chats = []  # dicts: id, name, reply, kind, turns [(token, outcome)]
        self.stop_chats = False
        self.paused = set()  # conversation ids a fault drives itself
        self.extra_expect = {}  # id -> list of (token, outcome, reply)
        self.tg_update = 200
        self.tg_sent = 0
        self.tg_answered = 0
        self.agent_reply = {}
        self.stream_watch = None

    # ---- setup ----------------------------------------------------------

    def log(self, text):
        print("[soak %6.1fs] %s" % (now() - self.t0, text), flush=True)

    def agent_dir(self, name):
        d = os.path.join(self.work, "agent-" + name)
        os.makedirs(d, exist_ok=True)
        return d

    def write_agent(self, name, script):
        d = self.agent_dir(name)
        install_scripted_agent(self.bin, d, name, script)
        return d

    def mount_data(self):
        if os.geteuid() != 0:
            return "not root"
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=768m,mode=0700", "tmpfs",
                            self.data], capture_output=True, text=True)
        if r.returncode != 0:
            return "mount refused: " + (r.stderr.strip() or "status %d" % r.returncode)
        self.mounted = True
        return None

    def server_env(self):
        node = shutil.which("node")
        env = {k: v for k, v in os.environ.items()
               if k not in ("SHELL", "QUROUI_WORK_DIR")}
        env.update({
            "PATH": self.bin + ":" + os.path.dirname(node) + ":/usr/bin:/bin",
            "HOME": self.home,
            "NO_COLOR": "1",
            "QUROUI_BUILTIN_SKILLS_PATH": os.path.join(self.work, "no-builtin-skills"),
            "QUROUI_TELEGRAM_API_BASE": self.api.base(),
        })
        # A sanitized server keeps what it frees in AddressSanitizer's
        # quarantine (256 MB by default), which the resident-size checks
        # would count as held; a small one keeps them about the server.
        # Other builds ignore the variable.
        asan = env.get("ASAN_OPTIONS")
        env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "quarantine_size_mb=8"
        return env

    async def start_server(self):
        out = open(os.path.join(self.work, "server-%d.log" % self.restarts), "wb")
        self.server = subprocess.Popen(
            [self.binary, "--local", "--host", "127.0.0.1", "--port", str(self.port),
             "--data-dir", self.data], stdout=out, stderr=subprocess.STDOUT,
            env=self.server_env(), cwd=self.work)
        self.server_started_at = now()
        http = HttpPool(self.port)
        deadline = now() + 60
        while now() < deadline:
            if self.server.poll() is not None:
                raise RuntimeError("server exited with %s; see %s" % (self.server.returncode,
                                                                    out.name))
            try:
                status, _ = await http.call("GET", "/api/conversations", timeout=2)
                if status == 200:
                    http.close()
                    return
            except Exception:  # noqa: BLE001
                pass
            await asyncio.sleep(0.1)
        raise RuntimeError("server not ready within 60 s; see " + out.name)

    async def call(self, route, method, path, body=None, expect=(200,), timeout=20):
        """One request of the driver, recorded under `route`; answers the
        status and the JSON body (status 0 when the request failed)."""
        t0 = now()
        try:
            status, obj = await self.http.json(method, path, body, timeout)
        except Exception as e:  # noqa: BLE001
            self.stats.add(route, t0, (now() - t0) * 1000, False, type(e).__name__)
            return 0, None
        ok = status in expect
        self.stats.add(route, t0, (now() - t0) * 1000, ok,
                       "" if ok else "%d %s" % (status, json.dumps(obj)[:160]))
        return status, obj

    async def setup_checked(self, method, path, body=None, expect=(200, 201)):
        status, obj = await self.http.json(method, path, body)
        if status not in expect:
            raise RuntimeError("%s %s: %d %s" % (method, path, status, json.dumps(obj)[:300]))
        return obj.get("data") if isinstance(obj, dict) else None

    async def chat_with(self, name, script, reply):
        self.write_agent(name, script)
        agent = await self.setup_checked("POST", "/api/agents/custom",
                                         {"name": "Agent " + name, "command": name})
        conv = await self.setup_checked("POST", "/api/conversations", {
            "type": "acp", "name": name,
            "extra": {"backend": "claude", "agent_id": agent["id"],
                      "workspace": self.workspace}})
        self.agent_reply[conv["id"]] = reply
        return conv["id"]

    async def setup(self):
        os.makedirs(os.path.join(self.workspace, "src"), exist_ok=True)
        for i in range(20):
            with open(os.path.join(self.workspace, "src", "file%d.txt" % i), "w") as f:
                f.write("soak file %d\n" % i)
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        self.port = s.getsockname()[1]
        s.close()
        await self.start_server()
        self.http = HttpPool(self.port)

        turns = 4000
        for k in range(CHATS):
            log = os.path.join(self.agent_dir("soak-chat%d" % k), "agent.log")
            if k >= CHATS - CANCELLING_CHATS:
                script, reply = cancelling_script(k, log, turns)
                kind = "cancel"
            else:
                script, reply = chat_script(k, log)
                kind = "permission"
            cid = await self.chat_with("soak-chat%d" % k, script, reply)
            self.chats.append({"id": cid, "name": "chat%d" % k, "reply": reply, "kind": kind,
                               "turns": [], "spans": {}})
        vd = self.agent_dir("soak-victim")
        self.victim_pid_file = os.path.join(vd, "agent.pid")
        script, reply = slow_script(os.path.join(vd, "agent.log"), self.victim_pid_file)
        self.victim = await self.chat_with("soak-victim", script, reply)
        self.flood_log = os.path.join(self.agent_dir("soak-flood"), "agent.log")
        self.flood_reply = "after the flood"
        self.flood = await self.chat_with("soak-flood", flood_script(self.flood_log, "after the flood"),
                                          self.flood_reply)
        for cid in (self.victim, self.flood):
            self.extra_expect[cid] = []

        # Two jobs every 10 s, each on its own conversation.
        self.cron_jobs = []
        for j in range(2):
            script, reply = quick_script(os.path.join(self.work, "cron%d.log" % j),
                                         "cron reply %d" % j)
            cid = await self.chat_with("soak-cron%d" % j, script, reply)
            job = await self.setup_checked("POST", "/api/cron/jobs", {
                "name": "soak job %d" % j, "schedule": {"kind": "every", "every_ms": 10000},
                "conversation_id": cid, "agent_type": "acp", "created_by": "user",
                "message": "tick %d" % j})
            self.cron_jobs.append((job["id"], cid))

        # A team of two scripted agents as the `gemini` backend.
        self.write_agent("gemini", {"log": os.path.join(self.work, "team.log"), "methods": {
            "initialize": [{"step": "respond", "result": {
                "protocolVersion": 1, "agentCapabilities": {"loadSession": True},
                "authMethods": []}}],
            "session/prompt": [chunks_step(40, "team {i} "), end_turn()]}})
        team = await self.setup_checked("POST", "/api/teams", {
            "name": "Soak team", "workspace": self.workspace, "agents": [
                {"name": "Lead", "role": "lead", "backend": "gemini", "model": "gemini-2.5-pro"},
                {"name": "Mate", "role": "teammate", "backend": "gemini",
                 "model": "gemini-2.5-pro"}]})
        self.team = team["id"]
        self.team_lead = team["agents"][0]["conversation_id"]

        # The Telegram bot: the agent choice, the plugin, one paired user.
        self.write_agent("goose", quick_script(os.path.join(self.work, "goose.log"),
                                               "bot reply")[0])
        await self.setup_checked("PUT", "/api/settings/client", {
            "assistant.telegram": {"agent_type": "acp", "backend": "goose"}})
        enabled = await self.setup_checked("POST", "/api/channel/plugins/enable", {
            "plugin_id": "telegram", "config": {"credentials": {"token": BOT_TOKEN}}})
        if not enabled.get("success"):
            raise RuntimeError("telegram plugin: %s" % enabled)
        self.api.push_text(100, TG_USER, "hi")
        code = []

        def paired(calls):
            for c in calls:
                m = re.search(r"Your pairing code: \*(\d{6})\*", c["body"])
                if c["method"] == "sendMessage" and m:
                    code.append(m.group(1))
                    return True
            return False

        if not await asyncio.to_thread(self.api.wait_calls, paired, 30):
            raise RuntimeError("no pairing card from the bot")
        await self.setup_checked("POST", "/api/channel/pairings/approve", {"code": code[0]})

        c0 = self.chats[0]["id"]
        self.read_routes = [
            ("conversations.list", "/api/conversations"),
            ("conversations.get", "/api/conversations/" + c0),
            ("conversations.active", "/api/conversations/active-count"),
            ("messages.list", "/api/conversations/%s/messages" % self.chats[1]["id"]),
            ("messages.search", "/api/messages/search?keyword=soak"),
            ("files.browse", "/api/fs/browse?path=" + self.workspace + "/src"),
            ("files.workspace", "/api/conversations/%s/workspace?path=/" % c0),
            ("teams.list", "/api/teams"),
            ("teams.get", "/api/teams/" + self.team),
            ("mcp.servers", "/api/mcp/servers"),
            ("skills.list", "/api/skills"),
            ("assistants.list", "/api/assistants"),
            ("cron.list", "/api/cron/jobs"),
            ("cron.get", "/api/cron/jobs/" + self.cron_jobs[0][0]),
            ("channels.plugins", "/api/channel/plugins"),
            ("channels.sessions", "/api/channel/sessions"),
            ("settings.get", "/api/settings"),
            ("settings.client", "/api/settings/client"),
        ]
        for name, path in self.read_routes:
            status, body = await self.http.call("GET", path)
            if status != 200:
                raise RuntimeError("read route %s answers %d: %s" % (name, status, body[:200]))

    # ---- helpers --------------------------------------------------------

    def overlaps_fault(self, start, end, grace=0.0, route=None):
        """Whether the span from `start` to `end` meets a fault's window
        (widened by `grace` on both sides)."""
        for name, f_start, f_end in self.fault_windows:
            if name == BOT_FAULT and route is not None and route != "telegram reply":
                continue
            if f_start - grace <= end and start <= f_end + grace:
                return True
        return False

    def in_fault(self, t, grace=0.0, route=None, other_than=None):
        """Whether time `t` falls in a fault's window (one not named
        `other_than`). The Bot API's fault touches only the bot's own
        traffic."""
        for name, start, end in self.fault_windows:
            if name == BOT_FAULT and route is not None and route != "telegram reply":
                continue
            if name == other_than:
                continue
            if start - grace <= t <= end + grace:
                return True
        return False

    def problem(self, text):
        if text not in self.problems:
            self.problems.append(text)
        self.log("PROBLEM " + text)

    async def events(self):
        """The driver's own /ws connection: events of every conversation,
        handed to its listener; reconnects after a server restart."""
        while True:
            try:
                reader, writer = await ws_register(self.port)
            except Exception:  # noqa: BLE001
                await asyncio.sleep(0.3)
                continue
            try:
                while True:
                    text = await ws_read_message(reader, writer)
                    if text is None:
                        break
                    try:
                        ev = json.loads(text)
                    except ValueError:
                        continue
                    data = ev.get("data")
                    cid = data.get("conversation_id") if isinstance(data, dict) else None
                    q = self.listeners.get(cid)
                    if q is not None:
                        q.put_nowait(ev)
                    if (self.stream_watch is not None and ev.get("name") == "message.stream"
                            and data.get("type") == "content"):
                        self.stream_watch.put_nowait(ev)
            except Exception:  # noqa: BLE001
                pass
            finally:
                writer.close()
            await asyncio.sleep(0.2)

    async def runtime_state(self, cid):
        status, obj = await self.call("conversation runtime", "GET", "/api/conversations/" + cid)
        if status != 200:
            return None
        return ((obj.get("data") or {}).get("runtime") or {}).get("state")

    async def wait_idle(self, cid, limit=60.0):
        deadline = now() + limit
        while now() < deadline:
            if await self.runtime_state(cid) == "idle":
                return True
            await asyncio.sleep(0.25)
        return False

    async def answer_permissions(self, cid):
        status, obj = await self.call("GET confirmations", "GET",
                                      "/api/conversations/%s/confirmations" % cid)
        if status != 200:
            return
        for item in obj.get("data") or []:
            await self.call("POST confirm", "POST", "/api/conversations/%s/confirmations/%s/confirm"
                            % (cid, item.get("call_id")), {"msg_id": item.get("id", "m"),
                                                           "data": "allow"})

    async def turn(self, cid, token, cancel=False, limit=60.0, route="POST messages"):
        """Sends `token` and drives the turn to its end: permissions
        answered, a cancel sent once the reply streams when `cancel`.
        Answers "refused" (nothing stored), "done", or "stuck"."""
        q = asyncio.Queue()
        self.listeners[cid] = q
        try:
            status, obj = await self.call(route, "POST", "/api/conversations/%s/messages" % cid,
                                          {"content": token}, expect=(202,))
            if status != 202:
                return "refused" if status else "unknown"
            turn_id = (obj.get("data") or {}).get("turn_id", "")
            cancelled = False
            deadline = now() + limit
            quiet_since = now()
            while now() < deadline:
                try:
                    ev = await asyncio.wait_for(q.get(), 1.0)
                except asyncio.TimeoutError:
                    ev = None
                if ev is None:
                    # Events are lost across a restart: ask the API.
                    if now() - quiet_since > 2:
                        await self.answer_permissions(cid)
                        state = await self.runtime_state(cid)
                        if state == "idle":
                            return "done"
                        if cancel and not cancelled and state == "running":
                            await self.call("POST cancel", "POST",
                                            "/api/conversations/%s/cancel" % cid,
                                            {"turn_id": turn_id})
                            cancelled = True
                        quiet_since = now()
                    continue
                quiet_since = now()
                name, data = ev.get("name"), ev.get("data") or {}
                if name == "message.stream" and data.get("type") == "acp_permission":
                    await self.answer_permissions(cid)
                elif (cancel and not cancelled and name == "message.stream"
                      and data.get("type") == "content"):
                    await self.call("POST cancel", "POST", "/api/conversations/%s/cancel" % cid,
                                    {"turn_id": turn_id})
                    cancelled = True
                elif (name == "turn.completed" and data.get("runtime") is not None
                      and (not turn_id or data.get("turn_id") == turn_id)):
                    # The runtime reads idle a moment before the previous
                    # turn's completion is broadcast: that one can arrive
                    # after this send and must not end this turn.
                    return "done"
            return "stuck"
        finally:
            self.listeners.pop(cid, None)

    async def chat_loop(self, chat, index):
        n = 0
        await asyncio.sleep(index * 0.3)
        while not self.stop_chats:
            if chat["id"] in self.paused:
                chat["busy"] = False
                await asyncio.sleep(0.2)
                continue
            chat["busy"] = True
            n += 1
            token = "soak %s turn %d" % (chat["name"], n)
            t0 = now()
            outcome = await self.turn(chat["id"], token, cancel=chat["kind"] == "cancel")
            t_end = now()
            faulted = self.in_fault(t0, 1.0, "chat") or self.in_fault(t_end, 1.0, "chat")
            chat["turns"].append((token, outcome, faulted))
            chat["spans"][token] = (t0, t_end)
            if outcome != "done" and not faulted:
                self.problem("%s: turn %d %s outside the faults" % (chat["name"], n, outcome))
            if outcome == "stuck":
                await self.wait_idle(chat["id"], 30)
            chat["busy"] = False
            await asyncio.sleep(0.3 + random.random() * 0.4)
        chat["busy"] = False

    async def pause_chat(self, chat):
        """Stops `chat`'s own loop after its current turn, so that a fault's
        checks can send to the conversation."""
        self.paused.add(chat["id"])
        while chat.get("busy"):
            await asyncio.sleep(0.1)

    async def team_loop(self):
        n = 0
        while not self.stop_chats:
            n += 1
            # A busy lead refuses a message (409): send when it is idle.
            await self.wait_idle(self.team_lead, 30)
            t0 = now()
            status, _ = await self.call("POST team message", "POST",
                                        "/api/teams/%s/messages" % self.team,
                                        {"content": "soak team task %d" % n})
            if status != 200 and not self.in_fault(t0, 1.0, "team"):
                self.problem("team message %d answered %d" % (n, status))
            await asyncio.sleep(15 if not self.smoke else 5)

    def tg_finals(self):
        with self.api.cv:
            return sum(1 for c in self.api.calls
                       if c["method"] in ("sendMessage", "editMessageText")
                       and "reply_markup" in c["body"] and "bot reply" in c["body"])

    async def tg_message(self, limit=30.0):
        """A message from the paired user and the bot's finished reply."""
        before = self.tg_finals()
        self.tg_update += 1
        self.tg_sent += 1
        self.api.push_text(self.tg_update, TG_USER, "soak telegram %d" % self.tg_update)
        t0 = now()
        ok = await asyncio.to_thread(self.api.wait_calls, lambda _: self.tg_finals() > before,
                                     limit)
        self.stats.add("telegram reply", t0, (now() - t0) * 1000, ok,
                       "" if ok else "no reply in %.0f s" % limit)
        if ok:
            self.tg_answered += 1
        return ok

    async def telegram_loop(self):
        while not self.stop_chats:
            if "telegram" not in self.paused:
                t0 = now()
                if not await self.tg_message() and not self.in_fault(t0, 2.0):
                    self.problem("telegram message got no reply outside the faults")
            await asyncio.sleep(10 if not self.smoke else 4)

    def sample(self):
        pid = self.server.pid
        try:
            with open("/proc/%d/status" % pid) as f:
                rss = int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))
            fds = len(os.listdir("/proc/%d/fd" % pid))
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except (OSError, AttributeError, IndexError, ValueError):
            return
        self.samples.append((now(), pid, rss, fds, cpu))

    async def sampler(self):
        while True:
            self.sample()
            await asyncio.sleep(10)

    # ---- faults ---------------------------------------------------------

    async def recovery_checks(self, name, cid, reply_kind="done"):
        """The checks after a fault: the conversation is idle, the next send
        to it works, no conversation is left running once the load lets
        it, every stored message is listed by the API."""
        notes = []
        if not await self.wait_idle(cid, 60):
            notes.append("conversation left running")
        token = "soak after %s" % name
        chat = next((c for c in self.chats if c["id"] == cid), None)
        if chat:
            await self.pause_chat(chat)
        started = now()
        outcome = await self.turn(cid, token, route="POST messages (after fault)")
        # Faults overlap in a short run: a send that another fault's window
        # reached (the data directory full, say) is judged as faulted.
        overlapped = (self.in_fault(started, other_than=name) or
                      self.in_fault(now(), other_than=name))
        if chat:
            chat["turns"].append((token, outcome, overlapped))
            self.paused.discard(cid)
        else:
            self.extra_expect[cid].append((token, outcome, overlapped))
        if outcome != "done" and not overlapped:
            notes.append("next send %s" % outcome)
        listed = await self.listed_everything()
        if listed:
            notes.append(listed)
        return notes

    async def listed_everything(self):
        """Whether the API lists every stored row of every chat conversation."""
        for cid in [c["id"] for c in self.chats] + [self.victim, self.flood]:
            rows = db_rows(self.data, cid)
            status, obj = await self.call("GET messages (check)", "GET",
                                          "/api/conversations/%s/messages?page_size=100000"
                                          % cid)
            if status != 200:
                return "messages of %s not listed (%d)" % (cid, status)
            data = obj.get("data") or {}
            total = data.get("total", len(data.get("items", [])))
            # Rows of the turns still running can be added in between.
            if total < len(rows) - 4:
                return "%s: the API lists %s of %d stored rows" % (cid, total, len(rows))
        return None

    def record_fault(self, name, start, notes, skipped=None):
        self.fault_windows.append((name, start, now() + 2.0))
        status = "skipped" if skipped else ("recovered" if not notes else "FAILED")
        detail = skipped or ("; ".join(notes) if notes else "")
        self.fault_results.append((name, status, detail))
        self.log("fault %s: %s %s" % (name, status, detail))

    async def fault_agent_killed(self):
        name = "agent killed mid-turn"
        cid = self.victim
        start = now()
        self.fault_windows.append((name, start, start + 3600))
        notes = []
        status, _ = await self.call("POST messages (fault)", "POST",
                                    "/api/conversations/%s/messages" % cid,
                                    {"content": "soak victim turn"}, expect=(202,))
        if status != 202:
            notes.append("send answered %d" % status)
        else:
            self.extra_expect[cid].append(("soak victim turn", "fault", True))
            # Mid-turn is after the prompt reached the agent and before
            # its 4 s pause ends. The agent's own log tells when the
            # prompt arrived; the driver's /ws feed may have lost the
            # first chunk to a backpressure gap on a loaded machine, and
            # waiting for it then killed an agent that had already
            # answered.
            # The prompt comes once the server restarted by the fault before
            # has started this conversation's agent, a cold Node start beside
            # every other chat's on a machine that may be busy: the deadline
            # only catches a prompt that never comes.
            prompted = False
            sent = now()
            deadline = sent + 120
            while now() < deadline and not prompted:
                prompted = self.victim_prompted()
                if not prompted:
                    await asyncio.sleep(0.05)
            if prompted:
                self.log("fault %s: the prompt reached the agent after %.1f s"
                         % (name, now() - sent))
                await asyncio.sleep(0.5)  # its first chunks go out
            else:
                notes.append("the agent never received the prompt")
            try:
                with open(self.victim_pid_file) as f:
                    os.kill(int(f.read().strip()), signal.SIGKILL)
            except (OSError, ValueError) as e:
                notes.append("could not kill the agent: %s" % e)
        self.fault_windows.pop()
        notes += await self.recovery_checks(name, cid)
        self.record_fault(name, start, notes)

    def victim_prompted(self):
        """Whether the victim's agent has logged the fault's prompt."""
        try:
            with open(os.path.join(self.agent_dir("soak-victim"), "agent.log")) as f:
                return any("session/prompt" in line and "soak victim turn" in line
                           for line in f)
        except OSError:
            return False

    async def fault_flood(self):
        name = "agent floods 100 MB without a newline"
        cid = self.flood
        start = now()
        self.fault_windows.append((name, start, start + 3600))
        self.sample()
        rss = self.samples[-1][2] if self.samples else 0
        outcome = await self.turn(cid, "soak flood turn", limit=120,
                                  route="POST messages (fault)")
        self.extra_expect[cid].append(("soak flood turn", "fault", True))
        notes = [] if outcome != "stuck" else ["the flooded turn never ended"]
        self.sample()
        if self.samples and self.samples[-1][2] > rss + 200 * 1024:
            notes.append("RSS grew by %d MB" % ((self.samples[-1][2] - rss) // 1024))
        # The next agent of the conversation answers normally.
        self.write_agent("soak-flood", quick_script(self.flood_log, self.flood_reply)[0])
        self.fault_windows.pop()
        notes += await self.recovery_checks(name, cid)
        self.record_fault(name, start, notes)

    async def fault_bot_api(self):
        name = BOT_FAULT
        self.paused.add("telegram")
        start = now()
        self.fault_windows.append((name, start, start + 3600))
        hold = 4 if self.smoke else 10
        self.api.set_mode("error")
        await asyncio.sleep(hold)
        self.api.set_mode("hang")
        await asyncio.sleep(hold)
        self.api.set_mode("ok")
        self.fault_windows.pop()
        notes = []
        # The poll loop backs off after failures; it must come back. A
        # message the server refused meanwhile (another fault's window in
        # the smoke run) is answered with a notice, so try a few.
        for attempt in range(3):
            if await self.tg_message(limit=30):
                break
        else:
            notes.append("no bot reply after the platform recovered")
        self.paused.discard("telegram")
        self.record_fault(name, start, notes)

    async def fault_server_killed(self):
        name = "server SIGKILL mid-stream, restarted"
        start = now()
        self.fault_windows.append((name, start, start + 3600))
        cid = self.chats[0]["id"]
        # Kill while replies stream: a chat's reply has begun.
        q = asyncio.Queue()
        self.stream_watch = q
        try:
            await asyncio.wait_for(q.get(), 20)
        except asyncio.TimeoutError:
            pass
        self.stream_watch = None
        self.server.send_signal(signal.SIGKILL)
        self.server.wait()
        self.restarts += 1
        self.http.close()
        notes = []
        try:
            await self.start_server()
        except RuntimeError as e:
            notes.append("restart failed: %s" % e)
            self.record_fault(name, start, notes)
            raise
        self.sample()
        # The restarted server ends every turn the kill interrupted.
        for c in self.chats:
            if not await self.wait_idle(c["id"], 30):
                notes.append("%s left running after the restart" % c["name"])
        self.fault_windows.pop()
        self.fault_windows.append((name, start, now() + 3.0))
        notes += await self.recovery_checks(name, cid)
        # The restarted server restores the bot.
        self.paused.add("telegram")
        if not await self.tg_message(limit=30):
            notes.append("the bot did not answer after the restart")
        self.paused.discard("telegram")
        self.fault_windows.pop()
        self.record_fault(name, start, notes)

    async def fault_disk_full(self):
        name = "data directory full for 10 s"
        if not self.mounted:
            self.record_fault(name, now(), [], skipped=self.mount_skip)
            return
        start = now()
        self.fault_windows.append((name, start, start + 3600))
        ballast = os.path.join(self.data, "soak-ballast")
        with open(ballast, "wb") as f:
            block = b"\0" * (1 << 20)
            try:
                while True:
                    f.write(block)
                    f.flush()
            except OSError:
                pass
        st = os.statvfs(self.data)
        full = st.f_bavail * st.f_frsize < (2 << 20)
        await asyncio.sleep(10)
        os.unlink(ballast)
        await asyncio.sleep(1)
        self.fault_windows.pop()
        notes = [] if full else ["the file system did not fill"]
        if self.server.poll() is not None:
            notes.append("server exited with %s" % self.server.returncode)
        notes += await self.recovery_checks(name, self.chats[1]["id"])
        self.record_fault(name, start, notes)

    async def fault_sqlite_lock(self):
        name = "SQLite exclusive lock held 5 s"
        start = now()
        self.fault_windows.append((name, start, start + 3600))
        db = os.path.join(self.data, DB_NAME)
        holder = subprocess.Popen([sys.executable, "-c", (
            "import sqlite3,sys,time\n"
            "c=sqlite3.connect(sys.argv[1],timeout=30,isolation_level=None)\n"
            "c.execute('BEGIN EXCLUSIVE')\n"
            "print('locked',flush=True)\n"
            "time.sleep(5)\n"
            "c.execute('ROLLBACK')\n"), db], stdout=subprocess.PIPE, text=True)
        line = await asyncio.to_thread(holder.stdout.readline)
        await asyncio.to_thread(holder.wait)
        self.fault_windows.pop()
        notes = [] if line.strip() == "locked" else ["the lock was not taken"]
        notes += await self.recovery_checks(name, self.chats[2]["id"])
        self.record_fault(name, start, notes)

    async def faults(self):
        # The restart comes first, so that the server that runs to the end
        # has minutes of life to judge its memory and descriptors on.
        lanes = [self.fault_server_killed, self.fault_agent_killed, self.fault_flood,
                 self.fault_disk_full, self.fault_sqlite_lock]
        if self.smoke:
            # Overlapped to fit the smoke's time: the bot's fault beside the
            # others, once the restarted server has restored the bot.
            await asyncio.sleep(3)
            await lanes.pop(0)()
            side = asyncio.ensure_future(self.fault_bot_api())
            for f in lanes:
                await f()
            await side
            return
        lanes.insert(3, self.fault_bot_api)
        first = min(45.0, self.duration * 0.1)
        gap = (self.duration - first - 120) / len(lanes)
        for i, f in enumerate(lanes):
            at = self.t0 + first + i * max(gap, 15)
            await asyncio.sleep(max(0.0, at - now()))
            await f()

    # ---- run ------------------------------------------------------------

    def spawn_role(self, role, extra, n=0):
        cfg = {"port": self.port, "stop_file": os.path.join(self.work, "stop"),
               "out": os.path.join(self.work, "%s%d.json" % (role, n))}
        cfg.update(extra)
        path = os.path.join(self.work, "%s%d-config.json" % (role, n))
        with open(path, "w") as f:
            json.dump(cfg, f)
        return subprocess.Popen([sys.executable, os.path.abspath(__file__), "--role", role,
                                 "--config", path]), cfg["out"]

    async def run(self):
        self.t0 = now()
        self.api = FakeBotApi(BOT_TOKEN)
        self.mount_skip = self.mount_data()
        if self.mount_skip:
            self.log("data directory on the disk (%s): the disk-full fault is skipped"
                     % self.mount_skip)
        try:
            await self.setup()
            self.log("set up: %d chats, victim, flood, 2 cron jobs, team, bot; port %d"
                     % (CHATS, self.port))
            load, load_out = self.spawn_role("load", {"routes": self.read_routes,
                                                      "rate": self.read_rate})
            # The /ws clients read every frame: four processes share them so
            # that the readers keep up with the server.
            ws = [self.spawn_role("ws", {"clients": self.ws_clients // self.ws_processes}, n)
                  for n in range(self.ws_processes)]
            self.t0 = now()
            tasks = [asyncio.ensure_future(self.events()), asyncio.ensure_future(self.sampler())]
            loops = [asyncio.ensure_future(self.chat_loop(c, i)) for i, c in enumerate(self.chats)]
            side = [asyncio.ensure_future(self.team_loop()),
                    asyncio.ensure_future(self.telegram_loop())]
            faults = asyncio.ensure_future(self.faults())
            await asyncio.sleep(self.duration)
            if not faults.done():
                self.log("faults still running at the deadline: waiting for them")
            await faults
            self.stop_chats = True
            await asyncio.wait(loops, timeout=90)
            # The team's and the bot's loops end at once: their turns run
            # to their end during the checks below.
            for t in side:
                t.cancel()
            await asyncio.gather(*side, return_exceptions=True)
            self.log("chats stopped")
            with open(os.path.join(self.work, "stop"), "w"):
                pass
            for p in [load] + [p for p, _ in ws]:
                await asyncio.to_thread(p.wait, 60)
            self.sample()
            await self.finish_checks()
            self.log("checks done")
            for t in tasks + loops:
                t.cancel()
            await asyncio.gather(*tasks, *loops, return_exceptions=True)
            with open(load_out) as f:
                self.stats.records += json.load(f)
            self.ws_stats = {"frames": 0, "bytes": 0, "backpressure": 0, "drops": [],
                             "connect_failures": []}
            for _, out in ws:
                with open(out) as f:
                    part = json.load(f)
                for k, v in part.items():
                    self.ws_stats[k] += v
            status = self.report()
            # A failed run keeps its work directory (server logs, data) to
            # be looked at.
            self.args.keep = self.args.keep or status != 0
            return status
        finally:
            self.cleanup()

    async def finish_checks(self):
        for job, _ in self.cron_jobs:
            await self.call("PUT cron job", "PUT", "/api/cron/jobs/" + job, {"enabled": False})
        # Every conversation (chats, faults, jobs, team slots, the bot's)
        # ends its turn once nothing new arrives.
        status, obj = await self.call("GET conversations (end)", "GET",
                                      "/api/conversations?page_size=1000")
        items = ((obj or {}).get("data") or {}).get("items", []) if status == 200 else []
        if not items:
            self.problem("no conversation listed at the end")
        self.conversations_at_end = len(items)
        running = []
        for item in items:
            if not await self.wait_idle(item["id"], 60):
                running.append(item.get("name") or item["id"])
        if running:
            self.problem("turns left running at the end: %s" % ", ".join(running))
        listed = await self.listed_everything()
        if listed:
            self.problem(listed)
        self.cron_runs = []
        for job, _ in self.cron_jobs:
            status, obj = await self.call("GET cron job", "GET", "/api/cron/jobs/" + job)
            self.cron_runs.append((obj or {}).get("data", {}) if status == 200 else {})

    def cleanup(self):
        if self.server and self.server.poll() is None:
            self.server.send_signal(signal.SIGTERM)
            try:
                self.server.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait()
        if self.api:
            self.api.close()
        if self.mounted:
            if self.args.keep:
                shutil.copytree(self.data, self.data + "-kept", dirs_exist_ok=True)
            subprocess.run(["umount", self.data], check=False)
        if self.args.keep:
            print("soak: kept %s" % self.work)
        else:
            shutil.rmtree(self.work, ignore_errors=True)

    # ---- verdict --------------------------------------------------------

    def check_rows(self):
        """Stored rows against what was sent and answered: every accepted
        user message once and in order, each followed by the agent's reply
        (whole for a finished or cancelled turn, a prefix of it for a turn a
        fault interrupted)."""
        lost = dup = order = bad_reply = 0
        details = []
        expect = [(c["id"], c["name"], c["turns"]) for c in self.chats]
        expect += [(self.victim, "victim", self.extra_expect[self.victim]),
                   (self.flood, "flood", self.extra_expect[self.flood])]
        for cid, name, turns in expect:
            rows = db_rows(self.data, cid)
            users = [(i, r) for i, r in enumerate(rows) if r["position"] == "right"]
            # A turn's rows are stored a moment after its completion is
            # announced, longer on a loaded machine: a fault that began
            # just after the turn (judged here, with every window known)
            # may still cut its reply.
            spans = next((c["spans"] for c in self.chats if c["id"] == cid), {})
            sent = [(t, o, f or (t in spans and self.overlaps_fault(*spans[t], 3.0, "chat")))
                    for t, o, f in turns if o != "refused"]
            got = [r["text"] for _, r in users]
            for token, outcome, faulted in sent:
                n = got.count(token)
                if n == 0 and not (faulted and outcome in ("unknown", "stuck")):
                    lost += 1
                    details.append("%s: %r not stored" % (name, token))
                elif n > 1:
                    dup += 1
                    details.append("%s: %r stored %d times" % (name, token, n))
            wanted = [t for t, _, _ in sent if t in got]
            if [g for g in got if g in wanted] != wanted:
                order += 1
                details.append("%s: user rows out of order" % name)
            extra = [g for g in got if g not in {t for t, _, _ in sent}]
            if extra:
                dup += len(extra)
                details.append("%s: unexpected user rows %r" % (name, extra[:3]))
            outcome_of = {t: (o, f) for t, o, f in sent}
            reply = self.agent_reply[cid]
            for j, (i, r) in enumerate(users):
                end = users[j + 1][0] if j + 1 < len(users) else len(rows)
                text = "".join(x["text"] for x in rows[i + 1:end]
                               if x["position"] == "left" and x["type"] == "text")
                o, faulted = outcome_of.get(r["text"], ("done", False))
                if faulted or o != "done":
                    if not reply.startswith(text) and not (
                            cid == self.flood and "flooding ".startswith(text[:9])):
                        bad_reply += 1
                        details.append("%s: reply to %r is not a prefix of the agent's: %r"
                                       % (name, r["text"], text[:80]))
                elif text != reply:
                    bad_reply += 1
                    details.append("%s: reply to %r differs from the agent's (%d of %d chars)"
                                   % (name, r["text"], len(text), len(reply)))
        # The scheduled runs: each stored run's prompt is answered by the
        # job's agent, and the rows match the runs the job counted.
        self.cron_rows = []
        for (job, cid), run in zip(self.cron_jobs, self.cron_runs):
            rows = db_rows(self.data, cid)
            users = [i for i, r in enumerate(rows) if r["position"] == "right"]
            reply = self.agent_reply[cid]
            for j, i in enumerate(users):
                end = users[j + 1] if j + 1 < len(users) else len(rows)
                text = "".join(x["text"] for x in rows[i + 1:end]
                               if x["position"] == "left" and x["type"] == "text")
                faulted = self.in_fault(rows[i]["at"], 2.0, "cron")
                if text != reply and not (faulted and reply.startswith(text)):
                    bad_reply += 1
                    details.append("cron %s: run at %.0f s answered %r" % (
                        job, rows[i]["at"] - self.t0, text[:60]))
            self.cron_rows.append(len(users))
        return lost, dup, order, bad_reply, details

    def server_latencies(self):
        """The read routes' latencies as the server's access log has them
        (outside the faults), to tell the server's own time from the
        client's on a loaded machine."""
        by_path = {path.split("?", 1)[0]: name for name, path in self.read_routes}
        line = re.compile(r"^(\S+)Z .* response method=GET path=(\S+) status=\d+ "
                          r"latency_ms=(\d+)")
        out = {}
        for n in range(self.restarts + 1):
            try:
                f = open(os.path.join(self.work, "server-%d.log" % n), errors="replace")
            except OSError:
                continue
            with f:
                for text in f:
                    if "response method=GET" not in text:
                        continue
                    m = line.match(text)
                    if not m or m.group(2) not in by_path:
                        continue
                    at = datetime.datetime.fromisoformat(m.group(1)).replace(
                        tzinfo=datetime.timezone.utc).timestamp()
                    if not self.in_fault(at):
                        out.setdefault(by_path[m.group(2)], []).append(float(m.group(3)))
        return {k: sorted(v) for k, v in out.items()}

    def report(self):
        ok = True
        print()
        print("== pellixcore soak: %.1f min, %d restarts, port %d ==" % (
            self.duration / 60, self.restarts, self.port))

        # Requests per route.
        routes = {}
        for t0, ms, route, status, err in self.stats.records:
            r = routes.setdefault(route, {"n": 0, "err": 0, "fault_n": 0, "fault_err": 0,
                                          "ms": [], "first_err": ""})
            # A request in flight when a fault began is the fault's too.
            faulted = self.in_fault(t0, route=route) or self.in_fault(t0 + ms / 1000, route=route)
            bad = not (200 <= status < 300)
            if faulted:
                r["fault_n"] += 1
                r["fault_err"] += bad
            else:
                r["n"] += 1
                r["err"] += bad
                r["ms"].append(ms)
                if bad and not r["first_err"]:
                    r["first_err"] = "%s %s" % (status, err)
        read_names = {n for n, _ in self.read_routes}
        server_ms = self.server_latencies()
        print("\n%-32s %8s %6s %9s %9s %9s %9s %9s" % (
            "route", "requests", "errors", "p50 ms", "p99 ms", "srv p99", "in faults",
            "f.errors"))
        errors_outside = 0
        slow = []
        for name in sorted(routes, key=lambda n: (n not in read_names, n)):
            r = routes[name]
            ms = sorted(r["ms"])
            p50 = pct(ms, 50)
            p99 = pct(ms, 99)
            srv = "%9.0f" % pct(server_ms[name], 99) if name in server_ms else "%9s" % "-"
            print("%-32s %8d %6d %9.1f %9.1f %s %9d %9d" % (name, r["n"], r["err"], p50, p99,
                                                            srv, r["fault_n"], r["fault_err"]))
            errors_outside += r["err"]
            if r["err"]:
                print("    first error: %s" % r["first_err"][:150])
            if name in read_names and p99 >= P99_LIMIT_MS:
                slow.append("%s %.1f ms" % (name, p99))
        reads = sum(routes[n]["n"] + routes[n]["fault_n"] for n in read_names if n in routes)
        print("read requests: %d (%.0f/s); p50/p99 as the driver measured them, srv p99 "
              "from the server's access log (whole milliseconds)" % (
                  reads, reads / max(self.duration, 1)))

        # /ws clients.
        ws = self.ws_stats
        ws_drops = [t for t in ws["drops"] if not self.in_fault(t, 2.0, "ws")]
        ws_fail = [t for t in ws["connect_failures"] if not self.in_fault(t, 2.0, "ws")]
        print("\n/ws clients: %d, frames %d (%.1f MB), backpressure notices %d, drops %d "
              "(%d outside faults), failed connects %d (%d outside faults)" % (
                  self.ws_clients, ws["frames"], ws["bytes"] / 1e6, ws["backpressure"],
                  len(ws["drops"]), len(ws_drops), len(ws["connect_failures"]), len(ws_fail)))

        # Samples.
        print("\n%8s %8s %10s %6s %10s" % ("t s", "pid", "RSS MB", "fds", "CPU s"))
        for t, pid, rss, fds, cpu in self.samples:
            print("%8.0f %8d %10.1f %6d %10.1f" % (t - self.t0, pid, rss / 1024, fds, cpu))

        turns = sum(len(c["turns"]) for c in self.chats)
        done = sum(1 for c in self.chats for t in c["turns"] if t[1] == "done")
        print("\nchat turns: %d (%d finished), telegram: %d sent, %d answered" % (
            turns, done, self.tg_sent, self.tg_answered))

        print("\n%-42s %-10s %s" % ("fault", "result", "detail"))
        for name, status, detail in self.fault_results:
            print("%-42s %-10s %s" % (name, status, detail))

        lost, dup, order, bad_reply, details = self.check_rows()
        for (job, _), run, stored in zip(self.cron_jobs, self.cron_runs, self.cron_rows):
            state = run.get("state") or run
            print("cron %s: %s runs counted, %d stored, last status %s" % (
                job, state.get("run_count"), stored, state.get("last_status")))
        print("\nmessage rows: %d lost, %d duplicated, %d out of order, %d replies differing"
              % (lost, dup, order, bad_reply))
        for d in details[:20]:
            print("    " + d)

        verdict = []

        def judge(name, passed, detail="", judged=True):
            nonlocal ok
            state = "PASS" if passed else "FAIL"
            if not judged:
                state = "not judged"
            elif not passed:
                ok = False
            verdict.append((name, state, detail))

        judge("0 errors outside the faults", errors_outside == 0 and not ws_drops and not ws_fail
              and not self.problems,
              "%d request errors, %d ws drops, %d failed ws connects, %d other: %s" % (
                  errors_outside, len(ws_drops), len(ws_fail), len(self.problems),
                  "; ".join(self.problems)[:300]))
        judge("0 lost or duplicated message rows, in order",
              lost == 0 and dup == 0 and order == 0 and bad_reply == 0,
              "%d lost, %d duplicated, %d out of order, %d replies" % (lost, dup, order,
                                                                      bad_reply))
        failed = [n for n, s, _ in self.fault_results if s == "FAILED"]
        judge("every fault recovered, no turn left running", not failed,
              ", ".join(failed) or "%d faults, %d skipped" % (
                  len(self.fault_results),
                  sum(1 for _, s, _ in self.fault_results if s == "skipped")))
        last_pid = self.server.pid if self.server else 0
        life = [s for s in self.samples if s[1] == last_pid]
        born = self.server_started_at
        second = [s for s in life if born + 60 <= s[0] < born + 120]
        last = [s for s in life if s[0] >= life[-1][0] - 60] if life else []
        flat_judged = bool(second and last and life[-1][0] - born >= 180)
        detail = "not enough of the last server's life"
        rss_ok = fds_ok = True
        if flat_judged:
            r2, r9 = avg(s[2] for s in second), avg(s[2] for s in last)
            f2, f9 = avg(s[3] for s in second), avg(s[3] for s in last)
            rss_ok = r9 <= r2 * (1 + FLAT_TOLERANCE)
            fds_ok = f9 <= f2 * (1 + FLAT_TOLERANCE)
            detail = "RSS %.1f -> %.1f MB, fds %.0f -> %.0f (second minute of the last " \
                     "server -> last minute)" % (r2 / 1024, r9 / 1024, f2, f9)
        judge("RSS and descriptors flat", rss_ok and fds_ok, detail, judged=flat_judged)
        judge("p99 of every read route < %.0f ms" % P99_LIMIT_MS, not slow,
              ", ".join(slow) or "all under", judged=not self.smoke)

        print("\n%-48s %-11s %s" % ("verdict", "", ""))
        for name, state, detail in verdict:
            print("%-48s %-11s %s" % (name, state, detail))
        print("\nsoak: %s" % ("PASS" if ok else "FAIL"))
        return 0 if ok else 1


def pct(sorted_values, p):
    if not sorted_values:
        return 0.0
    k = min(len(sorted_values) - 1, int(round(p / 100.0 * (len(sorted_values) - 1))))
    return sorted_values[k]


def avg(values):
    values = list(values)
    return sum(values) / len(values) if values else 0.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("binary", nargs="?",
                        default=os.path.join(ROOT, "build", "release", "src", "quroui_app",
                                             "pellixcore"))
    parser.add_argument("--minutes", type=float, default=10.0)
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--keep", action="store_true", help="keep the work directory")
    parser.add_argument("--role", choices=["load", "ws"], help=argparse.SUPPRESS)
    parser.add_argument("--config", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.role:
        with open(args.config) as f:
            cfg = json.load(f)
        asyncio.run(load_role(cfg) if args.role == "load" else ws_role(cfg))
        return 0
    if args.smoke and args.minutes == 10.0:
        args.minutes = 0.5
    if not os.access(args.binary, os.X_OK):
        print("soak: no server binary at %s" % args.binary, file=sys.stderr)
        return 2
    unavailable = scripted_agent_unavailable()
    if unavailable:
        print("soak: skipped: %s" % unavailable, file=sys.stderr)
        return 77
    return asyncio.run(Soak(args).run())


if __name__ == "__main__":
    sys.exit(main())
