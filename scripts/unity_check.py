#!/usr/bin/env python3
"""Compiles every unity-built target's sources as ONE translation unit.

    scripts/unity_check.py [-B BUILD_DIR] [-j N] [--each] [TARGET...]

A unity batch is a contiguous run of a target's sources in their listed
order, so two files that could ever share a batch (at any batch size, the
release build's 32, the sanitized and debug builds' 16 or a target's own
UNITY_BATCH) share the translation unit this script makes of the whole
target, in the same order. A file-scope name that two files of a target
both define, a call that a file-scope `using` of one file makes ambiguous
in another, or a macro that one file defines differently from another,
fails that compile (docs/architecture.md, "Build time"). With --each,
every source is also compiled on its own, as it would be at the head of a
batch, which catches a file that compiles only thanks to what the files
before it in its batch include.

BUILD_DIR (default build/release) must be configured, and its two shared
precompiled headers built:
    cmake --build --preset release --target quroui_pch quroui_test_pch
Each target is compiled with -fsyntax-only and the flags of its first batch
from compile_commands.json; nothing is written outside BUILD_DIR/unity_check/.
Exit status 1 when a compile fails. The whole-target compiles take about a
minute and a half on six jobs, --each some forty CPU-minutes more.
"""

import argparse
import concurrent.futures
import json
import os
import pathlib
import re
import shlex
import subprocess
import sys

UNITY_FILE = re.compile(r"/CMakeFiles/(?P<target>[^/]+)\.dir/Unity/unity_(?P<n>\d+)_cxx\.cxx$")
INCLUDE = re.compile(r'^#include "(?P<path>[^"]+)"', re.MULTILINE)


def targets_of(build_dir):
    """{target: (directory, arguments of its first batch, [its sources in order])}"""
    batches = {}
    for entry in json.loads((build_dir / "compile_commands.json").read_text()):
        match = UNITY_FILE.search(entry["file"])
        if match:
            batches.setdefault(match["target"], []).append((int(match["n"]), entry))
    targets = {}
    for target, entries in batches.items():
        entries.sort(key=lambda pair: pair[0])
        sources = []
        for _, entry in entries:
            # A batch names its sources relative to itself (cmake/component.cmake).
            batch = pathlib.Path(entry["file"])
            sources += [os.path.normpath(batch.parent / path)
                        for path in INCLUDE.findall(batch.read_text())]
        first = entries[0][1]
        targets[target] = (first["directory"], shlex.split(first["command"]), sources)
    return targets


def syntax_only(arguments, source):
    """The batch's compile, without its output, on `source`."""
    result = []
    skip = False
    for argument in arguments:
        if skip:
            skip = False
            continue
        if argument in ("-o", "-c"):
            skip = True
            continue
        result.append(argument)
    return result + ["-fsyntax-only", "-ferror-limit=0", str(source)]


def check(build_dir, target, directory, arguments, sources):
    out_dir = build_dir / "unity_check"
    out_dir.mkdir(exist_ok=True)
    source = out_dir / f"{target}.cxx"
    # Every macro defined by a file stays defined for the files after it in
    # its batch: a second definition with another body is a clash. The
    # build itself silences -Wmacro-redefined for a command-line define.
    lines = ['#pragma clang diagnostic error "-Wmacro-redefined"']
    lines += [f'#include "{path}"' for path in sources]
    source.write_text("\n".join(lines) + "\n")
    run = subprocess.run(syntax_only(arguments, source), cwd=directory,
                         capture_output=True, text=True)
    return f"{target} ({len(sources)} files)", run.returncode, run.stderr


def check_each(target, directory, arguments, source):
    """The source alone, as the first file of a batch compiles it."""
    run = subprocess.run(syntax_only(arguments, source), cwd=directory,
                         capture_output=True, text=True)
    return f"{target}: {pathlib.Path(source).name} alone", run.returncode, run.stderr


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-B", "--build-dir", default="build/release")
    parser.add_argument("targets", nargs="*", help="only these targets")
    parser.add_argument("-j", "--jobs", type=int, default=4)
    parser.add_argument("--each", action="store_true",
                        help="also compile every source on its own: a file that only compiles "
                             "after the includes of the files before it in its batch fails")
    args = parser.parse_args()
    build_dir = pathlib.Path(args.build_dir).resolve()
    targets = targets_of(build_dir)
    chosen = args.targets or sorted(targets)
    unknown = [name for name in chosen if name not in targets]
    if unknown:
        sys.exit(f"not unity-built in {build_dir}: {' '.join(unknown)}")
    failed = []
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        jobs = [pool.submit(check, build_dir, name, *targets[name]) for name in chosen]
        if args.each:
            jobs += [pool.submit(check_each, name, directory, arguments, source)
                     for name in chosen
                     for directory, arguments, sources in [targets[name]]
                     for source in sources]
        for job in concurrent.futures.as_completed(jobs):
            what, status, errors = job.result()
            print(f"{'ok  ' if status == 0 else 'FAIL'} {what}", flush=True)
            if status != 0:
                failed.append(what)
                print(errors, flush=True)
    if failed:
        print(f"{len(failed)} of {len(jobs)} compiles failed:", *sorted(failed), sep="\n  ")
        return 1
    print(f"all {len(jobs)} compiles passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
