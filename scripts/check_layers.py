#!/usr/bin/env python3
"""Fails when a file under src/ includes a header of a folder above its own,
or a room of a folder includes a room beside or above it.

The order lives in src/LAYERS (bottom to top). Only quoted includes whose
first path element names a folder of src/ (or tests/) are checked; system and
library headers are not ours to order.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCE_SUFFIXES = {".h", ".cpp", ".inc"}
# Test code: tests and the fakes, which build only into the test-support
# libraries, never into a shipped binary.
TEST_FILE = re.compile(r"(_(test|itest)\.cpp|_fake\.(h|cpp))$")
# Rooms (subfolders) count as their folder in src/LAYERS; within the folder each
# room may not include the rooms named here (tests and fakes excepted).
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


def read_layers():
    order = []
    for line in (SRC / "LAYERS").read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            order.append(line)
    return {name: rank for rank, name in enumerate(order)}


def main():
    layers = read_layers()
    folders = {p.name for p in SRC.iterdir() if p.is_dir()}
    errors = []
    for folder in sorted(folders):
        files = [p for p in (SRC / folder).rglob("*") if p.suffix in SOURCE_SUFFIXES]
        if not files:
            continue
        if folder not in layers:
            errors.append(f"src/{folder}/ holds code but is not listed in src/LAYERS")
            continue
        for path in sorted(files):
            rel = path.relative_to(ROOT)
            text = path.read_text(errors="replace")
            for lineno, target in (
                (text.count("\n", 0, m.start()) + 1, m.group(1)) for m in INCLUDE.finditer(text)
            ):
                head = target.split("/", 1)[0]
                if head == "tests":
                    if not TEST_FILE.search(path.name):
                        errors.append(f"{rel}:{lineno}: only tests and fakes may include {target}")
                    continue
                if head not in folders or "/" not in target:
                    continue
                room = rel.parts[2] if len(rel.parts) > 3 and rel.parts[1] == folder else None
                target_parts = target.split("/")
                if (
                    head == folder
                    and len(target_parts) > 2
                    and target_parts[1] in ROOMS_FORBIDDEN.get((folder, room), ())
                    and not TEST_FILE.search(path.name)
                ):
                    errors.append(f"{rel}:{lineno}: {folder}/{room}/ includes {target}, a room it may not include")
                if head not in layers:
                    errors.append(f"{rel}:{lineno}: includes {target}, but src/{head}/ is not in src/LAYERS")
                elif layers[head] > layers[folder]:
                    errors.append(f"{rel}:{lineno}: {folder} includes {target}, a folder above it in src/LAYERS")
    for e in errors:
        print(e, file=sys.stderr)
    if errors:
        print(f"check_layers: {len(errors)} include(s) break the layer order", file=sys.stderr)
        return 1
    print("check_layers: every include points down src/LAYERS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
