#!/usr/bin/env python3
"""make demo: see patchrun.py."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import patchrun  # noqa: E402

if __name__ == "__main__":
    args = sys.argv[1:]
    if len(args) == 6 and args[0::2] == ["--release", "--win", "--work"]:
        sys.exit(patchrun.main(*map(os.path.abspath, args[1::2])))
    build = os.path.abspath(args[0] if args else "build")
    sys.exit(patchrun.main(os.path.join(build, "release"), os.path.join(build, "win"), os.path.join(build, "demo")))
