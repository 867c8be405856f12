"""Conversation storage, the workspace's endpoints and its live events."""

from __future__ import annotations

import asyncio
import json
import time

import pytest
import websockets
import websockets.exceptions

from conftest import start_panel_server
from services.conversations import EVENT_READ_ANYWAY_SECONDS, EventHub
from storage.conversations import ConversationStore
from storage.database import Database
from storage.migration import migrate_database


@pytest.fixture
def store(tmp_path):
    database = Database(tmp_path / "panel.db")
    migrate_database(database)
    conversations = ConversationStore(database, persistent=True)
    yield conversations
    conversations.close()


def buyer(store, conversation="c1", content="在吗", ts=1000.0, external="", **fields):
    return store.add_buyer_message(
        conversation_id=conversation, content=content, ts=ts, account_id="shop", buyer_id=fields.get("buyer_id", "b1"),
        buyer_name=fields.get("buyer_name", "小明"), item_id=fields.get("item_id", "i1"),
        item_name=fields.get("item_name", "相机"), external_id=external, now=ts,
    )


def events(store, after=0):
    return [event for _, event in store.events_after(after)]


# -- storage -----------------------------------------------------------------------


def test_a_buyer_message_is_stored_once_with_its_event(store):
    message, state = buyer(store, external="m1")
    assert (state.buyer_messages, state.buyer_name, state.item_name) == (1, "小明", "相机")
    assert buyer(store, external="m1") is None, "a redelivered message is recognised by its marketplace id"
    assert [m["content"] for m in store.history("c1")] == ["在吗"]
    [event] = events(store)
    assert event["type"] == "user_msg" and event["message_from"] == "buyer"
    assert (event["conversation_id"], event["user_id"], event["item_display_name"]) == ("c1", "b1", "相机")
    summary = store.conversation("c1")
    assert summary["can_send"] is True and summary["last_role"] == "user"


def test_shop_messages_update_the_list_but_a_late_older_message_does_not(store):
    message, _ = buyer(store, ts=1000.0)
    store.add_shop_message(conversation_id="c1", content="在的", sender="ai", source="", ts=1001.0, answers=message.id)
    store.add_shop_message(conversation_id="c1", content="旧消息", sender="seller", source="marketplace", ts=900.0)
    summary = store.conversation("c1")
    assert (summary["last_content"], summary["last_role"], summary["last_ts"]) == ("在的", "assistant", 1001.0)
    assert store.pending_buyer_messages(0) == []
    assert [e["type"] for e in events(store)] == ["user_msg", "ai_msg", "human_msg"]


def test_names_learnt_later_fill_in_but_never_blank(store):
    buyer(store, buyer_name="", item_name="")
    buyer(store, ts=1001.0, buyer_name="小红", item_name="相机")
    buyer(store, ts=1002.0, buyer_name="", item_name="")
    summary = store.conversation("c1")
    assert (summary["buyer_display_name"], summary["item_display_name"]) == ("小红", "相机")


def test_take_over_and_policy_changes_emit_events_only_when_they_change(store):
    buyer(store)
    cursor = store.last_event_id()
    store.set_manual_mode("c1", True, until=2000.0, now=1000.0)
    store.set_manual_mode("c1", True, until=2500.0, now=1100.0)  # moves the end, no new event
    assert store.state("c1").manual_until == 2500.0
    assert store.expired_takeovers(2400.0) == [] and store.expired_takeovers(2500.0) == ["c1"]
    store.set_manual_mode("c1", False, now=2500.0)
    store.set_policy("c1", True, "paid_completed", now=2600.0)
    store.set_policy("c1", True, "paid_completed", now=2700.0)
    kinds = [(e["type"], e.get("mode"), e.get("blocked"), e.get("reason")) for e in events(store, cursor)]
    assert kinds == [
        ("manual_mode", "manual", None, None),
        ("manual_mode", "auto", None, None),
        ("conversation_policy", None, True, "paid_completed"),
    ]
    assert store.manual_modes() == []


def test_commands_left_running_by_a_dead_bot_are_requeued_and_fail_after_repeated_crashes(store):
    buyer(store)
    first = store.enqueue_command("c1", "takeover", now=1000.0)
    second = store.enqueue_command("c1", "send", {"content": "你好"}, now=1000.0)
    assert [c.id for c in store.claim_commands(now=1001.0)] == [first, second]
    store.finish_command(first, "success", "已接管")
    # the bot dies here: ``second`` stays running
    assert store.recover_commands(max_attempts=3) == (1, 0)
    assert store.command(second)["status"] == "queued"
    for _ in range(2):
        store.claim_commands()
        store.recover_commands(max_attempts=3)
    assert store.command(second)["status"] == "failed"
    assert store.command(first)["status"] == "success"


