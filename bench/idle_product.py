"""The whole product idling (see bench/idle_product and bench/README.md).

Starts the product as a seller runs it: ``korvel_operator`` from the build
folder under Xvfb (session bus, tray host, inside ``tools/isolated-net``), the
launcher and panel it supervises, the demo marketplace, the bot (the shop
authorised, the reception on) and the fake model. Nobody writes. Then it
measures the CPU time (user + system) of every process of the product over an
idle period (default 60 s) with the window showing the workbench, and again
with the window hidden to the tray, and prints it per process and in all,
per idle minute.

The same runs twice, one after the other: with the pages of an earlier
commit (KORVEL_BENCH_BASELINE, a git revision checked out beside with ``git
worktree`` and served by this panel through ``KORVEL_WEB_DIR``; "" skips
it) and with this checkout's pages, and the two are printed side by side.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "bench"))

from soak import DesktopStack, Model  # noqa: E402

IDLE_SECONDS = float(os.environ.get("KORVEL_BENCH_IDLE_SECONDS", "60"))
BASELINE = os.environ.get("KORVEL_BENCH_BASELINE", "a1329dd")
SETTLE_SECONDS = 8
TICKS = os.sysconf("SC_CLK_TCK")
GOALS = {"window on the workbench": 300, "window hidden to the tray": 150}


def cpu_seconds(pid: int) -> float:
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime


class IdleStack(DesktopStack):
    """The product under the shell, its panel serving the pages of `web_dir`."""

    def __init__(self, build: Path, model: Model, web_dir: Path | None) -> None:
        super().__init__(build, model)
        self.web_dir = web_dir

    def start_shell(self) -> None:
        if self.web_dir is None:
            return super().start_shell()
        original = self.desktop.start_shell
        self.desktop.start_shell = lambda **env: original(KORVEL_WEB_DIR=str(self.web_dir), **env)
        try:
            return super().start_shell()
        finally:
            self.desktop.start_shell = original


def idle_minute(stack: IdleStack) -> dict[str, float]:
    """CPU milliseconds per idle minute of each process of the product."""
    watched = {**stack.processes(), "fake model (not the product)": stack.model.pid}
    before = {name: cpu_seconds(pid) for name, pid in watched.items()}
    started = time.monotonic()
    time.sleep(IDLE_SECONDS)
    per_minute = 60.0 / (time.monotonic() - started)
    return {name: (cpu_seconds(pid) - before[name]) * per_minute * 1000 for name, pid in watched.items()}


def measure(build: Path, web_dir: Path | None) -> dict[str, dict[str, float]]:
    model = Model(0.2, 0.1)
    stack = IdleStack(build, model, web_dir)
    try:
        stack.start()
        stack.start_bot(timeout=60)
        window = stack.desktop.screen.wait_for_window("Tarnbo · 自动客服工作台", stack.shell.pid, timeout=60)
        stack.desktop.screen.deselect(window)
        time.sleep(SETTLE_SECONDS)
        shown = idle_minute(stack)
        stack.desktop.screen.request_close(window)  # hides it to the tray
        time.sleep(SETTLE_SECONDS)
        hidden = idle_minute(stack)
        return {"window on the workbench": shown, "window hidden to the tray": hidden}
    finally:
        stack.stop()
        model.stop()


def main() -> int:
    build = Path(sys.argv[1] if len(sys.argv) > 1 else REPO / "build" / "native").resolve()
    variants: list[tuple[str, Path | None]] = []
    scratch = Path(tempfile.mkdtemp(prefix="korvel-bench-idle-"))
    baseline = scratch / "baseline"
    try:
        if BASELINE:
            subprocess.run(["git", "-C", str(REPO), "worktree", "add", "--detach", str(baseline), BASELINE],
                           check=True, stdout=subprocess.DEVNULL)
            variants.append((f"pages of {BASELINE}", baseline / "web"))
        variants.append(("this checkout", None))
        results = [(name, measure(build, web_dir)) for name, web_dir in variants]
    finally:
        if BASELINE and baseline.exists():
            subprocess.run(["git", "-C", str(REPO), "worktree", "remove", "--force", str(baseline)], check=False)
        shutil.rmtree(scratch, ignore_errors=True)

    print(f"CPU per idle minute (ms, user + system), {IDLE_SECONDS:.0f} s measured per state, nobody writing:")
    for state, goal in GOALS.items():
        print(f"  {state}:")
        print(f"    {'':34}" + "".join(f"{name:>24}" for name, _ in results))
        names = sorted({process for _, figures in results for process in figures[state]})
        for process in names:
            print(f"    {process:34}" + "".join(f"{figures[state].get(process, 0.0):>24.0f}" for _, figures in results))
        totals = [sum(value for process, value in figures[state].items() if not process.startswith("fake model"))
                  for _, figures in results]
        print(f"    {'whole product':34}" + "".join(f"{total:>24.0f}" for total in totals) + f"   goal ≤ {goal} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
