#!/usr/bin/env python3
"""Holds the Linux and the Windows build to one another.

For each tree (the worked tree, sample/Disk_A and random trees whose names
mix ASCII, Cyrillic, CJK and characters beyond the BMP), both builds pack it
and must give byte-identical images with the same lines (line ends and
separators aside); then each build unpacks the other's image and both must
give back the tree exactly. An image holding names Windows refuses must be
listed and checked with the same lines by both. The Windows build runs
under Wine.

    python3 scripts/cross-check.py [--linux build/dev/rivlet]
                                   [--windows build/windows/rivlet.exe]
                                   [--trees N] [--seed S]
"""
import argparse
import filecmp
import os
import random
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def make_worked(root):
    os.makedirs(os.path.join(root, "d1", "e"))
    os.makedirs(os.path.join(root, "d22"))
    write(os.path.join(root, "a.txt"), b"hello")
    write(os.path.join(root, "bb.bin"), b"\x01\x02\x03\x04")
    write(os.path.join(root, "d1", "x"), b"")


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


# Letters of several scripts, none of them special on either system.
ALPHABETS = [
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_",
    "абвгдежзийклмнопрстуфхцчшщъыьэюяАБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ",
    "文件夹图片音乐铃声设置系统目录数据手机照片",
    "\U0001F600\U0001F3B5\U0001F4F1\U00010348\U0002000B\U0001D11E",
]


def random_name(rng, taken):
    """A name no other in its directory equals when case is ignored."""
    while True:
        length = rng.randint(1, 12)
        name = "".join(rng.choice(rng.choice(ALPHABETS)) for _ in range(length))
        key = name.upper()
        if key not in taken and not name.startswith("."):
            taken.add(key)
            return name


def scripts_used(root):
    """Which of ALPHABETS the names below `root` draw on."""
    used = set()
    for _, dirs, files in os.walk(root):
        for name in dirs + files:
            used |= {i for i, letters in enumerate(ALPHABETS) if any(c in letters for c in name)}
    return used


def make_random(root, rng, depth=0):
    os.makedirs(root, exist_ok=True)
    taken = set()
    for _ in range(rng.randint(0, 6)):
        size = rng.choice([0, 1, 2, 3, 4, 5, rng.randint(6, 5000), rng.randint(5000, 70000)])
        write(os.path.join(root, random_name(rng, taken)), rng.randbytes(size))
    if depth < 4:
        for _ in range(rng.randint(0, 3)):
            make_random(os.path.join(root, random_name(rng, taken)), rng, depth + 1)


def wine_env(windows_binary):
    env = dict(os.environ)
    build = os.path.dirname(os.path.abspath(windows_binary))
    env.setdefault("WINEPREFIX", os.path.join(build, "wine"))
    env["WINEDEBUG"] = "-all"
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml="
    return env


def run(command, cwd, env=None):
    # Output goes to a file: Wine's helper processes would hold a pipe open
    # for seconds after the tool has ended.
    with tempfile.TemporaryFile() as out:
        status = subprocess.run(command, cwd=cwd, env=env, stdout=out, stderr=subprocess.DEVNULL).returncode
        out.seek(0)
        return status, out.read()


def same_tree(a, b):
    """Both trees hold the same names, kinds and contents."""
    left, right = sorted(os.listdir(a)), sorted(os.listdir(b))
    if left != right:
        return f"{a} holds {left}, {b} holds {right}"
    for name in left:
        pa, pb = os.path.join(a, name), os.path.join(b, name)
        if os.path.isdir(pa) != os.path.isdir(pb):
            return f"{pa} and {pb} differ in kind"
        if os.path.isdir(pa):
            problem = same_tree(pa, pb)
            if problem:
                return problem
        elif not filecmp.cmp(pa, pb, shallow=False):
            return f"{pa} and {pb} differ"
    return ""


