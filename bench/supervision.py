"""Supervision figures (see bench/supervision and bench/README.md).

1. CPU time of the shell process over an idle period (default 60 s) while the
   real runtime runs and answers, with the window on the workbench.
2. Quit-to-all-exited: from the tray's "退出程序" until no process of the
   product is left (shell, web view helpers, launcher), median of 5 rounds.
"""

import os
import statistics
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "system"))
from desktop_session import DesktopSession  # noqa: E402
from test_supervision import launchers_of, product_processes, start_product, wait_running  # noqa: E402

IDLE_SECONDS = float(os.environ.get("KORVEL_BENCH_IDLE_SECONDS", "60"))
QUIT_ROUNDS = int(os.environ.get("KORVEL_BENCH_QUIT_ROUNDS", "5"))
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime


def thread_cpu(pid: int) -> dict[int, tuple[str, float]]:
    """CPU seconds of each thread of `pid`, with the thread's name."""
    found = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            head, tail = (task / "stat").read_text().rsplit(")", 1)
        except OSError:
            continue
        fields = tail.split()
        found[int(task.name)] = (head.split("(", 1)[1], (int(fields[11]) + int(fields[12])) / TICKS)
    return found


def session(build: Path) -> DesktopSession:
    return DesktopSession(build / "shell" / "korvel_operator", build / "test-artifacts", tray="sni")


def idle_cpu(build: Path) -> None:
    desktop = session(build)
    try:
        shell = start_product(desktop)
        launcher = wait_running(desktop, shell)
        time.sleep(5)  # let the window settle on the workbench
        shell_before, launcher_before = cpu_seconds(shell.pid), cpu_seconds(launcher)
        threads_before = thread_cpu(shell.pid)
        started = time.monotonic()
        time.sleep(IDLE_SECONDS)
        elapsed = time.monotonic() - started
        shell_cpu = cpu_seconds(shell.pid) - shell_before
        launcher_cpu = cpu_seconds(launcher) - launcher_before
        threads_after = thread_cpu(shell.pid)
        print(f"idle {elapsed:.1f} s with a running runtime:")
        print(f"  korvel_operator (pid {shell.pid}): CPU {shell_cpu:.2f} s "
              f"({100 * shell_cpu / elapsed:.2f} % of one core)")
        by_part: dict[str, float] = {}
        for tid, (name, after) in threads_after.items():
            used = after - threads_before.get(tid, (name, 0.0))[1]
            part = ("supervision (" + name + ")" if name.startswith("kv-")
                    else "main thread (window, tray, web view)" if tid == shell.pid
                    else "other threads (GLib, D-Bus, WebKit IPC)")
            by_part[part] = by_part.get(part, 0.0) + used
        for part, used in sorted(by_part.items()):
            print(f"    {part}: {used:.2f} s")
        print(f"  launcher with the panel (pid {launcher}): CPU {launcher_cpu:.2f} s "
              f"({100 * launcher_cpu / elapsed:.2f} % of one core)")
    finally:
        desktop.close()


def quit_rounds(build: Path) -> None:
    times = []
    for round_number in range(1, QUIT_ROUNDS + 1):
        desktop = session(build)
        try:
            shell = start_product(desktop)
            wait_running(desktop, shell)
            item = desktop.host.wait_for_items(1)[0]
            launcher = launchers_of(shell.pid)
            started = time.monotonic()
            desktop.host.click_menu_item(item, "退出程序")
            ended: dict[str, float] = {}
            while remaining := product_processes(desktop):
                now = time.monotonic() - started
                if "launcher" not in ended and not any(pid in remaining for pid in launcher):
                    ended["launcher"] = now
                if "shell" not in ended and shell.proc.poll() is not None:
                    ended["shell"] = now
                time.sleep(0.01)
            took = time.monotonic() - started
            code = shell.wait(5)
            times.append(took)
            parts = ", ".join(f"{name} gone at {at * 1000:.0f} ms"
                              for name, at in sorted(ended.items(), key=lambda item: item[1]))
            print(f"  round {round_number}: {took * 1000:.0f} ms (shell exit code {code}; {parts})")
        finally:
            desktop.close()
    print(f"quit to all exited, median of {len(times)}: {statistics.median(times) * 1000:.0f} ms "
          f"(min {min(times) * 1000:.0f}, max {max(times) * 1000:.0f})")


def main() -> None:
    build = Path(sys.argv[1]).resolve()
    idle_cpu(build)
    quit_rounds(build)


if __name__ == "__main__":
    main()
