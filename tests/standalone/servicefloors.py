#!/usr/bin/env python3
"""The folders of service/src stand on floors: a file includes from its own
floor or a lower one. Only the composition root (the executor factory and the
application's start, main and executor creator) reaches up, since it builds
what every floor offers, and only it includes the executor factory: an
executor is handed what it must build. Prints each offending include and
exits 1."""
import pathlib
import re
import sys

# Lowest first. A new folder of service/src gets its place here.
FLOORS = [
    "platform",
    "media",
    "records",
    "adapter",
    "namespaces",
    "commands",
    "application",
    "engine",
    "staging",
    "deployment",
    "taskqueue",
    "settings",
]

# The composition root, by folder and file-name stem.
ROOT = [
    ("commands", re.compile(r"commandexecutorfactory$")),
    ("application", re.compile(r"(main|kivtoolsapplication(_\w+)?|executorcreator)$")),
]

INCLUDE = re.compile(r'^\s*#\s*include\s*"([a-z0-9_]+)/([^"]+)"')


def main(argv):
    src = pathlib.Path(argv[1] if len(argv) > 1 else "service/src").resolve()
    folders = sorted(p.name for p in src.iterdir() if p.is_dir())
    unplaced = [f for f in folders if f not in FLOORS]
    if unplaced:
        print("service/src folders with no floor: " + ", ".join(unplaced))
        return 1
    rank = {name: i for i, name in enumerate(FLOORS)}
    offending = []
    for path in sorted(src.glob("*/*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        floor = path.parent.name
        if any(floor == f and stem.match(path.stem) for f, stem in ROOT):
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            # Names not found under service/src come from the other libraries
            # (controllerlib has a commands/ folder of its own).
            if match and (match.group(1), match.group(2)) == ("commands", "commandexecutorfactory.h"):
                offending.append("%s/%s:%d: %s" % (floor, path.name, number, line.strip()))
                continue
            if not match or match.group(1) not in rank or not (src / match.group(1) / match.group(2)).is_file():
                continue
            if rank[match.group(1)] > rank[floor]:
                offending.append("%s/%s:%d: %s" % (floor, path.name, number, line.strip()))
    for entry in offending:
        print(entry)
    if offending:
        print("%d include(s) break the floors: move the type down, or hand in what is built" % len(offending))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
