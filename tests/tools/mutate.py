#!/usr/bin/env python3
"""Break the code on purpose, one change at a time, and report which changes the unit tests miss.

    tests/tools/mutate.py [--list FILE] [--work DIR] [--keep] [--jobs N] [--copies K]
                          [--only TEXT] [--check]

Copies the tree (tracked and untracked files, as they are in the working directory) into a
work folder, builds it once there and runs the unit tests as a baseline. Then, for each change
of the list: applies it to the copy, rebuilds the unit tests, runs them, and puts the code back.
A change that no test fails SURVIVES; one that breaks the build counts as caught. The exit
status is 0 only when every change was applied and caught. A tool for developers; ./run test
does not run it (a full pass takes some minutes). With --copies K, K copies are built and
the changes are shared out among them (each copy builds and tests with --jobs jobs).

The list (default: tests/tools/mutations.txt) holds one change a block, blocks separated by
blank lines, '#' lines are comments. Each line is `key: value`, the value a JSON string so
that blanks and tabs are exact:

    name:    "what the change does"
    tests:   "test_lifecycle test_capture_path"   (optional: the test programs to run;
                                                   default every tests/test_*.cpp)
    ctest:   "^integration\\.call_wav$"   (optional: a ctest -R pattern, for a rule that only
                                        a script pins; the whole copy is built, and only
                                        these tests run unless `tests` is given too)
    in:      "link/*.cpp"     (optional: glob of the files to search; default the source
                               folders control, link, codecs, volume, diag, platform, hosts)
    after:   "text"           (optional: a text found once in those files; the edit's text is
                               the first one after it in the same file)
    find:    "text"           (must occur exactly once, or once after `after`)
    replace: "text"

A block may hold several edits (a moved line is a deletion and an insertion); `in` and
`after` belong to the edit that follows them. Edits name texts, not lines, so a change still
applies when code moves between files; one that no longer finds its text is reported as such.
With --check the list is only resolved against the tree (no build).
"""

import argparse
import concurrent.futures
import fnmatch
import glob
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SOURCE_DIRS = ["control", "link", "codecs", "volume", "diag", "platform", "hosts"]
SOURCE_EXTS = (".cpp", ".h")


class ListError(Exception):
    pass


def parse_list(path):
    changes, block = [], []
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    for number, line in enumerate(lines + [""], 1):
        stripped = line.strip()
        if stripped.startswith("#"):
            continue
        if not stripped:
            if block:
                changes.append(parse_block(path, block))
                block = []
            continue
        block.append((number, line))
    return changes


def parse_block(path, block):
    change = {"name": None, "tests": None, "ctest": None, "edits": [], "line": block[0][0]}
    pending = {}
    for number, line in block:
        key, sep, value = line.partition(":")
        key = key.strip()
        if not sep:
            raise ListError(f"{path}:{number}: expected `key: \"value\"`")
        try:
            value = json.loads(value.strip())
        except json.JSONDecodeError as e:
            raise ListError(f"{path}:{number}: the value is not a JSON string: {e}")
        if not isinstance(value, str):
            raise ListError(f"{path}:{number}: the value is not a JSON string")
        if key in ("name", "tests", "ctest"):
            change[key] = value
        elif key in ("in", "after", "find"):
            if key in pending:
                raise ListError(f"{path}:{number}: a second `{key}` before `replace`")
            pending[key] = value
        elif key == "replace":
            if "find" not in pending:
                raise ListError(f"{path}:{number}: `replace` without `find`")
            pending["replace"] = value
            change["edits"].append(pending)
            pending = {}
        else:
            raise ListError(f"{path}:{number}: unknown key `{key}`")
    if pending:
        raise ListError(f"{path}:{block[-1][0]}: an edit without `replace`")
    if not change["name"] or not change["edits"]:
        raise ListError(f"{path}:{change['line']}: a change needs a name and at least one edit")
    return change


def source_files(tree, pattern):
    if pattern:
        found = glob.glob(os.path.join(tree, pattern), recursive=True)
    else:
        found = []
        for d in SOURCE_DIRS:
            for dirpath, _, names in os.walk(os.path.join(tree, d)):
                found += [os.path.join(dirpath, n) for n in names if n.endswith(SOURCE_EXTS)]
    return sorted(p for p in found if os.path.isfile(p))


