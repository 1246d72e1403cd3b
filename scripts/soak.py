#!/usr/bin/env python3
"""The soak's driver (scripts/soak.sh builds and calls it).

Runs each host's test executable on a simulated machine of its own, side by
side, each with its own stand-ins (console stub with release channel,
mosquitto), and for most of the run does every few seconds what a fleet does
to a PC: devices of every kind plugged and unplugged, badges in and out of
range, console commands over MQTT, a changed settings document, the logon
pipe's hints and a badge connect, the control pipe's state, the local HTTPS
service. The last part of the run is a rest (a sixth, and at least 10 minutes in
runs of 15 minutes and more): the driver is idle and the console's requests are
counted by route over the whole of it, its first half with a settings document
carrying a bridge-settings section and its second half without.

Every 10 s it samples each host (scripts/proc_sample.py) and counts log lines
by level and console requests by route. Every cause is recorded with its time:
each plug and pull (a bridge's badges come and go with it), each range change
of a badge (a cause for the badge as a reader by its serial and by its radio
address), the devices present from the start (caused by the start), each
console command and each logon connect. The run fails on an ERROR line the
driver did not cause (a pull causes only the kinds it is known to, each within
its count per pull: PULL_KINDS); the reader pipe's failure lines beyond
their kinds (PIPE_ERROR_KINDS); a host's lines a minute through the rest over
its budget (REST_LINES_PER_MIN); WARNING lines over their kind's budget
(WARNING_KINDS: a kind of no budget is over a budget of zero), the lines a
host's stop writes judged with the rest; a step's answer wrong or late (the
local HTTPS service, the control pipe and the logon pipe's hints within their
limits, each console command acknowledged with an answer that says its work
was done, each
logon connect ending as its badge's range says); anonymous memory whose level
climbs from the first peak of bridges through the rest, or threads or
descriptors the rest keeps above the driving's lowest level after the first 5
minutes or that climb through the rest (runs of 15 minutes and more, each on
each minute's lowest sample, COUNT_STEP_LIMITS and GROWTH_LIMITS_PER_H); a
device event it caused, of any device the agent reports, that does not reach
the broker within 5 s and, on its own count, the console within the host's
upload path (CONSOLE_LIMIT_S); a record stating an action of a device that no
cause explains; a host that does not stop with status 0, or leaves a
write-ahead log beside its databases after a clean stop. The figures land in
<out>/report.json and report.txt, the samples in <out>/<host>/samples.jsonl,
each caused device event with the time of its cause in
<out>/<host>/events.jsonl, every other step with its answer in
<out>/<host>/steps.jsonl. Without --seed each run takes a new seed and prints
it.

    soak.py --build DIR --out DIR [--minutes 30] [--seed N]
"""
import argparse
import calendar
import ctypes
import functools
import hashlib
import json
import os
import pwd
import random
import re
import shutil
import shlex
import signal
import socket
import sqlite3
import statistics
import struct
import subprocess
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import proc_sample  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SAMPLE_EVERY = 10.0
WARM_UP_S = 300
# Every step's answer is read and judged: the local HTTPS service and the control pipe
# answer within these seconds, a console command is acknowledged on the diagnostics topic
# within COMMAND_LIMIT_S, and a logon connect ends within its budget and CONNECT_MARGIN_S.
HTTPS_LIMIT_S = 5.0
CONTROL_LIMIT_S = 5.0
COMMAND_LIMIT_S = 60.0
CONNECT_BUDGET_MS = 10000
CONNECT_MARGIN_S = 5.0
# A connect is judged by its badge's range only when the badge was in range (or out of it)
# from this long before the request to its answer: the tiles follow a change a refresh later.
CONNECT_RANGE_SETTLE_S = 5.0
# The status the local HTTPS service answers its device list with: the driver holds no
# token, and an unauthenticated caller is refused (a dead service answers nothing, 000).
HTTPS_ANSWERS = ("401",)
# Each console command is acknowledged {"status": "ok"}, and its answer says its work was
# done (command_verdict): a badge-link command, sent with "connect": true, names the session
# it ran in; a log bundle is named by the bundle_id the stand-in console gave its upload.
# A device event the driver caused reaches the broker within this many seconds
# (each host publishes it live), and the console with the host's next upload of
# its stored events: the first host uploads every unsent row each minute (a
# 60 s cycle, then the upload), the second 50 rows every 30 s (a cycle, then
# its batches), so a row waits at most a cycle and the cycle's work.
BROKER_LIMIT_S = 5.0
# A badge coming into range (or plugged with its bridge) is a reader at once by its radio
# address, and by its serial once the badge-link transport has read the serial over the
# bridge (its poll of the bridge's slots, some 4 s) and the device manager's next scan
# (2 s): that identity's plug reaches the broker within this many seconds.
BADGE_SERIAL_LIMIT_S = 10.0
CONSOLE_LIMIT_S = {"durer": 75.0, "durer_v2": 45.0}
# A device the driver plugged stays at least this long before it pulls it.
PLUG_SETTLE_S = 5.0
# The first host scans every 2 s where no device notices come (a machine without
# udev's control socket), else after each notice's settle (0.5 s) and a watch for a
# sign-in starting on the new device (3 s), one notice at a time: a change made sooner
# after the last one waits behind it, so the driver leaves this much between the
# device changes of one host.
DEVICE_GAP_S = 7.0
# A badge's range changes are as far apart as a host's device changes, so that each is
# its own change for the agent (a shorter out-and-in may be a debounce, not a loss),
# counted in the agent's free seconds: an out-and-in wholly inside a logon connect's
# hold is seen by no scan, as the agent means it to be.
RANGE_GAP_S = DEVICE_GAP_S
# ERROR and WARNING lines that follow a device the driver pulled: a line counts as
# caused when it comes within PULL_ERRORS_S of its pull, names that device (its serial
# or one of its node paths) and is of a kind the pull is known to cause, each kind
# within its count per pull (PULL_KINDS); a line that names no device is the agent's
# to explain, whatever it says.
PULL_ERRORS_S = 30.0
# A line is timed by its stamp, which cuts its time to the millisecond (the first host's):
# a line of the pull's own millisecond may read as a moment before it. The grain also covers
# the microseconds between the driver's two readings of its clocks.
STAMP_GRAIN_S = 0.002
# A badge connect through the logon pipe arms the agent's CTAP-quiet window, in
# which it holds device scans so that the sign-in after it is not disturbed: at
# the connect's start and again once the badge connected, each time for the
# seconds the agent's line gives. A device event's delay counts only the
# seconds the agent was free to scan.
QUIET_ARMED = re.compile(r"CTAP quiet armed for ([0-9.]+) s")
# A bridge's advertisement ring is emptied when its monitor starts on version 2 and at
# each forced rebuild, and a new subscription follows: its puller starts at the head.
RING_RESET = re.compile(r"BLE ADV \[\w+\]: (v2 subscription opened|forced v2 client rebuild complete)")
MEMORY_FIELDS = ("rss_kb", "pss_kb", "private_kb", "anon_kb")
# The growth rules, per hour, on each minute's lowest sample (its floor: a busy
# minute's workers, a minute cycle's passing lift do not raise it; what stays does).
# Threads and descriptors are judged by their level: every device the driver plugged is
# pulled before the rest, so the rest's level (the median of its floors) may stand at most
# COUNT_STEP_LIMITS above the driving's lowest floor after the warm-up (its level with the
# fewest devices plugged), and through the rest its floors' slope must stay within the
# limit. A slope over the driving would read the bridges the seed holds plugged late in it
# as growth (the first host's floors at 64 to 69 in minutes 13 to 20, back to 56 through
# the rest), and pass the threads a burst of bridges kept (floors level before and after
# the burst have a median slope of 0). Anonymous memory (the process's own; Pss and
# private memory move with other processes' maps and are printed beside it without a
# rule) is judged by its
# level: a peak of bridges at once takes a step of memory (their threads' stacks and
# heap, some 0.2 to 0.4 MB) that stays, at the first peak or at a later one as high,
# so the level is followed from the first sample at the driving's highest thread
# count (the first peak): the level through the rest may stand at most
# LEVEL_STEP_LIMIT_KB above the level after that peak (a few such steps, wherever the
# seed puts them), nor above the level after the warm-up (a late first peak does not
# hide what the driving kept before it), and through the rest, where nothing is
# driven, its floors' slope must stay within the limit (a leak of 512 kB an hour fails
# a 30-minute run). Under
# AddressSanitizer anonymous memory is mostly the sanitizer's allocator, its
# quarantine and shadow (it climbs some 100 MiB an hour with the agent's heap level):
# there it is printed, not judged.
GROWTH_LIMITS_PER_H = {"anon_kb": 384, "threads": 6, "fds": 12}
LEVEL_STEP_LIMIT_KB = 1024
# In eleven stored 30-minute runs of both hosts the rest stood 0 to +2 threads and 0 to +1
# descriptors above the driving's lowest floor (a periodic worker between two of its turns
# lowers one floor by one or two).
COUNT_STEP_LIMITS = {"threads": 3, "fds": 6}
# The rest's slope is read from this many floors at least: a rest of 10 minutes tells
# 384 kB an hour (64 kB) from floors that move by a few pages (4 to 24 kB in the rests
# of six runs); the 5 minutes of a 15-minute run's rest do not, and are judged by the
# step alone.
REST_FLOORS_MIN = 8


def now():
    return time.monotonic()


_libc = ctypes.CDLL(None, use_errno=True)


def _end_with_driver():
    # In the child before exec: it gets SIGTERM when the driver ends, however it ends.
    _libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


# The judge's clock is the monotonic one; the agents stamp their lines with the wall clock
# (the first host in local time, the second host's events in UTC). One offset between the two,
# taken as the driver starts, brings every stamp to the judge's clock: read anew for each line,
# it would move the lines' times with each reading's jitter.
_WALL_OFFSET_S = time.time() - time.monotonic()


def wall_offset():
    """How far the wall clock is ahead of the monotonic one, as taken at the start, in seconds."""
    return _WALL_OFFSET_S


def wall(t):
    """A monotonic time as local wall-clock text, as the agents' logs give it."""
    at = t + wall_offset()
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(at)) + f",{int(at % 1 * 1000):03d}"


LEADING_STAMP = re.compile(r"(\d{4})-(\d\d)-(\d\d)[ T](\d\d):(\d\d):(\d\d)(?:[,.](\d+))?(Z?)")


def mono_of_stamp(text):
    """The monotonic time of a leading wall-clock stamp: local time (the form wall() writes),
    or UTC when it ends in Z (the second host's "timestamp"); None when the text starts with
    none."""
    m = LEADING_STAMP.match(text)
    if not m:
        return None
    fields = tuple(int(g) for g in m.groups()[:6])
    try:
        at = calendar.timegm(fields + (0, 0, 0)) if m.group(8) else time.mktime(fields + (0, 0, -1))
    except (OverflowError, ValueError):
        return None
    at += int((m.group(7) or "0")[:6].ljust(6, "0")) / 1e6
    return at - wall_offset()


def json_record(line):
    """A structured line's record (a JSON object), or None."""
    if not line.startswith("{"):
        return None
    try:
        record = json.loads(line)
    except ValueError:
        return None
    return record if isinstance(record, dict) else None


def line_time(line, read_at, record=None):
    """When the agent wrote a line: its own leading stamp (a structured line's "timestamp"),
    else `read_at`, the time it was read (trace lines carry no stamp)."""
    stamp = record.get("timestamp") if record is not None else line
    at = mono_of_stamp(stamp) if isinstance(stamp, str) else None
    return read_at if at is None else at


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# A port chosen free may be taken before its peer binds it: each start is tried this often.
PORT_TRIES = 4


def wait_for(check, limit, alive=None):
    end = now() + limit
    while now() < end:
        if check():
            return True
        if alive is not None and alive.poll() is not None:
            return False
        time.sleep(0.1)
    return check()


def registry_set(db, path, values):
    """HKLM values in the agent's registry hive (its own schema, created here
    when the file is new): name -> str (REG_SZ) or int (REG_DWORD)."""
    con = sqlite3.connect(db)
    con.executescript("""
      CREATE TABLE IF NOT EXISTS reg_keys(id INTEGER PRIMARY KEY, root INTEGER NOT NULL,
        path_fold TEXT NOT NULL, parent_fold TEXT, name TEXT NOT NULL, UNIQUE(root, path_fold));
      CREATE INDEX IF NOT EXISTS reg_keys_parent ON reg_keys(root, parent_fold);
      CREATE TABLE IF NOT EXISTS reg_values(key_id INTEGER NOT NULL REFERENCES reg_keys(id) ON DELETE CASCADE,
        name TEXT NOT NULL, name_fold TEXT NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL,
        PRIMARY KEY(key_id, name_fold)) WITHOUT ROWID;
      CREATE TABLE IF NOT EXISTS reg_meta(name TEXT PRIMARY KEY, value INTEGER NOT NULL);
      INSERT OR IGNORE INTO reg_meta(name, value) VALUES('change_counter', 0);
      INSERT OR IGNORE INTO reg_keys(root, path_fold, parent_fold, name) VALUES(1, '', NULL, ''), (2, '', NULL, '');
      PRAGMA user_version=1;
    """)
    parts = path.split("\\")
    folds = [p.upper() for p in parts]
    for i in range(1, len(parts) + 1):
        con.execute("INSERT OR IGNORE INTO reg_keys(root, path_fold, parent_fold, name) VALUES(1, ?, ?, ?)",
                    ("\\".join(folds[:i]), "\\".join(folds[:i - 1]), parts[i - 1]))
    key_id = con.execute("SELECT id FROM reg_keys WHERE root=1 AND path_fold=?", ("\\".join(folds),)).fetchone()[0]
    for name, value in values.items():
        kind, data = (4, struct.pack("<I", value)) if isinstance(value, int) else (1, value.encode())
        con.execute("INSERT OR REPLACE INTO reg_values(key_id, name, name_fold, type, data) VALUES(?, ?, ?, ?, ?)",
                    (key_id, name, name.upper(), kind, data))
    con.commit()
    con.close()


