#!/usr/bin/env python3
"""z3k-mkpatch and z3k-applypatch given folders and files named beyond ASCII
(Latin, Cyrillic, CJK, an emoji), as an operator types them: the patch is made
and applied, and the installation ends with exactly the new tree, names
compared byte for byte on the disk; one folder given twice makes no patch.
In the Windows build the programs run
under Wine, which hands them the names as UTF-16; there a patch made on Linux
with a name that is not UTF-8 is also refused with the installation
untouched (the narrow file API would have created another name)."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

OLD = {
    "Trésor.dat": b"gold",
    "Карта.dat": b"the map " * 600,
    "a.txt": b"x",
}
NEW = {
    "Trésor.dat": b"more gold",
    "Карта.dat": b"the map " * 500 + b"with a new island",
    "a.txt": b"x",
    "地図/宝.dat": b"treasure",
    "😀.dat": b"",
}


def write_tree(root, tree):
    for rel, data in tree.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def read_tree(root):
    """Every file and folder under root: relative name as raw bytes -> content
    (None for a folder)."""
    tree = {}
    base = os.fsencode(root)
    for dirpath, dirnames, filenames in os.walk(base):
        for d in dirnames:
            tree[os.path.relpath(os.path.join(dirpath, d), base)] = None
        for f in filenames:
            with open(os.path.join(dirpath, f), "rb") as fh:
                tree[os.path.relpath(os.path.join(dirpath, f), base)] = fh.read()
    return tree


def expected(tree):
    want = {}
    for rel, data in tree.items():
        parts = rel.split("/")
        for i in range(1, len(parts)):
            want[os.fsencode(os.path.join(*parts[:i]))] = None
        want[os.fsencode(os.path.join(*parts))] = data
    return want


def run(runner, program, args, cwd):
    env = dict(os.environ, LC_ALL="C.UTF-8")  # Wine reads the arguments as UTF-8
    p = subprocess.run(runner + [program] + args, cwd=cwd, env=env, capture_output=True, timeout=300)
    sys.stdout.write(p.stdout.decode(errors="replace"))
    sys.stdout.write(p.stderr.decode(errors="replace"))
    return p.returncode


def not_utf8(a, runner, work):
    """A patch whose new file is named in Latin-1 bytes, made where names are
    bytes, applied by the Windows program: result 6, nothing changed."""
    old, new, install = os.path.join(work, "old"), os.path.join(work, "new"), os.path.join(work, "inst")
    write_tree(old, {"a.txt": b"x"})
    write_tree(new, {"a.txt": b"x"})
    write_tree(install, {"a.txt": b"x"})
    with open(os.path.join(os.fsencode(new), b"bad\xe9.dat"), "wb") as f:
        f.write(b"y")
    if subprocess.run([a.native_mkpatch, old, new, os.path.join(work, "bad.z3k")]).returncode != 0:
        return ["the Linux z3k-mkpatch failed on a name that is not UTF-8"]
    failures = []
    rc = run(runner, a.applypatch, ["bad.z3k", "inst"], work)
    if rc != 6:
        failures.append("a name that is not UTF-8: z3k-applypatch gave %d, not 6" % rc)
    if read_tree(install) != expected({"a.txt": b"x"}):
        failures.append("a name that is not UTF-8 changed the installation: %s" % sorted(read_tree(install)))
    return failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mkpatch", required=True)
    ap.add_argument("--applypatch", required=True)
    ap.add_argument("--runner", default="", help="emulator of the build (wine-run), empty natively")
    ap.add_argument("--native-mkpatch", default="", help="a Linux z3k-mkpatch (Windows build)")
    a = ap.parse_args()
    runner = [a.runner] if a.runner else []

    work = tempfile.mkdtemp(prefix="z3k-tools-names-")
    try:
        old, new, install = "Версия 1", "Версия 2 — 地図", "Zarkhold Trésor 游戏 😀"
        patch = "патч 1→2.z3k"
        write_tree(os.path.join(work, old), OLD)
        write_tree(os.path.join(work, new), NEW)
        write_tree(os.path.join(work, install), OLD)
        failures = []
        # Relative names, so that the same call works natively and under Wine.
        if run(runner, a.mkpatch, [old, new, patch], work) != 0:
            failures.append("z3k-mkpatch failed")
        for attempt in ("first", "second"):
            if run(runner, a.applypatch, [patch, install], work) != 0:
                failures.append("z3k-applypatch failed (%s call)" % attempt)
            got = read_tree(os.path.join(work, install))
            if got != expected(NEW):
                failures.append("after the %s call the installation holds %s, not %s"
                                % (attempt, sorted(got), sorted(expected(NEW))))
        # The same folder twice makes no (empty) patch and says so.
        if run(runner, a.mkpatch, [new, new, "same.z3k"], work) != 2:
            failures.append("z3k-mkpatch given one folder twice did not refuse (exit 2)")
        if os.path.exists(os.path.join(work, "same.z3k")):
            failures.append("z3k-mkpatch given one folder twice wrote a patch")
        if a.native_mkpatch:
            failures += not_utf8(a, runner, work)
        for f in failures:
            print("FAIL: " + f)
        return 1 if failures else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
