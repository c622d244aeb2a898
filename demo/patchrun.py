#!/usr/bin/env python3
"""A whole patch run on this machine, and the pieces of it that the patch-step
scenarios reuse (versions of a small game, the servers, tree comparison).

The demo: an operator's key pair and a release store; z3k-release publishes
version 57 (what players install: the game, the patcher, its messages and
the public key as "PatchKeys.Txt"); the servers start on the store (the
download server refusing anything unsigned, the patch server announcing
what the store's announce.conf says); then z3k-release publishes 58, 59
(with a direct patch from 57) and 60, each with its roll-back patch, while
they run, and tells them. The real client under Wine brings a player's
installation from 57 to 60 (57 -> 59 -> 60). Version 60 brings a new build
of the patcher itself, "Z3K Patch.exe" and "PATCHW32.dll", which are running
while it goes in: they are set aside into the work folder and the new ones
take their names. A second run, from the new program, finds the
installation up to date and removes what was set aside. A hostile download
server then offers an unsigned program as the step to 61: it is not
started, and the run ends with the patch-system error. Last, the operator
rolls back to 59 with z3k-release, and the client steps the installation
back with the roll-back patch that came inside 59to60.z3p.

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
# The caller's token on the command line: the patcher skips its server
# selection dialog, as when a launcher starts it.
LAUNCHER_TOKEN = ("Vediv", "Orir")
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


def rebuilt(path, version):
    """Another build of a program or library: bytes past the end of the image
    change the file, not what Windows loads from it."""
    with open(path, "rb") as f:
        return f.read() + b"\0rebuilt for version %d\0" % version


def with_patcher(root, game, exe, library):
    """A version folder of the game with the patcher's program and library,
    for a patch that replaces them."""
    shutil.rmtree(root, ignore_errors=True)
    shutil.copytree(game, root)
    write(os.path.join(root, "Z3K Patch.exe"), exe)
    write(os.path.join(root, "PATCHW32.dll"), library)
    return root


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

    def __init__(self, rel, work, releases, version, with_download=True, downloadd_args=(), first_download=None):
        self.dl_port, self.pd_port = free_port(), free_port(socket.SOCK_DGRAM)
        self.log = open(os.path.join(work, "servers.log"), "ab")
        patchd = [os.path.join(rel, "server", "patchd", "z3k-patchd"), "--listen", "127.0.0.1",
                  "--port", str(self.pd_port), "--version", str(version)]
        if first_download:
            patchd += ["--download", first_download]
        if with_download:
            # Behind first_download in every reply (weight 0: never first).
            patchd += ["--download", "127.0.0.1:%d%s" % (self.dl_port, "@0" if first_download else "")]
        self.procs = [
            start([os.path.join(rel, "server", "downloadd", "z3k-downloadd"), "--listen", "127.0.0.1",
                   "--port", str(self.dl_port), "--releases", releases, *downloadd_args], self.log),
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


def make_patch(rel, old, new, out, secret_key=None):
    sign = ["--sign", secret_key] if secret_key else []
    if run([os.path.join(rel, "tools", "z3k-mkpatch"), *sign, old, new, out],
           stdout=subprocess.DEVNULL).returncode != 0:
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


def ui_driver(win, *args):
    """One command of the test harness's ui-driver (reads and clicks the
    patcher's message boxes); returns (status, output)."""
    r = run(["wine", os.path.join(win, "tests", "harness", "ui-driver.exe"), *args], capture_output=True)
    return r.returncode, r.stdout.strip()


def hostile_step(rel, win, work, game, releases, public_key):
    """Version 61 is announced, and the first download server the patch
    server names is under an attacker's control: it offers an unsigned
    program as the executable patch 60 -> 61. The patcher must not start it
    (it would write marker-ran.txt), must not record 61, and must end with
    the patch-system error (exit 240) after fetching it twice."""
    program = os.path.join(work, "hostile", "61setup.exe")
    os.makedirs(os.path.dirname(program), exist_ok=True)
    shutil.copy(os.path.join(win, "tests", "harness", "marker.exe"), program)
    offers = os.path.join(work, "hostile", "offers.json")
    write(offers, b'{"60": {"to": 61, "name": "61setup.exe", "file": "%s"}}' % program.encode())
    port = free_port()
    log = open(os.path.join(work, "hostile.log"), "ab")
    hostile = start([sys.executable, os.path.join(HERE, "..", "tests", "scenarios", "hostile_downloadd.py"), str(port),
                     offers, os.path.join(work, "hostile", "offers.log")], log)
    try:
        with Servers(rel, work, releases, 61, downloadd_args=["--require-signed", public_key],
                     first_download="127.0.0.1:%d" % port) as servers:
            write(os.path.join(game, "ServerList.Txt"), servers.server_list())
            patcher = subprocess.Popen(["wine", os.path.join(game, "Z3K Patch.exe"), *LAUNCHER_TOKEN], cwd=game,
                                       stdin=subprocess.DEVNULL, stdout=log, stderr=log)
            status, _ = ui_driver(win, "wait", "#32770", "Error Message", "300000")
            box = ui_driver(win, "text", "Error Message", "65535")[1] if status == 0 else "(no box)"
            if status == 0:
                ui_driver(win, "ok", "Error Message")
            code = patcher.wait(timeout=120)
    finally:
        hostile.terminate()
        hostile.wait()
        log.close()
    with open(os.path.join(work, "hostile", "offers.log")) as f:
        fetched = len(f.read().splitlines())
    time.sleep(2)  # a program the patcher started would run on after it
    ran = os.path.exists(os.path.join(game, "marker-ran.txt"))
    print()
    print("hostile step: the unsigned 61setup.exe was fetched %d times, started: %s" % (fetched, ran))
    print("hostile step: box %r, exit code %d (240: patch-system error)" % (box, code))
    return code == 240 and not ran and fetched == 2 and box.startswith("An Error occured with the patch system")


