"""Helpers for end-to-end scenarios of the Windows build under Wine.

A scenario script runs inside `scripts/wine-session` (CTest of the Windows
build does that), so WINEPREFIX and DISPLAY are set and one wineserver is up.
It starts Windows programs through tests/harness/wine-run, drives their
windows with the `ui-driver` program (see its source header for the
commands), reads the registry with `wine reg`, and takes screenshots of the
Xvfb screen with ImageMagick's `import`.

    h = Harness.from_args()            # --ui-driver EXE --work DIR [--client EXE ...]
    work = h.scratch("case-name")      # an empty folder under the work dir
    run = PatcherRun(h, h.args.client, work)
    box = run.next_box()               # Box(text=..., owner=...) or None
    box.ok()
    code = run.finish()                # cancels the server selection dialog

Scenarios that share the desktop or the settings key run one at a time
(CTest RESOURCE_LOCK wine_desktop / z3k_settings_key).
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
WINE_RUN = os.path.join(HERE, "wine-run")
SETTINGS_KEY = r"HKCU\Software\Oltrix\Z3K"


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def win_path(path):
    """The Windows name of a Unix path (Wine maps / to drive Z:)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def unescape(text):
    """Undoes ui-driver's escaping (\\r \\n \\t \\\\ \\xNN)."""
    out, i = bytearray(), 0
    raw = text.encode("latin-1")
    while i < len(raw):
        c = raw[i:i + 1]
        if c == b"\\" and i + 1 < len(raw):
            n = raw[i + 1:i + 2]
            if n == b"x":
                out.append(int(raw[i + 2:i + 4], 16))
                i += 4
                continue
            out += {b"r": b"\r", b"n": b"\n", b"t": b"\t", b"\\": b"\\"}[n]
            i += 2
            continue
        out += c
        i += 1
    return out.decode("latin-1")


