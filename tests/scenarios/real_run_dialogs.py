#!/usr/bin/env python3
"""The patcher's four dialogs in a real run, at 96 and at 144 DPI: the real
"Z3K Patch.exe" brings an installation from 57 to 58 against the real
z3k-patchd and z3k-downloadd, and each dialog is caught while it is up:

- server selection (127), waiting for the player, who presses Connect;
- search (123), while the patch server does not answer yet (its UDP port is
  held by a socket that answers nothing until the screenshot is taken);
- download (108), while a 2.5 MB patch arrives at the client's own pace
  (at most 250 kB/s); at 144 DPI the file is resumed from 800 kB;
- patching (124), while the patch library changes 700 files (a few seconds
  under Wine).

For each: a screenshot WORK/shots/NAME-DPI.png and every label measured in
the dialog's font (ui-driver fits). Besides: the download bar moves, its
line reads a percentage, a speed no faster than the client can fetch (the
resumed bytes are no speed) and a time left; the patching dialog reads
"57 → 58" over a moving marquee; the run ends patched (exit 1, version 58).
The DPI goes back to 96 at the end.

Usage: real_run_dialogs.py --ui-driver EXE --work DIR --win-build DIR --native-build DIR
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "harness"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "demo"))
import patchrun  # noqa: E402
from z3k_harness import Failure, Harness, PatcherRun, check, main, unescape  # noqa: E402

PROGRESS = "Zarkhold Auto Patch"
SERVER_DIALOG = "Zarkhold"
DESKTOP_KEY = r"HKCU\Control Panel\Desktop"
FONTS_KEY = r"HKLM\System\CurrentControlSet\Hardware Profiles\Current\Software\Fonts"
SMALL_FILES = 700  # changed by the patch: what keeps the patching dialog up
BIG_FILE = 2_500_000  # new, incompressible: what keeps the download dialog up
PATCH_NAME = "57to58.z3p"
CLIENT_BOUND = 250_000  # bytes per second the client reads at most

h = Harness.with_builds()
REL, WIN = h.args.native_build, h.args.win_build
SIZES = {}  # (dpi, dialog) -> (width, height) on the screen


def make_versions():
    """The demo's game at 57 and 58, plus SMALL_FILES small files that 58
    changes and a new big file."""
    versions = patchrun.make_versions(h.scratch("versions"))
    for i in range(SMALL_FILES):
        body = bytearray(os.urandom(1500))
        for version in (57, 58):
            if version == 58:
                body[100:116] = b"changed in 58..."
            patchrun.write(os.path.join(versions[version], "data", "items", "item%04d.dat" % i), bytes(body))
    patchrun.write(os.path.join(versions[58], "data", "music.dat"), os.urandom(BIG_FILE))
    return versions


VERSIONS = make_versions()
RELEASES = h.scratch("releases")
patchrun.make_patch(REL, VERSIONS[57], VERSIONS[58], os.path.join(RELEASES, PATCH_NAME))
patchrun.write(os.path.join(RELEASES, "manifest.txt"), b"57 58 %s\n" % PATCH_NAME.encode())


class LateServers:
    """z3k-downloadd at once; z3k-patchd announcing 58 only on
    start_patch_server(). Until then its UDP port is held by a socket that
    reads nothing and answers nothing: a patch server that is slow to come."""

    def __init__(self):
        self.dl_port, self.pd_port = patchrun.free_port(), patchrun.free_port(socket.SOCK_DGRAM)
        self.silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.silent.bind(("127.0.0.1", self.pd_port))
        self.log = open(os.path.join(h.work, "servers.log"), "ab")
        self.procs = [patchrun.start([os.path.join(REL, "server", "downloadd", "z3k-downloadd"), "--listen",
                                      "127.0.0.1", "--port", str(self.dl_port), "--releases", RELEASES], self.log)]

    def server_list(self):
        return ("Zarkhold Demo\n127.0.0.1:%d\n\nThe demo server on this machine.\nDemo web page\n"
                "http://127.0.0.1/\n" % self.pd_port).encode()

    def start_patch_server(self):
        self.silent.close()
        self.procs.append(patchrun.start([os.path.join(REL, "server", "patchd", "z3k-patchd"), "--listen",
                                          "127.0.0.1", "--port", str(self.pd_port), "--version", "58",
                                          "--download", "127.0.0.1:%d" % self.dl_port], self.log))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.silent.close()
        for p in self.procs:
            p.terminate()
        for p in self.procs:
            p.wait(timeout=10)
        self.log.close()


def set_dpi(dpi):
    for key in (DESKTOP_KEY, FONTS_KEY):
        h.wine("reg", "add", key, "/v", "LogPixels", "/t", "REG_DWORD", "/d", str(dpi), "/f")


def poll(what, probe, timeout, interval=0.1):
    """probe() until it returns something other than None."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        result = probe()
        if result is not None:
            return result
        time.sleep(interval)
    raise Failure("%s: not within %d s" % (what, timeout))


def ui_quick(*command):
    """A ui-driver command that does not wait for its window."""
    return h.ui("--timeout", "0", *command, check_rc=False)


def text(caption, control, wide=False):
    rc, lines = ui_quick("textw" if wide else "text", caption, str(control))
    if rc != 0 or not lines:
        return None
    raw = unescape(lines[0])
    return raw.encode("latin-1").decode("utf-8") if wide else raw


def bar(caption, control):
    rc, lines = ui_quick("bar", caption, str(control))
    return tuple(int(v) for v in lines[0].split()) if rc == 0 else None


