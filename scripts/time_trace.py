#!/usr/bin/env python3
"""Sums clang -ftime-trace files: where the compile time of some translation
units went.

    scripts/time_trace.py TRACE.json...

For each trace: total, front end (parsing + template instantiation) and back
end (code generation, sanitizer passes). Over all traces: the headers whose
parsing cost most (inclusive of what they include, counted once per file at
its outermost inclusion), the templates instantiated at most cost and the
functions whose code generation cost most. scripts/build-profile.sh makes the
traces.
"""

import collections
import json
import os
import re
import sys


def shorten(path):
    path = os.path.normpath(path)
    for prefix in ("/usr/include/c++/12/", "/usr/include/x86_64-linux-gnu/c++/12/",
                   "/usr/include/"):
        if path.startswith(prefix):
            return path[len(prefix):]
    return path


def library_of(path):
    """A header's library, for the per-library summary."""
    p = shorten(path)
    path = os.path.normpath(path)
    if p.startswith("boost/"):
        parts = p.split("/")
        return "boost/" + (parts[1] if len(parts) > 2 else parts[1].split(".")[0])
    for lib in ("nlohmann", "fmt", "spdlog", "gtest", "gmock", "CLI", "toml++", "openssl", "benchmark"):
        if p.startswith(lib + "/"):
            return lib
    if "/src/" in path:
        return "project"
    if path.startswith("/usr/include/c++") or "/" not in p or p.startswith("bits/"):
        return "std/libc"
    return p.split("/")[0]


def main():
    files = sys.argv[1:]
    if not files:
        sys.exit(__doc__)
    header_total = collections.Counter()
    header_count = collections.Counter()
    library_total = collections.Counter()
    inst = collections.Counter()
    print(f"{'total':>8} {'front':>8} {'back':>8}  translation unit (seconds)")
    for path in files:
        events = json.load(open(path))["traceEvents"]
        totals = {e["name"]: e["dur"] / 1e6 for e in events
                  if e.get("name", "").startswith("Total ")}
        front = sum(e["dur"] for e in events if e.get("name") == "Frontend") / 1e6
        back = sum(e["dur"] for e in events if e.get("name") == "Backend") / 1e6
        print(f"{totals.get('Total ExecuteCompiler', 0):8.2f} {front:8.2f} {back:8.2f}  "
              f"{os.path.basename(path)}")
        # Outermost Source events only: a header included from another is
        # already inside its includer's time.
        sources = sorted((e for e in events if e.get("name") == "Source" and e.get("ph") == "X"),
                         key=lambda e: (e["ts"], -e["dur"]))
        end_of_outer = -1
        seen_lib = set()
        for e in sources:
            detail = e["args"]["detail"]
            if e["ts"] >= end_of_outer:
                end_of_outer = e["ts"] + e["dur"]
                header_total[shorten(detail)] += e["dur"] / 1e6
                header_count[shorten(detail)] += 1
        # Per library: the outermost inclusion of each library's headers.
        lib_end = {}
        for e in sources:
            lib = library_of(e["args"]["detail"])
            if e["ts"] >= lib_end.get(lib, -1):
                lib_end[lib] = e["ts"] + e["dur"]
                library_total[lib] += e["dur"] / 1e6
        for e in events:
            name = e.get("name")
            if name in ("InstantiateFunction", "InstantiateClass"):
                detail = re.sub(r"<.*", "<...>", e["args"]["detail"])
                inst[detail] += e["dur"] / 1e6
    print("\nheaders at their outermost inclusion (seconds summed, times included):")
    for h, t in header_total.most_common(25):
        print(f"  {t:8.2f}  {header_count[h]:3d}x  {h}")
    print("\nparse time by library (outermost inclusion of any of its headers):")
    for lib, t in library_total.most_common(15):
        print(f"  {t:8.2f}  {lib}")
    print("\ntemplate instantiations, by template (inclusive, may nest):")
    for name, t in inst.most_common(15):
        print(f"  {t:8.2f}  {name}")


if __name__ == "__main__":
    main()
