#!/usr/bin/env python3
"""Writes cmake/rest_symbol_order.txt: the functions the programs run at rest, first.

The Release link (CMakeLists.txt) hands the file to lld (--symbol-ordering-file), which
places the listed functions first in their output sections, in the file's order. Once the
start-up pages are released, the code the service runs at rest then comes back on a few
adjacent pages instead of one 64 KB fault-around window per function scattered over the text.

How: each program of a Release tree runs `debug` in a sandbox of its own (every file under a
temporary folder, the trust wrapper first on PATH, a free loopback port for the local HTTPS
service, the console at a closed loopback port) under valgrind's callgrind with its
instrumentation off; once the program logs that its start-up pages are released, the
instrumentation goes on for --seconds, and every function of the program's own executable
that ran in that time is listed. The shipped service comes first, then what the second host
adds, then what the test executable adds on the simulated machine with a bridge and two badges.

    scripts/rest_symbol_order.py [--build build/bench] [--seconds 90]

Needs valgrind (callgrind_control) and a Release tree with the three programs built. Names the
next link does not find are skipped (--no-warn-symbol-ordering), so a stale file costs density,
never a build.
"""

import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

SIMULATED_BRIDGE = """{"bridges": [{"serial": "BR0001", "generation": 2, "firmware": "1.4.20",
  "badges": [{"serial": "BG0001", "mac": "C0:FF:EE:00:00:01", "name": "Ada"},
             {"serial": "BG0002", "mac": "C0:FF:EE:00:00:02", "name": "Bob"}]}]}"""

# What a program writes once its start-up pages are released: the first host logs it, the
# second releases them after its first health check.
SERVICE_RELEASED = re.compile(r"start-up pages released")
SECOND_HOST_RELEASED = re.compile(r'"event": "health_check"')

# (program, scenario of the simulated machine or None, its release line)
PROGRAMS = [
    ("TalvenorDurerService", None, SERVICE_RELEASED),
    ("TalvenorDurerServiceV2", None, SECOND_HOST_RELEASED),
    ("TalvenorDurerServiceTestHooks", SIMULATED_BRIDGE, SERVICE_RELEASED),
]
# callgrind names a recursion's deeper levels "f'2", "f'3".
RECURSION = re.compile(r"'\d+$")


def free_loopback_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sandbox_env(folder: Path):
    """The environment bench/service_sandbox.h gives the service, under `folder`."""
    wrapper = ROOT / "tests" / "fixtures" / "update_ca_wrapper"
    if not wrapper.exists() or not Path("/usr/sbin/update-ca-certificates").exists():
        sys.exit("no trust wrapper or update-ca-certificates: the service must not start without them")
    for sub in ("ProgramData", "pipes", "ca/local", "bin"):
        (folder / sub).mkdir(parents=True, exist_ok=True)
    (folder / "bin" / "update-ca-certificates").symlink_to(wrapper)
    env = dict(os.environ)
    env.update({
        "PROGRAMDATA": str(folder / "ProgramData"),
        "TALVENOR_REGISTRY": str(folder / "registry.db"),
        "TALVENOR_PIPE_DIR": str(folder / "pipes"),
        "TALVENOR_LOCAL_CA_DIR": str(folder / "ca" / "local"),
        "PATH": str(folder / "bin") + ":" + env.get("PATH", "/usr/bin:/bin"),
        "DURER_PORT": str(free_loopback_port()),
        "GNUTLS_NO_IMPLICIT_INIT": "1",
        "TALVENOR_API_BASE_URL": "https://127.0.0.1:9/api/",
        "TALVENOR_CLOUD_SYNC_URL": "https://127.0.0.1:9/api/",
        "DISPLAY": "",
    })
    return env


def read_text(path: Path):
    try:
        return path.read_text(errors="replace")
    except OSError:
        return ""


def released(folder: Path, output: Path, line):
    """Whether the program has written its start-up page release (console or log file)."""
    if line.search(read_text(output)):
        return True
    for p in folder.rglob("*.log"):
        if p.is_file() and p.stat().st_size < (64 << 20) and line.search(read_text(p)):
            return True
    return False


