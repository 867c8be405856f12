"""Buyer conversations end to end through real processes: the demo
marketplace, the bot, the panel and a fake model on loopback."""

from __future__ import annotations

import asyncio
import json
import sqlite3
import sys
import threading
import time
from pathlib import Path

import pytest
import websockets

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

from conversation_stack import ConversationStack, process_alive, wait_for  # noqa: E402
from fake_model_server import error, hang, malformed, text  # noqa: E402


class EventListener:
    """The panel's /ws/events as a page sees it, collected on a thread."""

    def __init__(self, stack: ConversationStack, query: str = "") -> None:
        self.events: list[dict] = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._ready = threading.Event()
        cookie = "; ".join(f"{name}={value}" for name, value in stack.client.cookies.items())
        url = stack.panel_url.replace("http://", "ws://") + "/ws/events" + query
        origin = stack.panel_url
        self._thread = threading.Thread(target=lambda: asyncio.run(self._listen(url, cookie, origin)), daemon=True)
        self._thread.start()
        assert self._ready.wait(10), "the event socket did not open"
        time.sleep(0.2)  # the panel's event reader has taken its starting point

    async def _listen(self, url: str, cookie: str, origin: str) -> None:
        async with websockets.connect(url, extra_headers={"Cookie": cookie, "Origin": origin}) as socket:
            self._ready.set()
            while not self._stop.is_set():
                try:
                    frame = await asyncio.wait_for(socket.recv(), 0.2)
                except asyncio.TimeoutError:
                    continue
                with self._lock:
                    self.events.append(json.loads(frame))

    def matching(self, **fields) -> list[dict]:
        with self._lock:
            return [e for e in self.events if all(e.get(k) == v for k, v in fields.items())]

    def wait(self, timeout: float = 10.0, **fields) -> dict:
        return wait_for(lambda: (self.matching(**fields) or [None])[-1], timeout, what=f"event {fields}")

    def close(self) -> None:
        self._stop.set()
        self._thread.join(5)


@pytest.fixture(scope="module")
def stack(tmp_path_factory):
    with ConversationStack(tmp_path_factory.mktemp("chain")) as running:
        running.start_bot()
        yield running


@pytest.fixture
def events(stack):
    listener = EventListener(stack)
    yield listener
    listener.close()


def seller_texts(messages):
    return [m["content"] for m in messages if m["role"] == "seller"]


def test_a_buyer_gets_the_models_reply_live_in_the_workbench(stack, events):
    stack.model.when("这台相机还在吗", text("在的，九成新，今天能发货"))
    started = len(stack.model.requests)
    stack.buyer_says("buyer-reply", "这台相机还在吗")
    messages = stack.wait_for_buyer_view("buyer-reply", lambda m: seller_texts(m))
    assert seller_texts(messages) == ["在的，九成新，今天能发货"]

    request = stack.model.requests[started]
    assert request.authorization == "Bearer test-model-key"
    assert request.body["model"] == "fake-model"
    assert request.messages[-1] == {"role": "user", "content": "这台相机还在吗"}
    system = request.messages[0]["content"]
    assert request.messages[0]["role"] == "system" and "胶片相机" in system, "the item's data reaches the prompt"

    user_event = events.wait(type="user_msg", content="这台相机还在吗")
    ai_event = events.wait(type="ai_msg", content="在的，九成新，今天能发货")
    assert user_event["user_id"] == ai_event["user_id"] == "buyer-reply"
    assert ai_event["message_from"] == "ai" and ai_event["item_display_name"]
    history = stack.history(ai_event["conversation_id"])
    assert [(m["role"], m["content"]) for m in history["messages"]] == [
        ("user", "这台相机还在吗"), ("assistant", "在的，九成新，今天能发货"),
    ]


