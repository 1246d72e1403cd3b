#!/usr/bin/env python3
"""Prints how many tests of a ctest run were skipped, and each one's reason.

    scripts/skipped_tests.py build/test/ctest-junit.xml

The reason is the message the test gave GTEST_SKIP (the lines after
"Skipped" in its output); a test that said none shows "(no reason given)".
"""
import sys
import xml.etree.ElementTree as ET


def reason(output):
    lines = output.splitlines()
    for i, line in enumerate(lines):
        if line.endswith(": Skipped") or line == "Skipped":
            said = []
            for text in lines[i + 1:]:
                if not text.strip() or text.startswith("[  SKIPPED ]"):
                    break
                said.append(text.strip())
            if said:
                return " ".join(said)
    return "(no reason given)"


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        root = ET.parse(sys.argv[1]).getroot()
    except (OSError, ET.ParseError) as e:
        print("skipped tests: no report to read (%s)" % e)
        return 1
    skipped = []
    for case in root.iter("testcase"):
        if case.find("skipped") is None:
            continue
        out = case.find("system-out")
        skipped.append((case.get("name", "?"), reason(out.text if out is not None and out.text else "")))
    print("skipped tests: %d" % len(skipped))
    for name, why in sorted(skipped):
        print("  %s: %s" % (name, why))
    return 0


if __name__ == "__main__":
    sys.exit(main())
