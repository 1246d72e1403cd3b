#!/usr/bin/env python3
"""Fails when a file under src/ includes a header of a folder above its own,
a room of a folder includes a room it may not, or a shipped file includes a
simulated room or the tests' fixtures.

The order lives in src/LAYERS (bottom to top). Every include is resolved to
the file it names, as the compiler finds it (a quoted include first beside the
including file, then in the include folders; an angle-bracket include in the
include folders only), so a relative path, a path with `..` inside it and an
angle-bracket include of a project header are judged as what they name.
Includes that name no file of the tree are system and library headers, not
ours to order.

Usage: check_layers.py [ROOT]   (default: this checkout)
"""
import os
import pathlib
import re
import sys

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*([<"])([^>"\n]+)[>"]', re.M)
SOURCE_SUFFIXES = {".h", ".cpp", ".inc"}
# Test code: tests and the fakes, which build only into the test-support
# libraries, never into a shipped binary.
TEST_FILE = re.compile(r"(_(test|itest)\.cpp|_fake\.(h|cpp))$")
# The test executables' entries, built only with the tests.
TEST_PROGRAM = re.compile(r"test_hooks_main\.cpp$")
# A program's entry composes its folder's rooms; the layer order and the
# simulated rooms still hold for it.
PROGRAM_ENTRY = re.compile(r"_main\.cpp$")

# Rooms (subfolders) count as their folder in src/LAYERS. Within a folder, a
# room may not include the rooms named here (tests and fakes excepted); None
# stands for the files at the folder's top.
ROOMS_FORBIDDEN = {
    ("badgelink", "protocol"): {"agent", "peers", "console"},
    ("badgelink", "agent"): {"peers", "console"},
    ("badgelink", "peers"): {"console"},
    ("badgelink", "console"): {"peers"},
    ("badge", "link"): {"firmware"},
    ("badge", "firmware"): {"link"},
    ("cloud", "mqtt"): {"enrollment", "machine"},
    ("cloud", "machine"): {"enrollment"},
}
# Folders whose rooms stand in an order: each room may include only the rooms
# listed for it (and the folder's top, which includes no room).
ROOMS_ALLOWED = {
    "durer": {
        "wallet": set(),
        "pwm": {"wallet"},
        "trust": set(),
        "web": {"wallet", "pwm", "trust"},
    },
    "devices": {
        "protocol": set(),
        "upkeep": {"protocol"},
        "pipe": set(),
        "manager": {"protocol", "upkeep", "pipe"},
        "simulated": {"protocol", "upkeep", "pipe", "manager"},
    },
    "logon": {
        "telemetry": set(),
        "sessions": {"telemetry"},
        "names": {"telemetry", "sessions"},
        "presence": {"telemetry", "sessions"},
        "pipe": {"telemetry", "sessions", "names", "presence"},
    },
    "durer_v2": {
        "cloud": set(),
        "pipe": set(),
        "devices": {"cloud"},
        "host": {"cloud", "pipe", "devices"},
    },
    "service": {
        "simulated": set(),
    },
}
for _folder, _rooms in ROOMS_ALLOWED.items():
    for _room, _allowed in _rooms.items():
        ROOMS_FORBIDDEN[(_folder, _room)] = set(_rooms) - _allowed - {_room}
    ROOMS_FORBIDDEN[(_folder, None)] = set(_rooms)
# Simulated peers and devices: included only by tests, fakes, the test
# executables and the simulated rooms themselves.
SIMULATED_ROOMS = {("devices", "simulated"), ("service", "simulated"), ("badgelink", "peers")}


def read_layers(src):
    order = []
    for line in (src / "LAYERS").read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            order.append(line)
    return {name: rank for rank, name in enumerate(order)}


def place(root, path):
    """(top folder, folder, room) of a file of the tree: ("src", "devices", "manager"),
    ("src", "core", None), ("tests", None, None); None for a file outside it."""
    try:
        parts = path.relative_to(root).parts
    except ValueError:
        return None
    if parts[0] != "src":
        return (parts[0], None, None)
    if len(parts) < 3:
        return ("src", None, None)
    room = parts[2] if len(parts) > 3 else None
    return ("src", parts[1], room)


def resolve(root, including, quote, target):
    """The file an include names, as the compiler finds it, or None."""
    candidates = []
    if quote == '"':
        candidates.append(including.parent / target)
    candidates += [root / "src" / target, root / target]
    for c in candidates:
        if c.is_file():
            return pathlib.Path(os.path.normpath(c))
    return None


def check(root):
    src = root / "src"
    layers = read_layers(src)
    folders = {p.name for p in src.iterdir() if p.is_dir()}
    errors = []
    for folder in sorted(folders):
        files = [p for p in (src / folder).rglob("*") if p.suffix in SOURCE_SUFFIXES]
        if not files:
            continue
        if folder not in layers:
            errors.append(f"src/{folder}/ holds code but is not listed in src/LAYERS")
            continue
        for path in sorted(files):
            rel = path.relative_to(root)
            own = place(root, path)
            room = own[2]
            test_code = bool(TEST_FILE.search(path.name))
            test_program = bool(TEST_PROGRAM.search(path.name))
            entry = bool(PROGRAM_ENTRY.search(path.name))
            text = path.read_text(errors="replace")
            for m in INCLUDE.finditer(text):
                lineno = text.count("\n", 0, m.start()) + 1
                target = m.group(2).strip()
                named = resolve(root, path, m.group(1), target)
                if named is None:
                    continue
                where = place(root, named)
                if where is None:
                    errors.append(f"{rel}:{lineno}: includes {target}, which lies outside the tree")
                    continue
                top, head, target_room = where
                shown = named.relative_to(root)
                if top in ("tests", "bench"):
                    if not test_code:
                        errors.append(f"{rel}:{lineno}: only tests and fakes may include {shown}")
                    continue
                if top != "src":
                    errors.append(f"{rel}:{lineno}: includes {shown}, outside src/, tests/ and bench/")
                    continue
                if head is None:
                    continue
                if head not in layers:
                    errors.append(f"{rel}:{lineno}: includes {shown}, but src/{head}/ is not in src/LAYERS")
                    continue
                if layers[head] > layers[folder]:
                    errors.append(f"{rel}:{lineno}: {folder} includes {shown}, a folder above it in src/LAYERS")
                    continue
                if (
                    (head, target_room) in SIMULATED_ROOMS
                    and (folder, room) != (head, target_room)
                    and not (test_code or test_program)
                ):
                    errors.append(f"{rel}:{lineno}: includes {shown}, a simulated room only tests may include")
                    continue
                if (
                    head == folder
                    and target_room is not None
                    and target_room != room
                    and target_room in ROOMS_FORBIDDEN.get((folder, room), ())
                    and not (test_code or test_program or entry)
                ):
                    here = f"{folder}/{room}/" if room else f"the top of {folder}/"
                    errors.append(f"{rel}:{lineno}: {here} includes {shown}, a room it may not include")
    return errors


def main(argv):
    root = pathlib.Path(argv[1]).resolve() if len(argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    errors = check(root)
    for e in errors:
        print(e, file=sys.stderr)
    if errors:
        print(f"check_layers: {len(errors)} include(s) break the layer order", file=sys.stderr)
        return 1
    print("check_layers: every include points down src/LAYERS")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
