"""``tools/private-tmpfs`` from the tests: a command with a small tmpfs as
its user-data root in private mount and network namespaces."""

from __future__ import annotations

import subprocess
from pathlib import Path

TOOL = Path(__file__).resolve().parents[2] / "tools" / "private-tmpfs"


def in_private_tmpfs(folder: str, prepare: str, command: list[str], *, size: str = "1m", net: bool = True) -> list[str]:
    return [str(TOOL), *(["--net"] if net else []), size, folder, prepare, *command]


def private_mounts_work() -> bool:
    try:
        probe = subprocess.run(in_private_tmpfs("/mnt", "true", ["true"]), capture_output=True, timeout=10)
    except (OSError, subprocess.SubprocessError):
        return False
    return probe.returncode == 0
