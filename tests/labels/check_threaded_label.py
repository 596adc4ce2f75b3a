#!/usr/bin/env python3
"""Checks that every threaded test program's cases are in the CTest label `threaded`, each with
a time limit: the ThreadSanitizer run selects its cases by that label, so a program whose cases
lack it would silently not run there.

    check_threaded_label.py CTEST BUILD_FOLDER PROGRAM...
"""
import json
import os
import subprocess
import sys


def main() -> int:
    ctest, build, programs = sys.argv[1], sys.argv[2], set(sys.argv[3:])
    listing = subprocess.run([ctest, "--test-dir", build, "-N", "--show-only=json-v1"],
                             check=True, capture_output=True, text=True).stdout
    labelled, unlimited = set(), []
    for test in json.loads(listing)["tests"]:
        program = os.path.basename(test.get("command", [""])[0])
        if program not in programs:
            continue
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        if "threaded" in properties.get("LABELS", []):
            labelled.add(program)
        if "TIMEOUT" not in properties:
            unlimited.append(test["name"])
    missing = sorted(programs - labelled)
    for program in missing:
        print(f"no case of {program} is in the label threaded (or it is not built)")
    for name in unlimited:
        print(f"no time limit: {name}")
    return 1 if missing or unlimited else 0


if __name__ == "__main__":
    sys.exit(main())