def registry_version():
    query = run(["wine", "reg", "query", KEY, "/v", "Version"], capture_output=True)
    return " ".join(query.stdout.split()[-1:]) or "(none)"


def work_folder(game):
    d = os.path.join(game, ".z3kpatch")
    return sorted(os.listdir(d)) if os.path.isdir(d) else []


class StoreServers:
    """z3k-downloadd over the store's release directory (signed releases
    only) and z3k-patchd whose configuration includes the store's
    announce.conf, both on loopback with the pid files z3k-release signals;
    the ports stay the same across restarts (store.conf names them)."""

    def __init__(self, rel, work, store, public_key, dl_port, pd_port):
        self.dl_port, self.pd_port = dl_port, pd_port
        self.log = open(os.path.join(work, "servers.log"), "ab")
        conf = os.path.join(work, "patchd.conf")
        write(conf, ("listen 127.0.0.1\nport %d\ndownload 127.0.0.1:%d\nconfig %s\n"
                     % (pd_port, dl_port, os.path.join(store, "announce.conf"))).encode())
        self.procs = [
            start([os.path.join(rel, "server", "downloadd", "z3k-downloadd"), "--listen", "127.0.0.1",
                   "--port", str(dl_port), "--releases", os.path.join(store, "releases"),
                   "--require-signed", public_key, "--pid-file", os.path.join(store, "downloadd.pid")], self.log),
            start([os.path.join(rel, "server", "patchd", "z3k-patchd"), "--config", conf,
                   "--pid-file", os.path.join(store, "patchd.pid")], self.log),
        ]
        for name in ("downloadd.pid", "patchd.pid"):
            for _ in range(100):
                if os.path.exists(os.path.join(store, name)):
                    break
                time.sleep(0.1)

    server_list = Servers.server_list

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        Servers.__exit__(self)


def release_tool(rel, *args):
    """z3k-release; its lines go to the demo's output."""
    result = run([os.path.join(rel, "tools", "z3k-release"), *args])
    if result.returncode != 0:
        raise RuntimeError("z3k-release %s failed" % args[0])


def operator_trees(work, win, public_key):
    """The installation at 57, 58, 59 and 60 as the operator's build leaves
    it: the game, the patcher and its messages, the public key. Version 60
    brings a new build of the patcher; Version.Txt is left stale on purpose
    (z3k-release writes it)."""
    games = make_versions(os.path.join(work, "games"))
    exe, library = os.path.join(win, "driver", "Z3K Patch.exe"), os.path.join(win, "patch", "PATCHW32.dll")
    with open(exe, "rb") as f_exe, open(library, "rb") as f_lib:
        old_patcher = (f_exe.read(), f_lib.read())
    new_patcher = (rebuilt(exe, 60), rebuilt(library, 60))
    trees = {}
    for version in (57, 58, 59, 60):
        tree = os.path.join(work, "build-%d" % version)
        with_patcher(tree, games[min(version, 59)], *(new_patcher if version == 60 else old_patcher))
        if version == 60:
            write(os.path.join(tree, "readme.txt"), b"Zarkhold version 60: a new patcher\r\n")
        subprocess.run([sys.executable, os.path.join(HERE, "make-language-file.py"), os.path.join(tree, "Language.Txt")],
                       check=True)
        shutil.copy(public_key, os.path.join(tree, "PatchKeys.Txt"))
        os.remove(os.path.join(tree, "Version.Txt"))
        trees[version] = tree
    return trees, old_patcher, new_patcher