class LogCounter:
    """Log records of a host's output by level, read as the file grows.

    A record's level is its level field: "<asctime> - <name> - LEVEL - " (the
    first host), "<asctime> LEVEL <name> \u2014 " (the second), a structured
    JSON line's top-level "level", or a console line's "[level ]". Lines of
    another form are trace output written to standard output (the reader
    pipe's "[PIPE] ..." lines, settings dumps): they carry no level. The reader
    pipe's failure lines (PIPE_ERROR) are its errors, kept in order with the
    updates that start its listings (judge_pipe_errors); other trace lines
    that say WARNING or ERROR are counted apart and listed in the report.
    Each line is timed by its own stamp, a line without one by when it was
    read (line_time), and counted in the second it was written."""
    STAMP = r"\d{4}-\d\d-\d\d[ T]\d\d:\d\d:\d\d[,.]\d+Z?"
    LEVELS = "DEBUG|INFO|WARNING|ERROR|CRITICAL"
    FORMS = (
        re.compile(rf"^{STAMP} - \S+ - ({LEVELS}) - "),
        re.compile(rf"^{STAMP} ({LEVELS}) \S+ "),
        re.compile(rf"^{STAMP} \[({LEVELS})\s*\] ", re.I),
    )
    TRACE_LEVEL = re.compile(r"\b(WARNING|ERROR|CRITICAL)\b")
    # The reader pipe's failures, as it words them: its ERROR lines (the smart-card listing's
    # with a colon, a failed write or greeting, a client gone, without), its refusals at the
    # client limit, a handler's exception, a failed accept or keepalive.
    PIPE_ERROR = re.compile(r"^\[PIPE\] (?:ERROR\b|WARNING Client limit\b|\u2717 |ConnectNamedPipe failed\b|"
                            r"keepalive broadcast error\b)")
    PIPE_UPDATE = re.compile(r"^\[PIPE\] Received device update - (\d+) devices")

    def __init__(self, path, watch=None):
        self.path = path
        self.watch = watch  # called with every line read
        self.offset = 0
        self.counts = {"error": 0, "warning": 0, "lines": 0, "pipe_error": 0, "trace_warning_or_error": 0}
        self.errors = []    # (monotonic time, line)
        self.warning_lines = []  # (monotonic time, line)
        self.pipe_lines = []  # (monotonic time, line): the reader pipe's errors and updates, in order
        self.traces = {}    # trace text (digits as N) -> count
        self.per_second = {}  # whole monotonic second -> lines written in it

    @classmethod
    def level(cls, line, record=None):
        """The record's level in upper case, or None for a line that is no record."""
        if line.startswith("{"):
            record = json_record(line) if record is None else record
            level = record.get("level") if record is not None else None
            return level.upper() if isinstance(level, str) else None
        for form in cls.FORMS:
            m = form.match(line)
            if m:
                return m.group(1).upper()
        return None

    def read(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return
        end = data.rfind(b"\n")
        if end < 0:
            return
        self.offset += end + 1
        read_at = now()
        for raw in data[:end].split(b"\n"):
            line = raw.decode("utf-8", "replace")
            self.counts["lines"] += 1
            if self.watch:
                self.watch(line)
            record = json_record(line)
            t = line_time(line, read_at, record)
            second = int(t // 1)
            self.per_second[second] = self.per_second.get(second, 0) + 1
            level = self.level(line, record)
            if level in ("ERROR", "CRITICAL"):
                self.counts["error"] += 1
                self.errors.append((t, line))
            elif level == "WARNING":
                self.counts["warning"] += 1
                self.warning_lines.append((t, line))
            elif level is None and self.PIPE_ERROR.match(line):
                self.counts["pipe_error"] += 1
                self.pipe_lines.append((t, line))
            elif level is None and self.PIPE_UPDATE.match(line):
                self.pipe_lines.append((t, line))
            elif level is None and self.TRACE_LEVEL.search(line):
                self.counts["trace_warning_or_error"] += 1
                key = re.sub(r"\d+", "N", line[:120])
                self.traces[key] = self.traces.get(key, 0) + 1

    def warnings_by_text(self, lines):
        out = {}
        for _t, line in lines:
            m = re.search(r"WARNING|warning", line)
            key = re.sub(r"\d+", "N", line[m.start():][:120] if m else line[-120:])
            out[key] = out.get(key, 0) + 1
        return dict(sorted(out.items(), key=lambda kv: -kv[1])[:15])


class PortTaken(Exception):
    pass


def listeners(port):
    """Inodes of the loopback TCP sockets listening on `port`."""
    found = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            cols = row.split()
            if len(cols) > 9 and cols[3] == "0A" and int(cols[1].rsplit(":", 1)[1], 16) == port:
                found.add(cols[9])
    return found


def uses_asan(pid):
    """Process `pid` runs with AddressSanitizer's runtime mapped."""
    try:
        with open(f"/proc/{pid}/maps") as f:
            return "libasan" in f.read()
    except OSError:
        return False


def socket_inodes(pid):
    """Inodes of the sockets process `pid` holds open."""
    found = set()
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return found
    for fd in fds:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue  # closed meanwhile
        if target.startswith("socket:["):
            found.add(target[8:-1])
    return found


def wait_for_listener(port, pid, limit):
    """Who listens on `port` within `limit` seconds: "ours" (process `pid`),
    "other", or None when nobody does."""
    end = now() + limit
    while True:
        held = listeners(port)
        if held:
            if held & socket_inodes(pid):
                return "ours"
            # Another holder, unless ours comes a moment later.
            if now() >= end or not os.path.exists(f"/proc/{pid}"):
                return "other"
        elif now() >= end:
            return None
        time.sleep(0.2)


class Host:
    def __init__(self, name, program, out, build, scenario, seed):
        self.name = name
        self.program = os.path.join(build, program)
        self.build = build
        self.dir = os.path.join(out, name)
        self.scenario = scenario
        self.rng = random.Random(seed)
        self.procs = []
        self.agent = None
        self.broker_lines = []  # (monotonic time, topic, payload)
        self.http_events = []   # (monotonic time, event record as text)
        self.events_next = 0
        self.caused = []        # (monotonic time, serial, what)
        self.samples = []
        self.lock = threading.Lock()
        self.plugged = {}       # serial -> kind, the driver's own devices
        self.out_of_range = set()
        self.serial_no = 0
        self.actions = {}
        self.plugged_at = {}
        self.paths = {}            # serial -> the device's node paths, as the machine answered the plug
        self.quiet = []            # (start, end) monotonic spans in which the agent holds its scans
        self.last_device_change = -DEVICE_GAP_S
        self.console_limit_s = CONSOLE_LIMIT_S.get(name, max(CONSOLE_LIMIT_S.values()))
        self.rest_lines_budget = REST_LINES_PER_MIN.get(name, min(REST_LINES_PER_MIN.values()))
        self.rest_lines = {}  # the rest's lines a minute, once judged
        self.serves_https = False  # the driver calls its local HTTPS service: wait for its port
        self.owed = []  # (action, step): steps every run takes, each until its action is counted
        self.sanitized = False  # the agent runs under AddressSanitizer
        self.logs = LogCounter(os.path.join(self.dir, "output.txt"), self.note_line)
        # What the driver asked and what it was answered: (time, step, ok, detail, seconds).
        self.answers = []
        self.commands = []   # {"t", "request_id", "command", "mac"?}: console commands sent
        self.connects = []   # {"t", "end", "badge", "display", "result"}: logon connects
        self.range_changes = {}  # badge serial -> [(time, in range)], in order
        self.spans = {}      # bridge serial -> [{"from", "to", "generation", "badges"}]: its plugs
        self.badges = {}     # badge serial -> {"name", "mac", "bridge"}: every badge the driver knows
        self.start_t = None  # when the agent was started: the resident devices' cause
        # The bridge the agent connects badges through: the first it holds.
        bridges = scenario.get("bridges", []) if isinstance(scenario, dict) else []
        self.connect_bridge = bridges[0]["serial"] if bridges else None
        self.warning_table = {}  # WARNING lines by kind against their budgets, once judged
        self.memory_level, self.count_levels = {}, {}  # the growth rules' levels, once judged
        self.ring_resets = 0     # rings emptied for a new subscription, as the agent's log says
        # Each host learns its broker from the console's answer to its first events, and
        # publishes over MQTT only what comes once its client is made: the events of the
        # devices present from the start may come before it, and then reach the console alone.
        self.residents_on_broker = False
        # The stop, once: the agent's status, and whether the judge has read what it left.
        self.finished, self.exit_status, self.stop_judged, self.wal = False, None, False, []
        # The judge's reading of the log: the lines the pulls excused, the WARNING lines they
        # did not, and the tables of each excuse and of the reader pipe's errors by kind.
        self.excused, self.warnings_not_excused, self.pull_table, self.pipe_table = [], [], {}, {}
        self.console_bundles = None  # the ids of the log bundles the stand-in console took, once read

    def residents(self):
        """The scenario's devices, present from the start: (identity, kind) each, a
        badge by its serial and by its radio address."""
        out = []
        for b in self.scenario.get("bridges", []) if isinstance(self.scenario, dict) else []:
            out.append((b["serial"], f"bridge{b.get('generation', 2)}"))
            out += [(i, "badge") for badge in b.get("badges", []) for i in badge_identities(badge)]
        for k in self.scenario.get("key_storage", []) if isinstance(self.scenario, dict) else []:
            out.append((k["serial"], "key_storage"))
        return out

    def note_residents(self, t):
        """The scenario's devices as caused by the start at `t`."""
        self.start_t = t
        self.spans, self.badges = {}, {}  # a start comes before any driving (again, on other ports)
        for b in self.scenario.get("bridges", []) if isinstance(self.scenario, dict) else []:
            self.note_bridge(t, b)
        with self.lock:
            self.caused = [c for c in self.caused if not c[2].startswith("plug resident")]
            self.caused += [(t, identity, f"plug resident {kind}") for identity, kind in self.residents()]

    def note_bridge(self, t, device):
        """A bridge plugged at `t`, with its badges in range from then on."""
        badges = device.get("badges", [])
        self.spans.setdefault(device["serial"], []).append(
            {"from": t, "to": None, "generation": device.get("generation", 2), "badges": [b["serial"] for b in badges]})
        for b in badges:
            self.badges[b["serial"]] = {"name": b.get("name", ""), "mac": b["mac"], "bridge": device["serial"]}

    def answered(self, step, ok, detail, seconds):
        with self.lock:
            self.answers.append((now(), step, bool(ok), str(detail)[:300], round(seconds, 2)))

    def note_line(self, line):
        """A line of the agent's log: an arming of its CTAP-quiet window holds
        device scans from the line's time for the seconds it gives; a ring reset
        and its new subscription are counted."""
        if RING_RESET.search(line):
            self.ring_resets += 1
        m = QUIET_ARMED.search(line)
        if not m:
            return
        at = mono_of_stamp(line)
        if at is not None:
            with self.lock:
                self.quiet.append((at, at + float(m.group(1))))

    # ---- stand-ins and the agent
    def start(self, env_base):
        """start_once, again on fresh ports when a port it chose was taken
        before its peer bound it."""
        for attempt in range(PORT_TRIES):
            try:
                return self.start_once(env_base)
            except PortTaken as e:
                print(f"soak: {self.name}: {e}; starting again on other ports", flush=True)
                self.stop()
                self.procs, self.agent = [], None
        raise RuntimeError(f"{self.name}: no free ports in {PORT_TRIES} tries")

    def start_once(self, env_base):
        d = self.dir
        # What a start that gave way heard (its broker, its console, its agent's holds) is not
        # this start's: its records would be judged against causes stamped anew.
        with self.lock:
            self.broker_lines, self.http_events, self.events_next, self.quiet = [], [], 0, []
        shutil.rmtree(d, ignore_errors=True)
        for sub in ("ProgramData/TalvenorDurer", "pipes", "ca/local", "bin", "peers/tmp"):
            os.makedirs(os.path.join(d, sub), exist_ok=True)
        os.symlink(os.path.join(ROOT, "tests/fixtures/update_ca_wrapper"), os.path.join(d, "bin/update-ca-certificates"))
        peers = os.path.join(d, "peers")
        self.mqtt_port = free_port()
        with open(os.path.join(peers, "mosquitto.conf"), "w") as f:
            # Run as root, mosquitto would drop to its own user, who cannot write here.
            f.write(f"user {pwd.getpwuid(os.getuid()).pw_name}\nallow_anonymous true\npersistence false\nlog_dest file {peers}/mosquitto.log\n"
                    f"log_type error\nlog_type warning\nlog_type notice\nlog_type information\nlog_type subscribe\n"
                    f"listener {self.mqtt_port} 127.0.0.1\n")
        broker = self.spawn(["mosquitto", "-c", os.path.join(peers, "mosquitto.conf")],
                            os.path.join(peers, "mosquitto.out"))
        mosquitto_log = os.path.join(peers, "mosquitto.log")
        if not wait_for(lambda: " running" in open(mosquitto_log, errors="replace").read()
                        if os.path.exists(mosquitto_log) else False, 10, broker):
            said = "".join(open(f, errors="replace").read() for f in (mosquitto_log, os.path.join(peers, "mosquitto.out"))
                           if os.path.exists(f))
            if "in use" in said:
                raise PortTaken(f"the broker's port {self.mqtt_port} was taken")
            raise RuntimeError(f"{self.name}: mosquitto did not start")
        ready = os.path.join(peers, "console.ready")
        stub_env = dict(os.environ, TMPDIR=os.path.join(peers, "tmp"))
        self.spawn([os.path.join(self.build, "console_stub"), "--ready-file", ready, "--mqtt-host", "127.0.0.1",
                    "--mqtt-port", str(self.mqtt_port), "--release-channel", "--credential-provider"],
                   os.path.join(peers, "console_stub.log"), env=stub_env)
        if not wait_for(lambda: os.path.exists(ready), 30, self.procs[-1]):
            raise RuntimeError(f"{self.name}: the console stub did not start")
        console, ca, peers_url, proxy, admin = open(ready).read().split("\n")[:5]
        self.admin = admin
        self.settings_doc = {"machine_settings": {"mqtt": {"host": "127.0.0.1", "port": self.mqtt_port, "tls": False,
                                                           "transport": "tcp"}},
                             "credential_provider": {"credprov_enabled": True}}
        registry = os.path.join(d, "registry.db")
        registry_set(registry, "SOFTWARE\\Talvenor\\Durer", {"CloudSyncEnabled": 1, "CloudSyncUrl": console + "/"})
        with open(os.path.join(d, "scenario.json"), "w") as f:
            json.dump(self.scenario, f)
        self.pipes = os.path.join(d, "pipes")
        self.durer_port = free_port()
        env = dict(env_base)
        env.update({
            "PROGRAMDATA": os.path.join(d, "ProgramData"), "TALVENOR_REGISTRY": registry,
            "TALVENOR_PIPE_DIR": self.pipes, "TALVENOR_API_BASE_URL": console + "/",
            "TALVENOR_TEST_TRUST_CA": ca, "SSL_CERT_FILE": ca,
            "TALVENOR_TEST_SCENARIO": os.path.join(d, "scenario.json"),
            "TALVENOR_TEST_CONTROL": os.path.join(d, "ctl"),
            "TALVENOR_LOCAL_CA_DIR": os.path.join(d, "ca/local"),
            "PATH": os.path.join(d, "bin") + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
            "DURER_PORT": str(self.durer_port), "GNUTLS_NO_IMPLICIT_INIT": "1",
            "https_proxy": proxy, "HTTPS_PROXY": proxy,
            "no_proxy": "127.0.0.1,localhost,::1", "NO_PROXY": "127.0.0.1,localhost,::1",
            "DURER_BACKEND_JWKS_URL": peers_url + "/.well-known/jwks.json",
            "DURER_PWM_BROKER_URL": peers_url, "DURER_PWM_SESSION_BROKER_URL": peers_url,
        })
        self.log_path = os.path.join(d, "output.txt")
        # A diagnostic wrapper (a heap profiler, say) may run the agent: TALVENOR_SOAK_WRAP,
        # with {dir} standing for the host's folder.
        wrap = shlex.split(os.environ.get("TALVENOR_SOAK_WRAP", "").replace("{dir}", d))
        # The broker is read from before the agent starts, so that its first events (the
        # resident devices') are heard there as well.
        self.broker_reader = subprocess.Popen(
            ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(self.mqtt_port), "-v", "-t", "#"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True, preexec_fn=_end_with_driver)
        self.procs.append(self.broker_reader)
        threading.Thread(target=self.read_broker, args=(self.broker_reader,), daemon=True).start()
        if not wait_for(lambda: re.search(r" 0 #$", open(mosquitto_log, errors="replace").read(), re.M), 10,
                        self.broker_reader):
            raise RuntimeError(f"{self.name}: the broker's reader did not subscribe")
        self.note_residents(now())
        self.agent = self.spawn(wrap + [self.program, "debug"], self.log_path, env=env, agent=True)
        self.logs = LogCounter(self.log_path, self.note_line)
        if not wait_for(lambda: os.path.exists(os.path.join(d, "ctl")), 60, self.agent):
            raise RuntimeError(f"{self.name}: no control socket (see {self.log_path})")
        # Read once the agent runs its own code: right after the spawn the loader may not have mapped it yet.
        self.sanitized = uses_asan(self.agent.pid)
        if self.serves_https:
            holder = wait_for_listener(self.durer_port, self.agent.pid, 60)
            if holder == "other":
                raise PortTaken(f"the local HTTPS port {self.durer_port} was taken")

    def finish(self):
        """Stops the host once (the agent, then its stand-ins) and reads the lines the
        agent's stop wrote, to be judged with the rest: the agent's exit status, None when
        it never ran."""
        if not self.finished:
            self.exit_status = self.stop()
            self.finished = True
            self.logs.read()
        return self.exit_status

    def spawn(self, argv, out, env=None, agent=False):
        f = open(out, "ab")
        p = subprocess.Popen(argv, stdout=f, stderr=subprocess.STDOUT, env=env, start_new_session=True,
                             preexec_fn=_end_with_driver)
        f.close()
        if not agent:
            self.procs.append(p)
        return p

    def read_broker(self, reader):
        """The records `reader` hears, as long as it is this host's reader (a start that gave
        way leaves its reader's last lines unheard)."""
        for raw in reader.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            topic, _, payload = line.partition(" ")
            with self.lock:
                if reader is self.broker_reader:
                    self.broker_lines.append((now(), topic, payload))

    def stop(self):
        status = None
        if self.agent is not None:
            if self.agent.poll() is None:
                self.agent.send_signal(signal.SIGTERM)
                try:
                    status = self.agent.wait(30)
                except subprocess.TimeoutExpired:
                    self.agent.kill()
                    status = self.agent.wait()
            else:
                status = self.agent.returncode
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        return status

    # ---- what the driver sees of the console
    def admin_get(self, path):
        with urllib.request.urlopen(self.admin + path, timeout=10) as r:
            return json.loads(r.read())

    def put_settings(self, doc):
        req = urllib.request.Request(self.admin + "/settings", data=json.dumps(doc).encode(), method="PUT")
        with urllib.request.urlopen(req, timeout=10) as r:
            r.read()

    def poll_events(self):
        got = self.admin_get(f"/events?from={self.events_next}")
        t = now()
        with self.lock:
            for e in got["events"]:
                self.http_events.append((t, json.dumps(e)))
        self.events_next = got["next"]

    def routes(self):
        return self.admin_get("/requests")["routes"]

    def read_console_bundles(self):
        self.console_bundles = {b["bundle_id"] for b in self.admin_get("/log_bundles")["bundles"]}

    # ---- the simulated machine
    def control(self, request):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(15)
            s.connect(os.path.join(self.dir, "ctl"))
            s.sendall((json.dumps(request) + "\n").encode())
            data = b""
            while b"\n" not in data:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        answer = json.loads(data.split(b"\n")[0] or b"{}")
        if not answer.get("ok"):
            raise RuntimeError(f"{self.name}: control {request} answered {answer}")
        return answer

    def cause(self, serial, what, t=None):
        with self.lock:
            self.caused.append((now() if t is None else t, serial, what))

    def quiet_within(self, start, end):
        """Seconds of [start, end] that fall inside the agent's quiet spans."""
        with self.lock:
            spans = sorted(self.quiet)
        held, reach = 0.0, start
        for a, b in spans:
            a, b = max(a, reach), min(b, end)
            if b > a:
                held += b - a
                reach = b
        return held

    def free_since(self, t):
        """Seconds since t in which the agent was free to scan."""
        return now() - t - self.quiet_within(t, now())

    def count(self, action):
        self.actions[action] = self.actions.get(action, 0) + 1

    def machine_id(self):
        log = open(os.path.join(self.dir, "peers/mosquitto.log"), errors="replace").read()
        m = re.search(r"/machines/([^/ \n]+)/commands", log)
        return m.group(1) if m else None

    def mqtt_command(self, command, **extra):
        """Publishes a console command to a host that takes commands (it subscribed to its
        commands topic) and records it, to be judged by its acknowledgement."""
        mid = self.machine_id()
        if not mid:
            return False
        body = dict(command=command, request_id=f"soak-{command}-{self.rng.randrange(1 << 30)}", **extra)
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.mqtt_port), "-q", "1",
                        "-t", f"talvenor/machines/{mid}/commands", "-m", json.dumps(body)],
                       check=True, timeout=15, stdout=subprocess.DEVNULL)
        with self.lock:
            self.commands.append(dict({"t": now(), "request_id": body["request_id"], "command": command},
                                      **{k: v for k, v in extra.items() if k == "mac"}))
        return True


