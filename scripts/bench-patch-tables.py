#!/usr/bin/env python3
"""The patch benchmark's tables (Markdown) from its results.csv and versions.txt."""
import csv
import sys

# A later row for the same pair and tool replaces an earlier one.
rows = list({(r["pair"], r["tool"]): r for r in csv.DictReader(open(sys.argv[1]))}.values())
versions = {l.split()[0]: l.split()[1:] for l in open(sys.argv[2])}
tools = ["z3k", "xdelta3", "bsdiff", "zstd"]
names = {"z3k": "Z3K", "xdelta3": "xdelta3 -9 -S lzma", "bsdiff": "bsdiff", "zstd": "zstd -19 --long=31 --patch-from"}
pairs = list(dict.fromkeys(r["pair"] for r in rows))
get = {(r["pair"], r["tool"]): r for r in rows}
corpus = [p for p in pairs if p not in ("exe", "pack")]
KBPS = 250e3  # the client's pace


def ok(r, apply=True):
    return r["status"] == "ok" if apply else r["make_wall_s"] != ""


def why(r):
    phase, reason = r["status"].split(" ", 1)
    reason = {"time": "over the time cap", "memory": "out of memory", "size": "file too large for it",
              "exit": "failed"}.get(reason, reason)
    return f"did not finish ({'making' if phase == 'make' else 'applying'}: {reason})"


def label(p):
    v = versions.get(p, [])
    if p == "pack":
        return f"asset pack, generated ({' '.join(v)})"
    if p == "exe":
        return f"{v[0].split(':')[0]} program {v[0].split(':', 1)[1]} → {v[1].split(':', 1)[1]}" if len(v) == 2 else p
    return f"{p} {v[0]} → {v[1]}" if len(v) == 2 else p


def table(title, cell, total, needs_apply=True):
    print(f"\n**{title}**\n")
    print("| pair | new MB | " + " | ".join(names[t] for t in tools) + " |")
    print("|---|---:|" + "---:|" * len(tools))
    for p in pairs:
        nb = int(get[(p, "z3k")]["new_bytes"])
        cells = []
        for t in tools:
            r = get.get((p, t))
            cells.append(cell(r) if r and ok(r, needs_apply) else why(r) if r else "—")
        print(f"| {label(p)} | {nb/1e6:.1f} | " + " | ".join(cells) + " |")
    if total:
        nb = sum(int(get[(p, "z3k")]["new_bytes"]) for p in corpus)
        cells = []
        for t in tools:
            rs = [get[(p, t)] for p in corpus]
            cells.append("**" + total(rs) + "**" if all(ok(r, needs_apply) for r in rs) else "—")
        print(f"| **Debian corpus total** | {nb/1e6:.1f} | " + " | ".join(cells) + " |")


F = lambda rs, k: sum(float(r[k]) for r in rs)
table("Patch bytes", lambda r: f"{int(r['patch_bytes']):,}", lambda rs: f"{int(F(rs, 'patch_bytes')):,}", False)
table("Time to make, s (wall; CPU in brackets)", lambda r: f"{float(r['make_wall_s']):.2f} ({float(r['make_cpu_s']):.2f})",
      lambda rs: f"{F(rs, 'make_wall_s'):.2f} ({F(rs, 'make_cpu_s'):.2f})", False)
table("Peak memory to make, MB (max RSS)", lambda r: f"{int(r['make_peak_kb'])/1024:.0f}",
      lambda rs: f"{max(int(r['make_peak_kb']) for r in rs)/1024:.0f}", False)
table("Time to apply, s, median of 3 for the packages, one run for the large pairs (wall; CPU in brackets)",
      lambda r: f"{float(r['apply_wall_s']):.3f} ({float(r['apply_cpu_s']):.3f})",
      lambda rs: f"{F(rs, 'apply_wall_s'):.3f} ({F(rs, 'apply_cpu_s'):.3f})")
table("Apply speed, MB of new data per CPU second",
      lambda r: f"{int(r['new_bytes'])/1e6/max(float(r['apply_cpu_s']), 0.005):.0f}",
      lambda rs: f"{sum(int(r['new_bytes']) for r in rs)/1e6/max(F(rs, 'apply_cpu_s'), 0.005):.0f}")
table("Peak apply memory, MB (max RSS)", lambda r: f"{int(r['apply_peak_kb'])/1024:.1f}",
      lambda rs: f"{max(int(r['apply_peak_kb']) for r in rs)/1024:.1f}")
table("The player's wait, s: patch bytes at 250 kB/s plus apply wall time",
      lambda r: f"{int(r['patch_bytes'])/KBPS + float(r['apply_wall_s']):.1f}",
      lambda rs: f"{F(rs, 'patch_bytes')/KBPS + F(rs, 'apply_wall_s'):.1f}")
print("\n(Peak memory in the total rows: the largest of the corpus pairs.)")
