#!/usr/bin/env python3
"""The game's settings key as the real patcher makes it under Wine.

A first run on a machine without the key creates it with the 297 defaults in
their order and then "Path" (the order is read from Wine's trace of registry
calls); the key then holds each of them with its type and value, "Path" is
the program's folder without a trailing backslash, and nothing else but the
values of the server choice that follows. A second run writes none of them,
not even one that is missing. A program at the root of a drive records its
drive ("C:").

Usage: settings_defaults.py --ui-driver EXE --work DIR --client "Z3K Patch.exe"
"""
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from z3k_harness import Harness, PatcherRun, check, main, win_path  # noqa: E402

# Values that the server choice after the start-up checks writes (it may
# run up to its dialog before the harness cancels it); "Proxy" is also a
# default, written again there after the player's choice.
SERVER_CHOICE_VALUES = {"Version", "Z3KServerIP", "Z3KServerProxy", "Proxy"}


def expected_defaults(program_folder):
    """[(name, REG type, value as `reg query` shows it)] in creation order."""
    values = [("AccountName", "REG_SZ", "Guest"), ("AccountPassword", "REG_SZ", "")]
    values += [(n, "REG_DWORD", v) for n, v in (("Music", "0x1"), ("SoundFX", "0x1"), ("GamaCorrection", "0x1"),
                                                ("SavePassword", "0x0"), ("Proxy", "0x0"), ("Dither", "0x0"),
                                                ("OnlyBox", "0x0"))]
    values += [("Macro%d:%d%s" % (m, k, s), "REG_DWORD", "0x0")
               for m in range(1, 13) for k in range(1, 13) for s in "ab"]
    values.append(("Path", "REG_SZ", program_folder))
    return values


REG_TYPES = {1: "REG_SZ", 4: "REG_DWORD"}


def settings_writes(trace_path):
    """(created, [(name, type)]): whether the run created the settings key,
    and the values it set through the key's handle, in order."""
    with open(trace_path, "rb") as f:
        lines = f.read().decode("latin-1").splitlines()
    handle, created, writes = None, False, []
    for i, line in enumerate(lines):
        m = re.search(r"Nt(Create|Open)Key\w* \(\w+,L\"Software\\\\Oltrix\\\\Z3K\"", line)
        if m and i + 1 < len(lines):
            r = re.search(r"<- (0x[0-9a-f]+)", lines[i + 1])
            if r:
                handle, created = r.group(1), m.group(1) == "Create"
            continue
        m = re.search(r"NtSetValueKey \((0x[0-9a-f]+),L\"(.*?)\",(\d+),", line)
        if m and m.group(1) == handle:
            writes.append((m.group(2), REG_TYPES.get(int(m.group(3)), m.group(3))))
    return created, writes


def prepare(h, name):
    work = h.scratch(name)
    with open(os.path.join(work, "Security.Chk"), "wb") as f:
        f.write(b"END\r\n")
    return work


def first_run(h):
    h.reg_delete()
    work = prepare(h, "first-run")
    trace = os.path.join(work, "registry-trace.txt")
    code = PatcherRun(h, h.args.client, work, trace_registry=trace).finish()
    check(code in (1, 234), "exit code %s" % code)

    folder = win_path(os.path.dirname(h.args.client))
    expected = expected_defaults(folder)
    check(len(expected) == 298, "the table has %d values" % len(expected))
    created, writes = settings_writes(trace)
    check(created, "the key was not created")
    for i, (name, reg_type, _) in enumerate(expected):
        got = writes[i] if i < len(writes) else None
        check(got == (name, reg_type), "write %d of the creation is %s, not %s" % (i + 1, got, (name, reg_type)))

    values = h.reg_query()
    for name, reg_type, data in expected:
        check(values.get(name) == (reg_type, data), "%s is %s, not %s" % (name, values.get(name), (reg_type, data)))
    extra = set(values) - {n for n, _, _ in expected}
    check(extra <= SERVER_CHOICE_VALUES, "values nobody asked for: %s" % sorted(extra))
    check(not values["Path"][1].endswith("\\"), "Path ends with a backslash: %r" % values["Path"][1])


def second_run_writes_no_default(h):
    first_run(h)
    h.reg_delete(value="Music")
    h.reg_set("Path", "REG_SZ", r"C:\Marker")
    work = prepare(h, "second-run")
    trace = os.path.join(work, "registry-trace.txt")
    code = PatcherRun(h, h.args.client, work, trace_registry=trace).finish()
    check(code in (1, 234), "exit code %s" % code)

    created, writes = settings_writes(trace)
    check(not created, "the key was created again")
    defaults = {n for n, _, _ in expected_defaults("")}
    rewritten = [n for n, _ in writes if n in defaults - SERVER_CHOICE_VALUES]
    check(not rewritten, "defaults written again: %s" % rewritten[:5])
    values = h.reg_query()
    check("Music" not in values, "the missing default was written")
    check(values["Path"] == ("REG_SZ", r"C:\Marker"), "Path changed to %s" % (values["Path"],))


def program_at_drive_root(h):
    # drive_c of the prefix is C:\; a program there has no folder name left.
    root = os.path.join(os.environ["WINEPREFIX"], "drive_c")
    copy = os.path.join(root, "Z3K Patch.exe")
    shutil.copyfile(h.args.client, copy)
    try:
        h.reg_delete()
        work = prepare(h, "drive-root")
        code = PatcherRun(h, copy, work).finish()
        check(code in (1, 234), "exit code %s" % code)
        path = h.reg_query()["Path"]
        check(path == ("REG_SZ", "C:"), "Path is %s" % (path,))
    finally:
        os.remove(copy)


if __name__ == "__main__":
    h = Harness.from_args()
    main([
        ("first run creates the 298 values in order", lambda: first_run(h)),
        ("second run writes no default", lambda: second_run_writes_no_default(h)),
        ("program at the root of a drive", lambda: program_at_drive_root(h)),
    ])
