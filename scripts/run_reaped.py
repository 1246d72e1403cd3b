#!/usr/bin/env python3
"""Runs one program and fails when it leaves a process of its own running.

usage: run_reaped.py PROGRAM [ARG...]

This process becomes a child subreaper, so whatever the program starts and
does not stop is handed to us when the program ends, however it detached
(its own session included). Those still running are named on stderr, ended
(SIGTERM, then SIGKILL after a grace) and reaped; the status is then 3 unless
the program's own status already says it failed.
"""
import ctypes
import os
import signal
import subprocess
import sys
import time

PR_SET_CHILD_SUBREAPER = 36
GRACE_SEC = 3.0
LEFT_RUNNING = 3


def become_subreaper():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def stat_of(pid):
    """(state, ppid) of a process, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            text = f.read().decode("utf-8", "replace")
    except OSError:
        return None
    # The name in parentheses may hold spaces and ')': split after the last one.
    rest = text[text.rindex(")") + 2:].split()
    return rest[0], int(rest[1])


def command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            raw = f.read()
    except OSError:
        return "?"
    words = [w.decode("utf-8", "replace") for w in raw.split(b"\0") if w]
    line = " ".join(words) or "?"
    return line if len(line) <= 300 else line[:300] + "..."


def reap_exited():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def descendants(root):
    """Live (non-zombie) processes below `root`, parents before children."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        st = stat_of(int(entry))
        if st is None or st[0] == "Z":
            continue
        children.setdefault(st[1], []).append(int(entry))
    found, todo = [], [root]
    while todo:
        for child in sorted(children.get(todo.pop(0), [])):
            found.append(child)
            todo.append(child)
    return found


def end_all(pids):
    for sig in (signal.SIGCONT, signal.SIGTERM):
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
    deadline = time.monotonic() + GRACE_SEC
    while time.monotonic() < deadline:
        reap_exited()
        if not descendants(os.getpid()):
            return
        time.sleep(0.05)
    for pid in descendants(os.getpid()):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    while True:
        try:
            os.wait()
        except ChildProcessError:
            return


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    become_subreaper()
    name = os.path.basename(argv[1])
    program = subprocess.Popen(argv[1:])
    while True:
        try:
            status = program.wait()
            break
        except KeyboardInterrupt:
            continue  # the program got the same SIGINT: wait for it to end
    if status < 0:
        status = 128 - status  # ended by a signal, as the shell says it
    reap_exited()
    left = descendants(os.getpid())
    if not left:
        return status
    for pid in left:
        print(f"{name}: left running: pid {pid}: {command_line(pid)}", file=sys.stderr)
    end_all(left)
    return status if status != 0 else LEFT_RUNNING


if __name__ == "__main__":
    sys.exit(main(sys.argv))
