#!/usr/bin/env python3
"""Private dirty memory of a running process by kind of mapping, from /proc/PID/smaps.

    smaps-by-mapping.py PID [N] [--each]

Prints the total and the N largest kinds (14 unless told): each file by name, [heap] (the main
malloc heap), [arena] (a 64 MiB-aligned malloc arena of another thread), [stack NNNNk] (a thread's
stack, behind its guard page), [stack] (the main thread's), [anon ...] (any other anonymous
mapping, such as a large malloc block of its own). --each lists every mapping with private dirty
pages as well. A file just written (a binary just linked) counts its pages dirty in the page cache
until they are written back: `sync FILE` first.
"""
import collections
import re
import sys

ARENA = 64 << 20


def read(pid):
    maps, cur = [], None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            m = re.match(r"^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$", line)
            if m:
                cur = dict(start=int(m[1], 16), end=int(m[2], 16), perm=m[3], name=m[4].strip(),
                           fields={})
                maps.append(cur)
                continue
            parts = line.split()
            if cur and len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
                cur["fields"][parts[0][:-1]] = int(parts[1])
    return maps


def kind(maps, i):
    m = maps[i]
    if m["name"].startswith("/"):
        return m["name"].rsplit("/", 1)[-1]
    if m["name"]:
        return m["name"]
    nxt = maps[i + 1] if i + 1 < len(maps) else None
    prv = maps[i - 1] if i > 0 else None
    size = m["end"] - m["start"]
    if (m["start"] % ARENA == 0 and "rw" in m["perm"] and nxt and nxt["perm"].startswith("---")
            and nxt["start"] == m["end"] and nxt["end"] - m["start"] == ARENA):
        return "[arena]"
    if ("rw" in m["perm"] and prv and prv["perm"].startswith("---") and prv["end"] == m["start"]
            and prv["end"] - prv["start"] <= 65536 and size >= 1 << 20):
        return f"[stack {size >> 10}k]"
    return f"[anon {m['perm']}]"


def main():
    args = [a for a in sys.argv[1:] if a != "--each"]
    if not args:
        sys.exit(__doc__)
    pid, limit = args[0], int(args[1]) if len(args) > 1 else 14
    maps = read(pid)
    totals = collections.Counter()
    for i, m in enumerate(maps):
        k, dirty = kind(maps, i), m["fields"].get("Private_Dirty", 0)
        totals[k] += dirty
        if "--each" in sys.argv and dirty:
            print(f"{m['start']:x}-{m['end']:x} {m['perm']} {(m['end'] - m['start']) >> 10:8d}k "
                  f"private dirty {dirty:6d}k rss {m['fields'].get('Rss', 0):6d}k {k}")
    print(f"private dirty {sum(totals.values())} kB")
    for k, v in totals.most_common(limit):
        if v:
            print(f"  {v:6d} kB {k}")


main()
