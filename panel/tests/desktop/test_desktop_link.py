"""What the real panel hands to the desktop shell (the tray's facts and the
notification files), the seller's switches for the notifications, and the
AI draft's refusals and its answer from the reply rules."""

from __future__ import annotations

import datetime
import json
import time

import pytest

from conftest import start_panel_server, wait_until
from services.reply_rules import ReplyRuleService
from storage.conversations import ConversationStore
from storage.database import Database


@pytest.fixture(scope="module")
def panel(tmp_path_factory):
    server = start_panel_server(tmp_path_factory.mktemp("desktop-link") / "user-data")
    client = server.client()
    assert server.login(client).status_code == 200
    seeded = ConversationStore(Database(server.user_data / "data" / "panel.db"))
    yield server, client, seeded
    client.close()
    server.stop()


def state_document(server):
    path = server.user_data / "supervisor" / "desktop_state.json"
    try:
        return json.loads(path.read_text("utf-8"))
    except (OSError, ValueError):
        return None


def notification_files(server):
    folder = server.user_data / "supervisor" / "desktop_notifications"
    return sorted(folder.glob("*.json")) if folder.exists() else []


def take_notifications(server):
    """Reads and deletes the notification files, as the shell does."""
    taken = []
    for path in notification_files(server):
        taken.append(json.loads(path.read_text("utf-8")))
        path.unlink()
    return taken


def buyer(seeded, conversation, content, *, name="小明"):
    return seeded.add_buyer_message(conversation_id=conversation, content=content, ts=time.time(),
                                    buyer_id=f"b-{conversation}", buyer_name=name, item_id="item-1",
                                    item_name="相机", now=time.time())


def test_the_state_file_carries_the_facts_of_this_panel_every_second(panel):
    server, _, seeded = panel
    document = wait_until(lambda: state_document(server), timeout=10)
    assert document is not None, "the panel writes supervisor/desktop_state.json"
    assert list(document) == ["pid", "ts", "reception_running", "risk_paused", "verification_pending",
                              "authorization_ended", "waiting_for_seller"]
    assert document["pid"] == server.process.pid
    assert document["reception_running"] is False
    assert abs(document["ts"] - time.time()) < 5

    buyer(seeded, "waiting-1", "在吗")
    seeded.set_manual_mode("waiting-1", True)
    buyer(seeded, "waiting-2", "还有货吗")
    seeded.set_manual_mode("waiting-2", True)
    seeded.add_shop_message(conversation_id="waiting-2", content="有的", sender="seller", source="panel",
                            ts=time.time() + 1, now=time.time())
    assert wait_until(lambda: (state_document(server) or {}).get("waiting_for_seller") == 1, timeout=5)

    seeded.put_state("risk", {"paused": True, "message": "风控", "at": time.time()})
    assert wait_until(lambda: (state_document(server) or {}).get("risk_paused") is True, timeout=5)
    seeded.put_state("risk", {"paused": False, "at": time.time()})
    assert wait_until(lambda: (state_document(server) or {}).get("risk_paused") is False, timeout=5)


def status_notices(seeded, after):
    return [event for _, event in seeded.events_after(after) if event.get("kind") == "status_changed"]


def test_a_change_of_the_facts_is_announced_to_the_pages_once(panel):
    server, _, seeded = panel
    wait_until(lambda: state_document(server), timeout=10)
    time.sleep(1.5)
    start = seeded.last_event_id()
    time.sleep(2.5)
    assert status_notices(seeded, start) == [], "nothing changed: no notice"

    seeded.put_state("risk", {"paused": True, "message": "风控", "at": time.time()})
    assert wait_until(lambda: len(status_notices(seeded, start)) == 1, timeout=5)
    assert status_notices(seeded, start)[0] == {"type": "service_event", "kind": "status_changed", "message": "",
                                                "level": "info"}
    time.sleep(2.5)
    assert len(status_notices(seeded, start)) == 1, "one notice for one change, however long it lasts"
    seeded.put_state("risk", {"paused": False, "at": time.time()})
    assert wait_until(lambda: len(status_notices(seeded, start)) == 2, timeout=5)


def service_event(seeded, kind, **fields):
    seeded.emit({"type": "service_event", "kind": kind, "message": fields.pop("message", ""),
                 "auto_recovery": False, "expires_at": None, **fields})


