#!/usr/bin/env python3
"""Black-box smoke of the pellixcore binary users run (the release build).

    tests/release_smoke/release_smoke.py [--keep] [BINARY]

Starts the server as the desktop host does: `--local --host 127.0.0.1
--port 0 --data-dir <fresh dir> --parent-pid <our pid>`, stdin, stdout and
stderr on pipes, the default managed-resources mode (download), nothing
else. The environment is the caller's with a scratch HOME, the scripted ACP
agent's launchers first on PATH, no QUROUI_* or XDG_* variable of the
caller's, and the Node download pointed at a loopback mirror that holds the
request unanswered: the start-up download is under way for the whole run,
as on a first start, and nothing leaves loopback. Then, each check on its
own, with a generous limit on every awaited event:

  start        the port announcement, /health, a full-tree route, /ws;
  chat turns   conversations with the scripted agent as their custom
               agent, chatting at once: each message sent, its reply
               streamed on /ws and the turn ended; every message stored in
               order and listed;
  team turn    a team of two scripted agents (the `gemini` backend): a
               message to the team, the lead's turn completed, the run
               completed, the lead's reply stored;
  cron job     a job due two seconds after its creation runs into its
               conversation (run recorded, reply stored), and once more
               through run-now;
  stop         SIGTERM with the agents running and /ws connected: exit
               status 0 and the shutdown line, within the limit;
  quit on SIGTERM at once      a fresh server sent SIGTERM as soon as it
                               announced its port;
  quit on parent exit at once  a fresh server whose host process is killed
                               as soon as the port is announced.

Whenever a server stops, or is found gone, its exit status is judged:
death by a signal or a non-zero status fails the check, and every failure
prints the server's stderr and log tails. Exit status 0 when every check
passed, 1 otherwise, 2 on bad usage. The work directory (data directories,
server output, agent logs) is removed after a passing run and kept after a
failing one (or with --keep).

The scripted agent (tests/acp_agent/scripted_agent.mjs) needs node and the
ACP SDK in .node-peers/ (scripts/setup-node-peers.sh); without them the run
fails rather than skips, since nothing would have been checked.
"""

import argparse
import asyncio
import collections
import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bench", "soak"))

from pellix_client import (HeldMirror, HttpError, HttpPool, chunk_text, chunks_step,  # noqa: E402
                           db_rows, end_turn, install_scripted_agent, quick_script,
                           scripted_agent_unavailable, ws_frame, ws_read_message, ws_register)

ANNOUNCEMENT = "PELLIXCORE_LISTENING "
SHUTDOWN_LINE = "Server shut down gracefully"
# Bounds, never measurements: each is many times what the event takes (a
# start, a turn, a quit take a tenth of a second or so).
START_LIMIT = 60.0  # exec to the announcement
EVENT_LIMIT = 30.0  # a request's answer, a /ws event, a stored row
# From a quit's cause (the signal, the host's death) to the exit, with or
# without agents and /ws clients. The shutdown's stages may each wait up
# to 10 s for what does not end: a quit that waits one out fails.
QUIT_LIMIT = 8.0
TAIL_LINES = 40
# The chat check's load: conversations chatting at once, turns of each. A
# race between the server's two I/O threads shows only under concurrent
# work: with Asio's frame recycling back on (see the top CMakeLists.txt),
# a single turn of a single conversation crashed the server in 3 runs of
# 12, this load in 16 of 16.
CHATS = 8
TURNS = 12
PR_SET_CHILD_SUBREAPER = 36

# The host of the parent-exit check: starts the server with its own pid as
# --parent-pid and the smoke's pipes as stdout and stderr, tells the
# server's pid on its own stdout, and lives until it is killed (or the
# smoke is gone: the end of its stdin).
HOST_PROGRAM = r"""
import os, subprocess, sys
out, err = int(sys.argv[1]), int(sys.argv[2])
server = subprocess.Popen(sys.argv[3:] + ["--parent-pid", str(os.getpid())],
                          stdin=subprocess.PIPE, stdout=out, stderr=err)
os.close(out)
os.close(err)
print(server.pid, flush=True)
sys.stdin.buffer.read()
"""


