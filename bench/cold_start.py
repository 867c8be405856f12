"""Cold starts of the real shell (see bench/README.md, section cold_start)."""

from __future__ import annotations

import re
import socket
import statistics
import sys
import threading
import time
from pathlib import Path

from Xlib import X, display as xdisplay

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "system"))
from desktop_session import DesktopSession, wait_until  # noqa: E402

TITLE = "Tarnbo · 自动客服工作台"
PROBE = b"GET /api/runtime/startup-health HTTP/1.1\r\nHost: 127.0.0.1:8765\r\nConnection: close\r\n\r\n"
MEMORY_AT = 10.0          # seconds after start
GIVE_UP = 60.0            # a start that takes longer than this is reported as failed
STRIPS = (60, 150, 560, 700)  # rows of the window that the startup card and spinner never touch
CHANGED = 0.10            # share of sampled pixels that differ when another page shows


def probe_once() -> bool:
    """The health gate's own probe: the same request, 200 within 800 ms."""
    try:
        with socket.create_connection(("127.0.0.1", 8765), timeout=0.8) as connection:
            connection.sendall(PROBE)
            answer = b""
            while chunk := connection.recv(4096):
                answer += chunk
        return len(answer) >= 12 and answer.startswith((b"HTTP/1.1 200", b"HTTP/1.0 200"))
    except OSError:
        return False


class HealthWatch(threading.Thread):
    """Probes every 20 ms and notes when the panel first answers 200."""

    def __init__(self):
        super().__init__(daemon=True)
        self.healthy_at: float | None = None
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            if probe_once():
                self.healthy_at = time.time()
                return
            time.sleep(0.02)


class PageWatch(threading.Thread):
    """Samples a few rows of the window's picture every 50 ms."""

    def __init__(self, display_name: str, window_id: int):
        super().__init__(daemon=True)
        # A connection of its own: Xlib connections are not shared across threads.
        self.dpy = xdisplay.Display(display_name)
        self.window = self.dpy.create_resource_object("window", window_id)
        self.frames: list[tuple[float, bytes]] = []
        self.stop = threading.Event()

    def run(self):
        width = self.window.get_geometry().width
        while not self.stop.is_set():
            try:
                rows = b"".join(self.window.get_image(0, y, width, 1, X.ZPixmap, 0xFFFFFFFF).data for y in STRIPS)
                self.frames.append((time.time(), rows))
            except Exception:  # the window is going away
                break
            time.sleep(0.05)
        self.dpy.close()

    def shown_after(self, moment: float) -> float | None:
        """When the picture first differs widely from the last frame taken
        before `moment` (the navigation can only start after it)."""
        before = [rows for taken, rows in self.frames if taken < moment]
        if not before:
            return None
        reference = before[-1]
        for taken, rows in self.frames:
            if taken <= moment or len(rows) != len(reference):
                continue
            pixels = len(rows) // 4
            differing = sum(rows[i:i + 4] != reference[i:i + 4] for i in range(0, len(rows), 4))
            if differing / pixels >= CHANGED:
                return taken
        return None


def log_time(data_root: Path, message: str) -> float | None:
    path = data_root / "logs" / "supervisor.log"
    if not path.exists():
        return None
    match = re.search(rf"^\[(\d+\.\d+)\] {re.escape(message)}$", path.read_text("utf-8", "replace"), re.MULTILINE)
    return float(match[1]) if match else None


def children(pid: int) -> list[int]:
    found = []
    for task in Path(f"/proc/{pid}/task").iterdir():
        found += [int(c) for c in (task / "children").read_text().split()]
    return found


def tree(pid: int) -> list[int]:
    return [pid, *[p for child in children(pid) for p in tree(child)]]


def rss_mib(pids: list[int]) -> float:
    total = 0
    for pid in pids:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                total += int(line.split()[1])
    return total / 1024


def memory(shell_pid: int) -> dict[str, float]:
    helpers, launcher = [], []
    for child in children(shell_pid):
        cmdline = Path(f"/proc/{child}/cmdline").read_bytes()
        (launcher if b"operator_desktop" in cmdline or b"KorvelOperator" in cmdline else helpers).extend(tree(child))
    return {"shell": rss_mib([shell_pid]), "web view helpers": rss_mib(helpers), "launcher": rss_mib(launcher)}


def one_start(build: Path, number: int) -> dict[str, float]:
    session = DesktopSession(build / "shell" / "korvel_operator", build / "bench-artifacts", tray="sni")
    health = HealthWatch()
    page = None
    try:
        data_root = session.tmp / "home" / ".local" / "share" / "KorvelTendly"
        health.start()
        started = time.time()
        run = session.start_shell(KORVEL_USER_DATA_DIR=None, KORVEL_RESOURCE_DIR=None)
        window = session.screen.wait_for_window(TITLE, run.pid, timeout=GIVE_UP)
        mapped = time.time()
        page = PageWatch(session.screen.name, window.id)
        page.start()

        time.sleep(max(0.0, started + MEMORY_AT - time.time()))
        rss = memory(run.pid)

        passed = wait_until(lambda: log_time(data_root, "panel health check passed"), GIVE_UP,
                            what="the health gate to pass")
        shown = wait_until(lambda: page.shown_after(passed), 10, what="the window to show the panel")
        page.stop.set()
        page.join()
        if number == 1:
            session.screen.screenshot("cold_start_panel")
        item = session.host.wait_for_items(1)[0]
        session.host.click_menu_item(item, "退出程序")
        run.wait(30)
        return {
            "window on screen (s)": mapped - started,
            "panel first healthy (s)": health.healthy_at - started,
            "health gate passed (s)": passed - started,
            "window shows the panel (s)": shown - started,
            **{f"RSS {name} at {MEMORY_AT:.0f} s (MiB)": value for name, value in rss.items()},
            f"RSS total at {MEMORY_AT:.0f} s (MiB)": sum(rss.values()),
        }
    finally:
        health.stop.set()
        if page:
            page.stop.set()
        session.close()


def main():
    build = Path(sys.argv[1]).resolve()
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    results = []
    for number in range(1, runs + 1):
        figures = one_start(build, number)
        results.append(figures)
        print(f"run {number}: " + ", ".join(f"{name} {value:.2f}" for name, value in figures.items()), flush=True)
    print(f"\ncold start of korvel_operator, {runs} runs (median [min .. max]):")
    for name in results[0]:
        values = [r[name] for r in results]
        print(f"  {name:<38} {statistics.median(values):8.2f}  [{min(values):.2f} .. {max(values):.2f}]")


if __name__ == "__main__":
    main()
