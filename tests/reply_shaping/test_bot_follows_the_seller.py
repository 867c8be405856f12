"""What the seller sets in the rules, templates, items, alerts and AI tuning
tabs changes what the bot does, end to end: the demo marketplace, the panel,
the bot and a fake model on loopback."""

from __future__ import annotations

import datetime
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from conversation_stack import ConversationStack, wait_for  # noqa: E402
from fake_model_server import text  # noqa: E402

SAFE_PRICE_REPLY = "这个价格实在给不了哦"


@pytest.fixture(scope="module")
def stack(tmp_path_factory):
    settings = {"AI_TEMPERATURE": "0.85", "AI_MAX_TOKENS": "150"}
    with ConversationStack(tmp_path_factory.mktemp("shaping"), settings=settings) as running:
        running.start_bot()
        yield running


def seller_texts(messages):
    return [m["content"] for m in messages if m["role"] == "seller"]


def add_rule(stack, **form):
    fields = {"scope": "global", "match_type": "contains", "priority": "100", "response_type": "text",
              "cooldown_seconds": "3600", "enabled": "1"} | form
    answer = stack.client.post("/api/reply-rules", data=fields).json()
    assert answer["success"], answer
    return answer["id"]


def requests_about(stack, words):
    return [r for r in stack.model.requests if words in r.last_user_text]


def test_contains_rule_answers_without_the_model_and_its_cooldown_is_per_buyer(stack):
    rule_id = add_rule(stack, pattern="包邮吗", reply_text="全国包邮，当天发货。", cooldown_seconds="600")
    stack.buyer_says("buyer-rule-a", "请问包邮吗？")
    stack.wait_for_buyer_view("buyer-rule-a", lambda m: "全国包邮，当天发货。" in seller_texts(m))
    assert not requests_about(stack, "请问包邮吗"), "a rule's answer never asks the model"

    # the same buyer again, inside the cooldown: the rule stays quiet, the model answers
    stack.buyer_says("buyer-rule-a", "真的包邮吗")
    stack.wait_for_buyer_view("buyer-rule-a", lambda m: "AI回复：真的包邮吗" in seller_texts(m))
    # another buyer gets the rule's answer
    stack.buyer_says("buyer-rule-b", "包邮吗")
    stack.wait_for_buyer_view("buyer-rule-b", lambda m: seller_texts(m) == ["全国包邮，当天发货。"])
    rule = next(r for r in stack.client.get("/api/reply-rules").json()["rules"] if r["id"] == rule_id)
    assert rule["hit_count"] == 2


def test_manual_rule_hands_over_and_no_reply_stays_silent(stack):
    add_rule(stack, pattern="找老板", response_type="manual", reply_text="ignored")
    add_rule(stack, pattern="^好的$", match_type="regex", response_type="no_reply")
    stack.buyer_says("buyer-manual", "我要找老板谈")
    conversation = stack.conversation_of("buyer-manual")["conversation_id"]
    wait_for(lambda: conversation in stack.client.get("/api/manual_modes").json()["manual_modes"],
             what="the conversation taken over")

    stack.buyer_says("buyer-silent", "好的")
    stack.buyer_says("buyer-silent", "还有别的颜色吗")
    stack.wait_for_buyer_view("buyer-silent", lambda m: "AI回复：还有别的颜色吗" in seller_texts(m))
    assert seller_texts(stack.buyer_view("buyer-silent")) == ["AI回复：还有别的颜色吗"], "no reply to 好的"
    assert seller_texts(stack.buyer_view("buyer-manual")) == [], "nothing is sent to a handed-over buyer"
    assert not requests_about(stack, "找老板") and not requests_about(stack, "好的")


def test_template_change_reaches_the_prompt_with_the_tuning_values(stack):
    marker = "你是演示小店的客服阿花，每句话都以‘亲’开头。"
    answer = stack.client.post("/api/prompts/save", data={"name": "default_prompt.txt", "content": marker}).json()
    assert answer["success"], answer
    stack.buyer_says("buyer-template", "成色怎么样")
    request = wait_for(
        lambda: (requests_about(stack, "成色怎么样") or [None])[-1], what="the model request")
    assert request.messages[0]["role"] == "system" and request.messages[0]["content"].startswith(marker)
    assert request.body["temperature"] == pytest.approx(0.85) and request.body["max_tokens"] == 150


