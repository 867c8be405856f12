"""Measures the shell's resident memory after 10 s idle (see idle_memory)."""

import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "system"))
from desktop_session import DesktopSession  # noqa: E402

IDLE_SECONDS = 10


def rss_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def pss_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
        if line.startswith("Pss:"):
            return int(line.split()[1])
    return 0


def figures(pid: int) -> str:
    return f"RSS {rss_kib(pid) / 1024:.1f} MiB, PSS {pss_kib(pid) / 1024:.1f} MiB"


def descendants(pid: int) -> list[int]:
    children = []
    for task in Path(f"/proc/{pid}/task").iterdir():
        text = (task / "children").read_text().split()
        children += [int(c) for c in text]
    found = []
    for child in children:
        found += [child, *descendants(child)]
    return found


def measure(build: Path, compositing_off: bool) -> None:
    session = DesktopSession(build / "shell" / "korvel_operator", build / "test-artifacts", tray="sni")
    try:
        env = {} if compositing_off else {"WEBKIT_DISABLE_COMPOSITING_MODE": None}
        run = session.start_shell(**env)
        session.screen.wait_for_window("Tarnbo · 自动客服工作台", run.pid)
        time.sleep(IDLE_SECONDS)
        label = "compositing off" if compositing_off else "default"
        print(f"[{label}] after {IDLE_SECONDS} s idle on the startup page:")
        print(f"  korvel_operator (pid {run.pid}): {figures(run.pid)}")
        total = 0
        for pid in descendants(run.pid):
            name = Path(f"/proc/{pid}/comm").read_text().strip()
            kib = rss_kib(pid)
            total += kib
            print(f"  {name} (pid {pid}): {figures(pid)}")
        print(f"  web view helpers together: RSS {total / 1024:.1f} MiB")
    finally:
        session.close()


if __name__ == "__main__":
    build = Path(sys.argv[1]).resolve()
    measure(build, compositing_off=True)
    measure(build, compositing_off=False)
