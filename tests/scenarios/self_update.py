#!/usr/bin/env python3
"""The patcher updates itself: releases that change "Z3K Patch.exe",
"PATCHW32.dll" or both, served by the real servers and applied by the real
client under Wine while it runs from those very files. Each run ends with
exit 1 and "Version" recorded, the installation at the new version byte for
byte (the old program and library wait in the work folder while they run),
and the next start finds it up to date and leaves the work folder empty.
Also: a second patch in the same run, through the library loaded before;
and the client killed in the middle of the switch (a test build of the
library ends its process at a chosen step), then started again.

Usage: self_update.py --ui-driver EXE --work DIR --client EXE --win-build DIR --native-build DIR
"""
import contextlib
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "demo"))
import patchrun  # noqa: E402
from z3k_harness import Failure, Harness, PatcherRun, check, main  # noqa: E402

h = Harness.with_builds()
REL, WIN = h.args.native_build, h.args.win_build
GAME = patchrun.make_versions(h.scratch("versions"))[59]
WORK_DIR = ".z3kpatch"
# Beside the game, not part of any version.
NOT_IN_VERSIONS = {"Language.Txt", "Security.Chk", "ServerList.Txt", WORK_DIR}


def read(path):
    with open(path, "rb") as f:
        return f.read()


PROGRAM = read(os.path.join(WIN, "driver", "Z3K Patch.exe"))
LIBRARY = read(os.path.join(WIN, "patch", "PATCHW32.dll"))
# The same library, ending its process at the step named by Z3K_KILL_AT.
KILLING_LIBRARY = read(os.path.join(WIN, "patch", "PATCHW32-kill.dll"))


def rebuilt(image, version):
    """Another build of a program or library: bytes past the end of the
    image change the file, not what Windows loads from it."""
    return image + b"\0rebuilt for version %d\0" % version


def version(name, number, program=PROGRAM, library=LIBRARY, game_change=False):
    """A version of the installation: the game, its Version.Txt, and the
    patcher's program and library as given."""
    d = h.scratch(name)
    shutil.rmtree(d)
    shutil.copytree(GAME, d)
    patchrun.write(os.path.join(d, "Version.Txt"), b"%d\r\n" % number)
    if game_change:
        patchrun.write(os.path.join(d, "data", "quests.txt"), b"quests of version %d\r\n" % number * 40)
    patchrun.write(os.path.join(d, "Z3K Patch.exe"), program)
    patchrun.write(os.path.join(d, "PATCHW32.dll"), library)
    return d


def tree(root):
    """{relative path: bytes, or None for a folder}, without what lies beside
    the game and the downloaded patches."""
    out = {}
    for dirpath, dirs, files in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        if rel == ".":
            dirs[:] = [d for d in dirs if d not in NOT_IN_VERSIONS]
            files = [f for f in files if f not in NOT_IN_VERSIONS and not f.endswith(".z3p")]
        else:
            out[rel] = None
        for f in files:
            out[os.path.normpath(os.path.join(rel, f))] = read(os.path.join(dirpath, f))
    return out


def check_at(game, want, what):
    have, expect = tree(game), tree(want)
    differ = sorted(k for k in set(have) | set(expect) if have.get(k, 0) != expect.get(k, 0))
    check(not differ, "%s: the installation differs from %s in %s" % (what, os.path.basename(want), differ))


def work_files(game):
    d = os.path.join(game, WORK_DIR)
    return sorted(os.listdir(d)) if os.path.isdir(d) else []


def install(name, at):
    """A player's installation at version folder `at`, with the patcher's
    messages and an empty installation check list."""
    game = h.scratch(name)
    shutil.rmtree(game)
    shutil.copytree(at, game)
    subprocess.run([sys.executable, os.path.join(HERE, "..", "..", "demo", "make-language-file.py"),
                    os.path.join(game, "Language.Txt")], check=True)
    patchrun.write(os.path.join(game, "Security.Chk"), b"END\r\n")
    return game


def releases(name, steps):
    """A release directory with patches (from, to, old folder, new folder)."""
    d = h.scratch(name)
    lines = []
    for a, b, old, new in steps:
        patchrun.make_patch(REL, old, new, os.path.join(d, "%dto%d.z3p" % (a, b)))
        lines.append("%d %d %dto%d.z3p\n" % (a, b, a, b))
    patchrun.write(os.path.join(d, "manifest.txt"), "".join(lines).encode())
    return d


def recorded_version():
    values = h.reg_query() or {}
    return int(values["Version"][1], 16) if "Version" in values else None


@contextlib.contextmanager
def servers_for(rel, announced):
    with patchrun.Servers(REL, h.work, rel, announced) as servers:
        yield servers


def run_patcher(game, servers, kill_at=None, fresh_settings=False):
    """One run of the patcher in game; returns its exit code."""
    patchrun.write(os.path.join(game, "ServerList.Txt"), servers.server_list())
    if fresh_settings:
        h.reg_delete()
    if kill_at:
        os.environ["Z3K_KILL_AT"] = kill_at
    try:
        run = PatcherRun(h, os.path.join(game, "Z3K Patch.exe"), game, patchrun.LAUNCHER_TOKEN)
    finally:
        os.environ.pop("Z3K_KILL_AT", None)
    try:
        # A patch the library refuses twice ends the run with an error box.
        box = run.next_box("Error Message", timeout=300)
        if box is not None:
            text = box.text
            box.ok()
            values = h.reg_query() or {}
            raise Failure("error box %r, exit code %s, LastPatchError %s"
                          % (text, run.finish(), values.get("LastPatchError", ("", "none"))[1]))
        return run.finish(timeout=60)
    finally:
        run.kill()