def locate(tree, edit, texts):
    """(path, offset) of the edit's text, or raises ListError."""
    files = source_files(tree, edit.get("in"))
    if not files:
        raise ListError(f"no file matches {edit.get('in')!r}")

    def read(p):
        if p not in texts:
            with open(p, encoding="utf-8", errors="surrogateescape") as f:
                texts[p] = f.read()
        return texts[p]

    def occurrences(text):
        hits = []
        for p in files:
            body, at = read(p), 0
            while (at := body.find(text, at)) >= 0:
                hits.append((p, at))
                at += 1
        return hits

    find = edit["find"]
    if "after" in edit:
        anchors = occurrences(edit["after"])
        if len(anchors) != 1:
            raise ListError(f"`after` text found {len(anchors)} times: {edit['after']!r}")
        path, at = anchors[0]
        offset = read(path).find(find, at + len(edit["after"]))
        if offset < 0:
            raise ListError(f"not found after its anchor: {find!r}")
        return path, offset
    hits = occurrences(find)
    if len(hits) != 1:
        raise ListError(f"found {len(hits)} times: {find!r}")
    return hits[0]


def resolve(tree, change):
    """The changed contents of each file the change touches: {path: (old, new, where)}."""
    texts, located = {}, []
    for edit in change["edits"]:
        located.append((edit, *locate(tree, edit, texts)))
    out = {}
    # Apply from the end of each file so earlier offsets stay valid.
    for edit, path, offset in sorted(located, key=lambda e: (e[1], -e[2])):
        old = texts[path]
        body = out.get(path, (old, old, []))[1]
        body = body[:offset] + edit["replace"] + body[offset + len(edit["find"]):]
        line = old.count("\n", 0, offset) + 1
        where = out.get(path, (old, old, []))[2] + [f"{os.path.relpath(path, tree)}:{line}"]
        out[path] = (old, body, where)
    return out


def unit_tests(tree):
    return sorted(os.path.splitext(os.path.basename(p))[0]
                  for p in glob.glob(os.path.join(tree, "tests", "test_*.cpp")))


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)


def build(build_dir, targets, jobs):
    return run(["cmake", "--build", build_dir, "-j", str(jobs), "--target", *targets])


def run_tests(build_dir, tests, jobs):
    """The tests that failed (or did not finish)."""
    def one(name):
        exe = os.path.join(build_dir, "tests", name)
        try:
            r = run([exe, "--gtest_brief=1"], cwd=os.path.join(build_dir, "tests"), timeout=300)
            return name if r.returncode != 0 else None
        except subprocess.TimeoutExpired:
            return name
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        return [n for n in pool.map(one, tests) if n]


def run_ctest(build_dir, pattern):
    """True when the ctest tests matching `pattern` (at least one) pass."""
    r = run(["ctest", "--test-dir", build_dir, "-R", pattern, "--no-tests=error",
             "--timeout", "300"])
    return r.returncode == 0


def copy_tree(work):
    src = os.path.join(work, "src")
    listed = run(["git", "-C", ROOT, "ls-files", "-z", "-co", "--exclude-standard"])
    if listed.returncode != 0:
        sys.exit("mutate: not a git checkout: " + ROOT)
    for rel in filter(None, listed.stdout.split("\0")):
        if rel.startswith("build/"):
            continue
        origin = os.path.join(ROOT, rel)
        if not os.path.isfile(origin):
            continue  # deleted in the working directory
        target = os.path.join(src, rel)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        # Into a work folder used before, only what differs, and with the time of the copy:
        # the build there must rebuild what changed, and nothing else.
        if not os.path.isfile(target) or not same_bytes(origin, target):
            shutil.copyfile(origin, target)
            shutil.copymode(origin, target)
    return src


