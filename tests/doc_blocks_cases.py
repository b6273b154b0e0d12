"""scripts/run-doc-blocks.py on small pages, one per kind of stale block: each must fail, naming
the page, the line and the reason, and a page whose blocks hold must pass.

    python3 tests/doc_blocks_cases.py WORK_DIR
"""

import os
import subprocess
import sys
from pathlib import Path

RUNNER = Path(__file__).resolve().parent.parent / "scripts" / "run-doc-blocks.py"
F = "```"

# name: (page text, expected exit status, text the output must hold)
CASES = {
    "a_python_block_that_raises": (
        f"# p\n\n{F}python\nraise SystemExit('stale')\n{F}\n", 1, "page.md:3 (python): exit status 1"),
    "a_make_target_the_makefile_lacks": (
        f"{F}sh\nmake deploy\n{F}\n", 1, "'make deploy': the Makefile has no such target"),
    "a_make_command_ci_does_not_run": (
        f"{F}sh\nmake bench\n{F}\n", 1, "'make bench': .ci/run runs no such make command"),
    "a_make_variable_ci_does_not_give": (
        f"{F}sh\nmake test VESK_SCALAR=float\n{F}\n", 1, ".ci/run runs no such make command"),
    "make_and_other_commands_in_one_block": (
        f"{F}sh\nmake test\nls\n{F}\n", 1, "'ls' is no make command: a block is all make lines or none"),
    "a_ci_line_ci_does_not_run": (
        f"{F}sh ci\npip install vesk-from-nowhere\n{F}\n", 1,
        "'pip install vesk-from-nowhere': .ci/run has no such line"),
    "a_fence_of_no_known_language": (
        f"{F}bash\ntrue\n{F}\n", 1, "fence language 'bash'"),
    "a_block_with_no_language": (f"{F}\ntrue\n{F}\n", 1, "fence language ''"),
    "output_the_block_before_did_not_print": (
        f"{F}sh\necho 41\n{F}\n\n{F}text output\n42\n{F}\n", 1, "did not print '42'"),
    "a_written_file_no_block_runs": (
        f"{F}python file=loop.py\nprint(1)\n{F}\n", 1, "writes loop.py, which no later sh block runs"),
    "a_block_never_closed": (f"{F}sh\ntrue\n", 1, "page.md:1: the block is never closed"),
    "json_that_does_not_parse": (f'{F}json\n{{"A": [1, ...]}}\n{F}\n', 1, "not JSON"),
    "cmake_lines_the_consumer_lacks": (
        f"{F}cmake\nfind_package(vesk 9.9 REQUIRED)\n{F}\n", 1, "is not in tests/consumer/CMakeLists.txt"),
    "cpp_that_does_not_compile": (
        f"{F}cpp\nint main() {{ return undeclared; }}\n{F}\n", 1, "does not compile"),
    "a_link_to_a_page_that_is_gone": (
        "See [the QP](qp.md).\n", 1, "link to qp.md: no such file"),
    "a_link_to_a_heading_that_is_gone": (
        "# Title\n\nSee [below](#the-loop).\n", 1, "link to #the-loop: "),
    "a_page_whose_blocks_hold": (
        f"# p\n\n1. A step ([the next](#the-next-step)):\n\n   {F}python file=loop.py\n   print('step', 6 * 7)\n   {F}\n\n"
        f"{F}sh\npython3 loop.py\n{F}\n\n{F}text output\nstep 42\n{F}\n\n{F}sh\nmake test\n{F}\n\n"
        f'{F}json\n{{"A": [[1]]}}\n{F}\n\n{F}cmake\nfind_package(vesk 0.1 REQUIRED)\n{F}\n\n'
        f"{F}cpp\nint main() {{ return 0; }}\n{F}\n\n{F}text\nnot run\n{F}\n\n## The next step\n",
        0, "8 blocks passed: 1 cmake, 1 cpp, 1 json, 1 python, 2 sh, 2 text"),
}


def main():
    work = Path(sys.argv[1])
    failures = 0
    for name, (text, status, expected) in CASES.items():
        case = work / name
        case.mkdir(parents=True, exist_ok=True)
        page = case / "page.md"
        page.write_text(text)
        done = subprocess.run([sys.executable, str(RUNNER), "--build", str(case / "build"),
                               "--python", sys.executable,
                               "--cxx", os.environ.get("CXX", "c++"), str(page)],
                              capture_output=True, text=True, timeout=300)
        output = done.stdout + done.stderr
        if done.returncode != status or expected not in output:
            failures += 1
            print(f"FAIL {name}: exit status {done.returncode} (want {status}), "
                  f"output lacks {expected!r}:\n{output}")
        else:
            print(f"ok   {name}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