def stop(proc):
    if proc.poll() is not None:
        return
    proc.send_signal(signal.SIGINT)
    try:
        proc.wait(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def functions_that_ran(profile: Path, executable: Path):
    """Mangled names of the executable's functions with a cost in a callgrind profile."""
    objects, names = {}, {}
    ran = []
    current_ob = None
    exe = str(executable.resolve())
    ref = re.compile(r"^\((\d+)\)(?: (.*))?$")
    for line in read_text(profile).splitlines():
        key, _, rest = line.partition("=")
        if key not in ("ob", "fn", "cob", "cfn"):
            continue
        m = ref.match(rest)
        if m:
            ident, text = m.group(1), m.group(2)
        else:  # an uncompressed name
            ident, text = rest, rest
        table = objects if key in ("ob", "cob") else names
        if text is not None:
            table[ident] = text
        if key == "ob":
            current_ob = objects.get(ident)
        elif key == "fn" and current_ob is not None and os.path.realpath(current_ob) == exe:
            name = names.get(ident)
            if name:
                name = RECURSION.sub("", name)
            # An address for a name: code without a symbol (the PLT).
            if name and not name.startswith("0x") and name not in ran:
                ran.append(name)
    return ran


def profile(build: Path, program: str, scenario, release_line, seconds: int, start_timeout: int):
    executable = build / program
    if not executable.exists():
        sys.exit(f"{executable} is missing: build it in Release first")
    folder = Path(tempfile.mkdtemp(prefix="talvenor_rest_order_"))
    try:
        env = sandbox_env(folder)
        if scenario:
            (folder / "scenario.json").write_text(scenario)
            env["TALVENOR_TEST_SCENARIO"] = str(folder / "scenario.json")
        out_file = folder / "callgrind.out"
        output = folder / "output.txt"
        with open(output, "wb") as out:
            proc = subprocess.Popen(
                ["valgrind", "--tool=callgrind", "--instr-atstart=no", "--demangle=no",
                 "--compress-strings=yes", f"--callgrind-out-file={out_file}", str(executable), "debug"],
                env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, cwd=folder)
        try:
            give_up = time.monotonic() + start_timeout
            while not released(folder, output, release_line):
                if proc.poll() is not None:
                    sys.exit(f"{program} ended before its start-up release:\n{read_text(output)[-4000:]}")
                if time.monotonic() > give_up:
                    sys.exit(f"{program} did not release its start-up pages within {start_timeout} s")
                time.sleep(0.5)
            time.sleep(2)  # the release itself is over
            subprocess.run(["callgrind_control", "--instr=on", str(proc.pid)], check=True,
                           stdout=subprocess.DEVNULL)
            time.sleep(seconds)
            subprocess.run(["callgrind_control", "--dump", str(proc.pid)], check=True, stdout=subprocess.DEVNULL)
            # The stop's code is not the rest's: nothing more is counted.
            subprocess.run(["callgrind_control", "--instr=off", str(proc.pid)], check=True,
                           stdout=subprocess.DEVNULL)
        finally:
            stop(proc)
        # Only the dump asked for (callgrind.out.1); the one written at exit holds the stop.
        dumps = sorted(p for p in folder.glob("callgrind.out.*") if p.suffix[1:].isdigit())
        ran = []
        for dump in dumps:
            for name in functions_that_ran(dump, executable):
                if name not in ran:
                    ran.append(name)
        if not ran:
            sys.exit(f"no function of {program} ran at rest in the profile: is it the Release build?")
        print(f"{program}: {len(ran)} functions ran at rest", file=sys.stderr)
        return ran
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=Path, default=ROOT / "build" / "bench", help="Release tree")
    parser.add_argument("--seconds", type=int, default=90, help="time profiled at rest, per program")
    parser.add_argument("--start-timeout", type=int, default=600, help="longest start-up under valgrind")
    parser.add_argument("--out", type=Path, default=ROOT / "cmake" / "rest_symbol_order.txt")
    args = parser.parse_args()
    if shutil.which("valgrind") is None or shutil.which("callgrind_control") is None:
        sys.exit("valgrind is not installed")
    order = []
    seen = set()
    for program, scenario, release_line in PROGRAMS:
        for name in profile(args.build.resolve(), program, scenario, release_line, args.seconds,
                            args.start_timeout):
            if name not in seen:
                seen.add(name)
                order.append(name)
    args.out.write_text("".join(n + "\n" for n in order))
    print(f"{args.out}: {len(order)} functions", file=sys.stderr)


if __name__ == "__main__":
    main()
