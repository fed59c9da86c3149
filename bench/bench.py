#!/usr/bin/env python3
"""Pack and unpack speed and memory of rivlet against plain copies.

Builds the release preset, then in a scratch directory makes two trees:
  small: 10,000 files of 1-8 KiB in 100 directories
  big:   3 files of 96 MiB
and times, in interleaved rounds (every tool once per round, the order
rotated each round), under GNU time:
  pack:   rivlet DIR IMG -p      tar -cf OUT.tar      cat FILES > OUT
  unpack: rivlet DIR IMG         tar -xf OUT.tar      cp -r TREE DIR
It reports the median time of each tool, the median of the per-round ratios
rivlet/tool, and the highest peak resident set size of the runs of each
tool (from GNU time). Then it packs a tree of 400 small files into a 64 MiB
dump in place (-i), against packing the tree alone plus one copy of the
dump by `cp` (which copies through the kernel's copy_file_range). Last it
times rivlet alone on 1,000, 10,000 and 100,000 small files (100 per
directory) and reports the time per file.

Looking without unpacking: on the image of the small tree (or of the tree
given with --examine-tree, such as /usr/share), `rivlet -l IMG` and
`rivlet -c IMG` against `rivlet DIR IMG` (goal: each at most a tenth of the
unpack). Finding images: a dump of 256 MiB of random bytes (and one of
erased flash, all 0xFF) with an image 1 MiB before its end, `rivlet -l DUMP`
(no image at offset 0, so it searches the dump) against
`grep -c -a -F ROLF_image DUMP` (goal: at most 1.5 times grep).

Every run starts on a warm page cache with nothing left to write back: the
previous output is removed and `sync` runs before the clock starts. Standard
output of every tool goes to /dev/null (cat's goes to its output file).

Needs python3, GNU time (/usr/bin/time; `apt-get install time`), GNU tar,
coreutils, and what the build needs (cmake, ninja, a C++ compiler).

Usage: python3 bench/bench.py [--rounds N] [--scratch DIR] [--skip-build]
       [--scale 1000,10000,100000] [--scale-only | --dump-only | --examine-only | --pairs-only]
       [--examine-tree DIR] [--sync]
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RIVLET = os.path.join(ROOT, "build", "release", "rivlet")
MIB = 1024 * 1024
TIME = "/usr/bin/time"  # GNU time (Debian package "time")
SCRATCH = None
SYNC = False  # --sync: every timed run ends with a `sync`, counted


def build():
    subprocess.run(["cmake", "--preset", "release"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "release"], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)


def make_small_tree(path, files, per_dir=100, seed=1):
    rnd = random.Random(seed)
    names = []
    for d in range((files + per_dir - 1) // per_dir):
        sub = "d%04d" % d
        os.makedirs(os.path.join(path, sub))
        for f in range(min(per_dir, files - d * per_dir)):
            name = os.path.join(sub, "f%03d.bin" % f)
            with open(os.path.join(path, name), "wb") as out:
                out.write(rnd.randbytes(rnd.randint(1024, 8192)))
            names.append(name)
    return names


def make_big_tree(path, seed=2):
    rnd = random.Random(seed)
    os.makedirs(path)
    names = []
    for i in range(3):
        name = "big%d.bin" % i
        with open(os.path.join(path, name), "wb") as out:
            for _ in range(96):
                out.write(rnd.randbytes(MIB))
        names.append(name)
    return names


def remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.remove(path)


def timed(argv, cwd=None, stdout_path=os.devnull, status=0):
    """Runs argv once; returns (seconds, peak RSS in KiB).

    The tool runs under /usr/bin/time, which reports its peak RSS: a child
    of this Python process would carry the interpreter's own peak into its
    count. The wall clock is read here, so every tool pays the same ~1 ms
    for starting /usr/bin/time."""
    rss_file = os.path.join(SCRATCH, "rss.txt")
    if SYNC:
        argv = ["sh", "-c", '"$@" && exec sync', "sh"] + argv
    with open(stdout_path, "wb") as out:
        start = time.perf_counter()
        proc = subprocess.run([TIME, "-f", "%M", "-o", rss_file] + argv, cwd=cwd, stdout=out)
        elapsed = time.perf_counter() - start
    if proc.returncode != status:
        sys.exit("failed (%d): %s" % (proc.returncode, " ".join(argv)))
    with open(rss_file) as f:
        rss = int(f.read().split()[-1])
    return elapsed, rss


class Job:
    """One command to time; `prepare` runs untimed before each run."""

    def __init__(self, name, argv, prepare, cwd=None, stdout_path=os.devnull, status=0):
        self.name, self.argv, self.prepare = name, argv, prepare
        self.cwd, self.stdout_path, self.status = cwd, stdout_path, status
        self.times, self.rss = [], []

    def run(self):
        self.prepare()
        os.sync()
        t, rss = timed(self.argv, self.cwd, self.stdout_path, self.status)
        self.times.append(t)
        self.rss.append(rss)


def interleave(jobs, rounds):
    for r in range(rounds):
        order = jobs[r % len(jobs):] + jobs[:r % len(jobs)]
        for job in order:
            job.run()


def fmt_ratio(jobs, a, b):
    ratios = [x / y for x, y in zip(jobs[a].times, jobs[b].times)]
    return statistics.median(ratios)


def print_times(title, jobs, rounds):
    print("\n%s (%d interleaved rounds)" % (title, rounds))
    print("  %-18s %10s %10s %14s" % ("tool", "median s", "min s", "peak RSS MiB"))
    for j in jobs:
        print("  %-18s %10.4f %10.4f %14.1f" % (j.name, statistics.median(j.times), min(j.times),
                                                 max(j.rss) / 1024))


def compare(title, jobs, rounds, goals):
    interleave(jobs, rounds)
    by = {j.name: j for j in jobs}
    print_times(title, jobs, rounds)
    rss = max(jobs[0].rss) / 1024
    print("  %s peak RSS %.1f MiB  goal <= 16: %s" % (jobs[0].name, rss, "met" if rss <= 16 else "NOT met"))
    results = []
    for other, goal in goals:
        ratio = fmt_ratio(by, jobs[0].name, other)
        verdict = "" if goal is None else ("  goal <= %.1f: %s" % (goal, "met" if ratio <= goal else "NOT met"))
        print("  %s / %-12s %6.2f%s" % (jobs[0].name, other, ratio, verdict))
        results.append((other, ratio))
    return results


def run_pair(scratch, label, tree, names, rounds, goals_pack, goals_unpack):
    img = os.path.join(scratch, "out.img")
    tar = os.path.join(scratch, "out.tar")
    cat = os.path.join(scratch, "out.cat")
    dst = os.path.join(scratch, "dst")

    def clear(path):
        return lambda: remove(path)

    def fresh_dir():
        remove(dst)
        os.mkdir(dst)

    pack = [
        Job("rivlet pack", [RIVLET, tree, img, "-p"], clear(img)),
        Job("tar -cf", ["tar", "-cf", tar, "-C", tree, "."], clear(tar)),
        Job("cat", ["cat"] + names, clear(cat), cwd=tree, stdout_path=cat),
    ]
    compare("%s: pack" % label, pack, rounds, goals_pack)
    remove(cat)
    # The outputs of the last pack round feed the unpack runs.
    unpack = [
        Job("rivlet unpack", [RIVLET, dst, img], clear(dst)),
        Job("tar -xf", ["tar", "-xf", tar, "-C", dst], fresh_dir),
        Job("cp -r", ["cp", "-r", tree, dst], clear(dst)),
    ]
    compare("%s: unpack" % label, unpack, rounds, goals_unpack)
    for p in (img, tar, dst):
        remove(p)


def over_copy(scratch, tree, rounds):
    """Unpacking over an identical earlier copy reads each file once and writes nothing.

    Goal: at most 0.5 of a fresh unpack of the same image, in a private
    directory (umask 022) and in a group-writable one (umask 002)."""
    img = os.path.join(scratch, "copy.img")
    subprocess.run([RIVLET, tree, img, "-p"], stdout=subprocess.DEVNULL, check=True)
    for label, mask in (("private", 0o022), ("group-writable", 0o002)):
        old = os.umask(mask)
        try:
            copy = os.path.join(scratch, "copy")
            fresh = os.path.join(scratch, "fresh")
            remove(copy)
            subprocess.run([RIVLET, copy, img], stdout=subprocess.DEVNULL, check=True)
            jobs = [
                Job("over a copy", [RIVLET, copy, img], lambda: None),
                Job("fresh unpack", [RIVLET, fresh, img], lambda: remove(fresh)),
            ]
            compare("unpack over an identical copy, %s directories" % label, jobs, rounds,
                    [("fresh unpack", 0.5)])
        finally:
            os.umask(old)
            remove(os.path.join(scratch, "copy"))
            remove(os.path.join(scratch, "fresh"))
    remove(img)


def into_dump(scratch, rounds):
    """Packing into a 64 MiB dump costs at most the pack plus one kernel copy of the dump.

    The dump is replaced whole, so two copies stand for "one kernel copy":
    `cp` into a new file, and `cp` to a temporary file renamed over the dump,
    which also pays what the file system charges for replacing a file (on
    ext4 the rename starts writing the new file out, and the old one is
    freed meanwhile)."""
    tree = os.path.join(scratch, "disk")
    make_small_tree(tree, 400, seed=3)  # about 1.8 MB: fits a Disk A of 3428652 bytes
    pristine = os.path.join(scratch, "dump.orig")
    start = 16 * MIB
    # Firmware around a Disk A of erased flash, the only region -i writes over.
    firmware = bytearray(random.Random(4).randbytes(64 * MIB))
    firmware[start:start + 3428652] = b"\xff" * 3428652
    with open(pristine, "wb") as out:
        out.write(firmware)
    dump = os.path.join(scratch, "dump.bin")
    img = os.path.join(scratch, "disk.img")
    copy = os.path.join(scratch, "dump.copy")

    def fresh_dump():
        shutil.copyfile(pristine, dump)

    jobs = [
        Job("rivlet -p -i", [RIVLET, tree, dump, "-p", "-i", "-f", str(start), "-s", str(start + 3428652)],
            fresh_dump),
        Job("rivlet pack", [RIVLET, tree, img, "-p"], lambda: remove(img)),
        Job("cp", ["cp", pristine, copy], lambda: remove(copy)),
        Job("cp + mv", ["sh", "-c", 'cp "$0" "$1" && mv "$1" "$2"', pristine, copy, dump], fresh_dump),
    ]
    interleave(jobs, rounds)
    print("\n400 files of 1-8 KiB into a 64 MiB dump at 16 MiB (%d interleaved rounds)" % rounds)
    print("  %-16s %10s %10s %14s" % ("tool", "median s", "min s", "peak RSS MiB"))
    for j in jobs:
        print("  %-16s %10.3f %10.3f %14.1f" % (j.name, statistics.median(j.times), min(j.times),
                                                 max(j.rss) / 1024))
    into, pack, cp, cp_mv = (j.times for j in jobs)
    plain = statistics.median([i / (p + c) for i, p, c in zip(into, pack, cp)])
    replacing = statistics.median([i / (p + c) for i, p, c in zip(into, pack, cp_mv)])
    print("  rivlet -p -i / (rivlet pack + cp)      %6.2f" % plain)
    print("  rivlet -p -i / (rivlet pack + cp + mv) %6.2f  goal <= 1.0: %s" % (
        replacing, "met" if replacing <= 1.0 else "NOT met"))
    for path in (tree, pristine, dump, img, copy):
        remove(path)


def scaling(scratch, counts, rounds):
    print("\nrivlet time per small file (1-8 KiB, 100 per directory; median of %d)" % rounds)
    print("  %9s %14s %14s %12s %12s" % ("files", "pack us/file", "unpack us/file", "pack RSS MiB",
                                         "unpack RSS"))
    per_file = {}
    for n in counts:
        tree = os.path.join(scratch, "scale")
        img = os.path.join(scratch, "scale.img")
        dst = os.path.join(scratch, "scale.out")
        make_small_tree(tree, n, seed=n)
        pack = Job("pack", [RIVLET, tree, img, "-p"], lambda: remove(img))
        unpack = Job("unpack", [RIVLET, dst, img], lambda: remove(dst))
        for _ in range(rounds):
            pack.run()
            unpack.run()
        p = statistics.median(pack.times) / n * 1e6
        u = statistics.median(unpack.times) / n * 1e6
        per_file[n] = (p, u)
        print("  %9d %14.2f %14.2f %12.1f %12.1f" % (n, p, u, max(pack.rss) / 1024, max(unpack.rss) / 1024))
        for path in (tree, img, dst):
            remove(path)
    if len(counts) > 1:
        lo, hi = counts[0], counts[-1]
        print("  per-file time at %d over %d files: pack %.2f, unpack %.2f (goal <= 1.3)" % (
            hi, lo, per_file[hi][0] / per_file[lo][0], per_file[hi][1] / per_file[lo][1]))


def report(title, jobs, rounds, pairs):
    """Prints the times of the jobs and the median ratio of each pair
    (name, name of the job it is measured against, goal)."""
    by = {j.name: j for j in jobs}
    print_times(title, jobs, rounds)
    for a, b, goal in pairs:
        ratio = fmt_ratio(by, a, b)
        print("  %s / %-14s %6.3f  goal <= %.2f: %s" % (a, b, ratio, goal, "met" if ratio <= goal else "NOT met"))


def examine(scratch, tree, rounds):
    """List and check against unpack, on the image of `tree`."""
    img = os.path.join(scratch, "examine.img")
    dst = os.path.join(scratch, "examine.out")
    # A real tree may hold links and files that cannot be packed: those
    # are reported and left out, and the rest is packed all the same.
    subprocess.run([RIVLET, tree, img, "-p"], stdout=subprocess.DEVNULL)
    if not os.path.exists(img):
        sys.exit("cannot pack %s" % tree)
    files = sum(len(f) for _, _, f in os.walk(tree))
    nothing = lambda: None
    jobs = [
        Job("rivlet unpack", [RIVLET, dst, img], lambda: remove(dst)),
        Job("rivlet -l", [RIVLET, "-l", img], nothing),
        Job("rivlet -c", [RIVLET, "-c", img], nothing),
    ]
    interleave(jobs, rounds)
    report("look without unpacking: %s, %d files, image of %.0f MiB" % (tree, files, os.path.getsize(img) / MIB),
           jobs, rounds, [("rivlet -l", "rivlet unpack", 0.1), ("rivlet -c", "rivlet unpack", 0.1)])
    for p in (img, dst):
        remove(p)


def scan(scratch, rounds):
    """Finding an image near the end of a 256 MiB dump, against grep."""
    tree = os.path.join(scratch, "scan-tree")
    img = os.path.join(scratch, "scan.img")
    make_small_tree(tree, 20, per_dir=10, seed=3)
    subprocess.run([RIVLET, tree, img, "-p"], stdout=subprocess.DEVNULL, check=True)
    with open(img, "rb") as f:
        image = f.read()
    remove(tree)
    at = 255 * MIB
    for kind, piece in (("random bytes", None), ("erased flash", b"\xff" * MIB)):
        dump = os.path.join(scratch, "dump.bin")
        rnd = random.Random(4)
        with open(dump, "wb") as out:
            for _ in range(256):
                out.write(piece if piece else rnd.randbytes(MIB))
            out.seek(at)
            out.write(image)
        hint = "; hint: image header on [0x%X], use -f 0x%X" % (at, at)
        lines = subprocess.run([RIVLET, "-l", dump], capture_output=True, text=True).stdout.splitlines()
        if hint not in lines:
            sys.exit("rivlet -l did not find the image at 0x%X: %s" % (at, lines))
        jobs = [
            Job("rivlet -l", [RIVLET, "-l", dump], lambda: None, status=1),
            Job("grep -c", ["grep", "-c", "-a", "-F", "ROLF_image", dump], lambda: None),
        ]
        interleave(jobs, rounds)
        report("find the image in a 256 MiB dump of %s, hot cache" % kind, jobs, rounds,
               [("rivlet -l", "grep -c", 1.5)])
        remove(dump)
    remove(img)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--scratch", default=tempfile.gettempdir(),
                    help="parent of the scratch directory (default: the system's temporary directory)")
    ap.add_argument("--skip-build", action="store_true")
    ap.add_argument("--scale", default="1000,10000,100000",
                    help="file counts for the time-per-file runs; empty to skip them")
    ap.add_argument("--scale-only", action="store_true", help="run only the time-per-file runs")
    ap.add_argument("--examine-only", action="store_true", help="run only the list, check and scan runs")
    ap.add_argument("--examine-tree", help="tree to list and check (default: the 10,000 small files)")
    ap.add_argument("--dump-only", action="store_true", help="run only the packing into a dump")
    ap.add_argument("--over-copy-only", action="store_true",
                    help="run only the unpack over an identical earlier copy")
    ap.add_argument("--pairs-only", action="store_true",
                    help="run only the pack and unpack runs of the small and the big files")
    ap.add_argument("--sync", action="store_true",
                    help="end every timed run with a sync, counted in its time (rivlet syncs a new image)")
    args = ap.parse_args()
    global SYNC
    SYNC = args.sync

    if not os.access(TIME, os.X_OK):
        sys.exit("needs GNU time at %s: apt-get install time" % TIME)
    if not args.skip_build:
        build()
    global SCRATCH
    scratch = SCRATCH = tempfile.mkdtemp(prefix="rivlet-bench-", dir=args.scratch)
    try:
        df = subprocess.run(["df", "-hT", scratch], capture_output=True, text=True).stdout.splitlines()[-1]
        print("scratch: %s\n  %s" % (scratch, df))
        print("cpus: %d, load before: %s" % (os.cpu_count(), open("/proc/loadavg").read().strip()))
        print("tools: %s; %s" % (
            subprocess.run(["tar", "--version"], capture_output=True, text=True).stdout.splitlines()[0],
            subprocess.run(["cat", "--version"], capture_output=True, text=True).stdout.splitlines()[0]))

        if args.scale_only:
            return scaling(scratch, [int(c) for c in args.scale.split(",") if c], max(3, args.rounds // 2))
        if args.dump_only:
            return into_dump(scratch, args.rounds)
        small = os.path.join(scratch, "small")
        names = make_small_tree(small, 10000)
        over_copy(scratch, small, args.rounds)
        if args.over_copy_only:
            return
        if not args.pairs_only:
            examine(scratch, args.examine_tree or small, args.rounds)
            scan(scratch, args.rounds)
        if args.examine_only:
            return
        run_pair(scratch, "10,000 files of 1-8 KiB", small, names, args.rounds,
                 [("tar -cf", 1.0), ("cat", None)], [("tar -xf", 1.0), ("cp -r", 1.3)])
        remove(small)

        big = os.path.join(scratch, "big")
        names = make_big_tree(big)
        run_pair(scratch, "3 files of 96 MiB", big, names, args.rounds,
                 [("tar -cf", 0.8), ("cat", 1.3)], [("tar -xf", 0.8), ("cp -r", 1.3)])
        remove(big)
        if args.pairs_only:
            return

        into_dump(scratch, args.rounds)

        counts = [int(c) for c in args.scale.split(",") if c]
        if counts:
            scaling(scratch, counts, max(3, args.rounds // 2))
        print("\nload after: %s" % open("/proc/loadavg").read().strip())
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