def update_and_next_start(name, old, new, set_aside):
    """Installation at old, server at new's version (60): one run brings it
    there, the next start finds it up to date and clears the work folder."""
    rel = releases(name + "-releases", [(59, 60, old, new)])
    game = install(name, old)
    with servers_for(rel, 60) as servers:
        code = run_patcher(game, servers, fresh_settings=True)
        check(code == 1, "exit code %s, not 1" % code)
        check(recorded_version() == 60, "Version is %s, not 60" % recorded_version())
        check_at(game, new, "after the run")
        aside = [read(os.path.join(game, WORK_DIR, f)) for f in work_files(game)]
        check(sorted(aside) == sorted(set_aside),
              "the work folder holds %d files, not the %d old images set aside" % (len(aside), len(set_aside)))
        code = run_patcher(game, servers)
        check(code == 232, "next start: exit code %s, not 232 (up to date)" % code)
    check(work_files(game) == [] and not os.path.exists(os.path.join(game, WORK_DIR)),
          "work folder after the next start: %s" % work_files(game))
    check_at(game, new, "after the next start")


def library_only():
    v59 = version("v59-lib", 59)
    v60 = version("v60-lib", 60, library=rebuilt(LIBRARY, 60))
    update_and_next_start("library-only", v59, v60, [LIBRARY])


def program_only():
    v59 = version("v59-exe", 59)
    v60 = version("v60-exe", 60, program=rebuilt(PROGRAM, 60))
    update_and_next_start("program-only", v59, v60, [PROGRAM])


def program_and_library():
    v59 = version("v59-both", 59)
    v60 = version("v60-both", 60, program=rebuilt(PROGRAM, 60), library=rebuilt(LIBRARY, 60), game_change=True)
    update_and_next_start("both", v59, v60, [PROGRAM, LIBRARY])


def another_patch_in_the_same_run():
    # 59 -> 60 replaces the library; 60 -> 61 is applied in the same run by
    # the library loaded before, now set aside, which stays there.
    v59 = version("v59-two", 59)
    v60 = version("v60-two", 60, library=rebuilt(LIBRARY, 60))
    v61 = version("v61-two", 61, library=rebuilt(LIBRARY, 60), game_change=True)
    rel = releases("two-releases", [(59, 60, v59, v60), (60, 61, v60, v61)])
    game = install("two-steps", v59)
    with servers_for(rel, 61) as servers:
        code = run_patcher(game, servers, fresh_settings=True)
        check(code == 1, "exit code %s, not 1" % code)
        check(recorded_version() == 61, "Version is %s, not 61" % recorded_version())
        check_at(game, v61, "after the run")
        aside = [read(os.path.join(game, WORK_DIR, f)) for f in work_files(game)]
        check(aside == [LIBRARY], "the work folder holds %d files, not the loaded library" % len(aside))
        code = run_patcher(game, servers)
        check(code == 232, "next start: exit code %s, not 232" % code)
    check(not os.path.exists(os.path.join(game, WORK_DIR)), "work folder after the next start: %s" % work_files(game))


def killed_in_the_switch(kill_at, missing):
    """The library of version 59 (a test build) ends the client at kill_at,
    during the switch of a patch that replaces the program, the library and a
    game file. A new start ends the application before anything else; its
    run, and the one after, find the installation at 60, byte for byte."""
    v59 = version("v59-kill", 59, library=KILLING_LIBRARY)
    v60 = version("v60-kill", 60, program=rebuilt(PROGRAM, 60), library=rebuilt(LIBRARY, 60), game_change=True)
    rel = releases("kill-releases-" + kill_at.replace(":", "-"), [(59, 60, v59, v60)])
    game = install("killed-" + kill_at.replace(":", "-"), v59)
    with servers_for(rel, 60) as servers:
        code = run_patcher(game, servers, kill_at=kill_at, fresh_settings=True)
        check(code == 99, "exit code %s, not 99 (killed at %s)" % (code, kill_at))
        check("journal" in work_files(game), "no journal after the kill: %s" % work_files(game))
        for name in missing:
            check(not os.path.exists(os.path.join(game, name)), "%s is there after the kill" % name)
        check(os.path.exists(os.path.join(game, "Z3K Patch.exe")), "no program to start again")
        code = run_patcher(game, servers)
        check(code == 232, "new start: exit code %s, not 232 (at 60 now)" % code)
        check(recorded_version() == 60, "Version is %s, not 60" % recorded_version())
        check_at(game, v60, "after the new start")
        code = run_patcher(game, servers)
        check(code == 232, "next start: exit code %s, not 232" % code)
    check(not os.path.exists(os.path.join(game, WORK_DIR)), "work folder after the next start: %s" % work_files(game))
    check_at(game, v60, "after the next start")


CASES = [
    ("a patch that changes the library only", library_only),
    ("a patch that changes the program only", program_only),
    ("a patch that changes both", program_and_library),
    ("another patch in the same run, through the library set aside", another_patch_in_the_same_run),
    # The library is set aside first (its name sorts first), then the program.
    ("killed while the library's name is empty", lambda: killed_in_the_switch("swap-in:1", ["PATCHW32.dll"])),
    ("killed between game files", lambda: killed_in_the_switch("rename-in:1", [])),
    ("killed before the commit mark", lambda: killed_in_the_switch("commit", [])),
]
# Z3K_SCENARIO=TEXT runs only the cases whose name contains TEXT.
only = os.environ.get("Z3K_SCENARIO")
main([c for c in CASES if not only or only in c[0]])
