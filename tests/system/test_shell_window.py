"""The real shell under Xvfb: its window, startup page, tray, single instance
and exit paths, driven as a user (and a desktop panel) would."""

import json
import os
import subprocess
import time

from desktop_session import wait_until

TITLE = "Tarnbo · 自动客服工作台"
# The setup hook's status ("正在启动本地 Panel 后台服务..." or "检测到Tarnbo已在运行，
# 正在打开现有工作台...") gives way at once to the health gate's attempts; with no
# panel in this private network the gate keeps trying.
WAITING_STATUS = "正在等待本地后台服务就绪... 第 "
ERROR_HEADING = "后台启动失败"


def open_window(desktop, run):
    return desktop.screen.wait_for_window(TITLE, run.pid)


def test_window_opens_on_the_startup_page_and_close_hides_it_to_the_tray(desktop):
    run = desktop.start_shell()
    window = open_window(desktop, run)
    assert desktop.screen.geometry(window) == (1180, 760)
    item = desktop.host.wait_for_items(1)[0]
    assert desktop.host.item_property(item, "Title") == TITLE
    width, height, _ = desktop.host.item_property(item, "IconPixmap")[0]
    assert (width, height) == (32, 32)
    assert desktop.host.menu(item) == {"显示主窗口": desktop.host.menu(item)["显示主窗口"],
                                       "退出程序": desktop.host.menu(item)["退出程序"]}
    assert list(desktop.host.menu(item)) == ["显示主窗口", "退出程序"]

    text = desktop.screen.wait_for_page_text(window, WAITING_STATUS)
    assert "正在启动Tarnbo工作台" in text
    desktop.screen.deselect(window)
    desktop.screen.screenshot("startup_page_starting")

    desktop.screen.request_close(window)
    wait_until(lambda: not desktop.screen.is_viewable(window), 10, what="window hidden")
    time.sleep(1)
    assert run.running()
    assert desktop.screen.exists(window)

    desktop.host.click(item, "Activate")  # left click on the icon
    wait_until(lambda: desktop.screen.is_viewable(window), 10, what="window shown again")

    desktop.screen.request_close(window)
    wait_until(lambda: not desktop.screen.is_viewable(window), 10, what="window hidden again")
    desktop.host.click_menu_item(item, "显示主窗口")
    wait_until(lambda: desktop.screen.is_viewable(window), 10, what="window shown from the menu")

    desktop.host.click_menu_item(item, "退出程序")
    assert run.wait(30) == 0
    assert "failed to hide" not in run.stderr()


def test_second_instance_reuses_the_first_and_writes_no_heartbeat(desktop):
    first = desktop.start_shell()
    open_window(desktop, first)
    desktop.host.wait_for_items(1)
    # The first instance rewrites its heartbeat every 5 s; every copy seen
    # while the second one runs must still be the first one's.
    writers = set()

    def heartbeat_writer():
        try:
            writers.add(json.loads(desktop.heartbeat_path.read_text("utf-8"))["pid"])
        except (OSError, ValueError, KeyError):
            pass

    second = desktop.start_shell()
    window = open_window(desktop, second)
    items = desktop.host.wait_for_items(2)  # each instance keeps its own icon
    wait_until(lambda: heartbeat_writer() or "another desktop supervisor is active; reusing its panel runtime"
               in desktop.log_text(), 15, what="the second instance's log line")
    assert desktop.screen.wait_for_page_text(window, WAITING_STATUS)
    desktop.screen.deselect(window)
    desktop.screen.screenshot("startup_page_second_instance")
    deadline = time.monotonic() + 6  # longer than one heartbeat period
    while time.monotonic() < deadline:
        heartbeat_writer()
        time.sleep(0.2)
    assert writers == {first.pid}
    assert desktop.log_text().count("reusing its panel runtime") == 1

    second_item = next(item for item in items if item[0].startswith(f"org.kde.StatusNotifierItem-{second.pid}-"))
    desktop.host.click_menu_item(second_item, "退出程序")
    assert second.wait(30) == 0
    assert first.running()


