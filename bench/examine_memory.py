#!/usr/bin/env python3
"""Peak memory and output of `rivlet -l`, `rivlet -c` and unpacking on huge images.

Writes, in a scratch directory, sound images laid out as the writer lays
them out (sections, file lists and contents depth-first, names in the
writer's order, every file 1 byte long), without going through a tree on
disk:
  flat:   one directory holding all the files
  spread: 60 directories of 50 directories of files each
  deep:   16,000 nested directories named with 255 letters, one file in each
and runs `rivlet -l IMG` and `rivlet -c IMG` on each (and, on the deep one,
an unpack) under GNU time, reporting the peak resident set size, the
elapsed time and the bytes printed (goals: `-c` on 3,000,000 entries under
200 MB, bounded like `-l`; output and time linear in the image, however
deep). A run that takes longer than --timeout seconds is stopped and shown
with a `>`.

Needs python3, GNU time (/usr/bin/time) and a release build (made first
unless --skip-build is given, or give another binary with --rivlet).

Usage: python3 bench/examine_memory.py [--entries 3000000] [--depth 16000]
       [--timeout 120] [--scratch DIR] [--skip-build] [--rivlet PATH] [--keep]
"""
import argparse
import os
import struct
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (the release build and its path)

TIME = bench.TIME


def align4(n):
    return (n + 3) & ~3


