#!/usr/bin/env python3
"""Where a build's time went, from Ninja's own log.

    scripts/ninja_times.py [BUILD_DIR] [--top N]

Reads BUILD_DIR/.ninja_log (default build/asan) and prints the time of every
step, summed by kind (compile, precompiled header, link, other), by target
(the CMake target folder a step belongs to) and by step, slowest first.
Times are wall-clock seconds per step as Ninja measured them; run it after a
clean build (rm -rf the build folder, CCACHE_DISABLE=1) for a fair picture,
since a later incremental build only logs the steps it re-ran.
"""

import argparse
import collections
import os
import re
import sys


def read_log(path):
    """The last entry of every output in the log (a rebuild overwrites)."""
    entries = {}
    with open(path, encoding="utf-8") as f:
        header = f.readline()
        if not header.startswith("# ninja log"):
            sys.exit(f"{path}: not a ninja log")
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) != 5:
                continue
            start, end, _mtime, output, _hash = parts
            entries[output] = (int(start), int(end))
    return entries


def kind_of(output):
    if output.endswith(".gch") or output.endswith(".pch"):
        return "pch"
    if output.endswith(".o"):
        return "compile"
    if output.endswith(".a"):
        return "archive"
    if "CMakeFiles" not in output and not output.endswith((".ninja", ".cmake")):
        return "link"
    return "other"


TARGET_RE = re.compile(r"CMakeFiles/([^/]+)\.dir/")


def target_of(output):
    m = TARGET_RE.search(output)
    if m:
        return m.group(1)
    return os.path.basename(output)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build_dir", nargs="?", default="build/asan")
    ap.add_argument("--top", type=int, default=25)
    args = ap.parse_args()

    entries = read_log(os.path.join(args.build_dir, ".ninja_log"))
    if not entries:
        sys.exit("empty log")
    by_kind = collections.Counter()
    by_target = collections.Counter()
    count_target = collections.Counter()
    steps = []
    first = min(s for s, _ in entries.values())
    last = max(e for _, e in entries.values())
    for output, (start, end) in entries.items():
        secs = (end - start) / 1000.0
        by_kind[kind_of(output)] += secs
        target = target_of(output)
        by_target[target] += secs
        count_target[target] += 1
        steps.append((secs, output))
    total = sum(by_kind.values())

    print(f"{len(entries)} steps, {total:.1f} s summed over steps, "
          f"{(last - first) / 1000.0:.1f} s from first start to last end")
    print("\nby kind:")
    for kind, secs in by_kind.most_common():
        print(f"  {secs:9.1f} s {100 * secs / total:5.1f}%  {kind}")
    print("\nby target:")
    for target, secs in by_target.most_common(args.top):
        print(f"  {secs:9.1f} s {100 * secs / total:5.1f}%  {target} ({count_target[target]} steps)")
    print(f"\nslowest {args.top} steps:")
    for secs, output in sorted(steps, reverse=True)[: args.top]:
        print(f"  {secs:9.1f} s  {output}")


if __name__ == "__main__":
    main()
