"""From the startup page to the panel, end to end: the real shell starts the
real launcher and stand-in panel, its health gate waits for the panel and
sends the window there; with KORVEL_DESKTOP_LOGIN_VERIFY the window signs in
on its own; a runtime that never becomes healthy ends in the time-out view."""

from __future__ import annotations

import re
import time
from pathlib import Path

from desktop_session import DesktopSession, ShellRun, wait_until

TITLE = "Tarnbo · 自动客服工作台"
PASSED = "panel health check passed"
TIMEOUT_ERROR = "Panel 后台启动超时；45 秒内健康检查未通过。"
LOGIN_PAGE = "登录工作台"
WORKBENCH = "今日消息"  # the workbench dashboard, served only to a signed-in session


def product_data_root(desktop: DesktopSession) -> Path:
    """Where the product keeps its data when no KORVEL_ variable points elsewhere."""
    return desktop.tmp / "home" / ".local" / "share" / "KorvelTendly"


def start_product(desktop: DesktopSession, **extra_env: str | None) -> ShellRun:
    """The shell as a user starts it from the build folder: it finds the
    runtime assembled beside it and keeps its data in the default place."""
    return desktop.start_shell(KORVEL_USER_DATA_DIR=None, KORVEL_RESOURCE_DIR=None, **extra_env)


def log_lines(data_root: Path) -> list[tuple[float, str]]:
    path = data_root / "logs" / "supervisor.log"
    text = path.read_text("utf-8", "replace") if path.exists() else ""
    return [(float(m[1]), m[2]) for m in re.finditer(r"^\[(\d+\.\d{3})\] (.*)$", text, re.MULTILINE)]


def logged(data_root: Path, message: str) -> float | None:
    """Time of the first log line with exactly this message."""
    return next((ts for ts, line in log_lines(data_root) if line == message), None)


def wait_for_page_text(desktop: DesktopSession, window, needle: str, timeout: float = 20) -> str:
    """The page's text once it holds `needle`. The login form focuses its
    e-mail field, where select-all would take the field alone, so each look
    first clicks the page's empty corner."""
    last = {"text": ""}

    def has():
        desktop.screen.deselect(window)
        try:
            last["text"] = desktop.screen.page_text(window)
        except Exception:
            return False
        return needle in last["text"]

    try:
        wait_until(has, timeout, interval=0.5, what=f"page text {needle!r}")
    except TimeoutError as error:
        raise TimeoutError(f"{error}; page shows {last['text']!r}") from None
    return last["text"]


def quit_from_tray(desktop: DesktopSession, run: ShellRun):
    item = desktop.host.wait_for_items(1)[0]
    desktop.host.click_menu_item(item, "退出程序")
    assert run.wait(30) == 0


def test_window_leaves_the_startup_page_for_the_signed_in_workbench_once_it_is_healthy(desktop):
    started = time.time()
    run = start_product(desktop)
    window = desktop.screen.wait_for_window(TITLE, run.pid)
    data_root = product_data_root(desktop)

    passed_at = wait_until(lambda: logged(data_root, PASSED), 60, what="the health gate to pass")
    # the window signs itself in through a one-time link: no login form
    text = wait_for_page_text(desktop, window, WORKBENCH)
    assert "正在启动Tarnbo工作台" not in text and LOGIN_PAGE not in text
    desktop.screen.deselect(window)
    desktop.screen.screenshot("panel_gate_signed_in_workbench")

    assert passed_at - started < 45
    messages = [line for _, line in log_lines(data_root)]
    assert messages.count(PASSED) == 1
    assert not any(line.startswith(("desktop login verification", "desktop sign-in")) for line in messages)
    assert TIMEOUT_ERROR not in messages
    quit_from_tray(desktop, run)


def test_login_verification_lands_the_window_on_the_workbench(desktop):
    run = start_product(desktop, KORVEL_DESKTOP_LOGIN_VERIFY="1")
    window = desktop.screen.wait_for_window(TITLE, run.pid)
    data_root = product_data_root(desktop)

    wait_until(lambda: logged(data_root, PASSED), 60, what="the health gate to pass")
    text = wait_for_page_text(desktop, window, WORKBENCH)
    assert LOGIN_PAGE not in text
    desktop.screen.deselect(window)
    desktop.screen.screenshot("panel_gate_workbench_after_login_verification")
    assert not any(line.startswith("desktop login verification") for _, line in log_lines(data_root))
    quit_from_tray(desktop, run)


def test_runtime_that_never_becomes_healthy_ends_in_the_time_out_view(desktop):
    # The fixture runtime runs and serves nothing; the supervisor keeps it
    # running, so only the 45-second deadline ends the gate.
    started = time.time()
    run = desktop.start_shell()
    window = desktop.screen.wait_for_window(TITLE, run.pid)

    failed_at = wait_until(lambda: logged(desktop.data_root, TIMEOUT_ERROR), 60, interval=0.5,
                           what="the health gate's time-out")
    assert 45 <= failed_at - started < 50
    text = desktop.screen.wait_for_page_text(window, "错误原因: " + TIMEOUT_ERROR)
    assert "后台启动失败" in text
    assert f"日志位置: {desktop.log_path}" in text
    assert "提示: 不要重复打开应用；请先查看 supervisor.log，确认 Panel 后台是否启动成功。" in text
    desktop.screen.deselect(window)
    desktop.screen.screenshot("panel_gate_time_out")
    assert PASSED not in desktop.log_text()
    assert run.running()
    quit_from_tray(desktop, run)
