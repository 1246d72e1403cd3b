#!/usr/bin/env python3
"""The include checker refuses every include form that reaches a forbidden
file, and lets through the ones the rules allow.

Runs the checker over a copy of src/ in which each planted include sits in a
file of its own at a known line: each refused plant must be reported with that
file and line, each allowed plant not at all, and nothing else may be reported.
"""
import pathlib
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
CHECKER = ROOT / "scripts" / "check_layers.py"

# (including file to create, target as seen from the tree's root)
FORBIDDEN = [
    # A folder includes one above it in src/LAYERS.
    ("src/core/planted_layer.cpp", "src/service/my_service.h"),
    # A room includes a room beside or above it.
    ("src/devices/protocol/planted_up.cpp", "src/devices/manager/device_manager.h"),
    ("src/logon/names/planted_sideways.cpp", "src/logon/presence/cp_presence_lock.h"),
    ("src/durer/wallet/planted_up.cpp", "src/durer/pwm/orchestrator.h"),
    ("src/durer/trust/planted_sideways.cpp", "src/durer/wallet/wallet_provider.h"),
    ("src/durer_v2/pipe/planted_sideways.cpp", "src/durer_v2/devices/ble_monitor.h"),
    ("src/badge/link/planted_sideways.cpp", "src/badge/firmware/badge_fw_push_service.h"),
    # A folder's top includes one of its rooms.
    ("src/devices/planted_top.cpp", "src/devices/protocol/hid_debug.h"),
    # Shipped code includes a simulated room or the tests' fixtures.
    ("src/service/planted_simulated.cpp", "src/service/simulated/simulated_machine_fake.h"),
    ("src/devices/manager/planted_simulated.cpp", "src/devices/simulated/hid_debug_fake.h"),
    ("src/tools/planted_peers.cpp", "src/badgelink/peers/sim_bridge.h"),
    ("src/events/planted_fixture.cpp", "tests/fixtures/scratch.h"),
]
ALLOWED = [
    # Downwards within a folder, and test code reaching the simulated rooms.
    ("src/devices/manager/planted_down.cpp", "src/devices/protocol/hid_debug.h"),
    ("src/logon/pipe/planted_down.cpp", "src/logon/names/cp_badge_names.h"),
    ("src/service/planted_road_itest.cpp", "src/service/simulated/simulated_machine_fake.h"),
    ("src/devices/manager/planted_fake.h", "src/devices/simulated/hid_debug_fake.h"),
    ("src/service/simulated/planted_test_hooks_main.cpp", "src/devices/simulated/hid_debug_fake.h"),
    # A system header stays unjudged.
    ("src/core/planted_system.cpp", None),
]


def forms(including, target):
    """Every way a source file can name `target`: (form, include line)."""
    src = pathlib.PurePosixPath("src")
    here = pathlib.PurePosixPath(including).parent
    t = pathlib.PurePosixPath(target)
    from_src = t.relative_to(src) if t.parts[0] == "src" else None
    by_include_dir = str(from_src) if from_src else str(t)
    up = pathlib.PurePosixPath(*([".."] * len(here.parts)))
    relative = str(up / t)
    yield "quoted", f'#include "{by_include_dir}"'
    yield "relative", f'#include "{relative}"'
    # A detour through `..` that ends where the plain path does.
    first, rest = by_include_dir.split("/", 1)
    yield "dotdot", f'#include "{first}/../{first}/./{rest}"'
    yield "angle", f"#include <{by_include_dir}>"
    yield "spaced", f'  #  include "{by_include_dir}"'


def main():
    failures = []
    with tempfile.TemporaryDirectory(prefix="check_layers_test.") as tmp:
        tree = pathlib.Path(tmp)
        shutil.copytree(ROOT / "src", tree / "src")
        (tree / "tests" / "fixtures").mkdir(parents=True)
        shutil.copy(ROOT / "tests" / "fixtures" / "scratch.h", tree / "tests" / "fixtures" / "scratch.h")

        clean = subprocess.run([sys.executable, CHECKER, tree], capture_output=True, text=True)
        if clean.returncode != 0:
            print("the unplanted copy fails already:\n" + clean.stderr, file=sys.stderr)
            return 1

        expected = set()
        for group, plants in (("forbidden", FORBIDDEN), ("allowed", ALLOWED)):
            for including, target in plants:
                path = tree / including
                path.parent.mkdir(parents=True, exist_ok=True)
                lines = ["// planted by check_layers_test.py", "#include <vector>"]
                if target is not None:
                    assert (ROOT / target).is_file(), f"{target} is gone: update the plants"
                    for form, line in forms(including, target):
                        lines.append(line)
                        if group == "forbidden":
                            expected.add((including, len(lines), form))
                path.write_text("\n".join(lines) + "\n")

        run = subprocess.run([sys.executable, CHECKER, tree], capture_output=True, text=True)
        reported = {}
        for line in run.stderr.splitlines():
            head = line.split(": ", 1)[0]
            if head.count(":") == 1:
                file, lineno = head.split(":")
                reported[(file, int(lineno))] = line
        for including, lineno, form in sorted(expected):
            if (including, lineno) not in reported:
                failures.append(f"not refused: {form} include at {including}:{lineno}")
        expected_at = {(f, n) for f, n, _ in expected}
        for where, line in sorted(reported.items()):
            if where not in expected_at:
                failures.append(f"refused what the rules allow: {line}")
        if run.returncode == 0 and expected:
            failures.append("the checker passed a tree with forbidden includes")
    for f in failures:
        print(f, file=sys.stderr)
    if failures:
        return 1
    print(f"check_layers_test: {len(expected)} planted includes refused, {len(ALLOWED)} allowed files passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
