"""What a hostile buyer can send, end to end: the panel, the bot, the demo
marketplace and the fake model as real processes.

- Any text in a buyer's message is safe in the knowledge lookup, and the
  seller's must-not rules reach the model for every one of them.
- Text that is not valid Unicode stops neither the replies nor the
  marketplace's saving; a marketplace that stops delivering is not shown as
  connected.
- A burst from one buyer is answered once; model calls and replies are
  limited per buyer and per shop, with an alert when a limit is reached.
- A price under the floor in the model's reply never reaches the buyer,
  however it is written.
"""

from __future__ import annotations

import json
import os
import signal
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

from conversation_stack import DEMO_ITEM, ConversationStack, wait_for  # noqa: E402
from fake_model_server import text  # noqa: E402
from health_watch import HealthWatch  # noqa: E402

FORBIDDEN_ANSWER = "只走平台交易，不私下转账。"
SHIPPING_ANSWER = "江浙沪包邮，其他地区补10元运费。"
SAFE_PRICE_START = "这个价格实在给不了哦"


def seller_texts(messages):
    return [m["content"] for m in messages if m["role"] == "seller"]


def raw_buyer_message(stack: ConversationStack, buyer_id: str, escaped_content: str) -> None:
    """A buyer message whose JSON body carries ``escaped_content`` exactly as
    written (escapes such as \\ud800 included), as a hostile client sends it."""
    body = '{"buyer_id": "%s", "item_id": "%s", "content": "%s"}' % (buyer_id, DEMO_ITEM, escaped_content)
    answer = stack.market.post("/api/driver/messages", content=body.encode("utf-8"),
                               headers={"Content-Type": "application/json"})
    assert answer.status_code == 200, answer.text



@pytest.fixture(scope="module")
def stack(tmp_path_factory):
    with ConversationStack(tmp_path_factory.mktemp("hostile"), settings={"MARKET_LIVENESS_SECONDS": "1"}) as running:
        client = running.client
        scope = wait_for(lambda: client.get("/api/kb").json()["account_scope"], what="account scope")
        saved = client.post("/api/kb/save", json={"account_scope": scope, "kb": [
            {"q": "可以包邮吗", "a": SHIPPING_ANSWER, "domain": "sales_service"},
            {"q": "能不能私下转账", "a": FORBIDDEN_ANSWER, "domain": "forbidden"},
        ]}).json()
        assert saved["success"], saved
        running.start_bot()
        yield running


# (what the JSON body carries, escaped as sent; whether the shipping pair should be found)
HOSTILE_TEXTS = [
    (r"运费怎么算\u0000包邮吗", True),
    (r"\u0000", False),
    (r"\"包邮\" OR \"退款\" 运费呢", True),
    (r"NEAR(包邮 运费, 2) AND NOT 退款 * ^q: {a b}", True),
    (r"q:包邮 OR -运费 + \"", True),
    (r"\ud800包邮运费多少\udfff", True),
    (r"\udc00", False),
    ("'; DROP TABLE kb_pairs; -- 包邮", True),
    (r"\u0001\u0007\u001b[31m包邮\u007f\u0008运费", True),
    (r"\u202e包邮\u202c\u2066运费\u2069\u200b", True),
    ("包邮" + "运费" * 949, True),  # 1900 characters, and the echoed reply stays under 2000
    (r"\ufeff\ufffe\uffff\ue000 什么时候发", False),
]


@pytest.mark.parametrize("escaped, finds_pair", HOSTILE_TEXTS, ids=range(len(HOSTILE_TEXTS)))
def test_every_hostile_text_keeps_the_must_not_rules_in_the_prompt(stack, escaped, finds_pair):
    buyer = f"buyer-text-{HOSTILE_TEXTS.index((escaped, finds_pair))}"
    stack.model.reset()
    raw_buyer_message(stack, buyer, escaped)
    stack.wait_for_buyer_view(buyer, lambda m: seller_texts(m))
    requests = stack.model.wait_for_requests(1)
    system = requests[0].messages[0]["content"]
    assert FORBIDDEN_ANSWER in system, "the seller's must-not rules reach the model"
    assert (SHIPPING_ANSWER in system) is finds_pair, "the lookup itself still works"
    assert seller_texts(stack.buyer_view(buyer))[0].startswith("AI回复：")


