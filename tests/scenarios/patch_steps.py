#!/usr/bin/env python3
"""The patch phase of the real patcher under Wine, against the real servers:
roll-back over local patches, version-only and executable downloads, and the
errors that end a run (no download server, a roll-back patch that cannot be
applied).

Usage: patch_steps.py --ui-driver EXE --work DIR --client EXE --win-build DIR --native-build DIR
"""
import contextlib
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "demo"))
import patchrun  # noqa: E402
from z3k_harness import Harness, PatcherRun, check, main  # noqa: E402

h = Harness.with_builds()
REL, WIN = h.args.native_build, h.args.win_build
VERSIONS = patchrun.make_versions(h.scratch("versions"))


def game_at(name, version, extra=()):
    """A fresh installation at version with the patcher beside it."""
    game = h.scratch(name)
    shutil.rmtree(game)
    shutil.copytree(VERSIONS[version], game)
    patchrun.install_client(game, WIN)
    for source, target in extra:
        shutil.copy(source, os.path.join(game, target))
    return game


def releases(name, steps):
    """A release directory with steps (from, to, file name, old dir, new dir or a file to copy)."""
    d = h.scratch(name)
    with open(os.path.join(d, "manifest.txt"), "w") as manifest:
        for a, b, file_name, source in steps:
            if isinstance(source, tuple):
                patchrun.make_patch(REL, source[0], source[1], os.path.join(d, file_name))
            else:
                shutil.copy(source, os.path.join(d, file_name))
            manifest.write("%d %d %s\n" % (a, b, file_name))
    return d


@contextlib.contextmanager
def patch_run(game, servers):
    """The patcher in game against servers; killed if a check fails while it
    runs, so that the next case does not find it still there."""
    patchrun.write(os.path.join(game, "ServerList.Txt"), servers.server_list())
    h.reg_delete()
    run = PatcherRun(h, os.path.join(game, "Z3K Patch.exe"), game, patchrun.LAUNCHER_TOKEN)
    try:
        yield run
    finally:
        run.kill()


def recorded_version():
    values = h.reg_query() or {}
    return int(values["Version"][1], 16) if "Version" in values else None


def rollback_over_local_patches():
    # 59 -> 58 -> 57 through "59to58.rtp" and "58to57.rtp"; nothing is downloaded.
    rtp = h.scratch("rtp")
    patchrun.make_patch(REL, VERSIONS[59], VERSIONS[58], os.path.join(rtp, "59to58.rtp"))
    patchrun.make_patch(REL, VERSIONS[58], VERSIONS[57], os.path.join(rtp, "58to57.rtp"))
    game = game_at("rollback", 59, [(os.path.join(rtp, n), n) for n in ("59to58.rtp", "58to57.rtp")])
    with patchrun.Servers(REL, h.work, releases("rollback-releases", []), 57) as servers:
        with patch_run(game, servers) as run:
            code = run.finish(timeout=300)
    check(code == 1, "exit code %s, not 1" % code)
    check(recorded_version() == 57, "Version is %s, not 57" % recorded_version())
    check(patchrun.same_tree(game, VERSIONS[57], patchrun.PATCHER_FILES + ["59to58.rtp", "58to57.rtp"]),
          "the installation is not version 57")


def rollback_patch_missing():
    # No "59to58.exe" and no "59to58.rtp": message 94 with the server's version, exit 234.
    game = game_at("rollback-missing", 59)
    with patchrun.Servers(REL, h.work, releases("missing-releases", []), 58) as servers:
        with patch_run(game, servers) as run:
            box = run.next_box("Error Message", timeout=120)
            check(box is not None, "no error box")
            check(box.text == "The installation could not be brought back to version 58.", "box text %r" % box.text)
            box.ok()
            code = run.finish()
    check(code == 234, "exit code %s, not 234" % code)
    check(recorded_version() == 59, "Version changed to %s" % recorded_version())


def no_download_server():
    # The reply names no download server: message 85, exit 233.
    game = game_at("no-server", 57)
    with patchrun.Servers(REL, h.work, releases("no-server-releases", []), 59, with_download=False) as servers:
        with patch_run(game, servers) as run:
            box = run.next_box("Error Message", timeout=120)
            check(box is not None, "no error box")
            check(box.text.startswith("The download server could not be used"), "box text %r" % box.text)
            box.ok()
            code = run.finish()
    check(code == 233, "exit code %s, not 233" % code)


def version_only_then_patch():
    # 57 -> 58 is a version-only file ("notes58.TXT", upper case): recorded,
    # nothing applied; 58 -> 59 is a patch from the files as they are (57).
    notes = os.path.join(h.scratch("notes"), "notes58.TXT")
    patchrun.write(notes, b"what is new in 58\r\n")
    rel = releases("notes-releases", [(57, 58, "notes58.TXT", notes),
                                      (58, 59, "57to59.z3p", (VERSIONS[57], VERSIONS[59]))])
    game = game_at("version-only", 57)
    with patchrun.Servers(REL, h.work, rel, 59) as servers:
        with patch_run(game, servers) as run:
            code = run.finish(timeout=300)
    check(code == 1, "exit code %s, not 1" % code)
    check(recorded_version() == 59, "Version is %s, not 59" % recorded_version())
    check(patchrun.same_tree(game, VERSIONS[59], patchrun.PATCHER_FILES + ["notes58.TXT", "57to59.z3p"]),
          "the installation is not version 59")


def executable_patch_hands_over():
    # 57 -> 58 is a program ("58setup.exe"): started, Version 58, exit 234.
    program = os.path.join(WIN, "tests", "harness", "ui-driver", "ui-driver.exe")
    if not os.path.exists(program):
        program = h.ui_driver
    rel = releases("exe-releases", [(57, 58, "58setup.exe", program)])
    game = game_at("executable", 57)
    with patchrun.Servers(REL, h.work, rel, 58) as servers:
        with patch_run(game, servers) as run:
            code = run.finish(timeout=300)
    check(code == 234, "exit code %s, not 234" % code)
    check(recorded_version() == 58, "Version is %s, not 58" % recorded_version())


CASES = [
    ("roll-back over local patches", rollback_over_local_patches),
    ("roll-back patch missing", rollback_patch_missing),
    ("no download server", no_download_server),
    ("version-only file, then a patch", version_only_then_patch),
    ("executable patch hands over", executable_patch_hands_over),
]
# Z3K_SCENARIO=TEXT runs only the cases whose name contains TEXT.
only = os.environ.get("Z3K_SCENARIO")
main([c for c in CASES if not only or only in c[0]])