def test_take_over_silences_the_bot_the_sellers_text_reaches_the_buyer_and_release_restores_it(stack, events):
    stack.buyer_says("buyer-takeover", "你好")
    stack.wait_for_buyer_view("buyer-takeover", lambda m: len(seller_texts(m)) == 1)
    conversation = stack.conversation_of("buyer-takeover")["conversation_id"]

    command = stack.command_done(stack.command(conversation, "takeover"))
    assert command["status"] == "success"
    assert events.wait(type="manual_mode", conversation_id=conversation)["mode"] == "manual"
    entries = stack.client.get("/api/manual_modes").json()["manual_mode_entries"]
    [entry] = [entry for entry in entries if entry["conversation_id"] == conversation]
    assert abs(entry["manual_until"] - (time.time() + 3600)) < 60, "the default take-over lasts an hour"

    asked = len(stack.model.requests)
    stack.buyer_says("buyer-takeover", "能便宜点吗")
    events.wait(type="user_msg", content="能便宜点吗")
    sent = stack.command_done(stack.command(conversation, "send", content="可以少 20 元", user_id="buyer-takeover"))
    assert sent["status"] == "success"
    messages = stack.wait_for_buyer_view("buyer-takeover", lambda m: "可以少 20 元" in seller_texts(m))
    assert seller_texts(messages) == ["AI回复：你好", "可以少 20 元"], "no automatic reply while taken over"
    assert len(stack.model.requests) == asked
    human = events.wait(type="human_msg", content="可以少 20 元")
    assert human["source"] == "panel" and human["message_from"] == "seller"

    assert stack.command_done(stack.command(conversation, "release"))["status"] == "success"
    events.wait(type="manual_mode", conversation_id=conversation, mode="auto")
    stack.buyer_says("buyer-takeover", "那我拍了")
    stack.wait_for_buyer_view("buyer-takeover", lambda m: "AI回复：那我拍了" in seller_texts(m))


def test_payment_ends_automatic_reception_until_the_seller_restores_it(stack, events):
    stack.buyer_says("buyer-pays", "我要了")
    stack.wait_for_buyer_view("buyer-pays", lambda m: len(seller_texts(m)) == 1)
    conversation = stack.conversation_of("buyer-pays")["conversation_id"]
    stack.buyer_pays("buyer-pays")
    policy = events.wait(type="conversation_policy", conversation_id=conversation)
    assert (policy["blocked"], policy["reason"]) == (True, "paid_completed")
    history = stack.history(conversation)
    assert (history["auto_reply_blocked"], history["auto_reply_reason"]) == (True, "paid_completed")

    stack.buyer_says("buyer-pays", "什么时候发货")
    events.wait(type="user_msg", content="什么时候发货")
    time.sleep(0.5)
    assert seller_texts(stack.buyer_view("buyer-pays")) == ["AI回复：我要了"]

    assert stack.command_done(stack.command(conversation, "restore_auto_reply"))["status"] == "success"
    events.wait(type="conversation_policy", conversation_id=conversation, blocked=False)
    stack.buyer_says("buyer-pays", "发货了吗")
    stack.wait_for_buyer_view("buyer-pays", lambda m: "AI回复：发货了吗" in seller_texts(m))

    assert stack.command_done(stack.command(conversation, "stop_auto_reply"))["status"] == "success"
    policy = events.wait(type="conversation_policy", conversation_id=conversation, reason="merchant_completed")
    assert policy["blocked"] is True


@pytest.mark.parametrize(
    ("answers", "why"),
    [
        ((error(503), error(503)), "the model answers with errors, also on its retry"),
        ((malformed('{"choices": []}'),), "the model's answer is not the protocol"),
        ((hang(30), hang(30)), "the model does not answer within the time-out"),
    ],
)
def test_a_model_failure_gives_the_holding_text_and_an_alert(stack, events, answers, why):
    buyer = f"buyer-down-{len(answers)}-{answers[0].type}"
    started = time.time()
    stack.model.when(buyer, answers[0], times=1)  # matched by the text below
    for answer in answers[1:]:
        stack.model.when(buyer, answer, times=1)
    stack.buyer_says(buyer, f"{buyer} 在吗")
    messages = stack.wait_for_buyer_view(buyer, lambda m: seller_texts(m), timeout=20)
    assert seller_texts(messages) == ["亲，稍等一下哦，马上为您回复～"], why
    assert stack.status()["process_running"] is True, "the bot carries on"
    alert = stack.status()["model_alert"]
    assert alert and alert["at"] >= started and "AI" in alert["message"]
    if answers[0].type == "error":  # the first failure of the run; later ones within a minute stay quiet
        notice = events.wait(type="service_event", kind="model_failed")
        # the seller's (customer) view: the notice without the technical detail
        assert notice["message"].startswith("AI") and "detail" not in notice and "503" not in notice["message"]


def test_the_dashboard_counts_real_conversations(stack):
    metrics = stack.client.get("/api/dashboard/metrics").json()
    assert metrics["today_messages"] >= 3 and metrics["ai_replies"] >= 2
    assert metrics["takeover_count"] >= 1 and metrics["active_conversations"] >= 1


# -- crashes and the take-over limit -----------------------------------------------------


@pytest.fixture(scope="module")
def crash_stack(tmp_path_factory):
    # the seller restarts the killed bot in these tests: the automatic restart waits longer
    settings = {"MANUAL_MODE_TIMEOUT": "1.5", "KORVEL_BOT_RESTART_PAUSES": "60"}
    with ConversationStack(tmp_path_factory.mktemp("crash"), settings=settings) as running:
        running.start_bot()
        yield running


