#!/usr/bin/env python3
"""Quits pellixcore servers at random moments of their first seconds.

    bench/load/quit_at_random.py [--runs N] [--parallel P] [--window S] [BINARY]

Each run starts the server in local mode on a fresh data directory, in the
default managed-resources mode (download), with the Node download pointed
at a loopback mirror of the run's own. The mirror holds the download
request; at a random moment within the window after the announcement the
run releases it, as a redirect to a TLS endpoint that never answers the
handshake, waits for the server to connect there, and sends SIGTERM. So a
quit that comes after the request meets the server as it starts its TLS
handshake, and one that comes before meets the earlier start-up steps.
Each server must exit with status 0 and write its shutdown line.

Prints the outcome of every run that fails and a summary line; exits
non-zero when any run failed. Defaults: 100 runs, 4 at a time, a 6 s
window, the release build (build/release/src/quroui_app/pellixcore).
"""

import argparse
import os
import random
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "soak"))
from pellix_client import HeldMirror  # noqa: E402

SHUTDOWN_LINE = "Server shut down gracefully"
ANNOUNCEMENT = "PELLIXCORE_LISTENING"


def silent_tls_endpoint():
    """A listener whose connections the kernel completes and nobody answers."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    s.listen(1024)
    return s


def redirect_to(port):
    """A mirror's answer once released: a redirect to `port`."""
    def answer(handler):
        handler.send_response(302)
        handler.send_header("Location", f"https://127.0.0.1:{port}/node.tar.gz")
        handler.send_header("Content-Length", "0")
        handler.end_headers()
    return answer


def one_run(binary, delay):
    data = tempfile.mkdtemp(prefix="quit-at-random-")
    tls = silent_tls_endpoint()
    mirror = HeldMirror(redirect_to(tls.getsockname()[1]))
    env = mirror.env(os.environ)
    env["NO_COLOR"] = "1"
    out_path = os.path.join(data, "stdout")
    err_path = os.path.join(data, "stderr")
    try:
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            proc = subprocess.Popen(
                [binary, "--local", "--host", "127.0.0.1", "--port", "0",
                 "--data-dir", os.path.join(data, "data")],
                stdout=out, stderr=err, env=env)
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and proc.poll() is None:
                with open(out_path, "rb") as f:
                    if ANNOUNCEMENT.encode() in f.read():
                        break
                time.sleep(0.01)
            time.sleep(delay)
            held = mirror.requested.is_set()
            mirror.released.set()
            if held:
                select.select([tls], [], [], 10)
            proc.send_signal(signal.SIGTERM)
            try:
                status = proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                proc.kill()
                status = "hung"
        with open(out_path, "rb") as f:
            stdout = f.read().decode(errors="replace")
        with open(err_path, "rb") as f:
            stderr = f.read().decode(errors="replace")
        ok = status == 0 and SHUTDOWN_LINE in stdout
        return ok, status, delay, held, "" if ok else (stderr[-4000:] or stdout[-4000:])
    finally:
        mirror.close()
        tls.close()
        shutil.rmtree(data, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary", nargs="?",
                        default=os.path.join(os.path.dirname(__file__), "..", "..", "build",
                                             "release", "src", "quroui_app", "pellixcore"))
    parser.add_argument("--runs", type=int, default=100)
    parser.add_argument("--parallel", type=int, default=4)
    parser.add_argument("--window", type=float, default=6.0)
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()

    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    delays = [rng.uniform(0, args.window) for _ in range(args.runs)]

    started = time.monotonic()
    with ThreadPoolExecutor(max_workers=args.parallel) as pool:
        results = list(pool.map(lambda d: one_run(args.binary, d), delays))
    failed = [r for r in results if not r[0]]
    for ok, status, delay, held, tail in failed:
        stage = "in the TLS handshake" if held else "before the download"
        print(f"FAILED: quit at {delay:.2f} s ({stage}): exit status {status}\n{tail}\n",
              file=sys.stderr)
    in_handshake = sum(1 for r in results if r[3])
    print(f"quit_at_random: {len(results) - len(failed)} of {len(results)} servers exited 0 "
          f"with the shutdown line ({in_handshake} quit in the TLS handshake; seed {seed}, "
          f"window {args.window} s, {time.monotonic() - started:.1f} s)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