def test_events_of_the_bot_become_notification_files_and_the_switches_hold_them_back(panel):
    server, client, seeded = panel
    wait_until(lambda: state_document(server), timeout=10)
    time.sleep(1.5)  # the link has taken its starting point in the feed
    take_notifications(server)
    buyer(seeded, "handed-1", "我要退货", name="小红")
    service_event(seeded, "manual_rule", conversation_id="handed-1", message="买家消息触发了转人工规则")
    service_event(seeded, "business_alert", conversation_id="handed-1", message="提醒：退货：买家说“我要退货”",
                  level="normal")
    service_event(seeded, "risk_paused", message="Korvel要求安全验证，自动接待已暂停。")
    service_event(seeded, "session_expired", message="Korvel登录态已失效")
    service_event(seeded, "risk_resumed", message="恢复")  # no notification
    got = wait_until(lambda: len(notification_files(server)) >= 4 and take_notifications(server), timeout=5)
    assert [n["kind"] for n in got] == ["handover", "business_alert", "marketplace_pause", "authorization_ended"]
    assert got[0] == {"kind": "handover", "title": "买家等待人工回复", "body": "小红：我要退货",
                      "conversation_id": "handed-1", "created_at": got[0]["created_at"]}
    assert got[1]["body"] == "退货：买家说“我要退货”"
    assert got[3]["conversation_id"] is None

    # the off switch of a kind
    answer = client.post("/api/settings/desktop_notifications", json={"handover": False})
    assert answer.json() == {"success": True, "message": "桌面通知设置已保存。",
                             "kinds": {"handover": False, "business_alert": True, "marketplace_pause": True,
                                       "authorization_ended": True}}
    assert server.settings()["DESKTOP_NOTIFY_HANDOVER"] == "0"
    service_event(seeded, "manual_rule", conversation_id="handed-1")
    service_event(seeded, "session_expired")
    got = wait_until(lambda: notification_files(server) and take_notifications(server), timeout=5)
    time.sleep(1.5)
    got += take_notifications(server)
    assert [n["kind"] for n in got] == ["authorization_ended"]
    assert client.post("/api/settings/desktop_notifications", json={"handover": True}).json()["success"]
    for bad in ({"handover": "no"}, {"spam": True}, {}, []):
        answer = client.post("/api/settings/desktop_notifications", json=bad)
        assert answer.status_code == 400, bad

    # quiet hours of the alerts: hand-overs and normal alerts wait, the marketplace's word does not
    now = datetime.datetime.now()
    start, end = now - datetime.timedelta(hours=1), now + datetime.timedelta(hours=1)
    quiet = f"{start:%H:%M}-{end:%H:%M}"
    saved = client.post("/api/business_alerts/save",
                        json={"global": {"quiet_hours": quiet, "daily_limit_per_rule": 20, "skip_when_manual": True},
                              "rules": []})
    assert saved.json()["success"], saved.text
    service_event(seeded, "manual_rule", conversation_id="handed-1")
    service_event(seeded, "business_alert", conversation_id="handed-1", message="提醒：critical", level="critical")
    service_event(seeded, "business_alert", conversation_id="handed-1", message="提醒：normal", level="normal")
    service_event(seeded, "captcha_required", message="请完成验证")
    got = wait_until(lambda: len(notification_files(server)) >= 2 and take_notifications(server), timeout=5)
    time.sleep(1.5)
    got += take_notifications(server)
    assert [(n["kind"], n["body"]) for n in got] == [("business_alert", "critical"), ("marketplace_pause", "请完成验证")]
    client.post("/api/business_alerts/save",
                json={"global": {"quiet_hours": "", "daily_limit_per_rule": 20, "skip_when_manual": True}, "rules": []})


@pytest.mark.parametrize(
    ("conversation", "status", "code"),
    [
        ("no-such-conversation", 404, "unknown_conversation"),
        ("draft-auto", 409, "not_taken_over"),
        ("draft-silent", 409, "no_buyer_message"),
        ("draft-model", 409, "model_not_configured"),
    ],
)
def test_a_draft_is_refused_with_a_clear_message(panel, conversation, status, code):
    server, client, seeded = panel
    buyer(seeded, "draft-auto", "在吗")
    seeded.set_manual_mode("draft-silent", True)
    buyer(seeded, "draft-model", "这个能便宜点吗")
    seeded.set_manual_mode("draft-model", True)
    answer = client.post(f"/api/conv/{conversation}/draft")
    assert answer.status_code == status
    body = answer.json()
    assert body["success"] is False and body["code"] == code and body["draft"] == ""
    assert body["message"]


def test_a_draft_from_a_reply_rule_keeps_the_take_over_and_sends_nothing(panel):
    server, client, seeded = panel
    ReplyRuleService(Database(server.user_data / "data" / "panel.db")).create(
        {"pattern": "包邮", "reply_text": "全国包邮，今天发货"})
    buyer(seeded, "draft-rule", "包邮吗")
    seeded.set_manual_mode("draft-rule", True)
    with seeded.database.connect() as connection:
        commands_before = connection.execute("SELECT COUNT(*) FROM bot_commands").fetchone()[0]
    answer = client.post("/api/conv/draft-rule/draft")
    assert answer.status_code == 200, answer.text
    assert answer.json()["success"] is True
    assert answer.json()["draft"] == "全国包邮，今天发货"
    assert seeded.state("draft-rule").manual_mode is True
    with seeded.database.connect() as connection:
        assert connection.execute("SELECT COUNT(*) FROM bot_commands").fetchone()[0] == commands_before
        assert connection.execute("SELECT COUNT(*) FROM messages WHERE conversation_id = 'draft-rule'").fetchone()[0] == 1