def database_rows(stack, sql, *parameters):
    connection = sqlite3.connect(stack.user_data / "data" / "panel.db")
    try:
        return connection.execute(sql, parameters).fetchall()
    finally:
        connection.close()


def test_a_take_over_ends_by_itself_after_its_time(crash_stack):
    stack = crash_stack
    listener = EventListener(stack)
    try:
        stack.buyer_says("buyer-expiry", "在吗")
        stack.wait_for_buyer_view("buyer-expiry", lambda m: len(seller_texts(m)) == 1)
        conversation = stack.conversation_of("buyer-expiry")["conversation_id"]
        stack.command_done(stack.command(conversation, "takeover"))
        listener.wait(type="manual_mode", conversation_id=conversation, mode="manual")
        started = time.monotonic()
        listener.wait(type="manual_mode", conversation_id=conversation, mode="auto", timeout=10)
        assert 1.0 <= time.monotonic() - started < 5.0
        stack.buyer_says("buyer-expiry", "还在吗")
        stack.wait_for_buyer_view("buyer-expiry", lambda m: "AI回复：还在吗" in seller_texts(m))
    finally:
        listener.close()


def test_kill_9_of_the_bot_mid_conversation_loses_nothing(crash_stack):
    stack = crash_stack
    stack.buyer_says("buyer-crash", "第一句")
    stack.wait_for_buyer_view("buyer-crash", lambda m: len(seller_texts(m)) == 1)
    conversation = stack.conversation_of("buyer-crash")["conversation_id"]

    # the model is thinking about the next message when the bot dies
    asked = len(stack.model.requests)
    stack.model.when("第二句", hang(30), times=1)
    stack.buyer_says("buyer-crash", "第二句")
    stack.model.wait_for_requests(asked + 1)
    stack.kill_bot()

    # while the bot is down: the buyer writes again, the seller queues a command,
    # and a command was left "running" by the dead bot
    stack.buyer_says("buyer-crash", "第三句")
    queued = stack.command(conversation, "send", content="人工补充一句")
    with sqlite3.connect(stack.user_data / "data" / "panel.db") as connection:
        stuck = connection.execute(
            "INSERT INTO bot_commands (conversation_id, kind, payload, status, attempts, created_at, started_at)"
            " VALUES (?, 'release', '{}', 'running', 1, ?, ?)", (conversation, time.time(), time.time()),
        ).lastrowid

    stack.start_bot()
    messages = stack.wait_for_buyer_view(
        "buyer-crash", lambda m: {"AI回复：第二句", "AI回复：第三句", "人工补充一句"} <= set(seller_texts(m)), timeout=20
    )
    texts = seller_texts(messages)
    assert len(texts) == len(set(texts)), f"nothing is sent twice: {texts}"
    assert stack.command_done(queued)["status"] == "success"
    assert stack.command_done(stuck)["status"] == "success"
    assert database_rows(stack, "SELECT COUNT(*) FROM bot_commands WHERE status IN ('running', 'queued')") == [(0,)]
    stored = [m["content"] for m in stack.history(conversation)["messages"] if m["role"] == "user"]
    assert stored == ["第一句", "第二句", "第三句"]


def test_kill_9_of_the_panel_ends_its_bot_loses_nothing_and_one_new_bot_answers(crash_stack):
    stack = crash_stack
    stack.buyer_says("buyer-panel", "你好")
    stack.wait_for_buyer_view("buyer-panel", lambda m: len(seller_texts(m)) == 1)
    bot = stack.status()["pid"]
    stack.kill_panel()
    # the demo marketplace and the bot are the panel's children and end with it
    wait_for(lambda: not stack._market_up(), timeout=10, what="demo marketplace gone")
    wait_for(lambda: not process_alive(bot), timeout=10, what="the bot gone with its panel")
    stack.start_panel()
    # the reception was on when its panel died, so the next panel brings it
    # back with a bot of its own; the old one is never taken over
    assert stack.start_bot() != bot
    stack.buyer_says("buyer-panel", "面板重启后还在吗")
    stack.wait_for_buyer_view("buyer-panel", lambda m: "AI回复：面板重启后还在吗" in seller_texts(m), timeout=30)
    conversation = stack.conversation_of("buyer-panel")["conversation_id"]
    assert [m["content"] for m in stack.history(conversation)["messages"]] == [
        "你好", "AI回复：你好", "面板重启后还在吗", "AI回复：面板重启后还在吗",
    ]
    assert stack.command_done(stack.command(conversation, "takeover"))["status"] == "success"