# ---- what a fleet does, one step at a time

def badge_identities(badge):
    """A badge is reported as a reader by its serial and by its radio address (the
    address's digits without colons, in upper case)."""
    return [badge["serial"], badge["mac"].replace(":", "").upper()]


def unsettled_s(host):
    """Seconds the youngest of the host's plugged devices still needs before it
    may be pulled: PLUG_SETTLE_S of the agent's free time since its plug."""
    return max([PLUG_SETTLE_S - host.free_since(host.plugged_at[s]) for s in host.plugged], default=0.0)


def wait_until_settled(hosts, bound_s=60.0):
    """Waits (reading the agents' logs, whose lines arm their holds) until every
    plugged device of the hosts has settled, at most bound_s."""
    give_up = now() + bound_s
    while now() < give_up:
        for h in hosts:
            h.logs.read()
        need = max([unsettled_s(h) for h in hosts], default=0.0)
        if need <= 0:
            return
        time.sleep(min(need, 0.5))


def step_device(host, kinds, keep=False):
    """Plugs a new device of one kind, or pulls one the driver plugged at
    least PLUG_SETTLE_S before (a device is given the seconds a person takes:
    one pulled sooner may be gone before the agent looks), not counting the
    seconds in which a logon connect held the agent's scans. A device plugged
    with `keep` stays for the whole run, the rest included."""
    if now() - host.last_device_change < DEVICE_GAP_S:
        host.count("device step waited for the last notice")
        return
    settled = sorted(s for s in host.plugged if host.free_since(host.plugged_at[s]) >= PLUG_SETTLE_S)
    if len(host.plugged) >= 4 and not settled and not keep:
        host.count("pull waited for a device to settle")
        return
    if settled and not keep and (len(host.plugged) >= 4 or host.rng.random() < 0.5):
        serial = host.rng.choice(settled)
        kind = pull(host, serial)
        host.last_device_change = now()
        host.count("unplug " + kind)
        return
    kind = host.rng.choice(kinds)
    host.serial_no += 1
    n = host.serial_no
    if kind == "bridge2":
        serial = f"D0C0FFEE{0x1000 + n:04X}"
        device = {"kind": "bridge", "serial": serial, "generation": 2, "firmware": "1.4.20",
                  "badges": [{"serial": f"BGS{n:04d}", "mac": f"C0:FF:EE:10:{n // 256:02X}:{n % 256:02X}", "owner": "org",
                              "name": f"Soak{n}", "firmware": "2.0.1"}]}
    elif kind == "bridge1":
        serial = f"D0C0FFEE{0x2000 + n:04X}"
        device = {"kind": "bridge", "serial": serial, "generation": 1, "firmware": "1.4.20"}
    elif kind == "usb_badge":
        serial = f"BGU{n:04d}"
        device = {"kind": "usb_badge", "serial": serial, "mac": f"C0:FF:EE:20:{n // 256:02X}:{n % 256:02X}"}
    elif kind == "fido_key":
        serial = f"FK{n:04d}"
        device = {"kind": "fido_key", "serial": serial, "credentials": [{"rp": "example.test", "user": f"u{n}"}]}
    else:
        serial = f"KS{n:04d}"
        device = {"kind": "key_storage", "serial": serial, "firmware": "1.4.2"}
    answer = host.control({"cmd": "plug", "device": device})
    placed = answer.get("device") or {}
    host.paths[serial] = [p for p in (placed.get("path"), placed.get("fido_path")) if p]
    if not keep:
        host.plugged[serial] = kind
    t = now()
    host.plugged_at[serial] = t
    host.last_device_change = t
    host.cause(serial, "plug " + kind)
    if device["kind"] == "bridge":
        host.note_bridge(t, device)
        for badge in device.get("badges", []):
            for identity in badge_identities(badge):
                host.cause(identity, f"plug badge of {serial}")
    host.count("plug " + kind + (" kept" if keep else ""))


def pull(host, serial):
    """Pulls a device the driver plugged; a bridge's badges go with it. Returns its kind."""
    kind = host.plugged.pop(serial)
    # The device is gone once the machine has it unplugged, before its answer reaches the
    # driver: the agent's lines about it, timed by their own stamps, may come first.
    t = now()
    host.control({"cmd": "unplug", "serial": serial})
    host.cause(serial, "unplug " + kind, t)
    for span in host.spans.get(serial, [])[-1:]:
        span["to"] = t
        for badge in span["badges"]:
            if in_range(host, badge, t):
                for identity in badge_identities(dict(host.badges[badge], serial=badge)):
                    host.cause(identity, f"unplug badge of {serial}", t)
    return kind


def in_range(host, badge, t):
    """Whether the driver had the badge (by serial) in range at `t`: in range from its
    bridge's plug until the driver takes it out."""
    state = True
    for tc, inside in host.range_changes.get(badge, ()):
        if tc > t:
            break
        state = inside
    return state


def range_steady(host, badge, begin, end):
    """The badge's range did not change from `begin` to `end`: True, False (in range,
    out of range all through), or None when it changed."""
    if any(begin < tc <= end for tc, _ in host.range_changes.get(badge, ())):
        return None
    return in_range(host, badge, begin)


def step_range(host, bridge, badge):
    """Takes the badge out of range, or back in: a change of the badge as a reader, by its
    serial and by its radio address, each a cause of its own."""
    changes = host.range_changes.get(badge["serial"], [])
    if changes and host.free_since(changes[-1][0]) < RANGE_GAP_S:
        host.count("range step waited for the last change")
        return
    going_in = badge["serial"] in host.out_of_range
    if going_in:
        host.control({"cmd": "badge_in_range", "bridge": bridge, "badge": badge})
        host.out_of_range.discard(badge["serial"])
    else:
        host.control({"cmd": "badge_out_of_range", "bridge": bridge, "badge": badge["serial"]})
        host.out_of_range.add(badge["serial"])
    t = now()
    with host.lock:
        host.range_changes.setdefault(badge["serial"], []).append((t, going_in))
    for identity in badge_identities(badge):
        host.cause(identity, ("plug" if going_in else "unplug") + " badge " + ("in" if going_in else "out of") + " range")
    host.count("badge in range" if going_in else "badge out of range")


def badge_for_command(host):
    """The radio address of a badge in range through a plugged bridge (the resident
    badges and those of the bridges the driver plugged), or None."""
    t = now()
    macs = [b["mac"] for serial, b in sorted(host.badges.items())
            if in_range(host, serial, t) and any(span["to"] is None for span in host.spans.get(b["bridge"], ()))]
    return host.rng.choice(macs) if macs else None


def step_command(host, last_logs):
    # collect_logs at most once every 5 minutes: a bundle is a large upload.
    commands = ["refresh_settings", "registry_state", "check_firmware"]
    mac = badge_for_command(host)
    if mac:
        commands.append("badgelink_commands")  # for a badge the host can reach
    if now() - last_logs[0] > 300:
        commands.append("collect_logs")
    command = host.rng.choice(commands)
    # A badge-link command asks for a session when none is open, so that it reaches the badge.
    extra = {"mac": mac, "connect": True} if command == "badgelink_commands" else {}
    if host.mqtt_command(command, **extra):
        if command == "collect_logs":
            last_logs[0] = now()
        host.count("mqtt " + command)


def step_settings(host):
    doc = json.loads(json.dumps(host.settings_doc))
    if host.rng.random() < 0.5:
        doc["bridge_settings"] = {"fido_bridge_enabled": host.rng.random() < 0.5}
    host.put_settings(doc)
    host.count("settings changed")


# The logon pipe's frames: a header of type, sequence number and payload length
# ("<HII"), then the JSON payload.
PIPE_HEADER = struct.Struct("<HII")
MSG_HELLO, MSG_GET_HINTS, MSG_CONNECT_BADGE = 0x0100, 0x0101, 0x0110
MSG_HELLO_ACK, MSG_HINTS, MSG_CONNECT_PROGRESS, MSG_CONNECT_RESULT = 0x8100, 0x8101, 0x8110, 0x8111
# The answers of a connect for a badge out of range: refused at once for a tile gone from
# the roster ("That Badge is no longer in range"), or the connect's own time-out for a
# tile the roster still keeps (a silent badge keeps its tile while it is fresh or
# dwelling, and a departed tile can be connected for 15 s more).
ERR_UNKNOWN_HINT, ERR_HINT_EXPIRED, ERR_CONNECT_TIMEOUT = 100, 101, 104
OUT_OF_RANGE_ANSWERS = (ERR_UNKNOWN_HINT, ERR_HINT_EXPIRED, ERR_CONNECT_TIMEOUT)