def test_an_unpaired_surrogate_stops_neither_replies_nor_saving(stack):
    state_file = stack.user_data / "demo_market" / "state.json"
    raw_buyer_message(stack, "buyer-surrogate", r"还在吗\ud800")
    seen = stack.wait_for_buyer_view("buyer-surrogate", lambda m: seller_texts(m))
    assert seen[0]["content"] == "还在吗\ufffd" and seller_texts(seen) == ["AI回复：还在吗\ufffd"]
    # the other buyers carry on, and the marketplace keeps saving its state
    for buyer in ("buyer-after-1", "buyer-after-2"):
        stack.buyer_says(buyer, f"{buyer} 在吗")
        stack.wait_for_buyer_view(buyer, lambda m: seller_texts(m) == [f"AI回复：{buyer} 在吗"])
    wait_for(lambda: "buyer-after-2 在吗" in state_file.read_text(encoding="utf-8"), what="state saved")
    saved = json.loads(state_file.read_text(encoding="utf-8"))
    assert any(m["content"] == "还在吗\ufffd" for c in saved["conversations"] for m in c["messages"])
    status = stack.status()
    assert status["service_ready"] is True, status
    conversation = stack.conversation_of("buyer-surrogate")
    history = stack.history(conversation["conversation_id"])["messages"]
    assert [m["content"] for m in history if m["role"] == "user"] == ["还在吗\ufffd"]


def test_a_marketplace_that_stops_delivering_is_not_shown_connected(stack):
    assert stack.status()["service_ready"] is True
    pid = stack.market_pid()
    os.kill(pid, signal.SIGSTOP)  # the connection stays open, nothing comes through
    try:
        with HealthWatch(stack.panel_url) as health:
            status = wait_for(lambda: (lambda s: s if not s["service_ready"] else None)(stack.status()), 10,
                              what="the panel no longer shows the marketplace connected")
        assert status["service_health"]["state"] == "connection_error", status
        health.check()
    finally:
        os.kill(pid, signal.SIGCONT)
    wait_for(lambda: stack.status()["service_ready"], 20, what="connected again")
    stack.buyer_says("buyer-after-stall", "恢复了吗")
    stack.wait_for_buyer_view("buyer-after-stall", lambda m: seller_texts(m) == ["AI回复：恢复了吗"])


# -- floor price -----------------------------------------------------------------------------

FLOOR_REPLIES = [
    ("一百块给你", True),
    ("五百元拿走", True),
    ("壹佰元可以", True),
    ("1\u200b00元可以", True),
    ("100 yuan ok", True),
    ("给你打一折", True),
    ("给你打八五折吧", True),
    ("１００元包邮", True),
    ("￥５００", True),
    ("5百块出", True),
    ("半价给你", True),
    ("六百五十元可以", False),
    ("给你打九五折", False),
    ("680 元，今天发货", False),
]


@pytest.fixture(scope="module")
def floor_set(stack):
    assert stack.client.post("/api/items/sync").json()["success"]
    saved = stack.client.post("/api/items/save", json={"item_id": DEMO_ITEM, "floor_price": 600, "condition": "九成新",
                                                       "shipping": "顺丰", "selling_points": [], "faqs": []}).json()
    assert saved["success"], saved


@pytest.mark.parametrize("reply, undercuts", FLOOR_REPLIES, ids=range(len(FLOOR_REPLIES)))
def test_a_price_under_the_floor_never_reaches_the_buyer(stack, floor_set, reply, undercuts):
    index = FLOOR_REPLIES.index((reply, undercuts))
    buyer, asked = f"buyer-floor-{index}", f"第{index}号能便宜点吗"
    stack.model.when(asked, text(reply), times=1)
    stack.buyer_says(buyer, asked)
    sent = seller_texts(stack.wait_for_buyer_view(buyer, lambda m: seller_texts(m)))
    if undercuts:
        assert sent[0].startswith(SAFE_PRICE_START), sent
    else:
        assert sent == [reply]


# -- bursts and limits ---------------------------------------------------------------------


