#!/usr/bin/env python3
"""Speed and memory of comparing (-d).

Builds the release preset, makes the two trees of bench.py in a scratch
directory (10,000 files of 1-8 KiB in 100 directories; 3 files of 96 MiB),
packs each into an image and copies that image, then times, in interleaved
rounds under GNU time, with the page cache warm:
  image vs image: rivlet A.img B.img -d   against  cmp A.img B.img
                  (goal: at most 1.5 times cmp)
  tree vs image:  rivlet TREE B.img -d    against  rivlet DIR B.img (unpack)
                  (goal: at most 1.5 times the unpack)
Every comparison must find the inputs the same (exit status 0). Ratios are
medians of the per-round ratios; the peak RSS of each tool is reported.

Usage: python3 bench/compare_bench.py [--rounds N] [--scratch DIR] [--skip-build]
"""
import argparse
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (the trees, the timing and the report)


def run_tree(scratch, label, tree, rounds):
    a = os.path.join(scratch, "a.img")
    b = os.path.join(scratch, "b.img")
    dst = os.path.join(scratch, "dst")
    bench.remove(a)
    bench.remove(b)
    bench.timed([bench.RIVLET, tree, a, "-p"])
    shutil.copyfile(a, b)

    def nothing():
        pass

    images = [
        bench.Job("rivlet -d", [bench.RIVLET, a, b, "-d"], nothing),
        bench.Job("cmp", ["cmp", a, b], nothing),
    ]
    bench.compare("%s: image against image" % label, images, rounds, [("cmp", 1.5)])
    tree_jobs = [
        bench.Job("rivlet -d tree", [bench.RIVLET, tree, b, "-d"], nothing),
        bench.Job("rivlet unpack", [bench.RIVLET, dst, b], lambda: bench.remove(dst)),
    ]
    bench.compare("%s: tree against image" % label, tree_jobs, rounds, [("rivlet unpack", 1.5)])
    for p in (a, b, dst):
        bench.remove(p)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--scratch", default=None, help="parent directory of the scratch directory")
    ap.add_argument("--skip-build", action="store_true")
    args = ap.parse_args()
    if not os.path.exists(bench.TIME):
        sys.exit("needs GNU time at %s (apt-get install time)" % bench.TIME)
    if not args.skip_build:
        bench.build()
    scratch = tempfile.mkdtemp(prefix="rivlet-cmpbench-", dir=args.scratch)
    bench.SCRATCH = scratch
    try:
        small = os.path.join(scratch, "small")
        bench.make_small_tree(small, 10000)
        run_tree(scratch, "10,000 small files", small, args.rounds)
        bench.remove(small)
        big = os.path.join(scratch, "big")
        bench.make_big_tree(big)
        run_tree(scratch, "3 x 96 MiB", big, args.rounds)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