class LogonPipe:
    """A logon provider's side of the pipe, as much as the driver needs."""

    def __init__(self, path, timeout):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.s.settimeout(timeout)
        self.s.connect(path)

    def close(self):
        self.s.close()

    def send(self, msg_type, seq, payload=None):
        body = b"" if payload is None else json.dumps(payload).encode()
        self.s.send(PIPE_HEADER.pack(msg_type, seq, len(body)) + body)

    def recv(self, until):
        """(type, payload as an object) of the next frame before `until`, or None."""
        left = until - now()
        if left <= 0:
            return None
        self.s.settimeout(left)
        try:
            data = self.s.recv(1 << 17)
        except socket.timeout:
            return None
        if len(data) < PIPE_HEADER.size:
            return None
        msg_type, _seq, length = PIPE_HEADER.unpack_from(data)
        body = data[PIPE_HEADER.size:PIPE_HEADER.size + length]
        try:
            payload = json.loads(body) if body else {}
        except ValueError:
            payload = {"unreadable": body[:80].decode("latin-1")}
        return msg_type, payload

    def wait_for(self, wanted, until):
        while True:
            frame = self.recv(until)
            if frame is None or frame[0] == wanted:
                return frame


def avatar_seed(mac):
    """A badge tile's avatar seed, as the roster gives it: the first four bytes,
    big-endian, of the SHA-256 digest of the address in upper case."""
    return int.from_bytes(hashlib.sha256(mac.replace("-", ":").upper().encode("ascii", "ignore")).digest()[:4], "big")


# A badge of the connecting bridge in range this long has its tile (the roster shows a
# badge at its first refresh after it is heard; the tiles are capped at five).
TILE_SETTLE_S = 10.0
TILES_MAX = 5


def missing_tiles(host, tiles, ours, t):
    """The badges of the connecting bridge in range for TILE_SETTLE_S before `t` whose
    tile the hints lack (none are owed a tile when the cap may have cut them)."""
    if len(tiles) >= TILES_MAX:
        return []
    shown = {tile.get("avatar_seed") for tile in tiles}
    return [serial for seed, serial in sorted(ours.items(), key=lambda kv: kv[1])
            if seed not in shown and range_steady(host, serial, t - TILE_SETTLE_S, t) is True
            and any(span["from"] <= t - TILE_SETTLE_S and span["to"] is None
                    for span in host.spans.get(host.badges[serial]["bridge"], ()))]


def step_logon(host, connect=None):
    """Hints from the logon pipe, or a badge connect (`connect` chooses; None: the
    driver's dice), each answer read: the hints within CONTROL_LIMIT_S, and a connect's
    result, recorded with its badge to be judged by the badge's range
    (judge_connects). The seconds a connect holds the agent's scans come from the
    agent's own log (Host.note_line)."""
    if connect is None:
        connect = host.rng.random() >= 0.6
    start = now()
    pipe = LogonPipe(os.path.join(host.pipes, "TalvenorDurerCP"), CONTROL_LIMIT_S)
    try:
        pipe.send(MSG_HELLO, 7, {"protocol": 1, "client": "soak"})
        hello = pipe.wait_for(MSG_HELLO_ACK, start + CONTROL_LIMIT_S)
        pipe.send(MSG_GET_HINTS, 8)
        hints = pipe.wait_for(MSG_HINTS, start + CONTROL_LIMIT_S) if hello else None
        tiles = hints[1].get("hints") if hints and isinstance(hints[1].get("hints"), list) else None
        # Only a badge the agent's connecting bridge hears: on the simulated machine a bridge
        # hears its own badges, and the agent connects through the first bridge it holds.
        ours = {avatar_seed(b["mac"]): serial for serial, b in host.badges.items()
                if b["bridge"] == host.connect_bridge}
        missing = [] if tiles is None else missing_tiles(host, tiles, ours, start)
        host.answered("logon hints", tiles is not None and not missing,
                      ("no tile for " + ", ".join(missing)) if missing else "hints" if tiles is not None else
                      f"no {'hints' if hello else 'hello'} answer", now() - start)
        if not connect or not tiles:
            host.count("logon " + ("connect without a tile" if connect and tiles is not None else "hello_hints"))
            return
        tiles = [t for t in tiles if t.get("avatar_seed") in ours]
        if not tiles:
            host.count("logon connect without a tile of the first bridge")
            return
        tile = host.rng.choice(tiles)
        record = {"t": now(), "end": None, "display": tile.get("display"), "badge": ours[tile["avatar_seed"]],
                  "result": None}
        with host.lock:
            host.connects.append(record)
        pipe.send(MSG_CONNECT_BADGE, 9, {"hint_id": tile.get("hint_id"), "timeout_ms": CONNECT_BUDGET_MS})
        result = pipe.wait_for(MSG_CONNECT_RESULT, record["t"] + CONNECT_BUDGET_MS / 1000 + CONNECT_MARGIN_S)
        record["end"] = now()
        record["result"] = result[1] if result else None
        host.count("logon connect")
    finally:
        pipe.close()


def step_control_pipe(host):
    """The control pipe's state, answered within CONTROL_LIMIT_S."""
    start = now()
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as s:
            s.settimeout(CONTROL_LIMIT_S)
            s.connect(os.path.join(host.pipes, "TalvenorDurerControl"))
            s.send(json.dumps({"cmd": "get_state"}).encode())
            answer = json.loads(s.recv(1 << 20) or b"null")
        ok = isinstance(answer, dict) and not answer.get("error")
        detail = "state" if ok else f"answered {str(answer)[:120]}"
    except (OSError, ValueError) as e:
        ok, detail = False, f"{type(e).__name__}: {e}"
    host.answered("control get_state", ok and now() - start <= CONTROL_LIMIT_S, detail, now() - start)
    host.count("control get_state")


def step_https(host):
    """The local HTTPS service's device list, answered within HTTPS_LIMIT_S with a status."""
    start = now()
    got = subprocess.run(["curl", "-sk", "--max-time", str(HTTPS_LIMIT_S), "-o", "/dev/null", "-w", "%{http_code}",
                          f"https://127.0.0.1:{host.durer_port}/v1/devices"], timeout=20, capture_output=True,
                         text=True)
    status = got.stdout.strip()
    host.answered("https GET /v1/devices", status in HTTPS_ANSWERS and now() - start <= HTTPS_LIMIT_S,
                  f"status {status or 'none'} (curl {got.returncode})", now() - start)
    host.count("https GET /v1/devices")


def drive(host, kinds, extras, last_logs):
    steps = [lambda: step_device(host, kinds)] * 3 + [lambda: step_settings(host)]
    steps += extras
    owed = [step for action, step in host.owed if not host.actions.get(action)]
    try:
        (owed[0] if owed else host.rng.choice(steps))()
    except Exception as e:  # a step that could not run is counted and judged, not fatal
        host.count(f"step failed: {type(e).__name__}: {str(e)[:120]}")
        host.answered("a step", False, f"{type(e).__name__}: {e}", 0.0)


# ---- judging

CHANNELS = ("console", "broker")


# The actions an event record states, by its canonical "action" (the device in
# its "subject") or, in the first host's older form, its event's "change" (the
# device its "device_id").
ACTIONS = {"connected": "plug", "disconnected": "unplug"}
CHANGES = {"PLUGGED_IN": "plug", "CONNECTED": "plug", "PLUGGED_OUT": "unplug", "DISCONNECTED": "unplug"}
# A bridge's "connected" event is also its state report on a later tick (its
# settings applied or changed, a report brought in sync): it states the plug only
# with one of these reasons (the event's "reason", or "change_reasons").
CONNECT_REASONS = {"FIRST_RUN", "NEW_CONNECTION", "CONNECT_EVENT_DEFERRED"}


def _twin_key(record):
    """What the first host's two forms of one event (the canonical record and
    the older one it publishes beside it, a moment later and on its own clock)
    have in common."""
    event = record.get("event")
    if not isinstance(event, dict):
        return None
    return json.dumps([record.get("event_type"), event], sort_keys=True)


# The older form of an event is published within this many seconds of its canonical record.
TWIN_S = 5.0


@functools.lru_cache(maxsize=None)
def record_events(text):
    """The events a record's text holds (one record, a broker message "<topic>
    <payload>" or a batch of them): (identity, {(serial, "plug" | "unplug")}, twin)
    each. The identity is the event's id, else its twin key; a record that only
    lists a device (a heartbeat, a state report) states nothing of it."""
    if not text.startswith(("{", "[")):
        text = text.partition(" ")[2]
    try:
        parsed = json.loads(text)
    except ValueError:
        return ()
    out = []
    for record in parsed if isinstance(parsed, list) else [parsed]:
        if not isinstance(record, dict):
            continue
        acts = set()
        action = ACTIONS.get(record.get("action"))
        subject = record.get("subject")
        event = record.get("event") if isinstance(record.get("event"), dict) else {}
        if action and isinstance(subject, dict):
            acts |= {(v, action) for k, v in subject.items() if k.endswith("_id") and isinstance(v, str)}
        elif "action" not in record and CHANGES.get(event.get("change")) and isinstance(event.get("device_id"), str):
            acts.add((event["device_id"], CHANGES[event["change"]]))
        reasons = event.get("reason", record.get("change_reasons"))
        if isinstance(reasons, list) and reasons and not CONNECT_REASONS & set(map(str, reasons)):
            acts = {(serial, act) for serial, act in acts if act != "plug"}
        twin = _twin_key(record)
        out.append((record.get("event_id") or twin or text, frozenset(acts), twin))
    return tuple(out)


def heard_events(arrivals):
    """A channel's events in arrival order, each once: [(time, identity, acts)].
    A record carrying an event heard before (the same id, or the older form of a
    canonical record within TWIN_S of it) is a redelivery, counted apart."""
    parsed = [(ta, record_events(text)) for ta, text in arrivals]
    canonical = {}  # twin key -> [[time, identity, paired]]
    for ta, events in parsed:
        for identity, _acts, twin in events:
            if twin and identity != twin:
                canonical.setdefault(twin, []).append([ta, identity, False])
    seen, out, again = set(), [], 0
    for k, (ta, events) in enumerate(parsed):
        for identity, acts, twin in events:
            if identity == twin:
                match = next((c for c in canonical.get(twin, ()) if not c[2] and abs(c[0] - ta) <= TWIN_S), None)
                if match:
                    match[2] = True
                    identity = match[1]
                else:
                    identity = (twin, k)
            if identity in seen:
                again += 1
                continue
            seen.add(identity)
            out.append((ta, identity, acts))
    return out, again


def match_events(host):
    """Each caused device event against each channel on its own, the console
    and the broker: the first record of that channel after the cause that
    states the same action of the same device. A record stating an action of
    any device that no cause explains is doubled (a cause of that action came
    before it and was matched already) or wrong. Returns per channel
    {"late", "missing", "extra", "delays", "redelivered"}; each channel's limit is its own
    (the broker's BROKER_LIMIT_S, the console's the host's upload path gives)."""
    with host.lock:
        channels = {"console": sorted(host.http_events),
                    "broker": sorted((t, topic + " " + payload) for t, topic, payload in host.broker_lines
                                     if "/events" in topic)}
        caused = sorted(host.caused)
    limits = {"console": host.console_limit_s, "broker": BROKER_LIMIT_S}
    timeline = [{"at": wall(t), "what": what, "serial": serial} for t, serial, what in caused]
    out, details = {}, []
    for name, arrivals in channels.items():
        heard, again = heard_events(arrivals)
        stated = [(ta, acts) for ta, _identity, acts in heard]
        where = {}  # (serial, action) -> the indices of the records stating it, in arrival order
        for i, (_ta, acts) in enumerate(stated):
            for sa in acts:
                where.setdefault(sa, []).append(i)
        used = set()  # (arrival index, serial, action)
        late, missing, delays = [], [], []
        for k, (t, serial, what) in enumerate(caused):
            action = what.split()[0]
            # A device present from the start is owed to the console alone: on the broker it may
            # take a record only before the device's next cause of that action, or it would take
            # that cause's record and leave each later cause to the next one's.
            until = float("inf")
            if name == "broker" and what.startswith("plug resident") and not host.residents_on_broker:
                until = next((tn for tn, sn, wn in caused[k + 1:] if sn == serial and wn.split()[0] == action),
                             float("inf"))
            hit = next((i for i in where.get((serial, action), ())
                        if t <= stated[i][0] < until and (i, serial, action) not in used), None)
            if hit is None:
                if not (name == "broker" and what.startswith("plug resident") and not host.residents_on_broker):
                    missing.append(f"{what} {serial}")
                timeline[k][name] = None
                continue
            used.add((hit, serial, action))
            ta = stated[hit][0]
            held = host.quiet_within(t, ta)
            delay = ta - t - held
            delays.append(delay)
            details.append((round(delay, 2), what, serial, name, round(held, 2)))
            timeline[k][name] = {"delay_s": round(delay, 2), "held_s": round(held, 2)}
            limit = limits[name]
            if name == "broker" and action == "plug" and serial in host.badges:
                limit = max(limit, BADGE_SERIAL_LIMIT_S)
            if delay > limit:
                late.append(f"{what} {serial} after {delay:.1f} s" + (f" (+{held:.1f} s held)" if held else ""))
        # Every device the agent reports is judged, the resident ones and the badges as readers
        # included: a change no cause explains is doubled or wrong.
        extra = []
        for i, (ta, acts) in enumerate(stated):
            for serial, action in sorted(acts):
                if (i, serial, action) in used:
                    continue
                kind = "doubled" if any(s == serial and w.split()[0] == action and t <= ta
                                        for t, s, w in caused) else "wrong"
                extra.append(f"{kind} {action} {serial} at {wall(ta)}")
        out[name] = {"late": late, "missing": missing, "extra": extra, "delays": delays, "redelivered": again}
    host.event_details = details
    # Every caused event with the wall-clock time of its cause, to be placed in the agent's log.
    with open(os.path.join(host.dir, "events.jsonl"), "w") as f:
        for record in timeline:
            f.write(json.dumps(record) + "\n")
    return out


def write_heard(host):
    """What each channel heard, to be read beside the causes: <host>/console.jsonl
    and broker.jsonl, a record a line with the time it arrived."""
    with host.lock:
        heard = {"console": list(host.http_events),
                 "broker": [(t, topic + " " + payload) for t, topic, payload in host.broker_lines]}
    for name, arrivals in heard.items():
        with open(os.path.join(host.dir, f"{name}.jsonl"), "w") as f:
            for ta, text in arrivals:
                f.write(json.dumps({"at": wall(ta), "record": text}) + "\n")