def test_queued_commands_expire(store):
    buyer(store)
    old = store.enqueue_command("c1", "send", {"content": "晚了"}, now=1000.0)
    new = store.enqueue_command("c1", "send", {"content": "现在"}, now=5000.0)
    assert store.expire_queued_commands(older_than=4000.0, now=5000.0) == 1
    assert (store.command(old)["status"], store.command(new)["status"]) == ("failed", "queued")


def test_history_is_the_newest_messages_oldest_first_and_the_list_newest_first(store):
    for index in range(5):
        buyer(store, content=f"m{index}", ts=1000.0 + index)
    buyer(store, conversation="c2", ts=999.0, buyer_id="b2")
    assert [m["content"] for m in store.history("c1", limit=3)] == ["m2", "m3", "m4"]
    assert [c["conversation_id"] for c in store.list_conversations(10)] == ["c1", "c2"]
    assert [c["conversation_id"] for c in store.list_conversations(1)] == ["c1"]


def test_metrics_count_today_and_active_conversations(store):
    day = 100_000.0
    message, _ = buyer(store, ts=day - 10)  # yesterday
    buyer(store, ts=day + 10)
    store.add_shop_message(conversation_id="c1", content="在的", sender="ai", source="", ts=day + 11)
    store.add_shop_message(conversation_id="c1", content="我来", sender="seller", source="panel", ts=day + 12)
    buyer(store, conversation="c2", ts=day + 20, buyer_id="b2")
    store.set_policy("c2", True, "paid_completed")
    store.set_manual_mode("c1", True, now=day + 30)
    assert store.metrics(day, day + 60) == {
        "today_messages": 2, "ai_replies": 1, "takeover_count": 1, "active_conversations": 1,
    }


def test_events_are_pruned_but_the_newest_are_kept(store):
    for index in range(5):
        store.emit({"type": "service_event", "kind": "x"}, now=float(index))
    assert store.prune_events(older_than=100.0, keep_at_least=2) == 3
    assert len(events(store)) == 2


# -- endpoints -----------------------------------------------------------------------


@pytest.fixture(scope="module")
def panel(tmp_path_factory):
    # the maintainer's view: a socket without a view query gets the full events
    server = start_panel_server(tmp_path_factory.mktemp("conversations") / "user-data", {"PANEL_UI_MODE": "developer"})
    client = server.client()
    assert server.login(client).status_code == 200
    database = Database(server.user_data / "data" / "panel.db")
    seeded = ConversationStore(database)
    seeded.add_buyer_message(conversation_id="conv-1", content="还在吗", ts=time.time(), buyer_id="b1",
                             buyer_name="小明", item_id="item-1", item_name="相机")
    seeded.set_manual_mode("conv-empty", False)  # a conversation without any buyer message
    yield server, client, seeded
    client.close()
    server.stop()


def command_count(seeded):
    with seeded.database.connect() as connection:
        return connection.execute("SELECT COUNT(*) FROM bot_commands").fetchone()[0]


def test_list_history_and_manual_modes(panel):
    _, client, seeded = panel
    listing = client.get("/api/conversations", params={"limit": 50}).json()
    ids = [c["conversation_id"] for c in listing["conversations"]]
    assert "conv-1" in ids
    history = client.get("/api/conversations/conv-1/history").json()
    assert history["buyer_display_name"] == "小明" and history["manual_mode"] is False
    assert [m["content"] for m in history["messages"]] == ["还在吗"]
    assert client.get("/api/manual_modes").json()["manual_mode_entries"] == []


@pytest.mark.parametrize(
    ("method", "path", "status"),
    [
        ("get", "/api/conversations/nope/history", 404),
        ("post", "/api/conv/nope/takeover", 404),
        ("post", "/api/conv/nope/release", 404),
        ("post", "/api/conv/nope/restore_auto_reply", 404),
        ("post", "/api/conv/nope/stop_auto_reply", 404),
        ("get", "/api/commands/999999/status", 404),
        ("get", "/api/commands/abc/status", 404),
        ("get", "/api/conversations?limit=abc", 400),
        ("get", "/api/conversations?limit=0", 400),
    ],
)
def test_unknown_ids_and_bad_limits_are_refused_with_a_message(panel, method, path, status):
    _, client, seeded = panel
    before = command_count(seeded)
    response = getattr(client, method)(path)
    assert response.status_code == status
    assert response.json()["success"] is False and response.json()["message"]
    assert command_count(seeded) == before


