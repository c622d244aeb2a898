#!/usr/bin/env python3
"""A whole patch run on this machine, and the pieces of it that the patch-step
scenarios reuse (versions of a small game, the servers, tree comparison).

The demo: an installation at version 57, a patch
server announcing 59, a download server holding the patches 57->58 and
58->59 made by z3k-mkpatch, and the real client under Wine bringing the
installation to 59. Then a second run finds it up to date.

Usage: run-demo.py BUILD_DIR   (inside scripts/wine-session; needs BUILD/release and BUILD/win)
       run-demo.py --release DIR --win DIR --work DIR   (the same as a test of the Windows build)
"""
import filecmp
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
KEY = r"HKCU\Software\Oltrix\Z3K"
# Files of the patcher beside the game, not part of any game version.
PATCHER_FILES = ["Z3K Patch.exe", "PATCHW32.dll", "Language.Txt", "Security.Chk", "ServerList.Txt"]


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def make_versions(root):
    """Three versions of a small game: changed, added and deleted files."""
    rng = random.Random(57)
    engine = bytearray(rng.getrandbits(8) for _ in range(300_000))
    world = bytearray(rng.getrandbits(8) for _ in range(1_200_000))
    dirs = {}
    for version in (57, 58, 59):
        d = os.path.join(root, "v%d" % version)
        shutil.rmtree(d, ignore_errors=True)
        if version > 57:
            for _ in range(40):  # scattered edits, as a new build would make
                at = rng.randrange(len(engine) - 64)
                engine[at:at + 16] = bytes(rng.getrandbits(8) for _ in range(16))
            world[1000 * version:1000 * version + 5000] = bytes(rng.getrandbits(8) for _ in range(5000))
        write(os.path.join(d, "Game.EXE"), bytes(engine))
        write(os.path.join(d, "data", "world.dat"), bytes(world))
        write(os.path.join(d, "Version.Txt"), b"%d\r\n" % version)
        write(os.path.join(d, "readme.txt"), b"Zarkhold version %d\r\n" % version)
        if version == 57:
            write(os.path.join(d, "data", "old-intro.dat"), b"intro" * 1000)
        if version >= 58:
            write(os.path.join(d, "data", "quests.txt"), b"quest list of version %d\r\n" % version * 50)
        dirs[version] = d
    return dirs


def same_tree(a, b, ignore):
    cmp = filecmp.dircmp(a, b, ignore=ignore)

    def walk(c):
        if c.left_only or c.right_only or c.diff_files or c.funny_files:
            print("  differs:", c.left, c.left_only, c.right_only, c.diff_files)
            return False
        # dircmp compares shallowly (size and time); compare contents too.
        _, mismatch, errors = filecmp.cmpfiles(c.left, c.right, c.common_files, shallow=False)
        if mismatch or errors:
            print("  differs:", c.left, mismatch, errors)
            return False
        return all(walk(sub) for sub in c.subdirs.values())

    return walk(cmp)


class Servers:
    """z3k-downloadd over RELEASES and z3k-patchd announcing VERSION with
    that download server (or none), both on loopback; stopped on exit."""

    def __init__(self, rel, work, releases, version, with_download=True):
        self.dl_port, self.pd_port = free_port(), free_port(socket.SOCK_DGRAM)
        self.log = open(os.path.join(work, "servers.log"), "ab")
        patchd = [os.path.join(rel, "server", "patchd", "z3k-patchd"), "--listen", "127.0.0.1",
                  "--port", str(self.pd_port), "--version", str(version)]
        if with_download:
            patchd += ["--download", "127.0.0.1:%d" % self.dl_port]
        self.procs = [
            start([os.path.join(rel, "server", "downloadd", "z3k-downloadd"), "--listen", "127.0.0.1",
                   "--port", str(self.dl_port), "--releases", releases], self.log),
            start(patchd, self.log),
        ]
        time.sleep(1)

    def server_list(self):
        return ("Zarkhold Demo\n127.0.0.1:%d\n\nThe demo server on this machine.\nDemo web page\n"
                "http://127.0.0.1/\n" % self.pd_port).encode()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.send_signal(signal.SIGTERM)
        for p in self.procs:
            p.wait(timeout=10)
        self.log.close()


def make_patch(rel, old, new, out):
    if run([os.path.join(rel, "tools", "z3k-mkpatch"), old, new, out], stdout=subprocess.DEVNULL).returncode != 0:
        raise RuntimeError("z3k-mkpatch failed for " + out)


def install_client(game, win):
    """The patcher beside the game: program, patch library, messages."""
    shutil.copy(os.path.join(win, "driver", "Z3K Patch.exe"), game)
    shutil.copy(os.path.join(win, "patch", "PATCHW32.dll"), game)
    subprocess.run([sys.executable, os.path.join(HERE, "make-language-file.py"), os.path.join(game, "Language.Txt")],
                   check=True)
    write(os.path.join(game, "Security.Chk"), b"END\r\n")


def run(cmd, **kw):
    """Runs a command; its output goes to a file, never to a pipe that a
    process it starts (Wine's desktop process) could keep open."""
    print("+", " ".join(cmd), flush=True)
    capture = kw.pop("capture_output", False)
    with tempfile.TemporaryFile() as out:
        kw.setdefault("stdout", out)
        kw.setdefault("stderr", subprocess.STDOUT)
        result = subprocess.run(cmd, stdin=subprocess.DEVNULL, **kw)
        out.seek(0)
        text = out.read().decode("latin-1")
    if capture:
        result.stdout = text
    elif text:
        sys.stdout.write(text)
    return result


def start(cmd, log):
    print("+", " ".join(cmd))
    return subprocess.Popen(cmd, stdout=log, stderr=log, start_new_session=True)


def main(rel, win, work):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    versions = make_versions(work)

    releases = os.path.join(work, "releases")
    os.makedirs(releases)
    for a, b in ((57, 58), (58, 59)):
        make_patch(rel, versions[a], versions[b], os.path.join(releases, "%dto%d.z3p" % (a, b)))
    with open(os.path.join(releases, "manifest.txt"), "w") as f:
        f.write("# from to file\n57 58 57to58.z3p\n58 59 58to59.z3p\n")

    game = os.path.join(work, "game")
    shutil.copytree(versions[57], game)
    install_client(game, win)
    write(os.path.join(game, "Security.Chk"), b"Game.EXE\r\n%d\r\nEND\r\n" % os.path.getsize(os.path.join(game, "Game.EXE")))

    with Servers(rel, work, releases, 59) as servers:
        write(os.path.join(game, "ServerList.Txt"), servers.server_list())
        run(["wine", "reg", "delete", KEY, "/f"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # "Vediv Orir": the caller's token that skips the server selection dialog.
        first = run(["wine", os.path.join(game, "Z3K Patch.exe"), "Vediv", "Orir"], cwd=game, timeout=600)
        second = run(["wine", os.path.join(game, "Z3K Patch.exe"), "Vediv", "Orir"], cwd=game, timeout=300)
        query = run(["wine", "reg", "query", KEY, "/v", "Version"], capture_output=True)

    at_59 = same_tree(game, versions[59], PATCHER_FILES + ["57to58.z3p", "58to59.z3p"])
    print()
    print("first run exit code: %d (1: patched)" % first.returncode)
    print("second run exit code: %d (232: up to date)" % second.returncode)
    print("registry Version:", " ".join(query.stdout.split()[-1:]) or "(none)")
    print("installation equals version 59:", at_59)
    ok = first.returncode == 1 and second.returncode == 232 and at_59
    print("DEMO", "PASSED" if ok else "FAILED")
    return 0 if ok else 1