def write_steps(host):
    """The driver's other causes, each with its answer: <host>/steps.jsonl, the steps'
    answers, the console commands with their acknowledgements and the logon connects."""
    acks = acknowledgements(host)
    rows = [{"at": wall(t), "step": step, "ok": ok, "detail": detail, "seconds": secs}
            for t, step, ok, detail, secs in host.answers]
    for c in host.commands:
        got = acks.get(c["request_id"])
        rows.append({"at": wall(c["t"]), "step": "command " + c["command"], "request_id": c["request_id"],
                     "answer": got and got[1], "seconds": got and round(got[0] - c["t"], 2)})
    for c in host.connects:
        rows.append({"at": wall(c["t"]), "step": "logon connect", "display": c["display"], "badge": c["badge"],
                     "answer": c["result"], "seconds": c["end"] and round(c["end"] - c["t"], 2)})
    with open(os.path.join(host.dir, "steps.jsonl"), "w") as f:
        for row in sorted(rows, key=lambda r: r["at"]):
            f.write(json.dumps(row) + "\n")


def answer_counts(host):
    """Per step, how many answers were right and how many wrong or late, by the judge's own
    verdicts (a command that may still be answered counts in neither)."""
    out = {}
    for _t, step, ok, _detail, _secs in host.answers:
        row = out.setdefault(step, {"ok": 0, "failed": 0})
        row["ok" if ok else "failed"] += 1
    acks, until = acknowledgements(host), now()
    for c in host.commands:
        ok, _why = command_verdict(host, c, acks, until)
        if ok is not None:
            row = out.setdefault("command " + c["command"], {"ok": 0, "failed": 0})
            row["ok" if ok else "failed"] += 1
    return dict(sorted(out.items()))


def arrived(host):
    """Every caused device event has reached both channels."""
    got = match_events(host)
    return not any(v["missing"] for v in got.values())


