"""The real shell under Xvfb with a session bus: the tray follows the
reception's state (the heartbeat and the panel's desktop_state.json), and the
panel's notification files reach the desktop's notification service, grouped,
with an action that brings the window back. The test writes the panel's files
itself, under the pid of the runtime the shell started (the stand-in runtime
serves nothing); what the real panel writes is tested in
panel/tests/desktop/test_desktop_link.py."""

import json
import time

import pytest

from desktop_session import wait_until
from notification_server import NotificationServer

TITLE = "Tarnbo · 自动客服工作台"


@pytest.fixture
def notifications(desktop):
    server = NotificationServer(desktop.bus.address)
    yield server
    server.stop()


def running_child(desktop) -> int:
    def child():
        try:
            heartbeat = json.loads(desktop.heartbeat_path.read_text("utf-8"))
        except (OSError, ValueError):
            return None
        return heartbeat.get("child_pid") if heartbeat.get("status") == "running" else None
    return wait_until(child, 20, what="the supervisor running the stand-in runtime")


def write_state(desktop, pid, *, ts=None, running=True, risk=False, verification=False, ended=False, waiting=0,
                text=None):
    path = desktop.data_root / "supervisor" / "desktop_state.json"
    document = {"pid": pid, "ts": time.time() if ts is None else ts, "reception_running": running,
                "risk_paused": risk, "verification_pending": verification, "authorization_ended": ended,
                "waiting_for_seller": waiting}
    temporary = path.with_suffix(".tmp")
    temporary.write_text(text if text is not None else json.dumps(document), "utf-8")
    temporary.replace(path)


def tooltip(desktop, item) -> str:
    return desktop.host.item_property(item, "ToolTip")[2]


def icon(desktop, item) -> bytes:
    return bytes(desktop.host.item_property(item, "IconPixmap")[0][2])


def wait_for_tooltip(desktop, item, expected, timeout=5):
    try:
        return wait_until(lambda: tooltip(desktop, item) == expected, timeout, interval=0.2,
                          what=f"tooltip {expected!r}")
    except TimeoutError as error:
        raise AssertionError(f"{error}; the tray shows {tooltip(desktop, item)!r}") from None


def test_the_tray_follows_each_state_of_the_reception(desktop):
    run = desktop.start_shell()
    item = desktop.host.wait_for_items(1)[0]
    pid = running_child(desktop)
    wait_for_tooltip(desktop, item, "Tarnbo · 后台服务启动中")
    icons = {"panel_starting": icon(desktop, item)}

    # Each fact, and how soon the tray shows it (the shell reads every second).
    steps = [
        ("reception_running", {}, "Tarnbo · 自动接待运行中"),
        ("reception_stopped", {"running": False}, "Tarnbo · 自动接待已停止"),
        ("marketplace_paused", {"risk": True}, "Tarnbo · Korvel已暂停店铺（风控）"),
        ("marketplace_paused", {"verification": True}, "Tarnbo · Korvel已暂停店铺（等待安全验证）"),
        ("authorization_ended", {"ended": True, "running": True}, "Tarnbo · Korvel授权已失效，请重新扫码授权"),
        ("reception_running", {"waiting": 3}, "Tarnbo · 自动接待运行中 · 3 个会话等待人工回复"),
        ("unknown", {"ts": time.time() - 3600}, "Tarnbo · 状态未知"),  # stale: never an old green
        ("reception_running", {}, "Tarnbo · 自动接待运行中"),
        ("unknown", {"text": '{"pid": '}, "Tarnbo · 状态未知"),  # malformed
        ("panel_starting", {"text": None, "ts": None}, None),  # a document of an earlier runtime
    ]
    for name, facts, expected in steps:
        if name == "panel_starting":
            write_state(desktop, pid + 100000)
            expected = "Tarnbo · 后台服务启动中"
        else:
            if "ts" in facts and facts["ts"] is not None:
                write_state(desktop, pid, ts=facts["ts"])
            else:
                write_state(desktop, pid, **{k: v for k, v in facts.items() if k != "ts"})
        wait_for_tooltip(desktop, item, expected)  # within a few seconds of the fact
        icons.setdefault(name, icon(desktop, item))
        assert icon(desktop, item) == icons[name], f"{name} keeps one picture"
    assert len(set(icons.values())) == len(icons), "each state has a picture of its own"
    assert desktop.host.item_property(item, "Title") == TITLE
    log = desktop.log_text()
    for name in ("panel_starting", "reception_running", "reception_stopped", "marketplace_paused",
                 "authorization_ended", "unknown"):
        assert f"tray state: {name}" in log
    run.stop()


