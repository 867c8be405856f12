"""Runs one benchmark on an earlier commit and on the working tree, in one
run, and prints the figures side by side: every line whose words are the same
in both outputs is printed once with each number as "old → new"; lines that
differ are printed as they came, marked "old:" and "new:".

    bench/compare REF NAME [ARGUMENTS...]

The earlier commit is checked out as a detached worktree in a temporary
folder (sharing the virtual environment, node_modules and the build folder of
this tree) and removed afterwards; this tree's bench/ folder is copied over
its own, so that the same benchmark measures both. The old run goes first."""

from __future__ import annotations

import difflib
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
NUMBER = re.compile(r"(?<![A-Za-z_\d.])-?\d+(?:\.\d+)?")  # not the digits of a name such as p50
SHARED = (".venv", "node_modules", "build")


def run(tree: Path, name: str, arguments: list[str]) -> list[str]:
    # as ./dev bench runs it: the build folder first
    command = [str(tree / "bench" / name), str(ROOT / "build" / "native"), *arguments]
    print(f"running {name} on {tree} ...", file=sys.stderr, flush=True)
    result = subprocess.run(command, cwd=tree, stdout=subprocess.PIPE, text=True)
    return result.stdout.splitlines()


def merged(old: list[str], new: list[str]) -> list[str]:
    """Lines of both outputs aligned by their words (numbers aside)."""
    skeleton = ([" ".join(NUMBER.sub("#", line).split()) for line in old],
                [" ".join(NUMBER.sub("#", line).split()) for line in new])
    lines = []
    matcher = difflib.SequenceMatcher(None, *skeleton, autojunk=False)
    for tag, old_start, old_end, new_start, new_end in matcher.get_opcodes():
        if tag == "equal":
            for before, after in zip(old[old_start:old_end], new[new_start:new_end]):
                numbers = iter(zip(NUMBER.findall(before), NUMBER.findall(after)))
                lines.append(NUMBER.sub(lambda _: " → ".join(dict.fromkeys(next(numbers))), before))
        else:
            lines += [f"old: {line}" for line in old[old_start:old_end]]
            lines += [f"new: {line}" for line in new[new_start:new_end]]
    return lines


def main(argv: list[str]) -> int:
    if len(argv) < 2:
        print(__doc__)
        return 2
    reference, name, arguments = argv[0], argv[1], argv[2:]
    commit = subprocess.run(["git", "rev-parse", "--short", reference], cwd=ROOT, check=True,
                            stdout=subprocess.PIPE, text=True).stdout.strip()
    with tempfile.TemporaryDirectory(prefix="bench-compare-") as folder:
        tree = Path(folder) / "old"
        subprocess.run(["git", "worktree", "add", "--detach", "-q", str(tree), commit], cwd=ROOT, check=True)
        try:
            # the same benchmark for both: this tree's, over the old code
            shutil.copytree(ROOT / "bench", tree / "bench", dirs_exist_ok=True)
            for shared in SHARED:
                if (ROOT / shared).exists():
                    (tree / shared).symlink_to(ROOT / shared)
            old = run(tree, name, arguments)
            new = run(ROOT, name, arguments)
        finally:
            subprocess.run(["git", "worktree", "remove", "--force", str(tree)], cwd=ROOT, check=False)
    print(f"{name}: old = {commit} ({reference}), new = working tree; figures as old → new")
    print("\n".join(merged(old, new)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