class Failure(Exception):
    """A check's verdict: what was expected and what happened instead."""


def exit_text(code):
    """How a process ended, from its returncode as subprocess gives it
    (minus a signal's number): "was killed by signal SIGSEGV"."""
    if code is None:
        return "is still running"
    if code < 0:
        try:
            return "was killed by signal %s" % signal.Signals(-code).name
        except ValueError:
            return "was killed by signal %d" % -code
    return "exited with status %d" % code


# --------------------------------------------------------------------------
# A server process.


class Output:
    """A server's stdout and stderr, each read to its end by a thread into a
    file and a tail; the announcement is taken from stdout as it comes."""

    def __init__(self, directory, out, err):
        self.announced = threading.Event()
        self.announcement = None
        self.lines = {"stdout": [], "stderr": []}
        self.lock = threading.Lock()
        self.paths = {"stdout": os.path.join(directory, "stdout.log"),
                      "stderr": os.path.join(directory, "stderr.log")}
        self.threads = [threading.Thread(target=self.pump, args=(name, stream), daemon=True)
                        for name, stream in (("stdout", out), ("stderr", err))]
        for t in self.threads:
            t.start()

    def pump(self, name, stream):
        with open(self.paths[name], "wb") as f:
            for raw in iter(stream.readline, b""):
                f.write(raw)
                f.flush()
                line = raw.decode("utf-8", "replace").rstrip("\n")
                with self.lock:
                    self.lines[name].append(line)
                if name == "stdout" and line.startswith(ANNOUNCEMENT) and not self.announced.is_set():
                    try:
                        self.announcement = json.loads(line[len(ANNOUNCEMENT):])
                    except ValueError:
                        self.announcement = {"unreadable": line}
                    self.announced.set()
        stream.close()

    def finish(self, limit=5.0):
        for t in self.threads:
            t.join(limit)

    def has(self, text):
        with self.lock:
            return any(text in line for line in self.lines["stdout"])

    def count(self, text):
        with self.lock:
            return sum(line.count(text) for line in self.lines["stdout"])

    def tail(self):
        parts = []
        with self.lock:
            for name in ("stderr", "stdout"):
                lines = self.lines[name][-TAIL_LINES:]
                parts.append("---- server %s, last %d lines (%s) ----" % (
                    name, len(lines), self.paths[name]))
                parts.extend(lines or ["(empty)"])
        return "\n".join(parts)


