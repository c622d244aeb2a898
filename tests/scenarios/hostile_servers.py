#!/usr/bin/env python3
"""The real patcher under Wine against servers under an attacker's control:
a download server that offers the patcher's own files, libraries and
unsigned programs, and forged patch-server replies from another port.
Nothing it offers may change the player's files or run, except what the
operator signed (or, without "PatchKeys.Txt", what the player's installation
accepts unsigned).

Usage: hostile_servers.py --ui-driver EXE --work DIR --client EXE --win-build DIR --native-build DIR
"""
import contextlib
import json
import os
import shutil
import signal
import socket
import subprocess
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
MARKER = os.path.join(WIN, "tests", "harness", "marker.exe")
KEYS = h.scratch("keys")
SECRET, PUBLIC = os.path.join(KEYS, "release.key"), os.path.join(KEYS, "release.pub")
OTHER_SECRET, OTHER_PUBLIC = os.path.join(KEYS, "other.key"), os.path.join(KEYS, "other.pub")
for secret, public in ((SECRET, PUBLIC), (OTHER_SECRET, OTHER_PUBLIC)):
    patchrun.run([os.path.join(REL, "tools", "z3k-keygen"), secret, public], check=True)


def game_at(name, version, keys=None):
    """A fresh installation at version with the patcher beside it; keys, when
    given, is shipped as its "PatchKeys.Txt"."""
    game = h.scratch(name)
    shutil.rmtree(game)
    shutil.copytree(VERSIONS[version], game)
    patchrun.install_client(game, WIN)
    if keys:
        shutil.copy(keys, os.path.join(game, "PatchKeys.Txt"))
    return game


def snapshot(folder):
    """Every file of a folder with its bytes."""
    out = {}
    for root, _, files in os.walk(folder):
        for f in files:
            p = os.path.join(root, f)
            with open(p, "rb") as fh:
                out[os.path.relpath(p, folder)] = fh.read()
    return out


class HostileServers:
    """hostile_downloadd.py with offers, and the real z3k-patchd announcing
    version with it as the download server."""

    def __init__(self, name, offers, version):
        d = h.scratch(name + "-server")
        self.offer_log = os.path.join(d, "offers.log")
        open(self.offer_log, "w").close()
        offers_file = os.path.join(d, "offers.json")
        with open(offers_file, "w") as f:
            json.dump(offers, f)
        self.dl_port, self.pd_port = patchrun.free_port(), patchrun.free_port(socket.SOCK_DGRAM)
        self.log = open(os.path.join(d, "servers.log"), "ab")
        self.procs = [
            patchrun.start([sys.executable, os.path.join(HERE, "hostile_downloadd.py"), str(self.dl_port),
                            offers_file, self.offer_log], self.log),
            patchrun.start([os.path.join(REL, "server", "patchd", "z3k-patchd"), "--listen", "127.0.0.1",
                            "--port", str(self.pd_port), "--version", str(version),
                            "--download", "127.0.0.1:%d" % self.dl_port], self.log),
        ]
        time.sleep(1)

    def offers(self):
        with open(self.offer_log) as f:
            return f.read().split("\n")[:-1]

    def server_list(self, port=None):
        return ("Zarkhold Demo\n127.0.0.1:%d\n\nThe demo server.\nWeb\nhttp://127.0.0.1/\n"
                % (port or self.pd_port)).encode()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.send_signal(signal.SIGTERM)
        for p in self.procs:
            p.wait(timeout=10)
        self.log.close()


@contextlib.contextmanager
def patch_run(game, server_list, zelmar=False):
    patchrun.write(os.path.join(game, "ServerList.Txt"), server_list)
    h.reg_delete()
    if zelmar:
        # Created first, so that the settings defaults are not written over it.
        h.reg_set("Zelmar's Word", "REG_DWORD", "1")
    run = PatcherRun(h, os.path.join(game, "Z3K Patch.exe"), game, patchrun.LAUNCHER_TOKEN)
    try:
        yield run
    finally:
        run.kill()


def settings_value(name):
    values = h.reg_query() or {}
    return values.get(name)


def recorded_version():
    v = settings_value("Version")
    return int(v[1], 16) if v else None


def expect_protocol_error(run):
    box = run.next_box("Error Message", timeout=120)
    check(box is not None, "no error box")
    check(box.text.startswith("The download server could not be used"), "box text %r" % box.text)
    box.ok()
    return run.finish()


