#!/usr/bin/env python3
"""Runs every fenced code block of README.md and docs/*.md, so that none goes stale.

    scripts/run-doc-blocks.py --build DIR [--python EXE] [--cxx CXX --include A|B
        --define X|Y --option F|G --libs L|M] [FILE ...]

DIR is a build of the built-in problem (double, 10 knots) with the Python
module. The blocks run in DIR/doc-blocks, a directory of links to the
repository's top level, so that what they write stays there; `build` and
`build-py` in it are links to DIR. By the fence's language:

  python   run by the interpreter with PYTHONPATH=DIR/python; it must exit 0.
           `python file=NAME` writes the block to NAME instead, and a later
           sh block of the same page must run it.
  cpp      compiled with the library's flags, linked against vesk_problem and
           vesk_admm, and run; it must exit 0.
  sh       run by bash -e -o pipefail, one block after the other, unless
           every command in it is `make TARGET [VAR=value ...]`: such a block
           (it installs packages and builds whole trees) is checked instead.
           TARGET must be a target of the Makefile that .ci/run itself runs
           as `make TARGET`, with each of the block's VAR=value (any
           PROBLEM=file stands for CI's PROBLEM=); CI may add BUILD=,
           CMAKE_ARGS= and PROBLEM= (the same recipe, on a problem of its
           choice). A block that mixes make and other commands fails.
           `sh ci` (an install from the checkout, say) is checked, not run:
           each of its lines must be a line of .ci/run, white space aside.
  json     must parse as JSON.
  cmake    every line must appear in tests/consumer/CMakeLists.txt, the
           project that Package.an_outside_project_builds_and_solves_against_the_install
           builds against an install.
  text     output, not code: not run. `text output` is the output of the
           block just before it: each of its lines must be a line that block
           printed (for output without timings or other noise).

Links between pages are checked too: a relative link must name a file that
exists, and its #anchor a heading of that page. Any other language, or none,
fails. A fence may be indented (a block inside a
list item): its closing fence has the same indent. Exit status 0 when every block passed, 1 otherwise, naming each
block that failed with its file and line.
"""

import argparse
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

SOURCE = Path(__file__).resolve().parent.parent
FENCE = re.compile(r"^( *)```(.*)$")
TIMEOUT = 1200  # seconds for one block; the slowest configures and builds a module


def shown(path):
    """A page's name as messages give it: relative to the repository when it lies there."""
    return os.path.relpath(path, SOURCE) if SOURCE in path.parents else str(path)


class Block:
    def __init__(self, path, line, info, text):
        self.path, self.line, self.text = path, line, text
        words = info.split()
        self.lang = words[0] if words else ""
        self.info_words = words[1:]
        self.attrs = dict(w.split("=", 1) for w in words[1:] if "=" in w)
        self.where = f"{shown(path)}:{line}"


def blocks_of(path):
    """The fenced blocks of a page, a list item's indented ones included; a block left open is
    an error."""
    lines = path.read_text(encoding="utf-8").split("\n")
    found, errors, i = [], [], 0
    while i < len(lines):
        match = FENCE.match(lines[i])
        if not match:
            i += 1
            continue
        indent, start, body = match.group(1), i + 1, []
        i += 1
        while i < len(lines) and lines[i] != indent + "```":
            line = lines[i]
            body.append(line[len(indent):] if line.startswith(indent) else line.lstrip())
            i += 1
        if i == len(lines):
            errors.append(f"{shown(path)}:{start}: the block is never closed")
            break
        found.append(Block(path, start, match.group(2).strip(), "\n".join(body) + "\n"))
        i += 1
    return found, errors


