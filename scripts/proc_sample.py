#!/usr/bin/env python3
"""What one process costs the machine now, read from /proc: resident memory,
its proportional share (Pss), private and anonymous memory, threads and open
descriptors; and the size of files or folders beside it (a database, a log).

As a module:

    import proc_sample
    s = proc_sample.sample(pid, files={"db": path, "log": folder})
    proc_sample.slope(times, series)   # growth per unit of time

As a program, one JSON object a line every N seconds until the process ends:

    scripts/proc_sample.py PID [--every 10] [--file NAME=PATH ...]

Standard library only. Figures are in kB (memory, file sizes) or counts.
"""
import argparse
import json
import os
import re
import statistics
import sys
import time

FIELDS = ("rss_kb", "pss_kb", "private_kb", "anon_kb", "threads", "fds")


def _rollup(pid):
    """kB figures of /proc/<pid>/smaps_rollup by name ("Pss", "Anonymous", ...)."""
    out = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 3 and parts[-1] == "kB":
                out[parts[0].rstrip(":")] = int(parts[-2])
    return out


def _status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            out[name] = value.strip()
    return out


def path_size_kb(path):
    """Bytes under `path` (a file, or every file below a folder), in kB; 0 when absent."""
    total = 0
    if os.path.isfile(path):
        total = os.path.getsize(path)
    elif os.path.isdir(path):
        for root, _dirs, names in os.walk(path):
            for n in names:
                try:
                    total += os.path.getsize(os.path.join(root, n))
                except OSError:
                    pass  # removed while walking (a rotated log)
    return total // 1024


def fd_kinds(pid):
    """The process's descriptors by kind: "socket", "pipe", "anon_inode:[eventfd]",
    a device or a file by its path with digits folded ("/dev/hidrawN"), so that a
    count that grows names what it is."""
    kinds = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        kind = target.split(":", 1)[0] if target.startswith(("socket:", "pipe:")) else target
        kind = re.sub(r"\d+", "N", kind)
        kinds[kind] = kinds.get(kind, 0) + 1
    return kinds


def sample(pid, files=None):
    """One sample of `pid`, or None when it has ended. `files` maps a name to
    a path whose size is added as "<name>_kb"."""
    try:
        roll = _rollup(pid)
        status = _status(pid)
        kinds = fd_kinds(pid)
    except (FileNotFoundError, ProcessLookupError):
        return None
    s = {
        "t": time.monotonic(),
        "rss_kb": roll.get("Rss", 0),
        "pss_kb": roll.get("Pss", 0),
        "private_kb": roll.get("Private_Clean", 0) + roll.get("Private_Dirty", 0),
        "anon_kb": roll.get("Anonymous", 0),
        "threads": int(status.get("Threads", "0")),
        "fds": sum(kinds.values()),
        "fd_kinds": kinds,
    }
    for name, path in (files or {}).items():
        s[f"{name}_kb"] = path_size_kb(path)
    return s


def slope(times, values):
    """The series' slope in units per unit of `times`: the median of the
    slopes between every two points (Theil and Sen), so that steady growth
    shows at its rate while a lone spike or a step moves it little. 0.0 for
    fewer than two points."""
    pairs = [(values[j] - values[i]) / (times[j] - times[i])
             for i in range(len(times)) for j in range(i + 1, len(times)) if times[j] != times[i]]
    return statistics.median(pairs) if pairs else 0.0


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("pid", type=int)
    p.add_argument("--every", type=float, default=10.0, help="seconds between samples")
    p.add_argument("--file", action="append", default=[], metavar="NAME=PATH", help="a size to add")
    args = p.parse_args()
    files = dict(f.split("=", 1) for f in args.file)
    while True:
        s = sample(args.pid, files)
        if s is None:
            return 0
        print(json.dumps(s), flush=True)
        time.sleep(args.every)


if __name__ == "__main__":
    sys.exit(main())
