#!/usr/bin/env python3
"""The installation check of the real patcher under Wine: for each list in
"Security.Chk", the warning boxes it gives (text, caption, owner), one at a
time and in the order of the list, and whether the run goes on (it creates
the settings key, which comes next) or ends with code 0.

Usage: install_check.py --ui-driver EXE --work DIR --client "Z3K Patch.exe"
"""
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from z3k_harness import Harness, PatcherRun, check, main, win_path  # noqa: E402

USED = ("Your file %s is currenlty used by another program or by the operating system himself. If you have "
        "another copy of Z3K open, please close it. If you don't have any other copy of Z3K open, you won't have "
        "any problem to play the game but you won't be able to patch.\r\n")
MISSING = "Your file %s is missing.\r\n"
SIZE_187 = "Wrong size: %s (%s) has %d bytes instead of %s"
LIST_187 = "The list %s cannot be read."


def language_file(message_187):
    """A message file whose message 187 is the given text (comments and an
    empty line, which do not count, included)."""
    lines = ["* test messages", ""] + ["Message %d" % n for n in range(1, 187)] + [message_187]
    return "\r\n".join(lines) + "\r\n"


def case(name, listing, files=None, message_187=SIZE_187, boxes=(), went_on=True, held=None, read_only=(),
         absolute=(), shot=None):
    """listing: the bytes of Security.Chk (None: no list); files: {name:
    size}; boxes: the expected texts; held: (name, share) kept open by
    another process; read_only: names of files that Windows programs may not
    write; absolute: names of files listed by their absolute names. Listings
    and texts may be functions of `listed`, which gives the name under which
    a file is listed."""
    return name, dict(listing=listing, files=files or {}, message_187=message_187, boxes=boxes, went_on=went_on,
                      held=held, read_only=read_only, absolute=absolute, shot=shot)


def resolve(value, listed):
    return value(listed) if callable(value) else value


def run_case(h, name, c):
    work = h.scratch("install-" + name)
    # Unwritable files live outside the build folder (they may be made
    # immutable, which would stop the build folder from being removed) and are
    # listed by their absolute names.
    outside = tempfile.mkdtemp(prefix="z3k-readonly-") if c["read_only"] else None

    def location(file_name):
        folder = outside if file_name in c["read_only"] else work
        return os.path.join(folder, *file_name.split("\\"))

    def listed(file_name):
        absolute = file_name in c["read_only"] or file_name in c["absolute"]
        return win_path(location(file_name)) if absolute else file_name

    held = run = None
    try:
        for file_name, size in c["files"].items():
            os.makedirs(os.path.dirname(location(file_name)), exist_ok=True)
            with open(location(file_name), "wb") as f:
                f.write(b"z" * size)
        for file_name in c["read_only"]:
            print("  %s: %s" % (file_name, h.make_unwritable(location(file_name))), flush=True)
        with open(os.path.join(work, "Language.Txt"), "w", newline="") as f:
            f.write(language_file(c["message_187"]))
        if c["listing"] is not None:
            with open(os.path.join(work, "Security.Chk"), "wb") as f:
                f.write(resolve(c["listing"], listed).encode("latin-1"))
        if c["held"]:
            held = h.hold(location(c["held"][0]), c["held"][1])
        h.reg_delete()

        run = PatcherRun(h, h.args.client, work)
        seen = []
        for expected_box in c["boxes"]:
            expected = resolve(expected_box, listed)
            box = run.next_box()
            check(box is not None, "box %d of %d did not come (run ended with %s)" % (len(seen) + 1,
                                                                                     len(c["boxes"]), run.code))
            if c["shot"] and not seen:
                h.screenshot(c["shot"], "Warning")
            seen.append(box.text)
            check(box.text == expected, "box %d:\n  got      %r\n  expected %r" % (len(seen), box.text, expected))
            check(box.info["owner"] == "RuridOVClass", "box %d is owned by %s" % (len(seen), box.info["owner"]))
            box.ok()
        extra = run.next_box()
        check(extra is None, "an unexpected box: %r" % (extra.text if extra else None))
        code = run.finish()
        print("  %d box(es), exit %s" % (len(seen), code), flush=True)
    finally:
        if run:
            run.kill()
        if held:
            held.release()
        if outside:
            for file_name in c["read_only"]:
                h.make_writable(location(file_name))
            shutil.rmtree(outside, ignore_errors=True)
    key_made = h.reg_query() is not None
    if c["went_on"]:
        check(code != 0 and key_made, "the run stopped at the check (exit %s, key made: %s)" % (code, key_made))
    else:
        check(code == 0 and not key_made, "the run went on (exit %s, key made: %s)" % (code, key_made))