def slug(heading):
    """The anchor GitHub gives a heading."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def anchors(path):
    text = re.sub(r"^( *)```.*?^\1```", "", path.read_text(encoding="utf-8"), flags=re.S | re.M)
    return {slug(m.group(1)) for m in re.finditer(r"^#+ +(.*)$", text, re.M)}


def broken_links(path):
    """Each relative link of a page whose file or heading is missing."""
    text = re.sub(r"^( *)```.*?^\1```", "", path.read_text(encoding="utf-8"), flags=re.S | re.M)
    broken = []
    for match in re.finditer(r"\]\(([^)\s]+)\)", text):
        target = match.group(1)
        if re.match(r"^[a-z]+:", target):
            continue
        name, _, anchor = target.partition("#")
        page = (path.parent / name).resolve() if name else path
        line = text.count("\n", 0, match.start()) + 1
        if not page.exists():
            broken.append(f"{shown(path)}: link to {target}: no such file")
        elif anchor and page.suffix == ".md" and anchor not in anchors(page):
            broken.append(f"{shown(path)}: link to {target}: {shown(page)} has no such heading")
    return broken


def commands(text):
    """The block's commands: continuation lines joined, comments and blank lines dropped."""
    joined = re.sub(r"\\\n", " ", text)
    out = []
    for line in joined.split("\n"):
        try:
            words = shlex.split(line, comments=True)
        except ValueError:  # a quote that spans lines: the first word is all that is read
            words = line.split()
        if words:
            out.append(words)
    return out


def assignments(words):
    return dict(w.split("=", 1) for w in words if "=" in w and not w.startswith("-"))


def make_targets():
    makefile = (SOURCE / "Makefile").read_text()
    phony = re.search(r"^\.PHONY:(.*)$", makefile, re.M)
    return set(phony.group(1).split()) if phony else set()


def ci_make_runs():
    """Each `make TARGET ...` that .ci/run runs, as (target, assignments)."""
    runs = []
    for words in commands((SOURCE / ".ci" / "run").read_text()):
        if words[0] == "make" and len(words) > 1:
            runs.append((words[1], assignments(words[2:])))
    return runs


def check_make(block):
    """None when every command is a make line that CI runs; else why not."""
    targets, runs = make_targets(), ci_make_runs()
    for words in commands(block.text):
        if words[0] != "make" or len(words) < 2:
            return f"'{' '.join(words)}' is no make command: a block is all make lines or none"
        target, given = words[1], assignments(words[2:])
        if target not in targets:
            return f"'make {target}': the Makefile has no such target"
        extra = [w for w in words[2:] if "=" not in w]
        if extra:
            return f"'make {target}': only VAR=value may follow the target, not {extra}"

        def covers(run):
            ci_target, ci_given = run
            if ci_target != target or set(ci_given) - set(given) - {"BUILD", "CMAKE_ARGS", "PROBLEM"}:
                return False
            return all(key in ci_given and (key == "PROBLEM" or ci_given[key] == value)
                       for key, value in given.items())

        if not any(covers(run) for run in runs):
            return (f"'{' '.join(words)}': .ci/run runs no such make command "
                    f"(make {target} with {sorted(given) or 'no variables'})")
    return None


def check_ci_lines(block):
    """None when every line of the block is a line of .ci/run; else why not."""
    ci = {" ".join(line.split()) for line in (SOURCE / ".ci/run").read_text().splitlines()}
    for line in block.text.splitlines():
        line = " ".join(line.split())
        if line and not line.startswith("#") and line not in ci:
            return f"'{line}': .ci/run has no such line"
    return None


def check_cmake(block):
    consumer = (SOURCE / "tests" / "consumer" / "CMakeLists.txt").read_text().split("\n")
    consumer = {line.split("#")[0].strip() for line in consumer}
    for line in block.text.split("\n"):
        code = line.split("#")[0].strip()
        if code and code not in consumer:
            return f"'{code}' is not in tests/consumer/CMakeLists.txt"
    return None


def scratch_dir(build):
    """DIR/doc-blocks: links to the repository's top level and to the build."""
    work = build / "doc-blocks"
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    for entry in SOURCE.iterdir():
        if entry.name.startswith("build") or entry.name in (".git", "doc-blocks"):
            continue
        (work / entry.name).symlink_to(entry)
    for name in ("build", "build-py"):
        (work / name).symlink_to(build.resolve())
    return work


printed = {"out": ""}  # what the latest block that ran printed, for a `text output` block