def look_at(name, dpi, caption):
    """Screenshot and label measurement of the dialog up now."""
    shot = h.screenshot("%s-%d" % (name, dpi), caption)
    rc, lines = h.ui("fits", caption, check_rc=False)
    print("  %s at %d DPI: %s\n    %s" % (name, dpi, shot, "\n    ".join(lines)), flush=True)
    check(rc == 0 and lines, "%s at %d DPI: a label does not fit (status %d):\n  %s" % (name, dpi, rc,
                                                                                       "\n  ".join(lines)))
    _, rect = h.ui("rect", caption)
    SIZES[(dpi, name)] = tuple(int(v) for v in rect[0].split()[2:])
    return shot


def server_selection(dpi):
    h.ui("wait", "#32770", SERVER_DIALOG, "60000")
    poll("the server's description",
         lambda: text(SERVER_DIALOG, 1006) == "The demo server on this machine." or None, 10)
    look_at("server-selection", dpi, SERVER_DIALOG)
    h.ui("click", SERVER_DIALOG, "1")


def search(dpi, servers):
    poll("search dialog", lambda: (text(PROGRESS, 0xFFFF) or "").startswith("Now looking for a patch server") or None,
         30)
    look_at("search", dpi, PROGRESS)
    servers.start_patch_server()


def download(dpi, resumed_from):
    first = poll("download dialog", lambda: bar(PROGRESS, 1101), 60)
    check(first[1:] == (0, 1000), "bar range %r" % (first[1:],))
    line = text(PROGRESS, 1008)
    check(re.fullmatch(r"Downloading %s: [\d.]+[Mkb] of [\d.]+M" % re.escape(PATCH_NAME), line or ""),
          "progress line %r" % line)
    status_form = r"(\d+)%, ([\d.]+) (B|kB|MB)/s, (\d+:)?\d+:\d\d left"
    status = poll("a speed in the download dialog",
                  lambda: (lambda s: s if s and re.fullmatch(status_form, s) else None)(text(PROGRESS, 1102)), 10)
    percent, amount, unit = re.fullmatch(status_form, status).groups()[:3]
    speed = float(amount) * {"B": 1, "kB": 1000, "MB": 1000000}[unit]
    print("  download at %d DPI: %r, bar %r" % (dpi, status, first), flush=True)
    check(0 < speed <= CLIENT_BOUND * 1.2, "speed %r beyond what the client fetches" % status)
    patch_size = os.path.getsize(os.path.join(RELEASES, PATCH_NAME))
    check(int(percent) >= resumed_from * 100 // patch_size, "%r: the resumed part is missing" % status)
    before = bar(PROGRESS, 1101)
    look_at("download", dpi, PROGRESS)
    time.sleep(1)
    after = bar(PROGRESS, 1101)
    check(before and after and after[0] > before[0] > 0, "the bar did not move: %r then %r" % (before, after))


def patching(dpi):
    step = poll("patching dialog", lambda: text(PROGRESS, 1103, wide=True), 120, interval=0.05)
    check(step == "57 \u2192 58", "step %r" % step)
    _, controls = h.ui("controls", PROGRESS)
    marquee = [c for c in controls if c.split()[0] == "1104"]
    check(marquee and marquee[0].split()[1] == "msctls_progress32" and int(marquee[0].split()[2], 16) & 0x08,
          "no marquee bar: %r" % controls)
    shot = look_at("patching", dpi, PROGRESS)
    # The marquee moves: a second picture of the dialog differs from the first.
    again = h.screenshot("patching-%d-later" % dpi, PROGRESS)
    differing = subprocess.run(["compare", "-metric", "AE", shot, again, "null:"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE).stderr.decode().split()[0]
    os.remove(again)
    check(float(differing) > 0, "the marquee stands still")


def real_run(dpi, resumed_from=0):
    set_dpi(dpi)
    game = h.scratch("game-%d" % dpi)
    shutil.rmtree(game)
    shutil.copytree(VERSIONS[57], game)
    patchrun.install_client(game, WIN)
    if resumed_from:  # an earlier run's part of the patch
        with open(os.path.join(RELEASES, PATCH_NAME), "rb") as f:
            patchrun.write(os.path.join(game, PATCH_NAME), f.read(resumed_from))
    with LateServers() as servers:
        patchrun.write(os.path.join(game, "ServerList.Txt"), servers.server_list())
        h.reg_delete()
        run = PatcherRun(h, os.path.join(game, "Z3K Patch.exe"), game)
        try:
            server_selection(dpi)
            search(dpi, servers)
            download(dpi, resumed_from)
            patching(dpi)
            code = run.finish(timeout=300)
        finally:
            run.kill()
    check(code == 1, "exit code %s, not 1" % code)
    version = (h.reg_query() or {}).get("Version")
    check(version and int(version[1], 16) == 58, "Version is %r, not 58" % (version,))
    check(patchrun.same_tree(game, VERSIONS[58], patchrun.PATCHER_FILES + [PATCH_NAME]),
          "the installation is not version 58")


def larger_at_144():
    for name in ("server-selection", "search", "download", "patching"):
        small, large = SIZES.get((96, name)), SIZES.get((144, name))
        check(small and large and large[0] >= small[0] * 1.3 and large[1] >= small[1] * 1.3,
              "%s: %r at 96 DPI, %r at 144 DPI" % (name, small, large))


if __name__ == "__main__":
    try:
        main([("real run at 96 DPI", lambda: real_run(96)),
              ("real run at 144 DPI, the download resumed", lambda: real_run(144, resumed_from=800_000)),
              ("dialogs larger at 144 DPI", larger_at_144)])
    finally:
        set_dpi(96)