@pytest.mark.parametrize(
    ("conversation", "request_options"),
    [
        ("nope", {"data": {"content": "你好"}}),
        ("conv-1", {"data": {"content": "   "}}),
        ("conv-1", {"data": {}}),
        ("conv-1", {"data": {"content": "长" * 2001}}),
        ("conv-1", {"files": {"content": ("a.txt", b"hello", "text/plain")}}),
        ("conv-1", {"json": {"content": 12}}),
        ("conv-1", {"json": ["content"]}),
        ("conv-1", {"content": b"{not json", "headers": {"content-type": "application/json"}}),
        ("conv-1", {"data": {"content": "你好", "user_id": "someone-else"}}),
        ("conv-empty", {"data": {"content": "你好"}}),
    ],
)
def test_bad_sends_are_refused_and_queue_nothing(panel, conversation, request_options):
    _, client, seeded = panel
    before = command_count(seeded)
    response = client.post(f"/api/conv/{conversation}/send", **request_options)
    assert response.status_code == (404 if conversation == "nope" else 400), response.text
    assert response.json()["success"] is False and response.json()["message"]
    assert command_count(seeded) == before


def test_actions_are_queued_and_followed(panel):
    _, client, seeded = panel
    answer = client.post("/api/conv/conv-1/send", data={"content": " 你好 ", "user_id": "b1"}).json()
    assert answer["success"] is True and answer["command_id"]
    status = client.get(f"/api/commands/{answer['command_id']}/status").json()
    assert status["command"]["status"] == "queued"
    assert seeded.claim_commands()[-1].payload == {"content": "你好"}
    for action in ("takeover", "release", "stop_auto_reply", "restore_auto_reply"):
        answer = client.post(f"/api/conv/conv-1/{action}").json()
        assert answer["success"] is True and answer["message"] and answer["command_id"]
    seeded.finish_command(answer["command_id"], "failed", "连接断开")
    command = client.get(f"/api/commands/{answer['command_id']}/status").json()["command"]
    assert (command["status"], command["result_detail"]) == ("failed", "连接断开")


def test_dashboard_counters_come_from_the_stored_conversations(panel):
    _, client, _ = panel
    metrics = client.get("/api/dashboard/metrics").json()
    assert metrics["today_messages"] >= 1 and metrics["active_conversations"] >= 1


def test_the_hub_reads_the_feed_after_a_commit_and_once_a_second_anyway(store):
    hub = EventHub()
    assert hub._feed_may_have_changed(), "no store yet: read (which opens it)"
    hub._store = store
    assert hub._feed_may_have_changed(), "the files are looked at for the first time"
    for _ in range(3):
        assert not hub._feed_may_have_changed(), "nothing was written: no query"
    buyer(store, content="新消息")
    assert hub._feed_may_have_changed()
    assert not hub._feed_may_have_changed()
    hub._read_at -= EVENT_READ_ANYWAY_SECONDS
    assert hub._feed_may_have_changed(), "read at least once a second whatever the files say"
    assert not hub._feed_may_have_changed()


def test_live_events_reach_every_page_in_its_view(panel):
    server, client, seeded = panel
    cookie = "; ".join(f"{name}={value}" for name, value in client.cookies.items())
    url = server.url.replace("http://", "ws://") + "/ws/events"

    async def scenario():
        headers = {"Cookie": cookie, "Origin": server.url}
        async with websockets.connect(url, extra_headers=headers) as developer, \
                websockets.connect(url + "?view=customer", extra_headers=headers) as customer:
            await asyncio.sleep(0.3)  # the hub has taken its starting point
            started = time.monotonic()
            seeded.emit({"type": "service_event", "kind": "model_failed", "message": "AI 暂时没有回复",
                         "detail": "HTTP 503", "customer_message": ""})
            seeded.add_buyer_message(conversation_id="conv-1", content="实时", ts=time.time(), buyer_id="b1")
            frames = {}
            for name, socket in (("developer", developer), ("customer", customer)):
                frames[name] = [json.loads(await asyncio.wait_for(socket.recv(), 5)) for _ in range(2)]
            return frames, time.monotonic() - started

    frames, elapsed = asyncio.run(scenario())
    assert elapsed < 2.0
    developer_notice, developer_message = frames["developer"]
    customer_notice, customer_message = frames["customer"]
    assert developer_notice["message"] == "AI 暂时没有回复（HTTP 503）"
    assert customer_notice["message"] == "AI 暂时没有回复" and "detail" not in customer_notice
    assert developer_message["type"] == customer_message["type"] == "user_msg"
    assert customer_message["content"] == "实时" and customer_message["conversation_id"] == "conv-1"


def test_the_event_socket_needs_a_login(panel):
    server, _, _ = panel
    url = server.url.replace("http://", "ws://") + "/ws/events"

    async def scenario():
        # The panel's own origin, so only the missing login can refuse it.
        async with websockets.connect(url, extra_headers={"Origin": server.url}) as socket:
            await socket.recv()

    with pytest.raises(websockets.exceptions.WebSocketException):
        asyncio.run(scenario())