class Server:
    """pellixcore started by the smoke itself, which plays the host."""

    def __init__(self, smoke, name):
        self.name = name
        self.dir = os.path.join(smoke.work, name)
        self.data = os.path.join(self.dir, "data")
        os.makedirs(self.dir)
        self.smoke = smoke
        self.proc = None
        self.output = None
        self.port = 0
        self.code = None

    def arguments(self):
        return [self.smoke.binary, "--local", "--host", "127.0.0.1", "--port", "0",
                "--data-dir", self.data]

    def start(self):
        self.proc = subprocess.Popen(self.arguments() + ["--parent-pid", str(os.getpid())],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=self.smoke.server_env(),
                                     cwd=self.dir)
        self.output = Output(self.dir, self.proc.stdout, self.proc.stderr)

    def poll(self):
        if self.code is None and self.proc is not None:
            self.code = self.proc.poll()
        return self.code

    def wait(self, limit):
        """The exit code once the process ended within `limit`, else None."""
        if self.proc is None:
            return None
        try:
            self.code = self.proc.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            return None
        self.output.finish()
        return self.code

    def signal(self, sig):
        if self.poll() is None:
            self.proc.send_signal(sig)

    def kill(self):
        if self.proc is not None and self.poll() is None:
            self.proc.kill()
            self.wait(10)

    async def await_announcement(self):
        """The announced port; Failure when the process ends first or the
        line does not come within START_LIMIT."""
        deadline = time.monotonic() + START_LIMIT
        while not self.output.announced.is_set():
            if self.poll() is not None:
                self.output.finish()
                raise Failure("the server %s before announcing its port" % exit_text(self.code))
            if time.monotonic() > deadline:
                raise Failure("no %s line within %.0f s" % (ANNOUNCEMENT.strip(), START_LIMIT))
            await asyncio.sleep(0.01)
        a = self.output.announcement
        if not isinstance(a, dict) or a.get("host") != "127.0.0.1" or \
                not isinstance(a.get("port"), int) or not 0 < a["port"] < 65536:
            raise Failure("the announcement is not {\"host\":\"127.0.0.1\",\"port\":N}: %r" % a)
        self.port = a["port"]
        return self.port

    async def stop(self, sig, limit, reason_line):
        """Sends `sig` and judges the exit: status 0 within `limit`, the
        reason and the shutdown line on stdout."""
        if self.poll() is not None:
            raise Failure("before the stop, the server %s" % exit_text(self.code))
        sent = time.monotonic()
        self.signal(sig)
        code = await asyncio.to_thread(self.wait, limit)
        took = time.monotonic() - sent
        if code is None:
            self.kill()
            raise Failure("still running %.0f s after %s (killed)" % (limit, sig.name))
        self.judge_exit(code, reason_line)
        return took

    def judge_exit(self, code, reason_line):
        if code != 0:
            raise Failure("the server %s" % exit_text(code))
        for line in (reason_line, SHUTDOWN_LINE):
            if not self.output.has(line):
                raise Failure("exit status 0, but stdout lacks %r" % line)


class HostedServer(Server):
    """pellixcore started by a host process of its own, so that the host
    can die under it; the smoke, a child subreaper, collects the orphaned
    server."""

    def start(self):
        out_r, out_w = os.pipe()
        err_r, err_w = os.pipe()
        self.host = subprocess.Popen(
            [sys.executable, "-c", HOST_PROGRAM, str(out_w), str(err_w)] + self.arguments(),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, pass_fds=(out_w, err_w),
            env=self.smoke.server_env(), cwd=self.dir)
        os.close(out_w)
        os.close(err_w)
        self.output = Output(self.dir, os.fdopen(out_r, "rb"), os.fdopen(err_r, "rb"))
        line = self.host.stdout.readline()
        if not line.strip().isdigit():
            self.host.kill()
            self.host.wait()
            raise Failure("the host process started no server (it said %r)" % line)
        self.pid = int(line)

    def poll(self):
        if self.code is None:
            if self.host.poll() is None:
                if not self.ended_under_host():
                    return None
                # Its status comes to us with it once its host is gone.
                self.host.kill()
                self.host.wait()
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.code = os.waitstatus_to_exitcode(status)
        return self.code

    def ended_under_host(self):
        """Whether the server has ended while its host still lives (the
        host never collects it: it is a zombie until the host dies)."""
        try:
            with open("/proc/%d/stat" % self.pid) as f:
                return f.read().rsplit(")", 1)[1].split()[0] == "Z"
        except (OSError, IndexError):
            return True

    def wait(self, limit):
        deadline = time.monotonic() + limit
        while self.poll() is None:
            if time.monotonic() > deadline:
                return None
            time.sleep(0.01)
        self.output.finish()
        return self.code

    def signal(self, sig):
        if self.poll() is None:
            os.kill(self.pid, sig)

    def kill(self):
        if getattr(self, "host", None) is not None and self.host.poll() is None:
            self.host.kill()
            self.host.wait()
        if getattr(self, "pid", None) and self.poll() is None:
            os.kill(self.pid, signal.SIGKILL)
            self.wait(10)

    async def kill_host(self, limit):
        """Kills the host as a crash would (SIGKILL) and judges how the
        server ends: by itself, status 0, within `limit`."""
        if self.poll() is not None:
            raise Failure("before the stop, the server %s" % exit_text(self.code))
        killed = time.monotonic()
        self.host.kill()
        self.host.wait()
        code = await asyncio.to_thread(self.wait, limit)
        took = time.monotonic() - killed
        if code is None:
            self.kill()
            raise Failure("still running %.0f s after its host died (killed)" % limit)
        self.judge_exit(code, "Detected desktop parent exit, shutting down...")
        return took