def cases():
    long_path = "p" * 1500
    return [
        case("end-only", "END\r\n"),
        case("right-size", "a.dat\r\n10\r\ndata\\b.dat\r\n3\r\nEND\r\n", files={"a.dat": 10, "data\\b.dat": 3}),
        # A file held without sharing cannot be opened again at all, not even
        # for reading: "missing" on Wine as on Windows.
        case("held-without-sharing", "held.dat\r\n5\r\nEND\r\n", files={"held.dat": 5}, held=("held.dat", "none"),
             boxes=[MISSING % "held.dat"]),
        case("held-sharing-reads", "held.dat\r\n5\r\nEND\r\n", files={"held.dat": 5}, held=("held.dat", "read"),
             boxes=[MISSING % "held.dat"]),
        case("read-only", lambda p: "%s\r\n5\r\nEND\r\n" % p("ro.dat"), files={"ro.dat": 5}, read_only=["ro.dat"],
             boxes=[lambda p: USED % p("ro.dat")]),
        case("empty-listed-nonzero", "empty.dat\r\n7\r\nEND\r\n", files={"empty.dat": 0},
             boxes=[MISSING % "empty.dat"]),
        case("empty-listed-zero", "empty.dat\r\n0\r\nEND\r\n", files={"empty.dat": 0}),
        case("wrong-size", "data\\f.dat\r\n100\r\nEND\r\n", files={"data\\f.dat": 12},
             boxes=[SIZE_187 % ("data\\f.dat", "data\\f.dat", 12, "100\r\n")], shot="warning-wrong-size"),
        case("several-in-list-order",
             lambda p: "gone.dat\r\n4\r\nsize.dat\r\n9\r\nok.dat\r\n2\r\n%s\r\n1\r\nEND\r\n" % p("ro.dat"),
             files={"size.dat": 3, "ok.dat": 2, "ro.dat": 1}, read_only=["ro.dat"],
             boxes=[MISSING % "gone.dat", SIZE_187 % ("size.dat", "size.dat", 3, "9\r\n"),
                    lambda p: USED % p("ro.dat")]),
        case("no-list", None, message_187=LIST_187, boxes=[LIST_187 % "Security.Chk"], went_on=False,
             shot="warning-no-list"),
        # A message 187 made for the four arguments of the size warning cannot
        # take the one of this box: it is shown as it stands.
        case("no-list-message-for-sizes", None, boxes=[SIZE_187], went_on=False),
        # Bad lists: each problem still gives its box, and the run goes on.
        case("no-end-line", "gone.dat\r\n3\r\n", boxes=[MISSING % "gone.dat"]),
        case("end-without-line-end-and-bare-lf", "x.dat\n5\nEND", files={"x.dat": 5}),
        case("empty-and-short-lines", "\r\n\r\nq\r\n1\r\n\nEND\r\n", boxes=[MISSING % "q"]),
        case("path-longer-than-its-buffer", long_path + "\r\n8\r\ng.dat\r\n9\r\nEND\r\n", files={"g.dat": 2},
             boxes=[MISSING % ("p" * 999), SIZE_187 % ("g.dat", "g.dat", 2, "9\r\n")]),
        # Network and device names are never opened: they count as missing.
        case("absolute-paths",
             lambda p: "%s\r\n6\r\nC:\\nowhere\\x.dat\r\n1\r\n\\\\host\\share\\y.dat\r\n1\r\nCOM1\r\n1\r\nEND\r\n"
             % p("abs.dat"), files={"abs.dat": 6}, absolute=["abs.dat"],
             boxes=[MISSING % "C:\\nowhere\\x.dat", MISSING % "\\\\host\\share\\y.dat", MISSING % "COM1"]),
    ]


if __name__ == "__main__":
    h = Harness.from_args()
    main([(name, (lambda name=name, c=c: run_case(h, name, c))) for name, c in cases()])