def entry(kind, size, offset, name):
    units = name.encode("utf-16-le")
    return struct.pack("<HHIIBB", 14 + len(units), kind, size, offset, 0xFF, len(units) // 2) + units


def padded_list(entries):
    """Entries one after another, each followed by FF FF when the running
    length is not a multiple of 4."""
    out = bytearray()
    for e in entries:
        out += e
        if len(out) % 4:
            out += b"\xff\xff"
    return out


def write_image(path, dirs, long_names=False):
    """`dirs` holds, in depth-first pre-order, one (files, children) pair per
    directory: its file count and the indexes in `dirs` of its
    subdirectories, in order. Subdirectory k of a directory is named
    "dKKKK" (with `long_names`, 255 letters), file k "fKKKKKKK"."""
    def dir_name(k):
        return chr(ord("a") + k % 26) * 255 if long_names else "d%04d" % k

    def file_name(k):
        return "f%07d" % k

    def section_length(children):
        n, end = 12, 12
        for k in range(len(children)):
            n += 14 + 2 * len(dir_name(k))
            end = n
            n = align4(n)
        return end

    def list_size(files):
        n = 0
        for k in range(files):
            n = align4(n + 14 + 2 * len(file_name(k)))
        return n

    lengths = [section_length(children) for _, children in dirs]
    sections, at = [], 44
    for length in lengths:
        sections.append(at)
        at += align4(length)
    dir_area = at - 44
    lists, list_at = [], at
    for files, _ in dirs:
        lists.append(list_at if files else 0)
        list_at += list_size(files)
    list_area = list_at - at
    data_at = list_at
    body = data_at + 4 * sum(files for files, _ in dirs)

    with open(path, "wb") as out:
        header = bytearray(128)
        header[0:10] = b"ROLF_image"
        struct.pack_into("<I", header, 36, body)
        header[40:44] = b"\x00\x00\x0a\x04"
        volume = bytearray(44)
        volume[0:8] = b"ROLF\x2c\xff\x00\x01"
        struct.pack_into("<IIIII", volume, 8, 44, dir_area, at, list_area, 0)
        struct.pack_into("<I", volume, 36, body)
        out.write(header + volume)
        for d, (files, children) in enumerate(dirs):
            section = struct.pack("<HHII", lengths[d], 0x0CFF, lists[d], list_size(files) if files else 0)
            subs = [entry(0x100E, lengths[c], sections[c], dir_name(k)) for k, c in enumerate(children)]
            body_bytes = section + padded_list(subs)
            out.write(body_bytes + b"\xff" * (align4(len(body_bytes)) - len(body_bytes)))
        data = data_at
        for files, _ in dirs:
            chunk = bytearray()
            for k in range(files):
                chunk += entry(0x010E, 1, data + 4 * k, file_name(k))
                if len(chunk) % 4:
                    chunk += b"\xff\xff"
                if len(chunk) > (1 << 20):
                    out.write(chunk)
                    del chunk[:]
            out.write(chunk)
            data += 4 * files
        out.write(b"\x2a\xff\xff\xff" * sum(files for files, _ in dirs))


def flat(entries):
    return [(entries, [])]


def spread(entries):
    top, mid = 60, 50
    per = max(1, entries // (top * mid))
    dirs = [(0, [])]
    for _ in range(top):
        me = len(dirs)
        dirs[0][1].append(me)
        dirs.append((0, []))
        for _ in range(mid):
            dirs[me][1].append(len(dirs))
            dirs.append((per, []))
    return dirs


def remove_tree(path):
    # GNU rm walks a tree of any depth; shutil.rmtree recurses in Python.
    subprocess.run(["rm", "-rf", "--", path], check=False)


def deep(depth):
    return [(1, [d + 1] if d < depth else []) for d in range(depth + 1)]


def measure(argv, timeout):
    """Peak resident set size in MB, elapsed seconds, exit status and bytes
    printed of one run; None for the first three when it was stopped."""
    proc = subprocess.Popen([TIME, "-v"] + argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True)
    printed, started = 0, time.monotonic()
    while True:
        chunk = proc.stdout.read(1 << 20)
        if not chunk:
            break
        printed += len(chunk)
        if time.monotonic() - started > timeout:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
            return None, None, None, printed
    stderr = proc.communicate()[1].decode()
    peak = elapsed = status = None
    for line in stderr.splitlines():
        line = line.strip()
        if line.startswith("Maximum resident set size (kbytes):"):
            peak = int(line.split(":")[1]) / 1000
        elif line.startswith("Elapsed (wall clock) time"):
            clock = line.rsplit(" ", 1)[1].split(":")
            elapsed = sum(float(x) * 60 ** i for i, x in enumerate(reversed(clock)))
        elif line.startswith("Exit status:"):
            status = int(line.split(":")[1])
    return peak, elapsed, status, printed


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--entries", type=int, default=3000000)
    ap.add_argument("--depth", type=int, default=16000)
    ap.add_argument("--timeout", type=float, default=120)
    ap.add_argument("--scratch", default=tempfile.gettempdir())
    ap.add_argument("--skip-build", action="store_true")
    ap.add_argument("--rivlet", default=bench.RIVLET)
    ap.add_argument("--keep", action="store_true", help="keep the images")
    args = ap.parse_args()
    if not args.skip_build and args.rivlet == bench.RIVLET:
        bench.build()
    scratch = tempfile.mkdtemp(prefix="rivlet-examine-", dir=args.scratch)
    try:
        print("%-7s %10s %9s  %-6s %10s %8s %6s %14s" % ("image", "entries", "MB", "mode", "peak MB", "s",
                                                         "exit", "bytes printed"))
        for shape, dirs, long_names in (("flat", flat(args.entries), False),
                                        ("spread", spread(args.entries), False),
                                        ("deep", deep(args.depth), True)):
            count = sum(files + len(children) for files, children in dirs)
            image = os.path.join(scratch, shape + ".img")
            write_image(image, dirs, long_names)
            size = os.path.getsize(image) / 1e6
            modes = [("-l", [args.rivlet, "-l", image]), ("-c", [args.rivlet, "-c", image])]
            if shape == "deep":
                modes.append(("unpack", [args.rivlet, os.path.join(scratch, "out"), image]))
            for mode, argv in modes:
                peak, elapsed, status, printed = measure(argv, args.timeout)
                if peak is None:
                    print("%-7s %10d %9.1f  %-6s %10s %8s %6s %14s" % (shape, count, size, mode, "-",
                                                                       ">%g" % args.timeout, "-",
                                                                       ">%d" % printed))
                else:
                    print("%-7s %10d %9.1f  %-6s %10.1f %8.2f %6d %14d" % (shape, count, size, mode, peak,
                                                                           elapsed, status, printed))
            remove_tree(os.path.join(scratch, "out"))
            if not args.keep:
                os.remove(image)
    finally:
        if not args.keep:
            remove_tree(scratch)


if __name__ == "__main__":
    main()