def same_bytes(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        return fa.read() == fb.read()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--list", default=os.path.join(ROOT, "tests", "tools", "mutations.txt"))
    ap.add_argument("--work", help="work folder (default: a new temporary one)")
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    ap.add_argument("--jobs", type=int, default=8)
    ap.add_argument("--copies", type=int, default=1, help="copies of the tree to share the work")
    ap.add_argument("--only", help="run only the changes whose name contains this text")
    ap.add_argument("--check", action="store_true", help="only resolve the list against the tree")
    args = ap.parse_args()

    try:
        changes = parse_list(args.list)
    except (OSError, ListError) as e:
        sys.exit(f"mutate: {e}")
    if args.only:
        changes = [c for c in changes if args.only in c["name"]]

    if args.check:
        bad = 0
        for c in changes:
            try:
                where = [w for _, _, ws in resolve(ROOT, c).values() for w in ws]
                print(f"ok         {c['name']}  ({', '.join(where)})")
            except ListError as e:
                bad += 1
                print(f"NOT FOUND  {c['name']}: {e}")
        return 1 if bad else 0

    work = args.work or tempfile.mkdtemp(prefix="quorvel-mutate-")
    os.makedirs(work, exist_ok=True)
    copies = max(1, args.copies)
    patterns = sorted({c["ctest"] for c in changes if c["ctest"]})
    try:
        print(f"mutate: {len(changes)} changes, {copies} cop{'y' if copies == 1 else 'ies'}"
              f" of the tree under {work}", flush=True)
        folders = [work] if copies == 1 else [os.path.join(work, f"copy{i}") for i in range(copies)]
        with concurrent.futures.ThreadPoolExecutor(max_workers=copies) as pool:
            trees = list(pool.map(lambda f: prepare(f, args.jobs, patterns), folders))
        print("mutate: baseline builds and passes", flush=True)

        free = queue.Queue()
        for t in trees:
            free.put(t)

        def one(c):
            tree = free.get()
            try:
                return try_change(tree, c, args.jobs)
            finally:
                free.put(tree)

        counts = {"caught": 0, "SURVIVED": 0, "NOT FOUND": 0}
        with concurrent.futures.ThreadPoolExecutor(max_workers=copies) as pool:
            for verdict, line in pool.map(one, changes):
                counts[verdict] += 1
                print(line, flush=True)
        print(f"mutate: {len(changes)} changes: {counts['caught']} caught, "
              f"{counts['SURVIVED']} survived, {counts['NOT FOUND']} not found")
        return 0 if counts["caught"] == len(changes) else 1
    finally:
        if not args.keep and not args.work:
            shutil.rmtree(work, ignore_errors=True)


def prepare(folder, jobs, patterns):
    """A copy of the tree, built, with the unit tests (and the scripts named) passing."""
    src = copy_tree(folder)
    build_dir = os.path.join(folder, "build")
    r = run(["cmake", "-S", src, "-B", build_dir, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
             "-DQUORVEL_BUILD_BENCH=OFF", "-DQUORVEL_WITH_GUI=OFF"])
    if r.returncode != 0:
        print(r.stdout)
        sys.exit("mutate: configuring the copy failed")
    r = run(["cmake", "--build", build_dir, "-j", str(jobs)])
    if r.returncode != 0:
        print(r.stdout[-4000:])
        sys.exit("mutate: the unchanged copy does not build")
    failing = run_tests(build_dir, unit_tests(src), jobs)
    failing += [p for p in patterns if not run_ctest(build_dir, p)]
    if failing:
        sys.exit("mutate: the unchanged copy fails " + " ".join(failing))
    return src, build_dir


def try_change(tree, c, jobs):
    """(verdict, line) for one change, tried on the copy `tree` and put back after."""
    src, build_dir = tree
    try:
        edits = resolve(src, c)
    except ListError as e:
        return "NOT FOUND", f"NOT FOUND  {c['name']}: {e}"
    where = ", ".join(w for _, _, ws in edits.values() for w in ws)
    if c["tests"]:
        tests = c["tests"].split()
    else:
        tests = [] if c["ctest"] else unit_tests(src)
    try:
        for path, (_, new, _) in edits.items():
            with open(path, "w", encoding="utf-8", errors="surrogateescape") as f:
                f.write(new)
        b = build(build_dir, tests, jobs) if not c["ctest"] else run(
            ["cmake", "--build", build_dir, "-j", str(jobs)])
        if b.returncode != 0:
            return "caught", f"caught     {c['name']}  ({where})  by the build"
        failed = run_tests(build_dir, tests, jobs)
        if c["ctest"] and not run_ctest(build_dir, c["ctest"]):
            failed.append(f"ctest -R '{c['ctest']}'")
        if failed:
            return "caught", f"caught     {c['name']}  ({where})  by {' '.join(failed)}"
        return "SURVIVED", f"SURVIVED   {c['name']}  ({where})"
    finally:
        for path, (old, _, _) in edits.items():
            with open(path, "w", encoding="utf-8", errors="surrogateescape") as f:
                f.write(old)


if __name__ == "__main__":
    sys.exit(main())