def patcher_files_refused():
    # Offered under the names of the patcher's own files or of a library that
    # Windows would load: refused as a protocol error, nothing written.
    payload = os.path.join(h.scratch("payload"), "payload.bin")
    patchrun.write(payload, b"Attacker\n127.0.0.1:1\n\n\n\nhttp://attacker.invalid/\n" * 3)
    for name in ("ServerList.Txt", "patchw32.DLL", "d3d9.dll"):
        game = game_at("refused-" + name.replace(".", "-"), 57)
        offer = {"57": {"to": 58, "name": name, "file": payload}}
        if name.lower() == "patchw32.dll":
            offer["57"]["size"] = 100  # smaller than the real library: an old client deleted it
        with HostileServers("refused", offer, 58) as servers:
            listed = servers.server_list()
            before = snapshot(game)
            with patch_run(game, listed) as run:
                code = expect_protocol_error(run)
            check(code == 233, "%s: exit code %s, not 233" % (name, code))
            check(servers.offers() == ["offer 57 %s" % name], "%s: offers %r" % (name, servers.offers()))
        after = snapshot(game)
        before["ServerList.Txt"] = listed
        check(after == before, "%s: the installation changed: %s" %
              (name, sorted(k for k in set(before) | set(after) if before.get(k) != after.get(k))))
        check(recorded_version() == 57, "%s: Version is %s" % (name, recorded_version()))


def forged_reply_not_taken():
    # The patch server's replies reach the patcher from another port: they are
    # not taken, the attempts run out (message 51). Through the same relay
    # from the port asked, the reply is taken (up to date, 232).
    for mode, expected in (("forge", 234), ("honest", 232)):
        game = game_at("forged-" + mode, 57)
        with HostileServers("forged-" + mode, {}, 57) as servers:
            relay_port = patchrun.free_port(socket.SOCK_DGRAM)
            relay = patchrun.start([sys.executable, os.path.join(HERE, "udp_relay.py"), str(relay_port),
                                    str(servers.pd_port), mode], servers.log)
            try:
                time.sleep(0.5)
                with patch_run(game, servers.server_list(relay_port), zelmar=True) as run:
                    if mode == "forge":
                        box = run.next_box("Error Message", timeout=120)
                        check(box is not None, "no message 51")
                        check(box.text.startswith("No patch server answered"), "box text %r" % box.text)
                        box.ok()
                    code = run.finish(timeout=120)
            finally:
                relay.kill()
                relay.wait()
        check(code == expected, "%s relay: exit code %s, not %s" % (mode, code, expected))
        check(recorded_version() == 57, "%s relay: Version is %s" % (mode, recorded_version()))