def children_of(ppid):
    """The live children of `ppid`, with their command lines."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
        except (OSError, IndexError):
            continue
        if int(fields[1]) == ppid and fields[0] != "Z":
            out.append((int(entry), cmd[:120]))
    return out


def alive(pid):
    """Whether `pid` runs (a zombie does not)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


# --------------------------------------------------------------------------
# The /ws feed of the main server.


class Feed:
    """Every /ws event of one registered connection, in arrival order."""

    def __init__(self):
        self.events = []
        self.changed = asyncio.Event()
        self.closed = None
        self.writer = None

    async def open(self, port):
        reader, self.writer = await ws_register(port, "release-smoke")
        self.task = asyncio.ensure_future(self.read(reader))

    async def read(self, reader):
        try:
            while True:
                text = await ws_read_message(reader, self.writer)
                if text is None:
                    # Answered and let go, as a browser does at the
                    # server's close.
                    self.writer.write(ws_frame(0x8, b""))
                    self.writer.close()
                    self.closed = "the server closed /ws"
                    break
                try:
                    ev = json.loads(text)
                except ValueError:
                    continue
                if isinstance(ev, dict):
                    self.events.append(ev)
                    self.changed.set()
        except (asyncio.IncompleteReadError, ConnectionError, OSError) as e:
            self.closed = "/ws connection lost: %s" % (type(e).__name__)
        finally:
            self.changed.set()

    def mark(self):
        return len(self.events)

    async def wait(self, since, match, what, limit=EVENT_LIMIT):
        """The first event from index `since` on that `match`es, and its
        index; Failure when none comes within `limit`."""
        deadline = time.monotonic() + limit
        i = since
        while True:
            while i < len(self.events):
                if match(self.events[i]):
                    return i, self.events[i]
                i += 1
            if self.closed:
                raise Failure("%s while waiting for %s" % (self.closed, what))
            left = deadline - time.monotonic()
            if left <= 0:
                names = collections.Counter(e.get("name") for e in self.events[since:])
                raise Failure("no %s within %.0f s (events seen meanwhile: %s)" % (
                    what, limit, dict(names) or "none"))
            self.changed.clear()
            try:
                await asyncio.wait_for(self.changed.wait(), left)
            except asyncio.TimeoutError:
                pass

    def close(self):
        if self.writer is not None:
            self.writer.close()


def named(name, **fields):
    """A matcher of events called `name` whose data has these fields."""
    def match(ev):
        data = ev.get("data")
        return ev.get("name") == name and isinstance(data, dict) and \
            all(data.get(k) == v for k, v in fields.items())
    return match


# --------------------------------------------------------------------------
# The checks.