def drop_notification(desktop, name, kind="handover", conversation="c1", title="买家等待人工回复", body="小明：在吗"):
    folder = desktop.data_root / "supervisor" / "desktop_notifications"
    folder.mkdir(parents=True, exist_ok=True)
    document = {"kind": kind, "title": title, "body": body, "conversation_id": conversation,
                "created_at": time.time()}
    temporary = folder / f".{name}.tmp"
    temporary.write_text(json.dumps(document, ensure_ascii=False), "utf-8")
    temporary.replace(folder / f"{name}.json")


def test_a_burst_of_hand_overs_is_one_notification_whose_action_opens_the_window(desktop, notifications):
    run = desktop.start_shell()
    window = desktop.screen.wait_for_window(TITLE, run.pid)
    desktop.host.wait_for_items(1)
    desktop.screen.request_close(window)
    wait_until(lambda: not desktop.screen.is_viewable(window), 10, what="window hidden")

    for index in range(50):
        drop_notification(desktop, f"{index:04d}", conversation=f"buyer-{index}", body=f"买家{index}：在吗")
    [shown] = notifications.wait_for(1)
    time.sleep(3)
    assert len(notifications.notifications()) == 1, "one notification for the burst"
    assert shown.summary == "50 位买家等待人工回复"
    assert shown.body == "最新：买家49：在吗"
    assert shown.app_name == "Tarnbo"
    assert shown.actions[:1] == ["default"]
    assert not list((desktop.data_root / "supervisor" / "desktop_notifications").glob("*.json"))

    notifications.invoke_action(shown)
    wait_until(lambda: desktop.screen.is_viewable(window), 10, what="the window brought back by the notification")

    # Another kind is not held back by the hand-overs' pause.
    desktop.screen.request_close(window)
    wait_until(lambda: not desktop.screen.is_viewable(window), 10, what="window hidden")
    drop_notification(desktop, "9000", kind="authorization_ended", conversation=None, title="Korvel授权已失效",
                      body="请打开工作台重新扫码授权。")
    second = notifications.wait_for(2)[1]
    assert (second.summary, second.body) == ("Korvel授权已失效", "请打开工作台重新扫码授权。")
    assert "desktop notifications unavailable" not in desktop.log_text()
    run.stop()


def test_without_a_notification_service_the_tray_still_works_and_one_line_is_logged(desktop):
    run = desktop.start_shell()
    window = desktop.screen.wait_for_window(TITLE, run.pid)
    item = desktop.host.wait_for_items(1)[0]
    pid = running_child(desktop)
    desktop.screen.request_close(window)
    wait_until(lambda: not desktop.screen.is_viewable(window), 10, what="window hidden")
    drop_notification(desktop, "0001")
    wait_until(lambda: "desktop notifications unavailable: " in desktop.log_text(), 15,
               what="the log line about the missing service")
    drop_notification(desktop, "0002", kind="marketplace_pause", conversation=None, title="Korvel要求安全验证")
    write_state(desktop, pid, risk=True)
    wait_for_tooltip(desktop, item, "Tarnbo · Korvel已暂停店铺（风控）")
    time.sleep(3)
    assert desktop.log_text().count("desktop notifications unavailable: ") == 1
    assert run.running()
    run.stop()
