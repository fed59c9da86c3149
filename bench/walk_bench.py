#!/usr/bin/env python3
"""The tree walks of two rivlet binaries, side by side.

Times an older and a newer build of rivlet on the same trees, in
interleaved rounds (each binary once per round, the order alternating),
and reports the median time of each and the median of the per-round ratios
new/old:
  pack   10,000 files of 1-8 KiB in 100 directories
  unpack that image into an empty directory
  unpack it again over the copy the previous run left
  pack and unpack 10,000 such files in directories 20 levels deep
                 (500 chains of 20 directories, one file in each)

The older binary is built from a git revision in a scratch worktree
(--old-rev, default the first parent of HEAD) or given as --old.

With --shared the runs make their directories group-writable (umask 002),
as on a machine where a group shares the target: a file already there is
then replaced by a new one, not rewritten in place.

Usage: python3 bench/walk_bench.py [--rounds 9] [--old-rev REV | --old PATH]
       [--scratch DIR] [--skip-build] [--shared]
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (shares the scratch tree makers and the timer)

ROOT = bench.ROOT


def build_old(rev, scratch):
    tree = os.path.join(scratch, "old-src")
    subprocess.run(["git", "-C", ROOT, "worktree", "add", "--detach", tree, rev], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        subprocess.run(["cmake", "--preset", "release"], cwd=tree, check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", "--preset", "release"], cwd=tree, check=True,
                       stdout=subprocess.DEVNULL)
        binary = os.path.join(scratch, "rivlet-old")
        shutil.copy2(os.path.join(tree, "build", "release", "rivlet"), binary)
        return binary
    finally:
        subprocess.run(["git", "-C", ROOT, "worktree", "remove", "--force", tree], check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_deep_tree(path, files, depth=20, seed=3):
    rnd = random.Random(seed)
    for chain in range(files // depth):
        d = os.path.join(path, "c%03d" % chain)
        for level in range(depth):
            d = os.path.join(d, "level%02d" % level)
            os.makedirs(d)
            with open(os.path.join(d, "f.bin"), "wb") as out:
                out.write(rnd.randbytes(rnd.randint(1024, 8192)))


def side_by_side(title, old_job, new_job, rounds):
    for r in range(rounds):
        for job in ((old_job, new_job) if r % 2 == 0 else (new_job, old_job)):
            job.run()
    o, n = statistics.median(old_job.times), statistics.median(new_job.times)
    ratio = statistics.median([b / a for a, b in zip(old_job.times, new_job.times)])
    print("  %-34s old %7.3f s  new %7.3f s  new/old %5.3f" % (title, o, n, ratio))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--old", help="the older rivlet binary")
    ap.add_argument("--old-rev", default="HEAD^", help="git revision to build the older binary from")
    ap.add_argument("--scratch", default=tempfile.gettempdir())
    ap.add_argument("--skip-build", action="store_true")
    ap.add_argument("--shared", action="store_true",
                    help="group-writable directories (umask 002): files are replaced, not rewritten")
    args = ap.parse_args()
    if args.shared:
        os.umask(0o002)
    if not args.skip_build:
        bench.build()
    scratch = bench.SCRATCH = tempfile.mkdtemp(prefix="rivlet-walk-", dir=args.scratch)
    try:
        old = args.old or build_old(args.old_rev, scratch)
        new = bench.RIVLET
        print("old: %s\nnew: %s\ncpus: %d, load before: %s" % (
            args.old or args.old_rev, new, os.cpu_count(), open("/proc/loadavg").read().strip()))
        print("median of %d interleaved rounds" % args.rounds)
        for label, make in (("10,000 small files", lambda p: bench.make_small_tree(p, 10000)),
                            ("10,000 files 20 levels deep", lambda p: make_deep_tree(p, 10000))):
            tree = os.path.join(scratch, "tree")
            make(tree)
            imgs = {b: os.path.join(scratch, "%s.img" % name) for name, b in (("old", old), ("new", new))}
            dsts = {b: os.path.join(scratch, "%s.out" % name) for name, b in (("old", old), ("new", new))}
            pack = {b: bench.Job(b, [b, tree, imgs[b], "-p"], lambda b=b: bench.remove(imgs[b]))
                    for b in (old, new)}
            side_by_side(label + ", pack", pack[old], pack[new], args.rounds)
            fresh = {b: bench.Job(b, [b, dsts[b], imgs[b]], lambda b=b: bench.remove(dsts[b]))
                     for b in (old, new)}
            side_by_side(label + ", unpack", fresh[old], fresh[new], args.rounds)
            over = {b: bench.Job(b, [b, dsts[b], imgs[b]], lambda: None) for b in (old, new)}
            side_by_side(label + ", unpack over a copy", over[old], over[new], args.rounds)
            for p in list(imgs.values()) + list(dsts.values()) + [tree]:
                bench.remove(p)
        print("load after: %s" % open("/proc/loadavg").read().strip())
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
