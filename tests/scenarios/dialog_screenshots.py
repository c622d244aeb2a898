#!/usr/bin/env python3
"""The four dialog templates as the dialog manager lays them out under Wine:
each is shown by dialog-viewer, its controls are listed in template order
with their classes and texts, every label is measured against its control
in the dialog's font, a screenshot goes to WORK/shots/dialog-ID.png for a
person to look at, and the dialog is closed the way the player would.

Usage: dialog_screenshots.py --ui-driver EXE --work DIR --viewer dialog-viewer.exe
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from z3k_harness import Harness, check, main, unescape  # noqa: E402

PROGRESS = "Zarkhold Auto Patch"

# Per template: caption, controls in template order (id, class, text), the
# way to close it and the result that gives.
DIALOGS = [
    (108, PROGRESS, [(1007, "button", "Postpone patch"), (1008, "static", "Connecting to Server...."),
                     (1101, "msctls_progress32", ""), (1102, "static", "")],
     ("click", "1007"), 1007),
    (123, PROGRESS, [(2, "button", "Cancel"), (-1, "static", "Now looking for a patch server. Please wait....")],
     ("escape",), 2),
    (124, PROGRESS, [(2, "button", "Cancel"),
                     (-1, "static", "Currently patching. This will take only a short moment. Please Wait..."),
                     (1103, "static", ""), (1104, "msctls_progress32", "")],
     ("click", "2"), 2),
    (127, "Zarkhold", [(1014, "edit", ""), (1013, "button", "I'm behind a Proxy"), (1008, "button", "Button1"),
                       (1, "button", "Connect"), (2, "button", "Cancel"), (1009, "combobox", ""),
                       (1010, "static", "Static"), (-1, "static", None), (1011, "static", "Static"),
                       (1006, "static", "Static"), (1012, "static", "Patch Server")],
     ("click", "2"), 2),
]


def show(h, template, caption, controls, close, result):
    viewer = h.start(h.args.viewer, h.work, [str(template)], stdout=subprocess.PIPE)
    try:
        h.ui("wait", "#32770", caption, "15000")
        _, lines = h.ui("controls", caption)
        seen = []
        for line in lines:
            parts = line.split(" ", 8)
            seen.append((int(parts[0]), parts[1].lower(), unescape(parts[8]) if len(parts) > 8 else "",
                         [int(v) for v in parts[3:7]], parts[7] == "1"))
        # The picture's text is its resource number, not a text to compare.
        check([(i, cls, None if want is None else text) for (i, cls, text, _, _), (_, _, want) in zip(seen, controls)]
              == controls and len(seen) == len(controls), "controls of %d:\n  %s" % (template, "\n  ".join(map(str, seen))))
        if template == 127:
            picture = seen[7]
            check(picture[3][2:] == [144, 350], "the picture is %dx%d pixels" % tuple(picture[3][2:]))
            check(not seen[0][4], "the proxy address is enabled")
        # Every label's text, as the template has it, fits its control.
        rc, fits = h.ui("fits", caption, check_rc=False)
        check(rc == 0 and fits, "labels of %d do not fit:\n  %s" % (template, "\n  ".join(fits)))
        shot = h.screenshot("dialog-%d" % template, caption)
        colours = int(subprocess.run(["identify", "-format", "%k", shot], stdout=subprocess.PIPE,
                                     check=True).stdout)
        check(colours > 8, "the screenshot %s has only %d colours" % (shot, colours))
        h.ui(*close[:1], caption, *close[1:])
        out, _ = viewer.communicate(timeout=30)
        check(viewer.returncode == 0 and out.decode().split() == ["result", str(result)],
              "the viewer ended with %s: %r" % (viewer.returncode, out))
    finally:
        if viewer.poll() is None:
            viewer.kill()
            viewer.wait()


if __name__ == "__main__":
    h = Harness.from_args(lambda p: p.add_argument("--viewer", required=True))
    main([("dialog %d" % d[0], (lambda d=d: show(h, *d))) for d in DIALOGS])
