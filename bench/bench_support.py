"""Shared pieces of the conversation benchmarks: the chain of real processes
with the fake model in a process of its own, percentiles, memory figures."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "support"))
sys.path.insert(0, str(ROOT / "panel"))

from conversation_stack import ConversationStack  # noqa: E402,F401


class ModelProcess:
    """The fake model as a separate process, so that it does not share the
    benchmark's interpreter (and its lock) with the load generator."""

    def __init__(self) -> None:
        self.process = subprocess.Popen(
            [sys.executable, str(ROOT / "tests" / "support" / "fake_model_server.py"), "--port", "0"],
            stdout=subprocess.PIPE, text=True,
        )
        info = json.loads(self.process.stdout.readline())
        self.base_url = info["base_url"]
        self.control_url = info["control_url"]

    def start(self) -> "ModelProcess":
        return self

    def stop(self) -> None:
        self.process.terminate()
        self.process.wait(10)


def percentile(values: list[float], fraction: float) -> float:
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    index = min(len(ordered) - 1, max(0, round(fraction * (len(ordered) - 1))))
    return ordered[index]


def pss_kib(pid: int) -> int:
    try:
        for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
            if line.startswith("Pss:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def rss_kib(pid: int) -> int:
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def children(pid: int) -> list[int]:
    found = []
    try:
        for task in Path(f"/proc/{pid}/task").iterdir():
            found += [int(child) for child in (task / "children").read_text().split()]
    except OSError:
        pass
    return found


def command_line(pid: int) -> str:
    try:
        return Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


def stack_memory(stack: "ConversationStack") -> list[tuple[str, int, int, int]]:
    """(name, pid, PSS KiB, RSS KiB) of the panel, the bot and the demo marketplace."""
    rows = []
    panel = stack.panel.pid
    rows.append(("panel", panel, pss_kib(panel), rss_kib(panel)))
    for child in children(panel):
        if "demo_market" in command_line(child):
            rows.append(("demo marketplace", child, pss_kib(child), rss_kib(child)))
    bot = stack.bot_pid_file()
    if bot:
        rows.append(("bot", bot, pss_kib(bot), rss_kib(bot)))
    return rows


def print_memory(stack: "ConversationStack") -> None:
    rows = stack_memory(stack)
    for name, pid, pss, rss in rows:
        print(f"  {name:<17} pid {pid:<7} PSS {pss / 1024:6.1f} MiB  RSS {rss / 1024:6.1f} MiB")
    total = sum(row[2] for row in rows)
    print(f"  together          PSS {total / 1024:6.1f} MiB  (goal ≤ 150 MiB)")


def cpu_seconds(pid: int) -> float:
    """User + system CPU time of a process so far."""
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        ticks = os.sysconf("SC_CLK_TCK")
        return (int(fields[11]) + int(fields[12])) / ticks
    except (OSError, ValueError, IndexError):
        return 0.0


def thread_cpu_seconds(pid: int) -> dict[int, float]:
    """User + system CPU time of each thread of a process so far, by thread id."""
    found = {}
    ticks = os.sysconf("SC_CLK_TCK")
    try:
        tasks = list(Path(f"/proc/{pid}/task").iterdir())
    except OSError:
        return found
    for task in tasks:
        try:
            fields = (task / "stat").read_text().rsplit(")", 1)[1].split()
            found[int(task.name)] = (int(fields[11]) + int(fields[12])) / ticks
        except (OSError, ValueError, IndexError):
            pass
    return found


def stack_processes(stack: "ConversationStack", model_pid: int | None = None) -> dict[str, int]:
    found = {name: pid for name, pid, _, _ in stack_memory(stack)}
    if model_pid:
        found["fake model"] = model_pid
    found["load generator"] = os.getpid()
    return found