def test_floor_price_reaches_the_prompt_and_is_never_undercut(stack):
    answer = stack.client.post("/api/items/sync").json()
    assert answer["success"], answer
    items = {item["item_id"]: item for item in stack.client.get("/api/items").json()["items"]}
    camera = items["item-camera"]
    assert camera["original_price"] == 680.0 and camera["first_pic_url"].startswith(stack.market_url)
    saved = stack.client.post("/api/items/save", json={
        "item_id": "item-camera", "floor_price": 600, "condition": "九成新", "shipping": "顺丰到付",
        "selling_points": ["镜头无霉", "镜头无霉", "送相机包"], "faqs": [{"q": "有发票吗", "a": "没有"}, {"q": "保修吗", "a": ""}],
    }).json()
    assert saved["success"], saved
    # a later sync keeps the seller's own data
    assert stack.client.post("/api/items/sync").json()["success"]
    camera = {i["item_id"]: i for i in stack.client.get("/api/items").json()["items"]}["item-camera"]
    assert (camera["floor_price"], camera["selling_points"], camera["faqs"]) == (600.0, ["镜头无霉", "送相机包"],
                                                                                 [{"q": "有发票吗", "a": "没有"}])

    stack.model.when("500块行吗", text("行，500 元拿走"))
    stack.buyer_says("buyer-floor", "500块行吗")
    messages = stack.wait_for_buyer_view("buyer-floor", lambda m: seller_texts(m))
    assert seller_texts(messages)[0].startswith(SAFE_PRICE_REPLY), "an offer under the floor never reaches the buyer"
    system = requests_about(stack, "500块行吗")[-1].messages[0]["content"]
    assert "¥600.00" in system and "镜头无霉" in system and "有发票吗" in system and "顺丰到付" in system

    stack.model.when("650可以吗", text("650 元可以，今天发货"))
    stack.buyer_says("buyer-floor-ok", "650可以吗")
    stack.wait_for_buyer_view("buyer-floor-ok", lambda m: "650 元可以，今天发货" in seller_texts(m))


def save_alerts(stack, quiet_hours, rules):
    answer = stack.client.post("/api/business_alerts/save", json={
        "global": {"quiet_hours": quiet_hours, "daily_limit_per_rule": 20, "skip_when_manual": True}, "rules": rules,
    }).json()
    assert answer["success"], answer


def alert_names(stack):
    return [event["rule_name"] for event in stack.client.get("/api/business_alerts/events").json()["events"]]


def test_alert_fires_once_within_its_cooldown_and_not_in_quiet_hours(stack):
    save_alerts(stack, "", [{"name": "complaint", "title": "投诉", "keywords": "投诉,差评", "cooldown_seconds": 600}])
    stack.buyer_says("buyer-alert", "我要投诉你")
    wait_for(lambda: "complaint" in alert_names(stack), what="the alert")
    stack.buyer_says("buyer-alert", "再不理我就差评")
    stack.wait_for_buyer_view("buyer-alert", lambda m: "AI回复：再不理我就差评" in seller_texts(m))
    time.sleep(0.3)  # the alert worker has seen the second message by now
    assert alert_names(stack).count("complaint") == 1

    now = datetime.datetime.now()
    quiet = f"{(now - datetime.timedelta(minutes=5)):%H:%M}-{(now + datetime.timedelta(minutes=30)):%H:%M}"
    save_alerts(stack, quiet, [
        {"name": "quiet_normal", "keywords": "退货", "level": "normal"},
        {"name": "loud_critical", "keywords": "退货", "level": "critical"},
    ])
    stack.buyer_says("buyer-quiet", "可以退货吗")
    wait_for(lambda: "loud_critical" in alert_names(stack), what="the critical alert")
    assert "quiet_normal" not in alert_names(stack), "a normal alert keeps quiet in the quiet hours"


def test_catastrophic_expression_does_not_stall_replies(stack):
    add_rule(stack, pattern="(a+)+$", match_type="regex", reply_text="never", priority="500")
    save_alerts(stack, "", [{"name": "slow", "regex_patterns": ["(x+x+)+y"]}])
    started = time.monotonic()
    stack.buyer_says("buyer-regex", "a" * 40 + "!" + "x" * 40)
    stack.wait_for_buyer_view("buyer-regex", lambda m: seller_texts(m), timeout=20)
    assert time.monotonic() - started < 10
    assert seller_texts(stack.buyer_view("buyer-regex"))[0].startswith("AI回复：")
