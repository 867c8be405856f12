"""Measures the shell's resident memory after 10 s idle (see idle_memory):
on the startup page (no runtime) and on the signed-in workbench (the real
runtime, the shell's automatic login), with the shell's default web view
compositing (none) and with WebKit's on-demand compositing."""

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


def measure(build: Path, compositing: str | None, workbench: bool) -> None:
    session = DesktopSession(build / "shell" / "korvel_operator", build / "test-artifacts", tray="sni")
    try:
        env = {"WEBKIT_DISABLE_COMPOSITING_MODE": None, "KORVEL_WEBKIT_COMPOSITING": compositing}
        if workbench:
            env.update(KORVEL_USER_DATA_DIR=None, KORVEL_RESOURCE_DIR=None, KORVEL_DESKTOP_LOGIN_VERIFY="1")
        else:
            session.remove_runtime()
        run = session.start_shell(**env)
        window = session.screen.wait_for_window("Tarnbo · 自动客服工作台", run.pid)
        if workbench:
            session.screen.wait_for_page_text(window, "今日消息", timeout=60)
            session.screen.deselect(window)
        time.sleep(IDLE_SECONDS)
        label = compositing or "shell default (no compositing)"
        page = "the signed-in workbench" if workbench else "the startup page"
        print(f"[{label}] after {IDLE_SECONDS} s idle on {page}:")
        print(f"  korvel_operator (pid {run.pid}): {figures(run.pid)}")
        total_pss = pss_kib(run.pid)
        for pid in descendants(run.pid):
            name = Path(f"/proc/{pid}/comm").read_text().strip()
            if not name.startswith("WebKit"):
                continue  # the runtime is not the web view
            total_pss += pss_kib(pid)
            print(f"  {name} (pid {pid}): {figures(pid)}")
        print(f"  shell + web view: PSS {total_pss / 1024:.1f} MiB")
    finally:
        session.close()


if __name__ == "__main__":
    build = Path(sys.argv[1]).resolve()
    for workbench in (False, True):
        for compositing in (None, "on-demand"):
            measure(build, compositing, workbench)