def run(argv, cwd, env=None, stdin=None):
    printed["out"] = ""
    try:
        done = subprocess.run(argv, cwd=cwd, env=env, input=stdin, capture_output=True,
                              text=True, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        return f"timed out after {TIMEOUT} s"
    printed["out"] = done.stdout + done.stderr
    if done.returncode != 0:
        tail = (done.stdout + done.stderr).strip().split("\n")[-40:]
        return f"exit status {done.returncode}:\n    " + "\n    ".join(tail)
    return None


def check_output(block):
    lines = {line.rstrip() for line in printed["out"].split("\n")}
    missing = [line for line in block.text.rstrip("\n").split("\n") if line.rstrip() not in lines]
    if missing:
        return ("the block before did not print " + "; ".join(repr(m) for m in missing[:3])
                + "; it printed:\n    " + "\n    ".join(printed["out"].strip().split("\n")[-20:]))
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", type=Path, required=True)
    parser.add_argument("--python", default=sys.executable)
    parser.add_argument("--cxx", default="c++")
    for name in ("include", "define", "option", "libs"):
        parser.add_argument(f"--{name}", default="", help="'|'-separated")
    parser.add_argument("files", nargs="*", type=Path)
    args = parser.parse_args()
    split = {name: [v for v in getattr(args, name).split("|") if v]
             for name in ("include", "define", "option", "libs")}

    files = args.files or [SOURCE / "README.md", *sorted((SOURCE / "docs").glob("*.md"))]
    files = [f.resolve() for f in files]
    work = scratch_dir(args.build)
    env = dict(os.environ, PYTHONPATH=str((args.build / "python").resolve()),
               MPLBACKEND="Agg", MPLCONFIGDIR=str(work / ".mpl"))

    failures, counts = [], {}
    for path in files:
        blocks, errors = blocks_of(path)
        failures += errors + broken_links(path)
        waiting = {}  # file name -> the python block that wrote it
        for n, block in enumerate(blocks):
            why, verdict = None, "ran"
            if block.lang != "text":
                printed["out"] = ""
            if block.lang == "text" and "output" in block.info_words:
                why, verdict = check_output(block), "the output of the block before"
            elif block.lang == "text":
                verdict = "output, not run"
            elif block.lang == "python" and "file" in block.attrs:
                (work / block.attrs["file"]).write_text(block.text)
                waiting[block.attrs["file"]] = block
                verdict = f"written to {block.attrs['file']}"
            elif block.lang == "python":
                why = run([args.python, "-"], work, env, block.text)
            elif block.lang == "cpp":
                source, exe = work / f"block_{path.stem}_{n}.cpp", work / f"block_{path.stem}_{n}"
                source.write_text(block.text)
                why = run([args.cxx, "-std=c++17", *split["option"],
                           *("-D" + d for d in split["define"]),
                           *("-I" + i for i in split["include"]), str(source), "-o", str(exe),
                           *split["libs"]], work)
                why = why and "does not compile: " + why or run([str(exe)], work, env)
            elif block.lang == "sh" and "ci" in block.info_words:
                why, verdict = check_ci_lines(block), "checked: lines .ci/run runs"
            elif block.lang == "sh":
                if any(words[0] == "make" for words in commands(block.text)):
                    why, verdict = check_make(block), "checked: a command .ci/run runs"
                else:
                    why = run(["bash", "-e", "-o", "pipefail", "-s"], work, env, block.text)
                    for name in list(waiting):
                        if re.search(rf"(^|[\s/]){re.escape(name)}\b", block.text):
                            del waiting[name]
            elif block.lang == "json":
                try:
                    json.loads(block.text)
                except ValueError as e:
                    why = f"not JSON: {e}"
            elif block.lang == "cmake":
                why, verdict = check_cmake(block), "checked against tests/consumer"
            else:
                why = (f"fence language '{block.lang}': use python, cpp, sh, json, cmake, "
                       "or text for output")
            if why:
                failures.append(f"{block.where} ({block.lang or 'no language'}): {why}")
                print(f"FAILED  {block.where} {block.lang}", flush=True)
            else:
                counts[block.lang] = counts.get(block.lang, 0) + 1
                print(f"ok      {block.where} {block.lang}: {verdict}", flush=True)
        for name, block in waiting.items():
            failures.append(f"{block.where}: writes {name}, which no later sh block runs")

    total = sum(counts.values())
    print(f"{total} blocks passed: " + ", ".join(f"{v} {k}" for k, v in sorted(counts.items())))
    if total == 0:
        failures.append("no code blocks found")
    for failure in failures:
        print("FAILED " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