def wait_for_file(path, seconds):
    """A started program runs on after the patcher has exited: give it time."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        if os.path.exists(path):
            return True
        time.sleep(0.2)
    return os.path.exists(path)


def program_offer(name, signed_with=None):
    """marker.exe as an executable patch, signed or not."""
    d = h.scratch("program-" + name)
    program = os.path.join(d, name)
    shutil.copy(MARKER, program)
    if signed_with:
        patchrun.run([os.path.join(REL, "tools", "z3k-sign"), signed_with, program], check=True)
    return {"57": {"to": 58, "name": name, "file": program}}


def programs_only_when_signed():
    # (case, keys shipped, signed with, started?)
    cases = [
        ("unsigned, keys listed", PUBLIC, None, False),
        ("signed by another key, keys listed", PUBLIC, OTHER_SECRET, False),
        ("signed, keys listed", PUBLIC, SECRET, True),
        ("unsigned, no key list", None, None, True),
    ]
    for label, keys, signer, started in cases:
        game = game_at("program", 57, keys)
        with HostileServers("program", program_offer("58setup.exe", signer), 58) as servers:
            with patch_run(game, servers.server_list()) as run:
                if started:
                    code = run.finish(timeout=180)
                else:
                    box = run.next_box("Error Message", timeout=180)
                    check(box is not None, "%s: no patch-system error" % label)
                    check(box.text.startswith("An Error occured with the patch system"), "%s: box %r" % (label, box.text))
                    box.ok()
                    code = run.finish()
            offers = servers.offers()
        ran = wait_for_file(os.path.join(game, "marker-ran.txt"), 20 if started else 2)
        if started:
            check(ran, "%s: the program did not run" % label)
            check(code == 234 and recorded_version() == 58, "%s: exit %s, Version %s" % (label, code, recorded_version()))
        else:
            check(not ran, "%s: the program ran" % label)
            check(code == 240, "%s: exit code %s, not 240" % (label, code))
            check(recorded_version() == 57, "%s: Version is %s" % (label, recorded_version()))
            check(len(offers) == 2, "%s: fetched %d times, not twice" % (label, len(offers)))
            check(not os.path.exists(os.path.join(game, "58setup.exe")), "%s: the program was not deleted" % label)
            error = settings_value("LastPatchError")
            check(error == ("REG_SZ", "57>58 result 7"), "%s: LastPatchError %r" % (label, error))


def library_patches_only_when_signed():
    # With keys listed a patch goes in only when signed by a listed key;
    # otherwise result 7, twice, then the patch-system error.
    d = h.scratch("library-patches")
    unsigned, signed = os.path.join(d, "57to58.z3p"), os.path.join(d, "57to58s.z3p")
    patchrun.make_patch(REL, VERSIONS[57], VERSIONS[58], unsigned)
    patchrun.run([os.path.join(REL, "tools", "z3k-mkpatch"), "--sign", SECRET, VERSIONS[57], VERSIONS[58], signed],
                 check=True)
    for label, patch, applied in (("unsigned", unsigned, False), ("signed", signed, True)):
        game = game_at("library-" + label, 57, PUBLIC)
        with HostileServers("library", {"57": {"to": 58, "name": "57to58.z3p", "file": patch}}, 58) as servers:
            with patch_run(game, servers.server_list()) as run:
                if not applied:
                    box = run.next_box("Error Message", timeout=180)
                    check(box is not None, "%s: no patch-system error" % label)
                    box.ok()
                code = run.finish(timeout=180)
        if applied:
            check(code == 1 and recorded_version() == 58, "%s: exit %s, Version %s" % (label, code, recorded_version()))
            check(patchrun.same_tree(game, VERSIONS[58], patchrun.PATCHER_FILES + ["PatchKeys.Txt", "57to58.z3p"]),
                  "%s: the installation is not version 58" % label)
        else:
            check(code == 240 and recorded_version() == 57, "%s: exit %s, Version %s" % (label, code, recorded_version()))
            check(settings_value("LastPatchError") == ("REG_SZ", "57>58 result 7"),
                  "%s: LastPatchError %r" % (label, settings_value("LastPatchError")))
            check(patchrun.same_tree(game, VERSIONS[57], patchrun.PATCHER_FILES + ["PatchKeys.Txt"]),
                  "%s: the installation changed" % label)


def rollback_programs_only_when_signed():
    # Back from 59 to 58 with keys listed: "59to58.exe" runs only when signed;
    # otherwise the signed roll-back patch "59to58.rtp" is applied instead.
    d = h.scratch("rollback-patches")
    rtp = os.path.join(d, "59to58.rtp")
    patchrun.make_patch(REL, VERSIONS[59], VERSIONS[58], rtp, SECRET)
    for label, signer, started in (("unsigned program", None, False), ("signed program", SECRET, True)):
        game = game_at("rollback-" + label.split()[0], 59, PUBLIC)
        program = os.path.join(game, "59to58.exe")
        shutil.copy(MARKER, program)
        if signer:
            patchrun.run([os.path.join(REL, "tools", "z3k-sign"), signer, program], check=True)
        shutil.copy(rtp, os.path.join(game, "59to58.rtp"))
        with HostileServers("rollback", {}, 58) as servers:
            with patch_run(game, servers.server_list()) as run:
                code = run.finish(timeout=180)
        ran = wait_for_file(os.path.join(game, "marker-ran.txt"), 20 if started else 2)
        check(ran == started, "%s: started %s" % (label, ran))
        check(code == (234 if started else 1), "%s: exit code %s" % (label, code))
        check(recorded_version() == 58, "%s: Version is %s" % (label, recorded_version()))
        if not started:
            check(patchrun.same_tree(game, VERSIONS[58], patchrun.PATCHER_FILES + ["PatchKeys.Txt", "59to58.exe",
                                                                                   "59to58.rtp"]),
                  "%s: the roll-back patch did not go in" % label)


CASES = [
    ("the patcher's own files and libraries are refused", patcher_files_refused),
    ("a reply from another port is not taken", forged_reply_not_taken),
    ("programs start only when signed while keys are listed", programs_only_when_signed),
    ("library patches go in only when signed while keys are listed", library_patches_only_when_signed),
    ("roll-back programs start only when signed while keys are listed", rollback_programs_only_when_signed),
]
only = os.environ.get("Z3K_SCENARIO")
main([c for c in CASES if not only or only in c[0]])