def roll_back_step(rel, win, work, game, store, servers, new_patcher):
    """The operator steps back to 59: the patch server announces 59, and the
    client, at 60, applies 60to59.rtp from its own folder (it came inside
    59to60.z3p): the installation is version 59 again, the old patcher's
    program and library included (the new ones, running, set aside until
    the next start, which finds 59 up to date)."""
    release_tool(rel, "rollback", store, "59")
    write(os.path.join(game, "ServerList.Txt"), servers.server_list())
    back = run(["wine", os.path.join(game, "Z3K Patch.exe"), *LAUNCHER_TOKEN], cwd=game, timeout=300)
    version = registry_version()
    set_aside = []
    for name in work_folder(game):
        with open(os.path.join(game, ".z3kpatch", name), "rb") as f:
            set_aside.append(f.read())
    again = run(["wine", os.path.join(game, "Z3K Patch.exe"), *LAUNCHER_TOKEN], cwd=game, timeout=300)
    at_59 = same_tree(game, os.path.join(store, "versions", "59"), RUN_FILES)
    print()
    print("roll-back run exit code: %d (1: patched), registry Version: %s" % (back.returncode, version))
    print("set aside during the roll-back (the new program and library, still running): %s"
          % (sorted(set_aside) == sorted(new_patcher)))
    print("next run exit code: %d (232: up to date), work folder after it: %s"
          % (again.returncode, work_folder(game) or "gone"))
    print("installation equals the published version 59 (the old patcher included):", at_59)
    return (back.returncode == 1 and version == "0x3b" and sorted(set_aside) == sorted(new_patcher) and
            again.returncode == 232 and at_59)


# Files of a run in the player's folder that no version holds: the server
# list, the downloaded patches, the roll-back patches that came inside them.
RUN_FILES = ["ServerList.Txt", "57to59.z3p", "59to60.z3p", "58to57.rtp", "59to58.rtp", "60to59.rtp"]


def main(rel, win, work):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)

    # The operator's key pair; the secret key stays with the operator, the
    # public one ships in the installation as PatchKeys.Txt.
    keys = os.path.join(work, "keys")
    os.makedirs(keys)
    secret_key, public_key = os.path.join(keys, "release.key"), os.path.join(keys, "release.pub")
    run([os.path.join(rel, "tools", "z3k-keygen"), secret_key, public_key], check=True)
    trees, old_patcher, new_patcher = operator_trees(work, win, public_key)

    # The release store: signed releases only, the servers' addresses so
    # that z3k-release sees them take each release.
    store = os.path.join(work, "store")
    dl_port, pd_port = free_port(), free_port(socket.SOCK_DGRAM)
    write(os.path.join(store, "store.conf"),
          ("require-signed %s\npatchd-address 127.0.0.1:%d\ndownloadd-address 127.0.0.1:%d\n"
           % (public_key, pd_port, dl_port)).encode())
    release_tool(rel, "publish", store, trees[57], "--version", "57", "--sign", secret_key)

    # The player installs version 57 as published.
    game = os.path.join(work, "game")
    shutil.copytree(os.path.join(store, "versions", "57"), game)

    with StoreServers(rel, work, store, public_key, dl_port, pd_port) as servers:
        release_tool(rel, "publish", store, trees[58], "--rollback", "--sign", secret_key)
        release_tool(rel, "publish", store, trees[59], "--rollback", "--from", "57", "--sign", secret_key)
        release_tool(rel, "publish", store, trees[60], "--rollback", "--sign", secret_key)
        release_tool(rel, "status", store)
        write(os.path.join(game, "ServerList.Txt"), servers.server_list())
        run(["wine", "reg", "delete", KEY, "/f"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        first = run(["wine", os.path.join(game, "Z3K Patch.exe"), *LAUNCHER_TOKEN], cwd=game, timeout=600)
        version_after_first = registry_version()
        set_aside = []
        for name in work_folder(game):
            with open(os.path.join(game, ".z3kpatch", name), "rb") as f:
                set_aside.append(f.read())
        second = run(["wine", os.path.join(game, "Z3K Patch.exe"), *LAUNCHER_TOKEN], cwd=game, timeout=300)
        left_after_second = work_folder(game)

    # The program and library are compared too: they must be the new build.
    at_60 = same_tree(game, os.path.join(store, "versions", "60"), RUN_FILES)
    print()
    print("first run exit code: %d (1: patched)" % first.returncode)
    print("registry Version after the first run:", version_after_first)
    print("set aside during the first run (the old program and library, still running): %s"
          % (sorted(set_aside) == sorted(old_patcher)))
    print("second run exit code: %d (232: up to date), work folder after it: %s"
          % (second.returncode, left_after_second or "gone"))
    print("installation equals the published version 60 (the new patcher included, byte for byte):", at_60)

    refused = hostile_step(rel, win, work, game, os.path.join(store, "releases"), public_key)
    still_60 = registry_version() == "0x3c"
    print("registry Version after the hostile step:", registry_version())

    with StoreServers(rel, work, store, public_key, dl_port, pd_port) as servers:
        rolled_back = roll_back_step(rel, win, work, game, store, servers, new_patcher)
    ok = (first.returncode == 1 and version_after_first == "0x3c" and sorted(set_aside) == sorted(old_patcher) and
          second.returncode == 232 and not left_after_second and at_60 and refused and still_60 and rolled_back)
    print("DEMO", "PASSED" if ok else "FAILED")
    return 0 if ok else 1