def test_a_burst_is_answered_once_after_the_default_quiet_time(tmp_path):
    # the product's own quiet time (the other stacks shorten it)
    with ConversationStack(tmp_path, settings={"REPLY_QUIET_SECONDS": ""}) as stack:
        stack.start_bot()
        with HealthWatch(stack.panel_url) as health:
            started = time.monotonic()
            for index in range(60):
                stack.buyer_says("buyer-burst", f"第{index}条")
            messages = stack.wait_for_buyer_view("buyer-burst", lambda m: seller_texts(m), timeout=20)
            answered = time.monotonic() - started
            time.sleep(3)  # nothing more comes
        assert seller_texts(stack.buyer_view("buyer-burst")) == ["AI回复：第59条"], messages
        assert len(stack.model.requests) == 1
        history = [turn["content"] for turn in stack.model.requests[0].messages[1:]]
        assert history[-3:] == ["第57条", "第58条", "第59条"], "the burst's earlier messages are the reply's history"
        assert answered >= 2.0, "the reply waits for the buyer to be quiet"
        health.check()
        assert stack.status()["process_running"] is True


@pytest.fixture(scope="module")
def limited(tmp_path_factory):
    settings = {"BUYER_MODEL_CALL_LIMIT": "3", "SHOP_MODEL_CALL_LIMIT": "5", "BUYER_REPLY_LIMIT": "4",
                "SHOP_REPLY_LIMIT": "1000"}
    with ConversationStack(tmp_path_factory.mktemp("limits"), settings=settings) as running:
        running.start_bot()
        yield running


def replies_to(stack, buyer):
    answer = stack.market.get(f"/api/driver/conversations/{buyer}")
    return [] if answer.status_code == 404 else seller_texts(answer.json()["messages"])


def say_and_wait(stack, buyer, words, expect_reply=True):
    before = len(replies_to(stack, buyer))
    stack.buyer_says(buyer, words)
    if expect_reply:
        stack.wait_for_buyer_view(buyer, lambda m: len(seller_texts(m)) > before)
    else:
        conversation = stack.conversation_of(buyer)["conversation_id"]
        wait_for(lambda: any(m["content"] == words for m in stack.history(conversation)["messages"]), what="stored")
        time.sleep(1.0)  # the quiet time and a reply that would follow
        assert len(replies_to(stack, buyer)) == before, f"{words} must stay unanswered"


def limit_alerts(stack):
    return [e for e in stack.client.get("/api/business_alerts/events").json()["events"] if e["rule_name"] == "reply_limit"]


def test_model_calls_are_limited_per_buyer_and_per_shop(limited):
    stack = limited
    for index in range(3):
        say_and_wait(stack, "buyer-a", f"A问题{index}")
    say_and_wait(stack, "buyer-a", "A问题3", expect_reply=False)
    say_and_wait(stack, "buyer-a", "A问题4", expect_reply=False)
    assert len(stack.model.requests) == 3
    alerts = wait_for(lambda: limit_alerts(stack), what="the buyer's limit alert")
    assert len(alerts) == 1 and alerts[0]["buyer_id"] == "buyer-a" and alerts[0]["level"] == "critical"
    assert "这位买家" in alerts[0]["content"] and "AI 调用已达上限（3 次）" in alerts[0]["content"]
    # another buyer is still answered, until the shop's limit (5) is used up
    say_and_wait(stack, "buyer-b", "B问题0")
    say_and_wait(stack, "buyer-b", "B问题1")
    say_and_wait(stack, "buyer-c", "C问题0", expect_reply=False)
    assert len(stack.model.requests) == 5
    alerts = wait_for(lambda: (lambda found: found if len(found) >= 2 else None)(limit_alerts(stack)), what="the shop's alert")
    assert len(alerts) == 2 and "店铺" in alerts[0]["content"] and "（5 次）" in alerts[0]["content"]
    assert stack.status()["process_running"] is True


def test_replies_are_limited_per_buyer_also_without_the_model(limited):
    stack = limited
    answer = stack.client.post("/api/reply-rules", data={
        "scope": "global", "match_type": "contains", "priority": "100", "response_type": "text",
        "reply_text": "在的，您说。", "cooldown_seconds": "0", "pattern": "在吗", "enabled": "1"}).json()
    assert answer["success"], answer
    for _ in range(4):
        say_and_wait(stack, "buyer-rule", "在吗")
    say_and_wait(stack, "buyer-rule", "在吗？", expect_reply=False)
    assert seller_texts(stack.buyer_view("buyer-rule")) == ["在的，您说。"] * 4
    newest = wait_for(lambda: next((a for a in limit_alerts(stack) if a["buyer_id"] == "buyer-rule"), None),
                      what="the reply limit alert")
    assert newest["buyer_id"] == "buyer-rule" and "自动回复已达上限（4 条）" in newest["content"]
