#!/usr/bin/env python3
"""Bundle media for tests: a bundle tree as an ISO image, and the offline
media layout of the high-security offline deploy.

  bundlemedia.py iso OUT TREE [--swpackages] [--volume ID]
      writes TREE (the bundle's engine folder) as the ISO image OUT, under
      "packages/" or, with --swpackages, under "kiv/swpackages/"
      (xorriso -as mkisofs -R -J).
  bundlemedia.py offline-media DIR DESCRIPTION
      lays out DIR/boot/packages/ (the package files; the tests copy it to
      "/mnt/boot") and DIR/usb/installset.json, from a JSON description:
        {"packages": {"a.rpm": "content" | SIZE, ...},
         "steps": [{"file": "a.rpm", "params": "-s -f", "wait": 0}, ...]}
      A step may also give "raw" (an object written as the step as it is,
      for install sets that break a rule) or any of "updatable_by",
      "command" in place of ["RuntimeAgent"] and "ApplyUpdate".
      "package_files" (paths) are copied into the package folder as they are.

Importable: iso(out, tree, swpackages=False) and offline_media(dir, description).
Standard library only; xorriso does the image.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

ENGINE_FOLDERS = {False: ("packages",), True: ("kiv", "swpackages")}


def _image_path(stage, relative):
    parts = relative.split("/")
    if not relative or relative.startswith("/") or any(p in ("", ".", "..") for p in parts):
        raise ValueError("not a path inside the image: %s" % relative)
    return os.path.join(stage, *parts)


def _remove(path):
    if os.path.islink(path) or not os.path.isdir(path):
        if os.path.lexists(path):
            os.unlink(path)
    else:
        shutil.rmtree(path)


def iso(out, tree, swpackages=False, volume="BUNDLE", top_files=None, moves=(), links=()):
    """Writes `tree` as an ISO image at `out`; its files lie under the
    engine folder of the layout chosen, and `top_files` ({name: bytes}) at
    the image's top. Then, in the image only, each (FROM, TO) of `moves`
    moves FROM to TO, and each (PATH, TARGET) of `links` makes PATH a
    symbolic link with the text TARGET in place of what was there (paths
    relative to the image's top; Rock Ridge keeps the links). Raises on
    failure."""
    if not os.path.isdir(tree):
        raise ValueError("no such bundle tree: %s" % tree)
    with tempfile.TemporaryDirectory(prefix="bundlemedia-") as stage:
        folder = os.path.join(stage, *ENGINE_FOLDERS[bool(swpackages)])
        shutil.copytree(tree, folder, symlinks=True)
        for name, data in (top_files or {}).items():
            with open(os.path.join(stage, name), "wb") as f:
                f.write(data)
        for source, target in moves:
            source, target = _image_path(stage, source), _image_path(stage, target)
            if not os.path.lexists(source):
                raise ValueError("nothing to move at %s" % os.path.relpath(source, stage))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            _remove(target)
            shutil.move(source, target)
        for path, target in links:
            path = _image_path(stage, path)
            _remove(path)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            os.symlink(target, path)
        partial = out + ".part"
        done = subprocess.run(["xorriso", "-as", "mkisofs", "-R", "-J", "-V", volume, "-o", partial, stage],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if done.returncode != 0:
            if os.path.exists(partial):
                os.unlink(partial)
            raise RuntimeError("xorriso failed: %s" % done.stderr.decode(errors="replace").strip())
        os.replace(partial, out)
    return out


def _package_bytes(value):
    if isinstance(value, int):
        # A byte pattern of that size, written in pieces.
        return value
    return str(value).encode()


def _write_package(path, value):
    content = _package_bytes(value)
    with open(path, "wb") as f:
        if isinstance(content, int):
            block = bytes(range(256)) * 4096  # 1 MiB
            left = content
            while left > 0:
                piece = block[:min(left, len(block))]
                f.write(piece)
                left -= len(piece)
        else:
            f.write(content)


def install_set(steps):
    """The install set document of a list of step descriptions."""
    sequence = []
    for step in steps:
        if "raw" in step:
            sequence.append(step["raw"])
            continue
        entry = {"UpdatableBy": step.get("updatable_by", ["RuntimeAgent"]),
                 "Command": step.get("command", "ApplyUpdate"),
                 "Filename": step["file"],
                 "ExecutionParameters": step.get("params", "")}
        if "wait" in step:
            entry["WaitTimeSeconds"] = step["wait"]
        sequence.append(entry)
    return {"Sequence": sequence}


def offline_media(directory, description):
    """Lays out `directory`/boot/packages and `directory`/usb/installset.json."""
    packages = os.path.join(directory, "boot", "packages")
    usb = os.path.join(directory, "usb")
    os.makedirs(packages, exist_ok=True)
    os.makedirs(usb, exist_ok=True)
    for path in description.get("package_files") or []:
        shutil.copy2(path, os.path.join(packages, os.path.basename(path)))
    for name, value in (description.get("packages") or {}).items():
        if "/" in name or name in ("", ".", ".."):
            raise ValueError("a package name is a plain file name: %r" % name)
        _write_package(os.path.join(packages, name), value)
    if "installset_text" in description:
        text = description["installset_text"]
    else:
        text = json.dumps(install_set(description.get("steps") or []), indent=2)
    with open(os.path.join(usb, "installset.json"), "w") as f:
        f.write(text)
    return directory


def bundle_database(out, description):
    """The bundle's catalogue "BaselineDB.pdb" at OUT, in the record store's
    table layout: {"components": [[id, "file name"], ...],
    "keys": [[attachable id, "expected path"], ...]} ("keys" null: no CSWKey
    table at all). Written beside OUT and renamed into place."""
    import sqlite3
    temp = out + ".tmp"
    if os.path.exists(temp):
        os.remove(temp)
    db = sqlite3.connect(temp)
    try:
        db.execute("CREATE TABLE CComponent (h_id_h_LONGLONG INTEGER PRIMARY KEY, "
                   "component_file_name_h_STRING TEXT)")
        db.executemany("INSERT INTO CComponent VALUES (?, ?)",
                       [tuple(row) for row in description.get("components", [])])
        keys = description.get("keys", [])
        if keys is not None:
            db.execute("CREATE TABLE CSWKey (attachable_id_h_LONGLONG INTEGER, "
                       "sw_key_expected_path_h_STRING TEXT)")
            db.executemany("INSERT INTO CSWKey VALUES (?, ?)", [tuple(row) for row in keys])
        db.commit()
    finally:
        db.close()
    os.replace(temp, out)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="what", required=True)
    p = sub.add_parser("iso", help="a bundle tree as an ISO image")
    p.add_argument("out")
    p.add_argument("tree")
    p.add_argument("--swpackages", action="store_true", help='engine folder "kiv/swpackages/"')
    p.add_argument("--volume", default="BUNDLE")
    p = sub.add_parser("offline-media", help="the offline deploy's media layout")
    p.add_argument("dir")
    p.add_argument("description", help="JSON text, or @FILE")
    p = sub.add_parser("bundle-db", help="the bundle's catalogue BaselineDB.pdb")
    p.add_argument("out")
    p.add_argument("description", help="JSON text, or @FILE")
    args = parser.parse_args(argv)
    try:
        if args.what == "iso":
            iso(args.out, args.tree, args.swpackages, args.volume)
        elif args.what == "bundle-db":
            text = args.description
            if text.startswith("@"):
                with open(text[1:]) as f:
                    text = f.read()
            bundle_database(args.out, json.loads(text))
        else:
            text = args.description
            if text.startswith("@"):
                with open(text[1:]) as f:
                    text = f.read()
            offline_media(args.dir, json.loads(text))
    except (ValueError, RuntimeError, OSError) as e:
        print("bundlemedia: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