def check_tree(name, tree, work, linux, windows, env):
    """Returns a list of problems with this tree, empty when all is well."""
    problems = []
    wine = ["wine", windows]
    lin_status, lin_lines = run([linux, tree, "linux.img", "-p"], work)
    win_status, win_lines = run(wine + [tree, "windows.img", "-p"], work, env)
    if lin_status != 0 or win_status != 0:
        return [f"{name}: pack exit status {lin_status} (Linux), {win_status} (Windows)"]
    # The Windows build ends lines in CR LF and writes "\" where Linux writes
    # "/"; the names in these trees hold neither.
    if b"\r\n" not in win_lines or win_lines.count(b"\n") != win_lines.count(b"\r\n"):
        problems.append(f"{name}: Windows pack lines do not all end in CR LF")
    if win_lines.replace(b"\r\n", b"\n").replace(b"\\", b"/") != lin_lines:
        problems.append(f"{name}: pack lines differ")
    with open(os.path.join(work, "linux.img"), "rb") as f:
        lin_image = f.read()
    with open(os.path.join(work, "windows.img"), "rb") as f:
        win_image = f.read()
    if lin_image != win_image:
        return problems + [f"{name}: the images differ"]

    lin_status, lin_lines = run([linux, "by-linux", "windows.img"], work)
    win_status, win_lines = run(wine + ["by-windows", "linux.img"], work, env)
    if lin_status != 0 or win_status != 0:
        return problems + [f"{name}: unpack exit status {lin_status} (Linux), {win_status} (Windows)"]
    if win_lines.replace(b"\r\n", b"\n").replace(b"\\", b"/").replace(b"[by-windows/]", b"[by-linux/]") != lin_lines:
        problems.append(f"{name}: unpack lines differ")
    for out in ("by-linux", "by-windows"):
        problem = same_tree(tree, os.path.join(work, out))
        if problem:
            problems.append(f"{name}: {out}: {problem}")
    return problems


def check_names_windows_refuses(work, linux, windows, env):
    """Listing and checking an image that holds names Windows refuses: one
    verdict, the same lines and exit status, on both builds."""
    tree = os.path.join(work, "names")
    os.makedirs(os.path.join(tree, "CON"))
    for name in ("aux.txt", "CONIN$", "a:b", "COM\u00b9.log", "name.", "lpt0"):
        write(os.path.join(tree, name), name.encode())
    write(os.path.join(tree, "CON", "inside.txt"), b"x")
    if run([linux, tree, "names.img", "-p"], work)[0] != 0:
        return ["names Windows refuses: the Linux build did not pack them"]
    problems = []
    for mode in ("-l", "-c"):
        lin_status, lin_lines = run([linux, mode, "names.img"], work)
        win_status, win_lines = run(["wine", windows, mode, "names.img"], work, env)
        if lin_status != 0 or win_status != 0:
            problems.append(f"names Windows refuses: {mode} exit statuses {lin_status} and {win_status}")
        if win_lines.replace(b"\r\n", b"\n") != lin_lines:
            problems.append(f"names Windows refuses: {mode} lines differ")
        if mode == "-c" and lin_lines.count(b"name not allowed on Windows") != 7:
            problems.append("names Windows refuses: -c does not warn about each")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--linux", default=os.path.join(ROOT, "build/dev/rivlet"))
    parser.add_argument("--windows", default=os.path.join(ROOT, "build/windows/rivlet.exe"))
    parser.add_argument("--trees", type=int, default=16, help="random trees (default 16)")
    parser.add_argument("--seed", type=int, default=20240601)
    args = parser.parse_args()
    linux = os.path.abspath(args.linux)
    windows = os.path.abspath(args.windows)
    for binary in (linux, windows):
        if not os.path.isfile(binary):
            sys.exit(f"missing {binary}: build the dev and windows presets first")
    env = wine_env(windows)
    scratch = os.path.join(os.path.dirname(windows), "cross-check")
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)

    trees = []
    worked = os.path.join(scratch, "trees", "worked")
    make_worked(worked)
    trees.append(("worked tree", worked))
    trees.append(("sample/Disk_A", os.path.join(ROOT, "sample", "Disk_A")))
    rng = random.Random(args.seed)
    used = set()
    for i in range(args.trees):
        tree = os.path.join(scratch, "trees", f"random{i}")
        make_random(tree, rng)
        used |= scripts_used(tree)
        trees.append((f"random tree {i}", tree))
    if used != set(range(len(ALPHABETS))):
        sys.exit("the random trees leave out a script: use more trees or another seed")

    # One Wine server for all the runs, instead of one started per run.
    subprocess.run(["wineserver", "-p10"], env=env, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)

    problems = []
    for i, (name, tree) in enumerate(trees):
        work = os.path.join(scratch, f"run{i}")
        os.makedirs(work)
        problems += check_tree(name, tree, work, linux, windows, env)
    work = os.path.join(scratch, "names")
    os.makedirs(work)
    names_problems = check_names_windows_refuses(work, linux, windows, env)
    problems += names_problems
    subprocess.run(["wineserver", "-k"], env=env, stderr=subprocess.DEVNULL)
    for problem in problems:
        print(problem)
    failed = len({p.split(":")[0] for p in problems if p not in names_problems})
    print("trees packed alike and unpacked crosswise by the Linux and the Windows build")
    print(f"cross-check: {len(trees) - failed} passed, {failed} failed")
    print("names Windows refuses, listed and checked alike: " + ("failed" if names_problems else "passed"))
    if problems:
        sys.exit(1)
    shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