def test_missing_runtime_shows_the_error_view_and_tray_quit_still_exits_zero(desktop):
    desktop.remove_runtime()
    run = desktop.start_shell()
    window = open_window(desktop, run)
    item = desktop.host.wait_for_items(1)[0]

    text = desktop.screen.wait_for_page_text(window, ERROR_HEADING)
    assert "错误原因: operator runtime not found near shell executable " in text
    assert "日志位置: " + str(desktop.log_path) in text
    assert "提示: 不要重复打开应用；请先查看 supervisor.log，确认 Panel 后台是否启动成功。" in text
    assert "重试" in text and "退出" in text
    desktop.screen.deselect(window)
    desktop.screen.screenshot("startup_page_error")

    assert "] startup error: operator runtime not found near shell executable " in desktop.log_text()
    heartbeat = json.loads(desktop.heartbeat_path.read_text("utf-8"))
    assert heartbeat["status"] == "failed"
    assert heartbeat["pid"] == run.pid
    assert "app_root" not in heartbeat
    assert run.stderr().startswith("operator runtime not found near shell executable ")

    desktop.host.click_menu_item(item, "退出程序")
    assert run.wait(30) == 0


def test_quit_button_of_the_error_view_ends_the_shell(desktop):
    desktop.remove_runtime()
    run = desktop.start_shell()
    window = open_window(desktop, run)
    desktop.screen.wait_for_page_text(window, ERROR_HEADING)
    # Keyboard focus: page, "重试", "退出".
    desktop.screen.deselect(window)
    desktop.screen.xdotool("key", "--window", window.id, "Tab", "Tab")
    # The window goes away under xdotool's feet: its complaint is expected.
    desktop.screen.xdotool("key", "--window", window.id, "Return", check=False)
    assert run.wait(30) == 0
    assert not desktop.screen.exists(window)


def test_xembed_tray_icon_where_no_status_notifier_host_runs(xembed_desktop):
    desktop = xembed_desktop
    run = desktop.start_shell()
    window = open_window(desktop, run)
    screen = desktop.screen

    def tray_icon():
        for panel in screen.root.query_tree().children:
            try:
                if panel.get_wm_class() != ("panel", "trayer"):
                    continue
                for socket in panel.query_tree().children:
                    for plug in socket.query_tree().children:
                        if plug.get_wm_class() and plug.get_wm_class()[0] == "com.korvel.operator":
                            return plug
            except Exception:
                continue
        return None

    icon = wait_until(tray_icon, 15, what="the icon in the XEmbed tray")
    screen.screenshot("xembed_tray")

    def click(button, repeat=1):
        screen.xdotool("mousemove", "--window", icon.id, "12", "12")
        screen.xdotool("click", "--repeat", repeat, "--delay", 80, button)

    screen.request_close(window)
    wait_until(lambda: not screen.is_viewable(window), 10, what="window hidden")
    click(1)
    wait_until(lambda: screen.is_viewable(window), 10, what="window shown by a left click")

    screen.request_close(window)
    wait_until(lambda: not screen.is_viewable(window), 10, what="window hidden")
    click(1, repeat=2)
    wait_until(lambda: screen.is_viewable(window), 10, what="window shown by a double click")

    click(3)  # the menu: "显示主窗口", "退出程序"
    time.sleep(0.5)
    screen.screenshot("xembed_tray_menu")
    screen.xdotool("key", "Down", "Down", "Return")
    assert run.wait(30) == 0


def test_without_a_display_the_application_cannot_be_built(tmp_path):
    from conftest import SHELL_EXE
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path), "LANG": "C.UTF-8",
           "KORVEL_USER_DATA_DIR": str(tmp_path / "data"), "XDG_RUNTIME_DIR": str(tmp_path)}
    done = subprocess.run([str(SHELL_EXE)], env=env, capture_output=True, text=True, timeout=30)
    assert done.returncode != 0
    assert done.stderr.endswith("error while building Tarnbo application\n")
    assert not (tmp_path / "data").exists()  # the setup hook never ran