class Harness:
    def __init__(self, args):
        self.args = args
        self.ui_driver = args.ui_driver
        self.work = os.path.abspath(args.work)
        os.makedirs(self.work, exist_ok=True)

    @classmethod
    def from_args(cls, extra=None):
        """Common options; `extra(parser)` may add a scenario's own."""
        p = argparse.ArgumentParser()
        p.add_argument("--ui-driver", required=True)
        p.add_argument("--work", required=True, help="folder for scratch folders and screenshots")
        p.add_argument("--client", help="the patcher, Z3K Patch.exe")
        if extra:
            extra(p)
        h = cls(p.parse_args())
        h.prepare_prefix()
        return h

    @classmethod
    def with_builds(cls):
        """For scenarios that run the servers and tools as well: the native
        build (--native-build) and the Windows build (--win-build)."""
        return cls.from_args(lambda p: (p.add_argument("--win-build", required=True),
                                        p.add_argument("--native-build", required=True)))

    def prepare_prefix(self):
        # Windows that no window manager handles: Wine draws their frames
        # itself (visible in screenshots) and does not wait up to two seconds
        # for a window manager each time a window goes away.
        self.wine("reg", "add", r"HKCU\Software\Wine\X11 Driver", "/v", "Managed", "/t", "REG_SZ", "/d", "N", "/f")

    # -- processes ----------------------------------------------------------
    def wine(self, *args, check_rc=True, timeout=60):
        # Output through files, not pipes: a Wine process that the program
        # starts (the desktop process, say) inherits its output and can
        # outlive it, and a pipe would then never reach its end.
        with tempfile.TemporaryFile() as out_file, tempfile.TemporaryFile() as err_file:
            r = subprocess.run([WINE_RUN, *args], stdin=subprocess.DEVNULL, stdout=out_file, stderr=err_file,
                               timeout=timeout)
            out_file.seek(0)
            err_file.seek(0)
            out, err = out_file.read().decode("latin-1"), err_file.read().decode("latin-1")
        if check_rc and r.returncode != 0:
            raise Failure("wine %s: status %d: %s %s" % (" ".join(args), r.returncode, out, err))
        return r.returncode, out

    def start(self, exe, cwd, args=(), env=None, stdout=None, stderr=None):
        """Starts a Windows program; returns its Popen. Its output goes
        nowhere unless stdout / stderr say where."""
        full_env = dict(os.environ)
        full_env.update(env or {})
        return subprocess.Popen([WINE_RUN, exe, *args], cwd=cwd, env=full_env, stdin=subprocess.DEVNULL,
                                stdout=stdout or subprocess.DEVNULL, stderr=stderr or subprocess.DEVNULL)

    def ui(self, *args, timeout_ms=None, check_rc=True):
        """Runs one ui-driver command; returns (status, output lines)."""
        opts = ["--timeout", str(timeout_ms)] if timeout_ms is not None else []
        rc, out = self.wine(self.ui_driver, *opts, *args, check_rc=False)
        if check_rc and rc != 0:
            raise Failure("ui-driver %s: status %d: %s" % (" ".join(args), rc, out.strip()))
        return rc, out.splitlines()

    def can_write(self, path):
        """Whether a Windows program may open the file for writing."""
        proc = subprocess.Popen([WINE_RUN, self.ui_driver, "hold", win_path(path)], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = proc.stdout.readline().decode("latin-1").strip()
        proc.stdin.close()
        proc.wait(timeout=30)
        return line == "held"

    def make_unwritable(self, path):
        """Marks a file read-only the Windows way. Wine lets root write to
        read-only files (the kernel does), so there the file is also made
        immutable; undo it with make_writable. Returns how it was done."""
        self.wine("cmd", "/c", "attrib", "+r", win_path(path))
        if not self.can_write(path):
            return "read-only"
        subprocess.run(["chattr", "+i", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if self.can_write(path):
            self.make_writable(path)
            raise Failure("no way to make %s unwritable for Windows programs here" % path)
        return "read-only and immutable"

    @staticmethod
    def make_writable(path):
        subprocess.run(["chattr", "-i", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if os.path.exists(path):
            os.chmod(path, 0o644)

    def hold(self, path, share="none"):
        """Keeps a file open in another Windows process (no sharing, or
        reading shared) until the returned object's release()."""
        return HeldFile(self, path, share)

    # -- files --------------------------------------------------------------
    def scratch(self, name):
        path = os.path.join(self.work, name)
        if os.path.exists(path):
            for root, dirs, files in os.walk(path):
                for f in files:
                    os.chmod(os.path.join(root, f), 0o644)
            shutil.rmtree(path)
        os.makedirs(path)
        return path

    # -- registry -----------------------------------------------------------
    def reg_query(self, key=SETTINGS_KEY):
        """{name: (type, data text)} of a key's values; None without the key."""
        rc, out = self.wine("reg", "query", key, check_rc=False)
        if rc != 0:
            return None
        values = {}
        for line in out.splitlines():
            m = re.match(r"^    (.*?)    (REG_\w+)    ?(.*)$", line.rstrip("\r"))
            if m:
                values[m.group(1)] = (m.group(2), m.group(3))
        return values

    def reg_delete(self, key=SETTINGS_KEY, value=None):
        args = ["reg", "delete", key] + (["/v", value] if value else []) + ["/f"]
        self.wine(*args, check_rc=False)

    def reg_set(self, name, reg_type, data, key=SETTINGS_KEY):
        self.wine("reg", "add", key, "/v", name, "/t", reg_type, "/d", data, "/f")

    # -- screenshots --------------------------------------------------------
    def screenshot(self, name, caption, window_class="#32770", margin=8):
        """The screen around a window, as WORK/shots/NAME.png; returns the path."""
        _, lines = self.ui("--class", window_class, "rect", caption)
        x, y, w, hgt = (int(v) for v in lines[0].split())
        x, y = max(0, x - margin), max(0, y - margin)
        shots = os.path.join(self.work, "shots")
        os.makedirs(shots, exist_ok=True)
        path = os.path.join(shots, name + ".png")
        subprocess.run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (w + 2 * margin, hgt + 2 * margin, x, y),
                        "+repage", path], check=True, timeout=30)
        return path


class HeldFile:
    def __init__(self, harness, path, share):
        self.proc = subprocess.Popen([WINE_RUN, harness.ui_driver, "hold", win_path(path), share],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode("latin-1").strip()
        check(line == "held", "could not hold %s: %s" % (path, line))

    def release(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


class Box:
    """A message box of the patcher: its text and owner, and its OK."""

    def __init__(self, harness, caption):
        self.h, self.caption = harness, caption
        _, info = harness.ui("info", caption)
        self.info = dict(kv.split("=", 1) for kv in info[0].split())
        _, text = harness.ui("text", caption, "65535")
        self.text = unescape(text[0]) if text else ""

    def ok(self):
        self.h.ui("ok", self.caption)


class PatcherRun:
    """One run of the patcher in a working folder, seen through its windows."""

    SERVER_DIALOG = "Zarkhold"

    def __init__(self, harness, exe, cwd, args=(), trace_registry=None):
        self.h = harness
        env = {}
        self.trace_file = None
        if trace_registry:
            # Wine's "reg" channel logs every registry call, in order.
            env["WINEDEBUG"] = "+reg"
            self.trace_file = open(trace_registry, "wb")
        self.proc = harness.start(exe, cwd, args, env=env, stderr=self.trace_file)
        self.code = None

    def _ended(self):
        if self.code is None and self.proc.poll() is not None:
            self.code = self.proc.returncode
        return self.code is not None

    def next_box(self, caption="Warning", timeout=30):
        """The next box with this caption, or None when the run ends or moves
        on to the server selection dialog first."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self._ended():
                return None
            rc, _ = self.h.ui("wait", "#32770", caption, "300", check_rc=False)
            if rc == 0:
                return Box(self.h, caption)
            if self.h.ui("wait", "#32770", self.SERVER_DIALOG, "0", check_rc=False)[0] == 0:
                return None
        raise Failure("no box \"%s\" and no end within %d s" % (caption, timeout))

    def finish(self, timeout=60):
        """Waits for the end of the run and returns its exit code; the server
        selection dialog, which comes after the start-up checks, is
        cancelled (the patcher then exits with 234)."""
        deadline = time.time() + timeout
        while not self._ended():
            if time.time() > deadline:
                self.kill()
                raise Failure("the patcher did not end within %d s" % timeout)
            if self.h.ui("wait", "#32770", self.SERVER_DIALOG, "200", check_rc=False)[0] == 0:
                self.h.ui("click", self.SERVER_DIALOG, "2", check_rc=False)
                time.sleep(0.2)
        if self.trace_file:
            self.trace_file.close()
        return self.code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def main(scenarios):
    """Runs (name, function) pairs; prints each outcome; exit status 1 when
    any failed."""
    failed = 0
    for name, fn in scenarios:
        try:
            fn()
            print("PASS %s" % name, flush=True)
        except Exception as e:  # a failure of one case must not hide the others
            failed += 1
            print("FAIL %s: %s: %s" % (name, type(e).__name__, e), flush=True)
    print("%d of %d passed" % (len(scenarios) - failed, len(scenarios)))
    sys.exit(1 if failed else 0)