def delay_figures(delays, details, limit):
    """One channel's delays in the report: how many reached it, the median,
    the largest and the slowest eight (delay, what, serial, channel, held)."""
    ordered = sorted(delays)
    return {"limit_s": limit, "reached": len(delays),
            "median_delay_s": round(ordered[len(ordered) // 2], 2) if ordered else None,
            "max_delay_s": round(ordered[-1], 2) if ordered else None,
            "slowest": sorted(details, reverse=True)[:8]}


def rest_table(samples, begin, end):
    """The console's requests by route over the rest phase from `begin` (its
    start and settle) to `end`: how many, and per hour over the whole phase."""
    window = [s for s in samples if begin <= s["t"] <= end]
    if len(window) < 2:
        return {}
    span_h = (window[-1]["t"] - window[0]["t"]) / 3600
    r0, r1 = window[0]["routes"], window[-1]["routes"]
    counts = {k: r1.get(k, 0) - r0.get(k, 0) for k in sorted(r1) if r1.get(k, 0) - r0.get(k, 0) > 0}
    return {"minutes": round(span_h * 60, 2), "requests": counts,
            "per_hour": {k: round(n / span_h, 1) for k, n in counts.items()}}


def names_device(line, serial, paths):
    """The line names the device: its serial, or one of its node paths as a
    whole (/dev/hidraw1 is not /dev/hidraw12)."""
    if serial in line:
        return True
    return any(re.search(re.escape(p) + r"(?![0-9])", line) for p in paths)


# The lines a pull is known to cause, by kind: (name, level, pattern, the kinds of device
# pulled, count per pull). Read from the stored runs' logs: a bridge pulled (either
# generation) ends its management client at the first read or write that meets the gone
# node (one line per client, whichever meets it first); the first host's advertisement
# monitor then meets it too, until the device manager stops it (the scan's few seconds):
# its version 2 subscription's read fails at each turn of its loop until the turn's probe
# fails (one to two lines in the runs), the probe fails on the node's path (a try a
# second), and its error ladder counts the disconnection (two errors start a recovery). A badge's range-out pulls nothing: no kind follows it. A
# CRITICAL line, or one that tells a crash, is never a pull's.
BRIDGES = ("bridge1", "bridge2")
HIDRAW = r"/dev/hidraw\d+"
# The device manager's state of a bridge's badges, in the first host's form, for a state.
VIA_STATE = (r"event='badge_via_bridge_state' bridge_serial='\w+' prev=(?:'\w+'|None) service='device_manager' "
             r"state='{}'$")
PULL_KINDS = (
    ("management node gone", "ERROR",
     re.compile(rf"(?:mgmt-hid reader|mgmt-hid write|adv puller): device gone \((?:read|write) {HIDRAW}: "
                r"No such device\); (?:stopping|marking client failed)"), BRIDGES, 1),
    ("subscription read on the closed client", "WARNING",
     re.compile(r"BLE ADV \[\w+\]: v2 subscription read failed: management client is closed$"), ("bridge2",), 3),
    ("connection probe on the gone path", "WARNING",
     re.compile(rf"BLE ADV \[\w+\]: BRIDGE_CONN_INFO path-rotation failure \(OsError: cannot open {HIDRAW}: "
                r"No such file or directory\); propagating to recovery$"), BRIDGES, 5),
    ("disconnection counted", "WARNING",
     re.compile(rf"BLE ADV \[\w+\]: Device disconnection detected \(error #[12]\): (?:read {HIDRAW}: No such "
                rf"device|cannot open {HIDRAW}: No such file or directory)$"), BRIDGES, 2),
    # Settings applied as the bridge goes: the version 2 write, then the version 1 one, fail.
    ("settings falling back on the gone node", "WARNING",
     re.compile(rf"v2 set_settings failed: OsError\('cannot open {HIDRAW}: No such file or directory'\); "
                r"falling back to v1$"), ("bridge2",), 1),
    ("settings read on the gone node", "ERROR",
     re.compile(rf"Error setting bridge settings: (?:read|write) {HIDRAW}: No such device$"), BRIDGES, 1),
    ("settings not applied to the pulled bridge", "ERROR", re.compile(r"Failed to apply settings to \w+$"), BRIDGES, 1),
    # The first host's advertisement monitor, meeting the gone node in a read, tries its
    # recovery once before the device manager stops it: each step fails as the node is gone.
    ("advertisement monitor's recovery on the gone node", "WARNING",
     re.compile(rf"BLE ADV \[\w+\]: (?:Ring reset failed|Ring read probe failed|Device info read failed): "
                rf"read {HIDRAW}: No such device$|BLE ADV \[\w+\]: 2 consecutive errors detected\. "
                r"Attempting connection recovery\.\.\.$|BLE ADV \[\w+\]: Attempting HID reconnection\.\.\.$"),
     BRIDGES, 5),
    ("advertisement monitor's recovery failed", "ERROR",
     re.compile(r"BLE ADV \[\w+\]: (?:No HID devices available for reconnection|All connection recovery attempts "
                r"failed|Connection recovery failed\. Will retry in [\d.]+s)$"), BRIDGES, 3),
    # Each host's device manager lists the badges behind its version 2 bridges (the second
    # host's structured line carries the exception, the first host's writes it below the line).
    ("badge routes of the gone node", "WARNING",
     re.compile(r'"state": "list_routes_error", .*"event": "badge_via_bridge_state", .*"exception": '
                rf'"talvenor::platform::OsError: cannot open {HIDRAW}: No such file or directory"|'
                + VIA_STATE.format("list_routes_error")), ("bridge2",), 1),
    # A bridge without routes to list (version 1) tells its badges by its connection info,
    # whose read meets the gone node.
    ("badge slots of the gone node", "WARNING",
     re.compile(VIA_STATE.format("v1_read_failed")), BRIDGES, 1),
    # The first host's bridge service refreshes a version 1 bridge as it goes: naming the
    # computer, then reading its info, each meets the gone node (a bridge it knows keeps its
    # record, named by its node alone when its info was never read).
    ("computer name on the gone node", "WARNING",
     re.compile(rf"set_computer_name failed on DebugConnection\({HIDRAW}\): (?:read|write) {HIDRAW}: "
                r"No such device \(continuing \u2014 bridge already knows the name\)$"), ("bridge1",), 1),
    ("bridge info on the gone node", "WARNING",
     re.compile(rf"get_info\(\) returned None for DebugConnection\({HIDRAW}\) - keeping its known record "
                r"\(\w+\) for this step$"), BRIDGES, 1),
)
NEVER_EXCUSED = re.compile(r"crash|unhandled exception|terminate called|abort|Sanitizer", re.I)


def pulls_of(host):
    """The driver's pulls of its devices: (time, serial, kind), a range-out none."""
    with host.lock:
        caused = list(host.caused)
    kinds = {"unplug " + k for k in ("bridge1", "bridge2", "usb_badge", "fido_key", "key_storage")}
    return sorted((tc, serial, what.split()[1]) for tc, serial, what in caused if what in kinds)


def pull_excuses(host, lines):
    """The ERROR and WARNING lines, (time written, level, line) each, that a pull caused:
    (the indices of the lines excused, the table {kind: {"count", "allowed", "rule"}}).
    A line is excused by the earliest pull within PULL_ERRORS_S before it that it names
    and whose count of its kind is not spent."""
    pulls = pulls_of(host)
    spent = {}  # (pull index, kind) -> lines excused
    excused = set()
    counts = {name: 0 for name, *_ in PULL_KINDS}
    for i, (t, level, line) in enumerate(lines):
        if level not in ("ERROR", "WARNING") or NEVER_EXCUSED.search(line):
            continue
        kind = next((k for k in PULL_KINDS if k[1] == level and k[2].search(line)), None)
        if kind is None:
            continue
        name, _level, _pattern, devices, per_pull = kind
        for k, (tc, serial, device) in enumerate(pulls):
            if (device in devices and tc - STAMP_GRAIN_S <= t <= tc + PULL_ERRORS_S and spent.get((k, name), 0) < per_pull
                    and names_device(line, serial, host.paths.get(serial, ()))):
                spent[(k, name)] = spent.get((k, name), 0) + 1
                counts[name] += 1
                excused.add(i)
                break
    table = {name: {"count": counts[name], "allowed": per_pull * sum(1 for p in pulls if p[2] in devices),
                    "rule": f"{per_pull} per pull of {'/'.join(devices)}"}
             for name, _level, _pattern, devices, per_pull in PULL_KINDS}
    return excused, table


# The reader pipe's failures, trace lines with no level field (LogCounter.PIPE_ERROR), by
# kind. Each update of the readers ("Received device update - N devices") has the pipe list
# the smart-card readers for each of its N devices, three tries each; the simulated machine
# has no smart-card service (0x8010001D), so every try fails and the listing gives up, a line
# each. There are no more updates than device changes the driver caused; any other failure
# line (a failed write or greeting, a client refused at its limit: the driver opens none)
# fails.
PIPE_ERROR_KINDS = (
    ("smart-card listing failed",
     re.compile(r"^\[PIPE\] ERROR: Exception finding smartcard reader name for device (\S+) on attempt ([123]): "
                r"listing smart-card readers failed: 0x8010001D$"), 3, "each of 3 tries once per device per update"),
    ("smart-card listing given up",
     re.compile(r"^\[PIPE\] ERROR: Failed to get smartcard readers after 3 attempts for device (\S+)$"), 1,
     "once per device per update"),
)


def judge_pipe_errors(host):
    """The reader pipe's ERROR lines against their kinds' budgets: (table, failures)."""
    updates = listed = 0
    devices, seen = set(), set()
    counts = {name: 0 for name, *_ in PIPE_ERROR_KINDS}
    unbudgeted, over = [], []
    n = 0
    for _t, line in host.logs.pipe_lines:
        m = LogCounter.PIPE_UPDATE.match(line)
        if m:
            updates, n = updates + 1, int(m.group(1))
            listed += n
            devices, seen = set(), set()
            continue
        kind = next(((name, km) for name, pattern, _n, _rule in PIPE_ERROR_KINDS for km in [pattern.match(line)] if km),
                    None)
        if kind is None:
            unbudgeted.append(line)
            continue
        name, km = kind
        key = (name,) + km.groups()
        if not updates or key in seen or (km.group(1) not in devices and len(devices) >= n):
            over.append(line)
            continue
        seen.add(key)
        devices.add(km.group(1))
        counts[name] += 1
    table = {name: {"count": counts[name], "allowed": per * listed, "rule": rule}
             for name, _pattern, per, rule in PIPE_ERROR_KINDS}
    table["unbudgeted"] = {"count": len(unbudgeted), "allowed": 0, "rule": "none of the kinds above"}
    failures = []
    with host.lock:
        changes = len(host.caused)
    if updates > changes:
        failures.append(f"{updates} reader updates of the reader pipe, over the {changes} device changes caused")
    if over:
        failures.append(f"{len(over)} [PIPE] failure lines over their update's listings, first: "
                        f"{[line[:200] for line in over[:3]]}")
    if unbudgeted:
        failures.append(f"{len(unbudgeted)} [PIPE] failure lines of no known kind, first: "
                        f"{[line[:200] for line in unbudgeted[:3]]}")
    return table, failures


# Lines each host may write in any minute of the rest (a rest shorter than a minute counts
# whole), every line counted at the second its stamp gives. At rest the first host's bridge
# hears its badge: its advertisement summary (three lines a second) and the device manager's
# sighting of the badge (two every 2 s) are most of the 250 to 430 lines a minute it wrote in
# the runs, and the reader pipe tells each of the rest's own pulls (its updates and their
# smart-card listings, some 400 lines in the 20 s after them); the second host's two badges,
# two sightings every 2 s each, are most of its 120 to 150. A flood fails: a client churning
# the reader pipe (a dozen lines a connection) in any run, a probe of the pipe's name each
# second (some 900 lines a minute) in a rest of a minute or more.
REST_LINES_PER_MIN = {"durer": 1000, "durer_v2": 400}


def rest_lines(host, begin, end):
    """The host's lines over the rest from `begin` to `end`: {"minutes", "lines", "per_minute",
    "busiest_minute", "budget"}, the busiest minute the most lines in any 60 s of it (a rest
    shorter than that: all of them), or {} without a rest."""
    if end is None or begin is None or end - begin < 2:
        return {}
    first, last = int(-(-begin // 1)), int(end // 1)  # the whole seconds inside the rest
    counts = [host.logs.per_second.get(s, 0) for s in range(first, last)]
    span_min = len(counts) / 60
    window = busiest = sum(counts[:60])
    for i in range(60, len(counts)):
        window += counts[i] - counts[i - 60]
        busiest = max(busiest, window)
    return {"minutes": round(span_min, 2), "lines": sum(counts), "per_minute": round(sum(counts) / span_min, 1),
            "busiest_minute": busiest, "budget": host.rest_lines_budget}


def judge_rest_lines(figures):
    """A rest whose busiest minute is over the host's budget fails."""
    if figures and figures["busiest_minute"] > figures["budget"]:
        return [f"{figures['busiest_minute']} lines in the rest's busiest minute, over its budget of "
                f"{figures['budget']} ({figures['lines']} lines in {figures['minutes']} min)"]
    return []


def fd_change(host, start_t):
    """Descriptors by kind: the last sample's count less that of the first
    sample after the warm-up, where they differ."""
    later = [s for s in host.samples if s["t"] - start_t >= WARM_UP_S and "fd_kinds" in s]
    if len(later) < 2:
        return {}
    a, b = later[0]["fd_kinds"], later[-1]["fd_kinds"]
    return {k: b.get(k, 0) - a.get(k, 0) for k in sorted(set(a) | set(b)) if b.get(k, 0) != a.get(k, 0)}


def judged_window(host, minutes, active_end_t, start_t):
    """The samples the growth check reads: the driving after the warm-up
    (runs of 15 minutes and more), else all of the driving."""
    begin = start_t + (WARM_UP_S if minutes >= 15 else 0)
    return [s for s in host.samples if begin <= s["t"] <= active_end_t]


def thirds(window):
    """Per field, the medians of the first and the last third of the window."""
    if len(window) < 3:
        return {}
    third = len(window) // 3
    return {f: [statistics.median(s[f] for s in window[:third]), statistics.median(s[f] for s in window[-third:])]
            for f in MEMORY_FIELDS + ("threads", "fds")}


# Counted on each minute's lowest sample: a thread, a descriptor or a block of memory that
# stays raises every minute's floor, while those at work for a few seconds (a connect, a
# close, a busy minute's workers, the first host's minute cycle) do not.
FLOOR_FIELDS = ("threads", "fds")


def minute_floors(window, field):
    """(time, value) of each minute's lowest sample of the field."""
    floors = {}
    for s in window:
        m = int(s["t"] // 60)
        if m not in floors or s[field] < floors[m][1]:
            floors[m] = (s["t"], s[field])
    return [floors[m] for m in sorted(floors)]


def floor_slope_per_hour(window, field):
    """The slope per hour of the window's minute floors of one field (the median of the
    slopes between every two floors, so that a lone low minute moves it little)."""
    points = minute_floors(window, field)
    return round(proc_sample.slope([t for t, _ in points], [v for _, v in points]) * 3600, 1)


def slopes_per_hour(window):
    """Per field, the slope per hour of the window's minute floors; none for fewer
    than six samples."""
    if len(window) < 6:
        return {}
    return {f: floor_slope_per_hour(window, f) for f in MEMORY_FIELDS + FLOOR_FIELDS}


def rest_samples(host, active_end_t):
    """The rest's whole minutes of samples: the minute in which the driving ended is the
    driving's."""
    return [s for s in host.samples if int(s["t"] // 60) > int(active_end_t // 60)]


def rest_slope_per_hour(resting, field):
    """The slope per hour of the rest's floors of one field; none with fewer than
    REST_FLOORS_MIN floors."""
    if len(minute_floors(resting, field)) < REST_FLOORS_MIN:
        return None
    return floor_slope_per_hour(resting, field)


def memory_level(host, minutes, active_end_t, start_t):
    """Anonymous memory judged by its level: from the first sample at the driving's
    highest thread count (after the warm-up in runs of 15 minutes and more), the minute
    floors through the end of the rest. Gives the peak's minute, the level just after it
    and just after the warm-up (each the median of the next three floors), the level
    through the rest (the median of the rest's floors), the steps from each of the two
    and the slope per hour of the rest's floors (none with fewer than REST_FLOORS_MIN);
    nothing without a floor after the peak. A peak in the last minutes of a short driving
    has its level after it taken from the rest's first floors: its step tells little, the
    step from the warm-up's level still holds."""
    driving = judged_window(host, minutes, active_end_t, start_t)
    if not driving:
        return {}
    top = max(s["threads"] for s in driving)
    peak = next(s["t"] for s in driving if s["threads"] == top)

    def level_after(t):
        floors = minute_floors([s for s in host.samples if int(s["t"] // 60) > int(t // 60)], "anon_kb")
        return statistics.median(v for _, v in floors[:3]) if floors else None, len(floors)
    after_peak, floors_after_peak = level_after(peak)
    if not floors_after_peak:
        return {}
    after_warm_up, _ = level_after(driving[0]["t"])
    resting = rest_samples(host, active_end_t)
    rest = [v for _, v in minute_floors(resting, "anon_kb")]
    through_rest = statistics.median(rest) if rest else None
    return {"peak_minute": round((peak - start_t) / 60, 2), "peak_threads": top,
            "after_peak_kb": after_peak, "after_warm_up_kb": after_warm_up, "through_rest_kb": through_rest,
            "step_kb": None if through_rest is None else through_rest - after_peak,
            "step_from_warm_up_kb": None if through_rest is None else through_rest - after_warm_up,
            "rest_slope_per_hour": rest_slope_per_hour(resting, "anon_kb")}


def count_levels(host, minutes, active_end_t, start_t):
    """Threads and descriptors judged by their level: per field, the driving's lowest
    floor after the warm-up (in runs of 15 minutes and more) and its minute, the level
    through the rest (the median of the rest's floors), the step between them and the
    slope per hour of the rest's floors (none with fewer than REST_FLOORS_MIN); nothing
    without a floor of each."""
    driving = judged_window(host, minutes, active_end_t, start_t)
    resting = rest_samples(host, active_end_t)
    out = {}
    for field in FLOOR_FIELDS:
        driven = minute_floors(driving, field)
        rest = [v for _, v in minute_floors(resting, field)]
        if not driven or not rest:
            continue
        low_t, low = min(driven, key=lambda p: (p[1], p[0]))
        through_rest = statistics.median(rest)
        out[field] = {"lowest_driving": low, "lowest_minute": round((low_t - start_t) / 60, 2),
                      "through_rest": through_rest, "step": through_rest - low,
                      "rest_slope_per_hour": rest_slope_per_hour(resting, field)}
    return out


def judge_counts(levels):
    """The failures of threads' and descriptors' levels: the rest kept more than the
    bound above the driving's lowest floor, or its floors climbed over the limit."""
    failures = []
    for field, level in levels.items():
        where = (f"the driving's lowest floor {level['lowest_driving']:g} at minute {level['lowest_minute']:g}, "
                 f"{level['through_rest']:g} through the rest")
        if level["step"] > COUNT_STEP_LIMITS[field]:
            failures.append(f"{field} steps {level['step']:g} from {where} (at most {COUNT_STEP_LIMITS[field]})")
        slope, limit = level["rest_slope_per_hour"], GROWTH_LIMITS_PER_H[field]
        if slope is not None and slope > limit:
            failures.append(f"{field} climbs {slope:g} an hour through the rest (at most {limit:g}); {where}")
    return failures


def judge_level(level):
    """The failures of anonymous memory's level: a step over the bound (from the level
    after the first peak, or from the level after the warm-up), a slope through the rest
    over the limit."""
    if not level:
        return []
    failures = []
    where = (f"from the first peak (minute {level['peak_minute']:g}, {level['peak_threads']} threads): "
             f"{level['after_peak_kb']:g} kB after the peak, {level['through_rest_kb']} kB through the rest")
    if level["step_kb"] is not None and level["step_kb"] > LEVEL_STEP_LIMIT_KB:
        failures.append(f"anon_kb steps {level['step_kb']:g} kB {where} (at most {LEVEL_STEP_LIMIT_KB})")
    # However late the seed puts the first peak, what the driving kept since the warm-up is bounded
    # too: a peak at minute 19 leaves a leak of the driving before it to this check alone.
    elif level["step_from_warm_up_kb"] is not None and level["step_from_warm_up_kb"] > LEVEL_STEP_LIMIT_KB:
        failures.append(f"anon_kb steps {level['step_from_warm_up_kb']:g} kB from the end of the warm-up "
                        f"({level['after_warm_up_kb']:g} kB) to the rest ({level['through_rest_kb']} kB; "
                        f"at most {LEVEL_STEP_LIMIT_KB})")
    slope, limit = level["rest_slope_per_hour"], GROWTH_LIMITS_PER_H["anon_kb"]
    if slope is not None and slope > limit:
        failures.append(f"anon_kb climbs {slope:g} kB an hour through the rest (at most {limit:g}); {where}")
    return failures


# WARNING lines by kind. A kind the driver causes has its budget, named here with its
# reason; a line of no kind below (and naming no device the driver pulled, pull_excuses) is
# over a budget of zero, whatever it says.
#  - the HID listing reports a bridge node its filter refuses (a bridge's management node
#    is rightly not a CTAP device) once per path and process: a path told twice fails;
#  - a bridge that hears nothing for 60 s opens a no-data episode, with its forced
#    rebuild (version 2) or ring reset (version 1) and, from its third episode in a row, an
#    escalation and its HID reconnect: a version 2 bridge once per silence (then the air
#    counts as quiet while its ring head stands still), a version 1 bridge (no ring head to
#    read) once a minute of its silence;
#  - a monitor's start on version 2 and each forced rebuild empty the bridge's ring and
#    subscribe anew; the new puller starts at the ring's head, an entry already delivered
#    (or heard before the monitor started) that the reset emptied, so its first read steps
#    the cursor one past it ("fell behind"): once per emptied ring. A step of more than
#    one lost advertisements and fails;
#  - a badge connected through the logon pipe, or asked for by a badge-link command, has no
#    secure relay on the simulated machine (observe mode): once per connect or command;
#  - a start-up without a system bus, a domain, profiles or effective settings in the
#    stand-in console's answer: once each.
RANGE_IN_LINK_S = 10.0
EPISODE_LINES = ("No advertisements received for", "forcing v2 client rebuild \u2014 no advertisements",
                 "Escalating to full connection recovery due to prolonged no-data", "Attempting HID reconnection")
WARNING_KINDS = (
    ("HID listing refused a bridge node", re.compile(r"HID enum: Talvenor bridge path (\S+) filtered out by get_descriptor"),
     "once per path"),
    ("no-data episode", re.compile(r"BLE ADV \[(\w+)\]: (?:" + "|".join(EPISODE_LINES) + ")"), "once per episode"),
    ("puller stepped past the emptied ring",
     re.compile(r"adv puller fell behind bridge ring; cursor advanced from (\d+) to (\d+)"), "one step per emptied ring"),
    ("badge link without a secure relay", re.compile(r"badgelink: \S+ - no secure relay"), "once per connect or command"),
    ("badge-link session opened for a command",
     re.compile(r"badgelink: \w+: session opened on request for signed commands(?:, relay key [\w ]+)?$"), "once per command"),
    # A command that meets a badge just come into range asks its signed status on the link the
    # badge's arrival then replaces ("session ... dropped (new link)"); the command opens its own.
    ("signed status on the link a range-in replaced",
     re.compile(r"badgelink: \w+: no signed status \(StateError: badge sent no reply\)$"),
     f"once per command within {RANGE_IN_LINK_S:.0f} s of a range-in"),
    ("start-up", re.compile(r"(Session changes unavailable|No effective_settings in SERVICE_STARTED response|"
                            r"Domain-join query failed|No profiles loaded, detection will not work)"), "once each"),
)
EPISODE_AFTER_S = 60.0
# A silence this close to the episode's 60 s may or may not have opened one.
EPISODE_SLACK_S = 5.0


def silences(host, bridge, until):
    """(start, end) of each time the bridge was plugged and heard none of its badges, up
    to `until`."""
    out = []
    for span in host.spans.get(bridge, ()):
        end = span["to"] if span["to"] is not None else until
        edges = sorted({span["from"], end} | {tc for b in span["badges"] for tc, _ in host.range_changes.get(b, ())
                                               if span["from"] < tc < end})
        for a, b in zip(edges, edges[1:]):
            heard = any(in_range(host, badge, (a + b) / 2) for badge in span["badges"])
            if heard:
                continue
            if out and out[-1][1] == a:
                out[-1] = (out[-1][0], b)
            else:
                out.append((a, b))
    return out


def episodes_allowed(host, bridge, until):
    """The no-data episodes the driver's causes allow a bridge: a version 2 bridge one per
    silence of 60 s, a version 1 bridge one per minute of silence."""
    generation = next((span["generation"] for span in host.spans.get(bridge, ())), 2)
    quiet = [b - a + EPISODE_SLACK_S for a, b in silences(host, bridge, until)]
    if generation == 1:
        return sum(int(q // EPISODE_AFTER_S) for q in quiet)
    return sum(1 for q in quiet if q >= EPISODE_AFTER_S)


def warning_budgets(host, lines, until):
    """The WARNING lines the driver did not excuse as a pull's, by kind: (table, failures),
    the table {kind: {"count", "allowed", "rule"}}, "unbudgeted" holding the lines of no
    kind."""
    by_kind = {name: [] for name, _, _ in WARNING_KINDS}
    unbudgeted = []
    for line in lines:
        for name, pattern, _rule in WARNING_KINDS:
            m = pattern.search(line)
            if m:
                by_kind[name].append(m)
                break
        else:
            unbudgeted.append(line)
    failures = []
    table = {}
    rules = {name: rule for name, _, rule in WARNING_KINDS}
    for name, matches in by_kind.items():
        allowed = None
        if name == "HID listing refused a bridge node":
            paths = [m.group(1).lower() for m in matches]
            twice = sorted({p for p in paths if paths.count(p) > 1})
            allowed = len(set(paths))
            if twice:
                failures.append(f"WARNING '{name}' told more than once for {twice[:5]} (once per path)")
        elif name == "no-data episode":
            allowed = 0
            for bridge in sorted({m.group(1) for m in matches}):
                got = {line: sum(1 for m in matches if m.group(1) == bridge and line in m.group(0))
                       for line in EPISODE_LINES}
                may = episodes_allowed(host, bridge, until)
                allowed += may * len(EPISODE_LINES)
                over = {line: n for line, n in got.items() if n > may}
                if over:
                    failures.append(f"WARNING '{name}' of bridge {bridge}: {over} over {may} (once per episode; "
                                    f"silences {[(wall(a), round(b - a)) for a, b in silences(host, bridge, until)]})")
        elif name == "puller stepped past the emptied ring":
            allowed = host.ring_resets
            jumps = [(int(m.group(1)), int(m.group(2))) for m in matches]
            lost = [j for j in jumps if j[1] - j[0] != 1]
            if lost:
                failures.append(f"WARNING '{name}': advertisements lost, the cursor stepped {lost[:5]}")
            if len(jumps) > allowed:
                failures.append(f"WARNING '{name}' {len(jumps)} times, over {allowed} (one step per emptied ring)")
        elif name == "badge link without a secure relay":
            allowed = len(host.connects) + sum(1 for c in host.commands if c["command"] == "badgelink_commands")
            if len(matches) > allowed:
                failures.append(f"WARNING '{name}' {len(matches)} times, over {allowed} (once per connect or command)")
        elif name == "badge-link session opened for a command":
            allowed = sum(1 for c in host.commands if c["command"] == "badgelink_commands")
            if len(matches) > allowed:
                failures.append(f"WARNING '{name}' {len(matches)} times, over {allowed} (once per command)")
        elif name == "signed status on the link a range-in replaced":
            ins = [tc for changes in host.range_changes.values() for tc, going_in in changes if going_in]
            allowed = sum(1 for c in host.commands if c["command"] == "badgelink_commands"
                          and any(0 <= c["t"] - tc <= RANGE_IN_LINK_S for tc in ins))
            if len(matches) > allowed:
                failures.append(f"WARNING '{name}' {len(matches)} times, over {allowed} "
                                f"(once per command within {RANGE_IN_LINK_S:.0f} s of a range-in)")
        elif name == "start-up":
            texts = [m.group(1) for m in matches]
            allowed = len(set(texts))
            again = sorted({t for t in texts if texts.count(t) > 1})
            if again:
                failures.append(f"WARNING '{name}' lines told again: {again}")
        table[name] = {"count": len(matches), "allowed": allowed, "rule": rules[name]}
    table["unbudgeted"] = {"count": len(unbudgeted), "allowed": 0, "rule": "none of the kinds above"}
    if unbudgeted:
        failures.append(f"{len(unbudgeted)} WARNING lines of no budgeted kind, first: "
                        f"{[line[:200] for line in unbudgeted[:3]]}")
    return table, failures


def acknowledgements(host):
    """The hosts' answers to console commands on the diagnostics topic, by request id:
    (time, payload) of the first."""
    with host.lock:
        lines = list(host.broker_lines)
    out = {}
    for t, topic, payload in lines:
        if not topic.endswith("/diagnostics"):
            continue
        try:
            ack = json.loads(payload)
        except ValueError:
            continue
        if isinstance(ack, dict) and isinstance(ack.get("request_id"), str):
            out.setdefault(ack["request_id"], (t, ack))
    return out


def badge_of_mac(host, mac):
    """The serial of the badge the driver knows by this radio address, or None."""
    return next((serial for serial, b in host.badges.items() if b["mac"].upper() == str(mac).upper()), None)


def badge_reachable_all_through(host, mac, begin, end):
    """The badge was in range from CONNECT_RANGE_SETTLE_S before `begin` to `end`, through a
    bridge plugged all that time."""
    badge = badge_of_mac(host, mac)
    if badge is None:
        return False
    plugged = any(span["from"] <= begin - CONNECT_RANGE_SETTLE_S and (span["to"] is None or span["to"] > end)
                  for span in host.spans.get(host.badges[badge]["bridge"], ()))
    return plugged and range_steady(host, badge, begin - CONNECT_RANGE_SETTLE_S, end) is True


def command_outcome(c, ack):
    """What an acknowledgement says of the command's work, as the report lists it."""
    if ack is None:
        return "no answer"
    status = str(ack.get("status"))
    if ack.get("error"):
        status += f" {ack['error']}"
    if c["command"] == "badgelink_commands":
        return f"{status} session {json.dumps(ack.get('session'))}"
    if c["command"] == "collect_logs":
        bundle = ack.get("bundle_id")
        return f"{status} " + ("with a bundle_id" if isinstance(bundle, str) and bundle else
                               f"without a bundle_id ({str(ack.get('message'))[:80]})")
    return status


def command_verdict(host, c, acks, until):
    """One console command's verdict: (True, None) when acknowledged within COMMAND_LIMIT_S
    with "ok" and an answer that says its work was done, (None, None) while it may still be
    answered, else (False, why). A badge-link command names its session (a badge in range
    all through is reached); one whose badge's range or bridge changed meanwhile may also
    end unreachable. A log bundle is named by its bundle_id, one the console took (once
    read)."""
    got = acks.get(c["request_id"])
    name = f"command {c['command']} ({c['request_id']})"
    if got is None or got[0] - c["t"] > COMMAND_LIMIT_S:
        if got is None and until - c["t"] <= COMMAND_LIMIT_S:
            return None, None
        return False, f"{name} not answered within {COMMAND_LIMIT_S:g} s"
    t, ack = got
    said = json.dumps({k: ack.get(k) for k in ("status", "error", "message", "session", "bundle_id") if k in ack})
    if c["command"] == "badgelink_commands":
        steady = badge_reachable_all_through(host, c.get("mac"), c["t"], t)
        if ack.get("status") == "ok" and ack.get("session") not in (None, False, ""):
            return True, None
        if not steady and ack.get("error") == "unreachable":
            return True, None
        return False, (f"{name} answered {said}, not ok with a session"
                       + (" (its badge in range all through)" if steady else ""))
    if ack.get("status") != "ok":
        return False, f"{name} answered {said}, not ok"
    if c["command"] == "collect_logs":
        bundle = ack.get("bundle_id")
        if not (isinstance(bundle, str) and bundle):
            return False, f"{name} answered {said}, with no bundle_id"
        if host.console_bundles is not None and bundle not in host.console_bundles:
            return False, f"{name} answered {said}: the console took no such bundle"
    return True, None


def command_outcomes(host):
    """Per command, its acknowledgements by what they say (command_outcome), counted."""
    acks = acknowledgements(host)
    out = {}
    for c in host.commands:
        got = acks.get(c["request_id"])
        row = out.setdefault(c["command"], {})
        said = command_outcome(c, got and got[1])
        row[said] = row.get(said, 0) + 1
    return dict(sorted(out.items()))


def judge_commands(host, until):
    """Each console command the driver sent acknowledged within COMMAND_LIMIT_S with an
    answer that says its work was done: failures naming each that was not."""
    acks = acknowledgements(host)
    verdicts = (command_verdict(host, c, acks, until) for c in host.commands)
    return [why for ok, why in verdicts if ok is False]


def judge_connects(host):
    """Each logon connect ended within its budget and CONNECT_MARGIN_S, and as its badge's
    range says: ok for a badge in range from CONNECT_RANGE_SETTLE_S before the request to
    its answer through a bridge plugged all that time, else not ok with an answer for a
    badge out of range. A connect whose badge changed range meanwhile, or whose tile names
    no badge the driver knows, is judged by its end only."""
    failures = []
    for c in host.connects:
        name = f"logon connect of {c['display']!r} at {wall(c['t'])}"
        r = c["result"]
        if r is None:
            failures.append(f"{name}: no result within {CONNECT_BUDGET_MS / 1000 + CONNECT_MARGIN_S:g} s")
            continue
        badge = c["badge"]
        if badge is None:
            continue
        steady = range_steady(host, badge, c["t"] - CONNECT_RANGE_SETTLE_S, c["end"])
        bridge = host.badges[badge]["bridge"]
        plugged = any(span["from"] <= c["t"] - CONNECT_RANGE_SETTLE_S and (span["to"] is None or span["to"] > c["end"])
                      for span in host.spans.get(bridge, ()))
        said = f"{r.get('error_code')} {r.get('message')!r} after {c['end'] - c['t']:.1f} s"
        if steady is True and plugged and not r.get("ok"):
            failures.append(f"{name}: badge in range all through, the connect ended {said}")
        elif steady is False and (r.get("ok") or r.get("error_code") not in OUT_OF_RANGE_ANSWERS):
            failures.append(f"{name}: badge out of range all through, the connect ended "
                            f"{'ok' if r.get('ok') else said}")
    return failures


def wal_left(host):
    """Write-ahead logs left beside a host's databases after its stop: (path, kB)."""
    out = []
    for root, _dirs, names in os.walk(host.dir):
        if os.path.join(host.dir, "peers") in root:
            continue
        for n in names:
            if n.endswith("-wal"):
                path = os.path.join(root, n)
                out.append((os.path.relpath(path, host.dir), proc_sample.path_size_kb(path)))
    return sorted(out)


def stop_failures(host, code):
    """What a host's stop says: a status other than 0 fails; after a clean stop every
    database connection is closed, and the last close folds its write-ahead log back into
    the database, so a -wal file left fails. Returns (failures, the logs left)."""
    if code is None:
        return [], []
    if code != 0:
        return [f"stopped with status {code}"], []
    left = wal_left(host)
    return ([f"write-ahead logs left after a clean stop: {left}"] if left else []), left


def judge(host, minutes, active_end_t, start_t, rest=None):
    """The run's failures for one host, and the per-channel event results. The host is
    stopped first (Host.finish): its stop's status, what it leaves and the lines it
    writes are judged with the rest; `rest` (begin, end) is the rest whose lines a minute
    are judged."""
    code = host.finish()
    failures, host.wal = stop_failures(host, code)
    host.stop_judged = True
    lines = sorted([(t, LogCounter.level(line) or "ERROR", line) for t, line in host.logs.errors] +
                   [(t, "WARNING", line) for t, line in host.logs.warning_lines], key=lambda x: x[0])
    excused, host.pull_table = pull_excuses(host, lines)
    host.excused = [lines[i] for i in sorted(excused)]
    uncaused = [line for i, (_t, level, line) in enumerate(lines) if level != "WARNING" and i not in excused]
    if uncaused:
        failures.append(f"{len(uncaused)} ERROR lines the driver did not cause, first: {uncaused[0][:300]}")
    host.warnings_not_excused = [(t, line) for i, (t, level, line) in enumerate(lines)
                                 if level == "WARNING" and i not in excused]
    host.warning_table, over = warning_budgets(host, [line for _t, line in host.warnings_not_excused], now())
    failures += over
    host.pipe_table, over = judge_pipe_errors(host)
    failures += over
    host.rest_lines = rest_lines(host, *(rest or (None, None)))
    failures += judge_rest_lines(host.rest_lines)
    bad = [a for a in host.answers if not a[2]]
    if bad:
        failures.append(f"{len(bad)} steps answered wrong or late: "
                        f"{[f'{step} at {wall(t)}: {detail} in {secs} s' for t, step, _, detail, secs in bad[:5]]}")
    failures += judge_commands(host, now())
    failures += judge_connects(host)
    if minutes >= 15:
        host.memory_level = memory_level(host, minutes, active_end_t, start_t)
        host.count_levels = count_levels(host, minutes, active_end_t, start_t)
        if not host.sanitized:
            failures += judge_level(host.memory_level)
        failures += judge_counts(host.count_levels)
    events = match_events(host)
    limits = {"console": host.console_limit_s, "broker": BROKER_LIMIT_S}
    for name, got in events.items():
        if got["late"]:
            failures.append(f"{len(got['late'])} device events at the {name} later than {limits[name]:g} s: "
                            f"{got['late'][:5]}")
        if got["missing"]:
            failures.append(f"{len(got['missing'])} device events never reached the {name}: {got['missing'][:5]}")
        if got["extra"]:
            failures.append(f"{len(got['extra'])} device events at the {name} that no cause explains: "
                            f"{got['extra'][:5]}")
    return failures, events


def rest_seconds(total_s):
    """The rest phase: the last sixth of a run, and in runs of 15 minutes and
    more at least 10 minutes (at most a third), so that the rarest routes at
    rest (the settings fetch every 5 minutes) are counted more than once."""
    if total_s < 15 * 60:
        return total_s / 6
    return max(total_s / 6, min(600.0, total_s / 3))


class Stopped(Exception):
    pass


def _stopped(*_):
    raise Stopped("stopped by SIGTERM (a time limit?)")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--minutes", type=float, default=30)
    p.add_argument("--seed", type=int, default=None, help="the driver's dice (default: a new seed, printed)")
    args = p.parse_args()
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 31)
    # A time limit's SIGTERM stops the hosts and writes the report like any other end.
    signal.signal(signal.SIGTERM, _stopped)
    minutes = args.minutes
    args.out = os.path.abspath(args.out)
    args.build = os.path.abspath(args.build)
    total_s = minutes * 60
    rest_s = rest_seconds(total_s)
    os.makedirs(args.out, exist_ok=True)

    env_base = dict(os.environ)
    for n in ("http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"):
        env_base.pop(n, None)
    env_base.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1")
    # A smaller quarantine than ASan's 256 MB, so the resident figure levels off within the warm-up.
    env_base["ASAN_OPTIONS"] += ":quarantine_size_mb=16:thread_local_quarantine_size_kb=256"
    env_base.setdefault("LSAN_OPTIONS", f"suppressions={ROOT}/tests/lsan_toolkit.supp")
    env_base.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")

    bridge = "D0C0FFEE0B01"
    # The first host's badges belong to the console's organisation, so that a badge-link
    # command reaches them: a badge of nobody speaks no secure relay and opens no session.
    badge = {"serial": "BG0001", "mac": "C0:FF:EE:00:00:01", "name": "Ada", "owner": "org"}
    first = Host("durer", "TalvenorDurerServiceTestHooks", args.out, args.build,
                 {"bridges": [{"serial": bridge, "generation": 2, "firmware": "1.4.20",
                               "badges": [dict(badge, firmware="2.0.1")]}]}, seed)
    first.serves_https = True
    # The second host's badge stays in range all through: its advertisements are most of what it stores.
    second = Host("durer_v2", "TalvenorDurerServiceV2TestHooks", args.out, args.build,
                  {"bridges": [{"serial": "D0C0FFEE0C01", "generation": 2, "firmware": "1.4.20",
                                "badges": [{"serial": "BG0002", "mac": "C0:FF:EE:00:00:02", "name": "Bea",
                                            "firmware": "2.0.1"}]}],
                   "key_storage": [{"serial": "KS9001"}]},
                  seed + 1)
    # A second bridge with its badge, plugged by the driver, stays on the second host for the
    # whole run: two badges in range all through, as on a PC with two bridges.
    second.owed = [("plug bridge2 kept", lambda: step_device(second, ["bridge2"], keep=True))]
    # Every run, however short, has a version 1 bridge and a logon connect among its steps.
    first.owed = [("plug bridge1", lambda: step_device(first, ["bridge1"])),
                  ("logon connect", lambda: step_logon(first, connect=True))]
    hosts = [first, second]
    report = {"minutes": minutes, "seed": seed, "hosts": {}}
    status = 1
    try:
        for h in hosts:
            h.start(env_base)
        start_t = now()
        active_end_t = start_t + total_s - rest_s
        end_t = start_t + total_s
        last_logs = [now() - 240]  # the first bundle after a minute
        plans = {
            "durer": (["bridge2", "bridge1", "usb_badge", "fido_key", "key_storage"],
                      [lambda: step_range(first, bridge, badge), lambda: step_command(first, last_logs),
                       lambda: step_command(first, last_logs), lambda: step_logon(first),
                       lambda: step_control_pipe(first), lambda: step_https(first)]),
            "durer_v2": (["bridge2", "key_storage"], []),
        }
        next_sample = now()
        next_step = now() + 5
        rest = None  # rest phase: (start, [marks])
        route_marks = []
        print(f"soak: {minutes:g} min in {args.out} (rest from minute {(total_s - rest_s) / 60:g}), "
              f"seed {seed} (--seed {seed} drives the same steps)", flush=True)
        while now() < end_t:
            t = now()
            for h in hosts:
                if h.agent.poll() is not None:
                    raise RuntimeError(f"{h.name} ended with status {h.agent.returncode} (see {h.log_path})")
                h.poll_events()
                h.logs.read()
            if t >= next_sample:
                next_sample += SAMPLE_EVERY
                for h in hosts:
                    h.logs.read()
                    s = proc_sample.sample(h.agent.pid, {})
                    s["db_kb"] = proc_sample.path_size_kb(os.path.join(h.dir, "ProgramData"))
                    s["log_kb"] = proc_sample.path_size_kb(h.log_path)
                    s["levels"] = dict(h.logs.counts)
                    s["routes"] = h.routes()
                    s["minute"] = round((s["t"] - start_t) / 60, 2)
                    h.samples.append(s)
                    with open(os.path.join(h.dir, "samples.jsonl"), "a") as f:
                        f.write(json.dumps(s) + "\n")
            if t < active_end_t:
                if t >= next_step:
                    next_step = t + first.rng.uniform(1.5, 4.0)
                    for h in hosts:
                        drive(h, plans[h.name][0], plans[h.name][1], last_logs)
            elif rest is None:
                # The rest: the driver's own devices pulled, badges back in range, a document
                # with a bridge-settings section for the first half, none for the second.
                # A device plugged a moment ago is given the few seconds a person takes, as
                # every pull is: free seconds of the agent's, not those a logon connect held.
                wait_until_settled(hosts)
                for h in hosts:
                    for serial in sorted(h.plugged):
                        pull(h, serial)
                # Bounded like the settle: a hold outlasting it leaves the badge out, and the rest's
                # judges see a badge out of range.
                give_up = now() + 60.0
                while badge["serial"] in first.out_of_range and now() < give_up:
                    first.logs.read()
                    step_range(first, bridge, badge)
                    if badge["serial"] in first.out_of_range:
                        time.sleep(0.5)
                rest = t
                for h in hosts:
                    h.put_settings(dict(h.settings_doc, bridge_settings={"fido_bridge_enabled": True}))
                    # As a console does when its document changes: the PC is told to fetch it.
                    h.mqtt_command("refresh_settings")
                settle = min(20, rest_s / 8)
                route_marks.append(t + settle)
                print(f"soak: rest from minute {(t - start_t) / 60:.1f}", flush=True)
            if rest is not None and len(route_marks) == 1 and t >= rest + rest_s / 2:
                for h in hosts:
                    h.put_settings(h.settings_doc)
                    h.mqtt_command("refresh_settings")
                route_marks.append(None)
            time.sleep(0.5)
        # The last causes (the rest's pulls) are given each channel's limit to arrive.
        last_cause = max((c[0] for h in hosts for c in h.caused), default=now())
        deadline = last_cause + max(max(h.console_limit_s for h in hosts), BROKER_LIMIT_S) + 1
        while now() < deadline and not all(arrived(h) for h in hosts):
            for h in hosts:
                h.poll_events()
            time.sleep(0.5)
        for h in hosts:
            h.poll_events()
            h.logs.read()
        # Both stopped before either is judged: what a stop writes is judged as the rest is.
        for h in hosts:
            h.read_console_bundles()
            h.finish()
        failed = []
        for h in hosts:
            failures, events = judge(h, minutes, active_end_t, start_t,
                                     (route_marks[0], end_t) if route_marks else None)
            write_heard(h)
            write_steps(h)
            rest_routes = rest_table(h.samples, route_marks[0], end_t) if route_marks else {}
            if rest_routes:
                # The halves apart, counts only: with the bridge-settings section, then without.
                half = rest + rest_s / 2
                rest_routes["halves"] = [rest_table(h.samples, route_marks[0], half).get("requests"),
                                         rest_table(h.samples, half + min(20, rest_s / 8), end_t).get("requests")]
            mem = {f: [h.samples[0][f], max(s[f] for s in h.samples), h.samples[-1][f]]
                   for f in MEMORY_FIELDS + ("threads", "fds", "db_kb", "log_kb")} if h.samples else {}
            report["hosts"][h.name] = {
                "failures": failures,
                "levels": h.logs.counts,
                "warnings_not_caused": len(h.warnings_not_excused),
                "warnings_by_text": h.logs.warnings_by_text(h.warnings_not_excused),
                "caused_warnings_by_text": h.logs.warnings_by_text(
                    [(t, line) for t, level, line in h.excused if level == "WARNING"]),
                "pull_excuses": h.pull_table,
                "pipe_errors": h.pipe_table,
                "rest_lines": h.rest_lines,
                "trace_lines_by_text": dict(sorted(h.logs.traces.items(), key=lambda kv: -kv[1])[:15]),
                "errors": [("caused " if any(e[2] == line and e[0] == t for e in h.excused) else "") + line
                           for t, line in h.logs.errors][:40],
                "actions": dict(sorted(h.actions.items())),
                "device_events": dict(
                    {name: delay_figures(got["delays"], [d for d in getattr(h, "event_details", []) if d[3] == name],
                                         {"console": h.console_limit_s, "broker": BROKER_LIMIT_S}[name])
                     for name, got in events.items()},
                    caused=len(h.caused), quiet_arms=len(h.quiet), held_s=round(h.quiet_within(0, now()), 1)),
                "first_max_last": mem,
                "fd_kinds_since_warm_up": fd_change(h, start_t),
                "first_last_third": thirds(judged_window(h, minutes, active_end_t, start_t)),
                "slopes_per_hour": slopes_per_hour(judged_window(h, minutes, active_end_t, start_t)),
                "memory_level": h.memory_level,
                "count_levels": h.count_levels,
                "warning_budgets": h.warning_table,
                "answers": answer_counts(h),
                "command_outcomes": command_outcomes(h),
                "connects": [{"at": wall(c["t"]), "display": c["display"], "badge": c["badge"],
                              "seconds": round(c["end"] - c["t"], 2) if c["end"] else None,
                              "result": c["result"] and {k: c["result"].get(k) for k in ("ok", "error_code", "message")}}
                             for c in h.connects],
                "sanitized": h.sanitized,
                "rest_routes": rest_routes,
                "routes_total": h.samples[-1]["routes"] if h.samples else {},
            }
            failed += [f"{h.name}: {x}" for x in failures]
            plot(h.samples, os.path.join(h.dir, "curves.svg"), f"{h.name}: memory (MB, left), threads and descriptors")
        report["failures"] = failed
        status = 1 if failed else 0
    except Exception as e:
        report["failures"] = [f"soak could not run: {e}"]
        print(f"soak: {e}", file=sys.stderr)
    finally:
        for h in hosts:
            code = h.finish()
            report["hosts"].setdefault(h.name, {})["exit_status"] = code
            if not h.stop_judged:  # a run that ended before its judging
                failures, h.wal = stop_failures(h, code)
                report["failures"] += [f"{h.name}: {f}" for f in failures]
                if failures:
                    status = 1
            if code == 0:
                report["hosts"][h.name]["wal_left_kb"] = dict(h.wal)
    with open(os.path.join(args.out, "report.json"), "w") as f:
        json.dump(report, f, indent=1)
    text = summary(report)
    with open(os.path.join(args.out, "report.txt"), "w") as f:
        f.write(text)
    print(text)
    return status


def plot(samples, path, title):
    """The curves of one host as an SVG file: memory in MB on the left scale,
    threads and descriptors on the right one, minutes along the bottom."""
    if len(samples) < 2:
        return
    w, h, pad = 900, 420, 50
    minutes = [s["minute"] for s in samples]
    x = lambda m: pad + (w - 2 * pad) * (m - minutes[0]) / max(1e-9, minutes[-1] - minutes[0])  # noqa: E731
    mem_top = max(max(s[f] for f in MEMORY_FIELDS) for s in samples) / 1024 * 1.1
    count_top = max(max(s["threads"], s["fds"]) for s in samples) * 1.1
    colours = {"rss_kb": "#1f77b4", "pss_kb": "#ff7f0e", "private_kb": "#2ca02c", "anon_kb": "#d62728",
               "threads": "#9467bd", "fds": "#8c564b"}
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" font-family="sans-serif" font-size="12">',
           f'<rect width="{w}" height="{h}" fill="white"/><text x="{pad}" y="20">{title}</text>',
           f'<line x1="{pad}" y1="{h - pad}" x2="{w - pad}" y2="{h - pad}" stroke="black"/>',
           f'<text x="{pad}" y="{h - pad + 18}">{minutes[0]:.0f} min</text>',
           f'<text x="{w - pad - 40}" y="{h - pad + 18}">{minutes[-1]:.0f} min</text>',
           f'<text x="4" y="{pad}">{mem_top:.0f} MB</text><text x="{w - pad + 4}" y="{pad}">{count_top:.0f}</text>']
    for i, (field, colour) in enumerate(colours.items()):
        top, scale = (mem_top, 1024) if field.endswith("_kb") else (count_top, 1)
        points = " ".join(f"{x(s['minute']):.1f},{h - pad - (h - 2 * pad) * s[field] / scale / top:.1f}"
                          for s in samples)
        out.append(f'<polyline fill="none" stroke="{colour}" stroke-width="1.5" points="{points}"/>')
        out.append(f'<text x="{pad + 10 + i * 130}" y="38" fill="{colour}">{field}</text>')
    out.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def summary(report):
    lines = [f"soak of {report['minutes']:g} min, seed {report.get('seed')}: "
             f"{'FAILED' if report.get('failures') else 'passed'}"]
    for name, h in report["hosts"].items():
        lines.append(f"== {name}: levels {h.get('levels')}, WARNING lines not caused by the driver "
                     f"{h.get('warnings_not_caused')}, exit {h.get('exit_status')}")
        for title, key in (("lines excused by the pulls", "pull_excuses"),
                           ("WARNING lines by kind", "warning_budgets"),
                           ("[PIPE] failure lines by kind", "pipe_errors")):
            if h.get(key):
                lines.append(f"   {title} (count/allowed): " + ", ".join(
                    f"{kind} {v['count']}/{v['allowed']}" for kind, v in h[key].items()))
        r = h.get("rest_lines")
        if r:
            lines.append(f"   lines through the rest ({r['minutes']} min): {r['lines']}, {r['per_minute']} a minute, "
                         f"busiest minute {r['busiest_minute']} (at most {r['budget']})")
        if h.get("answers"):
            lines.append("   answers (ok/failed): " + ", ".join(
                f"{step} {v['ok']}/{v['failed']}" for step, v in h["answers"].items()))
        if h.get("command_outcomes"):
            lines.append("   command outcomes: " + "; ".join(
                f"{command}: " + ", ".join(f"{said} x{n}" for said, n in outcomes.items())
                for command, outcomes in h["command_outcomes"].items()))
        if h.get("connects"):
            lines.append("   logon connects: " + ", ".join(
                f"{c['display']} {'ok' if c['result'] and c['result']['ok'] else (c['result'] or {}).get('error_code')}"
                f" {c['seconds']} s" for c in h["connects"]))
        level = h.get("memory_level")
        if level:
            rest_slope = level.get("rest_slope_per_hour")
            lines.append(f"   anon_kb by level: first peak at minute {level['peak_minute']:g} "
                         f"({level['peak_threads']} threads), {level['after_peak_kb']:g} kB after it, "
                         f"{level['through_rest_kb']} kB through the rest (step {level.get('step_kb')} kB, "
                         f"{level.get('step_from_warm_up_kb')} kB from the warm-up's "
                         f"{level.get('after_warm_up_kb')} kB, each at most {LEVEL_STEP_LIMIT_KB}), slope through the rest "
                         f"{'-' if rest_slope is None else format(rest_slope, 'g')}/h "
                         f"(at most {GROWTH_LIMITS_PER_H['anon_kb']:g})"
                         f"{', not judged under AddressSanitizer' if h.get('sanitized') else ''}")
        for field, c in h.get("count_levels", {}).items():
            rest_slope = c.get("rest_slope_per_hour")
            lines.append(f"   {field} by level: the driving's lowest floor {c['lowest_driving']:g} at minute "
                         f"{c['lowest_minute']:g}, {c['through_rest']:g} through the rest (step {c['step']:g}, "
                         f"at most {COUNT_STEP_LIMITS[field]}), slope through the rest "
                         f"{'-' if rest_slope is None else format(rest_slope, 'g')}/h "
                         f"(at most {GROWTH_LIMITS_PER_H[field]:g})")
        if "wal_left_kb" in h:
            lines.append(f"   write-ahead logs left after the stop: {h['wal_left_kb'] or 'none'}")
        events = h.get("device_events", {})
        lines.append(f"   device events caused {events.get('caused')}, CTAP-quiet arms {events.get('quiet_arms')} "
                     f"holding {events.get('held_s')} s")
        for channel in CHANNELS:
            if channel in events:
                e = events[channel]
                lines.append(f"   at the {channel}: reached {e['reached']}, median {e['median_delay_s']} s, "
                             f"largest {e['max_delay_s']} s (limit {e['limit_s']:g} s); slowest {e['slowest'][:4]}")
        split = h.get("first_last_third", {})
        slopes = h.get("slopes_per_hour", {})
        for field, (a, m, b) in h.get("first_max_last", {}).items():
            line = f"   {field:11s} first {a:>9} max {m:>9} last {b:>9}"
            if field in split:
                line += f"   driving medians: first third {split[field][0]:>9g} last third {split[field][1]:>9g}"
            if field in slopes:
                rule = " (judged by level, above)" if field in FLOOR_FIELDS + ("anon_kb",) else " (no rule)"
                line += f"   floors' slope {slopes[field]:g}/h{rule}"
            lines.append(line)
        if h.get("fd_kinds_since_warm_up"):
            lines.append(f"   descriptors by kind, last sample less the first after the warm-up: "
                         f"{h['fd_kinds_since_warm_up']}")
        r = h.get("rest_routes")
        if r:
            lines.append(f"   rest ({r['minutes']} min): requests {r['requests']}, per hour {r['per_hour']}")
            if r.get("halves"):
                lines.append(f"   rest halves, requests with the bridge-settings section {r['halves'][0]}, "
                             f"without {r['halves'][1]}")
        lines.append(f"   actions: {h.get('actions')}")
    for f in report.get("failures", []):
        lines.append("FAIL " + f)
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    sys.exit(main())
