#!/usr/bin/env python3
"""Runs of the real patcher under Wine against the real servers, as players
and launchers meet them: a patch that cannot be applied ends the run with
the patch-system error instead of being fetched for ever, and the
launcher's token finds the server that the player once chose by its list
name.

Usage: client_runs.py --ui-driver EXE --work DIR --client EXE --win-build DIR --native-build DIR
"""
import contextlib
import os
import re
import shutil
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "demo"))
import patchrun  # noqa: E402
from z3k_harness import Harness, PatcherRun, check, main  # noqa: E402

h = Harness.with_builds()
REL, WIN = h.args.native_build, h.args.win_build
VERSIONS = patchrun.make_versions(h.scratch("versions"))
PATCH_SYSTEM_ERROR = "An Error occured with the patch system, please close everything and run Z3K.EXE again."


def game_at(name, version):
    game = h.scratch(name)
    shutil.rmtree(game)
    shutil.copytree(VERSIONS[version], game)
    patchrun.install_client(game, WIN)
    return game


def releases_57_to_58():
    d = h.scratch("releases")
    patchrun.make_patch(REL, VERSIONS[57], VERSIONS[58], os.path.join(d, "57to58.z3p"))
    patchrun.write(os.path.join(d, "manifest.txt"), b"57 58 57to58.z3p\n")
    return d


RELEASES = releases_57_to_58()


@contextlib.contextmanager
def patch_run(game, servers, settings=()):
    patchrun.write(os.path.join(game, "ServerList.Txt"), servers.server_list())
    h.reg_delete()
    for name, reg_type, data in settings:
        h.reg_set(name, reg_type, data)
    run = PatcherRun(h, os.path.join(game, "Z3K Patch.exe"), game, patchrun.LAUNCHER_TOKEN)
    try:
        yield run
    finally:
        run.kill()


def settings_value(name):
    return (h.reg_query() or {}).get(name)


def downloads_logged(servers, before):
    """Files that z3k-downloadd served since the log held `before` bytes."""
    with open(servers.log.name, "rb") as f:
        f.seek(before)
        return len(re.findall(rb"event=connection client=\S+ version=57 offered=58 file=57to58\.z3p ", f.read()))


def unusable_patch_ends_the_run():
    # A damaged game file (the patch's old state is not there) and a missing
    # patch library: the step is fetched twice, then the patch-system error.
    def damage(game):
        path = os.path.join(game, "Game.EXE")
        with open(path, "r+b") as f:
            f.seek(1000)
            b = f.read(1)
            f.seek(1000)
            f.write(bytes([b[0] ^ 1]))

    def no_library(game):
        os.remove(os.path.join(game, "PATCHW32.dll"))

    for label, spoil, result in (("one flipped bit", damage, 3), ("no PATCHW32.dll", no_library, -1)):
        game = game_at("unusable", 57)
        spoil(game)
        with patchrun.Servers(REL, h.work, RELEASES, 58) as servers:
            servers.log.flush()
            before = os.path.getsize(servers.log.name)
            with patch_run(game, servers) as run:
                box = run.next_box("Error Message", timeout=180)
                check(box is not None, "%s: no error box" % label)
                check(box.text == PATCH_SYSTEM_ERROR, "%s: box %r" % (label, box.text))
                box.ok()
                code = run.finish()
            time.sleep(0.5)  # the server logs a connection when the client has closed it
            servers.log.flush()
            fetched = downloads_logged(servers, before)
        check(code == 240, "%s: exit code %s, not 240" % (label, code))
        check(fetched == 2, "%s: the patch was fetched %d times, not twice" % (label, fetched))
        version = settings_value("Version")
        check(version is not None and int(version[1], 16) == 57, "%s: Version %r" % (label, version))
        error = settings_value("LastPatchError")
        check(error == ("REG_SZ", "57>58 result %d" % result), "%s: LastPatchError %r" % (label, error))
        check(not os.path.exists(os.path.join(game, "57to58.z3p")), "%s: the rejected file stayed" % label)


def launcher_token_finds_a_listed_name():
    # The player once chose "Zarkhold Demo" in the dialog (its list name is
    # stored); the launcher starts with the token: the name is looked up in
    # the list and the server answers "up to date" (232). "Zelmar's Word"
    # makes an unreachable server end the run (234) instead of a dialog.
    game = game_at("launcher", 57)
    with patchrun.Servers(REL, h.work, RELEASES, 57) as servers:
        settings = [("Zelmar's Word", "REG_DWORD", "1"), ("Z3KServerIP", "REG_SZ", "Zarkhold Demo")]
        with patch_run(game, servers, settings) as run:
            box = run.next_box("Error Message", timeout=60)
            check(box is None, "error box %r" % (box and box.text))
            code = run.finish(timeout=60)
    check(code == 232, "exit code %s, not 232" % code)
    check(settings_value("Z3KServerIP2") == ("REG_SZ", "127.0.0.1:%d" % servers.pd_port),
          "Z3KServerIP2 %r" % (settings_value("Z3KServerIP2"),))


def downloads_through_the_proxy():
    # "Proxy" on and "Z3KServerProxy" naming a proxy: the download goes
    # through it (every step's connection), and the run patches as usual.
    game = game_at("proxy", 57)
    with patchrun.Servers(REL, h.work, RELEASES, 58) as servers:
        proxy_port = patchrun.free_port()
        log = os.path.join(h.scratch("proxy-log"), "connections.log")
        open(log, "w").close()
        proxy = patchrun.start([sys.executable, os.path.join(HERE, "tcp_proxy.py"), str(proxy_port),
                                str(servers.dl_port), log], servers.log)
        try:
            time.sleep(0.5)
            settings = [("Proxy", "REG_DWORD", "1"), ("Z3KServerProxy", "REG_SZ", "127.0.0.1:%d" % proxy_port),
                        ("Z3KServerIP", "REG_SZ", "Zarkhold Demo")]
            with patch_run(game, servers, settings) as run:
                code = run.finish(timeout=180)
        finally:
            proxy.kill()
            proxy.wait()
    with open(log) as f:
        connections = len(f.read().splitlines())
    check(code == 1, "exit code %s, not 1" % code)
    check(connections >= 1, "no connection went through the proxy")
    version = settings_value("Version")
    check(version is not None and int(version[1], 16) == 58, "Version %r" % (version,))


CASES = [
    ("a patch that cannot be applied ends the run", unusable_patch_ends_the_run),
    ("the launcher's token finds a listed server name", launcher_token_finds_a_listed_name),
    ("downloads go through the proxy", downloads_through_the_proxy),
]
only = os.environ.get("Z3K_SCENARIO")
main([c for c in CASES if not only or only in c[0]])