class Smoke:
    def __init__(self, args):
        self.binary = os.path.abspath(args.binary)
        self.keep = args.keep
        self.work = tempfile.mkdtemp(prefix="pellix-release-smoke-")
        self.bin = os.path.join(self.work, "bin")
        self.home = os.path.join(self.work, "home")
        for d in (self.bin, self.home):
            os.makedirs(d)
        # The start-up download stays in flight: 503 once the run is over.
        self.mirror = HeldMirror(lambda handler: handler.send_error(503))
        self.results = []  # (check, passed, detail)
        self.servers = []
        self.main = None
        self.http = None
        self.feed = None

    def server_env(self):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("QUROUI_", "XDG_"))}
        env["PATH"] = ":".join([self.bin, os.path.dirname(shutil.which("node")), "/usr/bin",
                                "/bin"])
        env["HOME"] = self.home
        return self.mirror.env(env)

    def agent(self, name, script):
        d = os.path.join(self.work, "agent-" + name)
        os.makedirs(d, exist_ok=True)
        script = dict(script, log=os.path.join(d, "agent.log"))
        install_scripted_agent(self.bin, d, name, script)

    def report(self, name, passed, detail, server):
        state = "PASS" if passed else "FAIL"
        print("release smoke: %-28s %s%s" % (name, state, "  " + detail if detail else ""),
              flush=True)
        if not passed and server is not None and server.output is not None:
            print(server.output.tail(), flush=True)
        self.results.append((name, passed, detail))

    async def check(self, name, body, server, stops=False):
        """Runs one check; a server found gone afterwards fails it too,
        unless the check is the one that stops it."""
        started = time.monotonic()
        detail = ""
        passed = True
        try:
            note = await body()
            detail = "(%.1f s%s)" % (time.monotonic() - started, ", " + note if note else "")
        except Failure as e:
            passed, detail = False, str(e)
        except (HttpError, OSError, asyncio.TimeoutError) as e:
            passed, detail = False, "%s: %s" % (type(e).__name__, e)
        if not passed and not stops:
            # A lost connection may come a moment before the exit.
            await asyncio.to_thread(server.wait, 2.0)
        if not stops and server.poll() is not None:
            passed = False
            detail += "; the server %s" % exit_text(server.code)
        self.report(name, passed, detail, server)
        return passed

    async def call(self, method, path, body=None, want=200):
        try:
            status, obj = await self.http.json(method, path, body, timeout=EVENT_LIMIT)
        except asyncio.TimeoutError:
            raise Failure("%s %s: no answer within %.0f s" % (method, path, EVENT_LIMIT))
        except (HttpError, OSError) as e:
            raise Failure("%s %s: %s" % (method, path, e))
        if status != want:
            raise Failure("%s %s answered %d, not %d: %s" % (
                method, path, status, want, json.dumps(obj)[:400]))
        if not isinstance(obj, dict) or obj.get("success") is not True:
            raise Failure("%s %s: not a success envelope: %s" % (method, path,
                                                                 json.dumps(obj)[:400]))
        return obj.get("data")

    async def rows_until(self, cid, done, what):
        """The conversation's stored rows once `done(rows)` holds."""
        deadline = time.monotonic() + EVENT_LIMIT
        rows = []
        while time.monotonic() < deadline:
            rows = db_rows(self.main.data, cid)
            if done(rows):
                return rows
            await asyncio.sleep(0.1)
        raise Failure("%s not stored within %.0f s; rows: %s" % (
            what, EVENT_LIMIT, [(r["position"], r["type"], r["text"][:60]) for r in rows]))

    async def idle(self, cid):
        deadline = time.monotonic() + EVENT_LIMIT
        while time.monotonic() < deadline:
            conv = await self.call("GET", "/api/conversations/" + cid)
            if ((conv or {}).get("runtime") or {}).get("state") == "idle":
                return
            await asyncio.sleep(0.1)
        raise Failure("conversation %s not idle within %.0f s" % (cid, EVENT_LIMIT))

    async def chat_conversation(self, command, script):
        self.agent(command, script)
        agent = await self.call("POST", "/api/agents/custom",
                                {"name": "Smoke " + command, "command": command})
        conv = await self.call("POST", "/api/conversations", {
            "type": "acp", "name": command,
            "extra": {"backend": "claude", "agent_id": agent["id"]}}, want=201)
        return conv["id"]

    @staticmethod
    def streamed(events, cid, turn=None):
        """The text streamed to conversation `cid` (in turn `turn`)."""
        return "".join(
            (e["data"].get("data") or {}).get("content", "") for e in events
            if e.get("name") == "message.stream" and isinstance(e.get("data"), dict)
            and e["data"].get("conversation_id") == cid and e["data"].get("type") == "content"
            and not e["data"].get("replace") and turn in (None, e["data"].get("turn_id")))

    @staticmethod
    def replies(rows):
        """The agent's text after each user row, joined per turn."""
        out = []
        for r in rows:
            if r["position"] == "right":
                out.append("")
            elif out and r["position"] == "left" and r["type"] == "text":
                out[-1] += r["text"]
        return out

    # ---- start -----------------------------------------------------------

    async def start_main(self):
        self.main.start()
        port = await self.main.await_announcement()
        if self.main.output.count(ANNOUNCEMENT.strip()) != 1:
            raise Failure("the port was announced %d times" %
                          self.main.output.count(ANNOUNCEMENT.strip()))
        self.http = HttpPool(port)
        status, health = await self.http.json("GET", "/health", timeout=EVENT_LIMIT)
        if status != 200 or not isinstance(health, dict) or health.get("status") != "ok":
            raise Failure("GET /health answered %d: %s" % (status, json.dumps(health)[:300]))
        listed = await self.call("GET", "/api/conversations")
        if not isinstance(listed, dict) or listed.get("items") != []:
            raise Failure("a fresh server lists conversations: %s" % json.dumps(listed)[:300])
        self.feed = Feed()
        await self.feed.open(port)
        return "port %d, version %s" % (port, health.get("version"))

    # ---- chat ------------------------------------------------------------

    async def chat_turns(self):
        # The agents are added at once (each addition rebuilds the
        # catalogue, and every one must be found by its own creation), then
        # the conversations chat at once, on both I/O threads.
        texts = ["chat %d reply {i} " % k for k in range(CHATS)]
        cids = await asyncio.gather(*(
            self.chat_conversation("smoke-chat%d" % k, {"methods": {
                "session/prompt": [chunks_step(3, texts[k]), end_turn()]}})
            for k in range(CHATS)))
        chats = [(k, cids[k], chunk_text(3, texts[k])) for k in range(CHATS)]
        await asyncio.gather(*(self.chat(*c) for c in chats))
        return "%d conversations at once, %d turns each" % (CHATS, TURNS)

    async def chat(self, k, cid, reply):
        """TURNS turns of one conversation, one after the other: each
        reply streamed whole on /ws and the turn finished; then every
        message stored in order and listed by the API."""
        sent = []
        for n in range(1, TURNS + 1):
            what = "chat %d's turn %d" % (k, n)
            mark = self.feed.mark()
            sent.append("smoke hello %d.%d" % (k, n))
            accepted = await self.call("POST", "/api/conversations/%s/messages" % cid,
                                       {"content": sent[-1]}, want=202)
            turn = accepted.get("turn_id")
            end, done = await self.feed.wait(
                mark, lambda e: named("turn.completed", conversation_id=cid, turn_id=turn)(e)
                and e["data"].get("runtime") is not None, "the end of %s (turn.completed)" % what)
            if done["data"].get("status") != "finished":
                raise Failure("%s ended %r: %s" % (what, done["data"].get("status"),
                                                   json.dumps(done["data"])[:300]))
            streamed = self.streamed(self.feed.events[mark:end], cid, turn)
            if streamed != reply:
                raise Failure("/ws streamed %r in %s, the agent sent %r" % (streamed, what, reply))
        rows = await self.rows_until(
            cid, lambda rows: self.replies(rows) == [reply] * TURNS, "chat %d's replies" % k)
        users = [r["text"] for r in rows if r["position"] == "right"]
        if users != sent:
            raise Failure("chat %d stored the user rows %r, sent %r" % (k, users, sent))
        listed = await self.call("GET", "/api/conversations/%s/messages" % cid)
        total = (listed or {}).get("total")
        if total != len(rows):
            raise Failure("the API lists %r messages of chat %d, the database holds %d" % (
                total, k, len(rows)))

    # ---- team ------------------------------------------------------------

    async def team_turn(self):
        reply = chunk_text(2, "team reply {i} ")
        self.agent("gemini", {"methods": {
            "initialize": [{"step": "respond", "result": {
                "protocolVersion": 1, "agentCapabilities": {"loadSession": True},
                "authMethods": []}}],
            "session/prompt": [chunks_step(2, "team reply {i} "), end_turn()]}})
        mark = self.feed.mark()
        team = await self.call("POST", "/api/teams", {"name": "Smoke team", "agents": [
            {"name": "Lead", "role": "lead", "backend": "gemini", "model": "gemini-2.5-pro"},
            {"name": "Mate", "role": "teammate", "backend": "gemini",
             "model": "gemini-2.5-pro"}]}, want=201)
        tid = team["id"]
        lead = team["agents"][0]
        await self.feed.wait(mark, named("team.mcpStatus", team_id=tid, phase="session_ready"),
                             "the team session's readiness (team.mcpStatus session_ready)")
        mark = self.feed.mark()
        sent = await self.call("POST", "/api/teams/%s/messages" % tid,
                               {"content": "smoke team task"})
        run = sent.get("team_run_id")
        if sent.get("accepted_slot_id") != lead["slot_id"]:
            raise Failure("the message went to slot %r, not the lead %r" % (
                sent.get("accepted_slot_id"), lead["slot_id"]))
        _, child = await self.feed.wait(
            mark, named("team.childTurnCompleted", team_run_id=run, slot_id=lead["slot_id"]),
            "the lead's turn completing (team.childTurnCompleted)")
        if child["data"].get("status") != "completed":
            raise Failure("the lead's turn ended %r" % child["data"].get("status"))
        end, _ = await self.feed.wait(mark, named("team.runCompleted", team_run_id=run),
                                      "the team run completing (team.runCompleted)")
        streamed = self.streamed(self.feed.events[mark:end], lead["conversation_id"])
        if streamed != reply:
            raise Failure("/ws streamed %r for the lead, its agent sent %r" % (streamed, reply))
        await self.rows_until(lead["conversation_id"],
                              lambda rows: self.replies(rows) == [reply], "the lead's reply")
        return None

    # ---- cron ------------------------------------------------------------

    async def cron_run(self):
        script, reply = quick_script(None, "cron reply")
        cid = await self.chat_conversation("smoke-cron", script)
        mark = self.feed.mark()
        due = int(time.time() * 1000) + 2000
        job = await self.call("POST", "/api/cron/jobs", {
            "name": "smoke job", "schedule": {"kind": "at", "at_ms": due},
            "conversation_id": cid, "agent_type": "acp", "created_by": "user",
            "message": "smoke tick"}, want=201)
        jid = job["id"]

        async def one_run(n, how):
            _, ran = await self.feed.wait(mark, named("cron.job-executed", job_id=jid),
                                          "the job's %s run (cron.job-executed)" % how)
            if ran["data"].get("status") != "ok":
                raise Failure("the %s run ended %s" % (how, json.dumps(ran["data"])[:300]))
            state = ((await self.call("GET", "/api/cron/jobs/" + jid)) or {}).get("state") or {}
            if state.get("run_count") != n or state.get("last_status") != "ok":
                raise Failure("after the %s run the job records run_count %r, last_status %r" % (
                    how, state.get("run_count"), state.get("last_status")))
            rows = await self.rows_until(cid, lambda rows: self.replies(rows) == [reply] * n,
                                         "the %s run's reply" % how)
            prompts = [r["text"] for r in rows if r["position"] == "right"]
            if len(prompts) != n or not prompts[-1].endswith("smoke tick"):
                raise Failure("the %s run's stored prompt is %r" % (how, prompts[-1:]))

        await one_run(1, "timed")
        await self.idle(cid)
        mark = self.feed.mark()
        ran = await self.call("POST", "/api/cron/jobs/%s/run" % jid)
        if (ran or {}).get("conversation_id") != cid:
            raise Failure("run-now answered %s" % json.dumps(ran)[:300])
        await one_run(2, "run-now")
        return None

    # ---- stops -----------------------------------------------------------

    async def stop_main(self):
        agents = children_of(self.main.proc.pid)
        if self.mirror.requests == 0:
            raise Failure("the server never asked the mirror for the Node runtime")
        took = await self.main.stop(signal.SIGTERM, QUIT_LIMIT, "Received SIGTERM, shutting down...")
        left = [(pid, cmd) for pid, cmd in agents if alive(pid)]
        if left:
            raise Failure("exit status 0, but its children outlived it: %s" % left)
        return "%.1f s to exit, %d children ended with it" % (took, len(agents))

    async def quit_at_once(self, server, quit):
        """Starts `server` and quits it as soon as its port is announced."""
        self.servers.append(server)
        server.start()
        await server.await_announcement()
        return "%.2f s to exit" % await quit(server)

    # ---- run -------------------------------------------------------------

    async def run(self):
        started = time.monotonic()
        try:
            self.main = Server(self, "main")
            self.servers.append(self.main)
            if await self.check("start", self.start_main, self.main):
                for name, body in (("chat turns", self.chat_turns), ("team turn", self.team_turn),
                                   ("cron job", self.cron_run)):
                    if self.main.poll() is not None:
                        self.report(name, False, "not run: the server %s" %
                                    exit_text(self.main.code), None)
                        continue
                    await self.check(name, body, self.main)
                if self.main.poll() is None:
                    await self.check("stop", self.stop_main, self.main, stops=True)
                else:
                    self.report("stop", False, "not run: the server %s" %
                                exit_text(self.main.code), None)
            quits = (("quit on SIGTERM at once", Server(self, "quit-sigterm"),
                      lambda s: s.stop(signal.SIGTERM, QUIT_LIMIT,
                                       "Received SIGTERM, shutting down...")),
                     ("quit on parent exit at once", HostedServer(self, "quit-parent"),
                      lambda s: s.kill_host(QUIT_LIMIT)))
            for name, server, quit in quits:
                await self.check_quit(name, server, quit)
        finally:
            self.cleanup()
        failed = [n for n, ok, _ in self.results if not ok]
        print("release smoke: %s, %d of %d checks passed in %.1f s (%s)" % (
            "FAIL" if failed else "PASS", len(self.results) - len(failed), len(self.results),
            time.monotonic() - started, self.binary), flush=True)
        if failed or self.keep:
            print("release smoke: kept %s" % self.work)
        else:
            shutil.rmtree(self.work, ignore_errors=True)
        return 1 if failed else 0

    async def check_quit(self, name, server, quit):
        """One quit at once; its server is found gone by design."""
        try:
            note = await self.quit_at_once(server, quit)
            self.report(name, True, "(%s)" % note, None)
        except (Failure, HttpError, OSError) as e:
            self.report(name, False, str(e) or type(e).__name__, server)

    def cleanup(self):
        if self.feed is not None:
            self.feed.close()
        if self.http is not None:
            self.http.close()
        for server in self.servers:
            server.kill()
        self.mirror.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("binary", nargs="?",
                        default=os.path.join(ROOT, "build", "release", "src", "quroui_app",
                                             "pellixcore"))
    parser.add_argument("--keep", action="store_true", help="keep the work directory")
    args = parser.parse_args()
    if not os.access(args.binary, os.X_OK):
        print("release smoke: no server binary at %s" % args.binary, file=sys.stderr)
        return 2
    unavailable = scripted_agent_unavailable()
    if unavailable:
        print("release smoke: FAIL, nothing checked: the scripted agent cannot run: %s" %
              unavailable, flush=True)
        return 1
    # The orphan of the parent-exit check comes to us, so that its exit
    # status can be read.
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        print("release smoke: cannot become a child subreaper: %s" %
              os.strerror(ctypes.get_errno()), file=sys.stderr)
        return 2
    return asyncio.run(Smoke(args).run())


if __name__ == "__main__":
    sys.exit(main())
