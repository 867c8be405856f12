"""Supervision figures (see bench/supervision and bench/README.md).

1. CPU time of the shell process over an idle period (default 60 s) while the
   real runtime runs and answers, with the window signed in on the workbench
   (the shell's own automatic login), then again with the window hidden to
   the tray; with the web view's helper processes, and the PSS of the shell
   and its helpers.
2. Quit-to-all-exited: from the tray's "退出程序" until no process of the
   product is left (shell, web view helpers, launcher), median of 5 rounds.

KORVEL_WEBKIT_COMPOSITING (on-demand, always) is passed to the shell, to
compare with its default (no compositing).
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

WINDOW_TITLE = "Tarnbo · 自动客服工作台"
WORKBENCH_TEXT = "今日消息"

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


def pss_kib(pid: int) -> int:
    try:
        for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
            if line.startswith("Pss:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def helpers(shell_pid: int) -> dict[int, str]:
    """The web view's helper processes (children of the shell but the launcher)."""
    found = {}
    for task in Path(f"/proc/{shell_pid}/task").iterdir():
        for child in (task / "children").read_text().split():
            name = Path(f"/proc/{child}/comm").read_text().strip()
            if name.startswith("WebKit"):
                found[int(child)] = name
    return found


def measure_idle(label: str, shell_pid: int, launcher: int) -> None:
    watched = {shell_pid: "korvel_operator", **helpers(shell_pid), launcher: "launcher with the panel"}
    before = {pid: cpu_seconds(pid) for pid in watched}
    threads_before = thread_cpu(shell_pid)
    started = time.monotonic()
    time.sleep(IDLE_SECONDS)
    elapsed = time.monotonic() - started
    per_minute = 60.0 / elapsed
    print(f"idle {elapsed:.1f} s, {label}: CPU per idle minute")
    for pid, name in watched.items():
        used = cpu_seconds(pid) - before[pid]
        print(f"  {name} (pid {pid}): {used * per_minute * 1000:.0f} ms")
        if pid == shell_pid:
            by_part: dict[str, float] = {}
            for tid, (thread, after) in thread_cpu(shell_pid).items():
                spent = after - threads_before.get(tid, (thread, 0.0))[1]
                part = ("supervision (" + thread + ")" if thread.startswith("kv-")
                        else "main thread (window, tray, web view)" if tid == shell_pid
                        else f"other threads ({thread})")
                by_part[part] = by_part.get(part, 0.0) + spent
            for part, spent in sorted(by_part.items(), key=lambda item: -item[1]):
                if spent > 0:
                    print(f"    {part}: {spent * per_minute * 1000:.0f} ms")
    shell_and_view = [shell_pid, *helpers(shell_pid)]
    total = sum(pss_kib(pid) for pid in shell_and_view)
    print("  PSS: " + ", ".join(f"{watched.get(pid, pid)} {pss_kib(pid) / 1024:.0f} MiB" for pid in shell_and_view)
          + f"; shell + web view {total / 1024:.0f} MiB")


def idle_cpu(build: Path) -> None:
    desktop = session(build)
    compositing = os.environ.get("KORVEL_WEBKIT_COMPOSITING")
    print(f"web view compositing: {compositing or 'the shell default'}")
    try:
        shell = desktop.start_shell(KORVEL_USER_DATA_DIR=None, KORVEL_RESOURCE_DIR=None,
                                    KORVEL_DESKTOP_LOGIN_VERIFY="1", WEBKIT_DISABLE_COMPOSITING_MODE=None,
                                    KORVEL_WEBKIT_COMPOSITING=compositing)
        launcher = wait_running(desktop, shell)
        window = desktop.screen.wait_for_window(WINDOW_TITLE, shell.pid)
        desktop.screen.wait_for_page_text(window, WORKBENCH_TEXT, timeout=40)
        desktop.screen.deselect(window)
        time.sleep(5)  # let the page settle
        measure_idle("window on the workbench", shell.pid, launcher)
        desktop.screen.request_close(window)  # hides it to the tray
        time.sleep(5)
        measure_idle("window hidden to the tray", shell.pid, launcher)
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
    if QUIT_ROUNDS > 0:
        quit_rounds(build)


if __name__ == "__main__":
    main()
