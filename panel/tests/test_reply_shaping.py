"""Reply rules, prompt templates, items and alerts: the server's validation
over HTTP against the real panel, and the matching rules as tables."""

from __future__ import annotations

import asyncio
import datetime
import time
from pathlib import Path

import pytest

from reply.sources import BotAlert, ReplyContext
from reply.business_alerts import BusinessAlertSink
from services import alerts as alert_service
from services import seller_regex
from services.items import ItemService, offered_prices, undercuts_floor
from services.reply_rules import SqliteReplyRules, validate_form, RuleInputError
from storage.database import Database
from storage.migration import migrate_database


@pytest.fixture
def database(tmp_path):
    db = Database(tmp_path / "data" / "panel.db")
    db.path.parent.mkdir(parents=True)
    migrate_database(db)
    return db


@pytest.fixture(scope="module")
def client(shared_panel):
    with shared_panel.client() as http:
        shared_panel.login(http)
        yield http


# -- reply rules ------------------------------------------------------------------


RULE = {"scope": "global", "match_type": "contains", "priority": "100", "response_type": "text",
        "reply_text": "在的", "cooldown_seconds": "60", "pattern": "在吗", "enabled": "1"}


@pytest.mark.parametrize("change, message", [
    ({"scope": "shop"}, "作用范围"),
    ({"scope": "item", "item_id": ""}, "商品 ID"),
    ({"match_type": "like"}, "匹配方式"),
    ({"response_type": "email"}, "动作"),
    ({"pattern": "   "}, "匹配内容"),
    ({"pattern": "x" * 501}, "最多 500"),
    ({"match_type": "regex", "pattern": "(abc"}, "正则表达式无效"),
    ({"reply_text": ""}, "回复内容"),
    ({"priority": "high"}, "优先级必须是整数"),
    ({"cooldown_seconds": "-1"}, "冷却时间"),
    ({"enabled": "maybe"}, "启用状态"),
])
def test_rule_form_is_validated_with_a_message(client, change, message):
    answer = client.post("/api/reply-rules", data=RULE | change)
    assert answer.status_code == 400 and message in answer.json()["message"]


def test_rule_lifecycle_and_dependent_fields(client):
    created = client.post("/api/reply-rules", data=RULE | {"scope": "global", "item_id": "item-1",
                                                          "response_type": "manual", "reply_text": "x"}).json()
    rule_id = created["id"]
    rule = next(r for r in client.get("/api/reply-rules").json()["rules"] if r["id"] == rule_id)
    assert (rule["item_id"], rule["reply_text"], rule["enabled"], rule["hit_count"]) == ("", "", True, 0)
    assert client.post(f"/api/reply-rules/{rule_id}", data=RULE | {"scope": "item", "item_id": "item-1"}).json()["success"]
    assert client.post(f"/api/reply-rules/{rule_id}/toggle", data={"enabled": "0"}).json()["success"]
    tested = client.post("/api/reply-rules/test", data={"text": "在吗", "item_id": "item-1"}).json()
    assert tested["matched"] is False, "a disabled rule does not match"
    client.post(f"/api/reply-rules/{rule_id}/toggle", data={"enabled": "1"})
    assert client.post("/api/reply-rules/test", data={"text": "在吗", "item_id": "item-2"}).json()["matched"] is False
    tested = client.post("/api/reply-rules/test", data={"text": "老板在吗", "item_id": "item-1"}).json()
    assert tested["rule"] == {"id": rule_id, "pattern": "在吗", "response_type": "text"}
    assert client.post(f"/api/reply-rules/{rule_id}/delete").json()["success"]
    assert client.post(f"/api/reply-rules/{rule_id}/delete").status_code == 404
    assert client.post("/api/reply-rules/abc/toggle", data={"enabled": "1"}).status_code == 400


def context(text, buyer="b1", item=""):
    return ReplyContext("shop", "conv-" + buyer, buyer, buyer, item, text, time.time())


def test_matching_order_scope_and_cooldown(database):
    clock = [1000.0]
    source = SqliteReplyRules(database, clock=lambda: clock[0])
    from services.reply_rules import ReplyRuleService

    rules = ReplyRuleService(database, clock=lambda: clock[0])
    low = rules.create(RULE | {"pattern": "价格", "reply_text": "low", "priority": "10"})
    high = rules.create(RULE | {"pattern": "价格", "reply_text": "high", "priority": "200", "cooldown_seconds": "60"})
    item = rules.create(RULE | {"scope": "item", "item_id": "item-9", "pattern": "价格", "reply_text": "item",
                                "priority": "300"})
    exact = rules.create(RULE | {"match_type": "exact", "pattern": "OK", "reply_text": "exact"})
    assert source.match(context("价格多少", item="item-9")).reply == "item"
    assert source.match(context("价格多少", "b2")).reply == "high"
    assert source.match(context("价格多少", "b2")).reply == "low", "inside the cooldown the next rule answers"
    assert source.match(context("价格多少", "b3")).reply == "high", "another buyer has no cooldown"
    clock[0] += 61
    assert source.match(context("价格多少", "b2")).reply == "high"
    assert source.match(context(" ok ")).reply == "exact" and source.match(context("ok吗")) is None
    rules.toggle(high, False)
    assert source.match(context("价格多少", "b4")).reply == "low", "the cache follows a toggle"
    assert {r["id"]: r["hit_count"] for r in rules.list()}[high] == 3
    del low, item, exact


# -- seller expressions -----------------------------------------------------------


def test_catastrophic_pattern_gives_up_within_its_time_limit():
    started = time.perf_counter()
    assert seller_regex.search("(a+)+$", "a" * 5000 + "!", timeout=0.05) is None
    assert time.perf_counter() - started < 1.0
    assert seller_regex.search(r"\d{3}", "abc 123") == "123"
    with pytest.raises(seller_regex.PatternError, match="正则表达式无效"):
        seller_regex.compile_pattern("[abc")


# -- prompt templates ---------------------------------------------------------------


@pytest.mark.parametrize("name", ["../x.txt", "/tmp/x.txt", "x.py", "a/b.txt", "..", ".hidden.txt", "x.txt/", "", "x.txt\x00"])
def test_template_names_that_are_not_plain_file_names_are_refused(client, shared_panel, name):
    client.get("/api/prompts")  # the built-in templates exist
    tree = Path(shared_panel.user_data).parent
    before = sorted(str(p) for p in tree.rglob("*") if not p.name.endswith(("-wal", "-shm", ".log")))
    answer = client.post("/api/prompts/save", data={"name": name, "content": "pwned"})
    assert answer.status_code == 400 and not answer.json()["success"]
    assert client.get("/api/prompts/get", params={"name": name}).status_code in (400, 404)
    assert sorted(str(p) for p in tree.rglob("*") if not p.name.endswith(("-wal", "-shm", ".log"))) == before
    assert not Path("/tmp/x.txt").exists() or Path("/tmp/x.txt").read_text() != "pwned"


def test_templates_list_load_and_save(client):
    names = [p["name"] for p in client.get("/api/prompts").json()["prompts"]]
    assert {"default_prompt.txt", "price_prompt.txt", "tech_prompt.txt", "classify_prompt.txt"} <= set(names)
    saved = client.post("/api/prompts/save", data={"name": "my_prompt.txt", "content": "你好\r\n世界"}).json()
    assert saved["success"] and saved["size"] == len("你好\n世界".encode())
    loaded = client.get("/api/prompts/get", params={"name": "my_prompt.txt"}).json()
    assert loaded["content"] == "你好\n世界" and loaded["modified"]
    too_big = client.post("/api/prompts/save", data={"name": "big.txt", "content": "x" * 70000})
    assert too_big.status_code == 400


# -- items ----------------------------------------------------------------------------


@pytest.mark.parametrize("body, message", [
    ([], "JSON 对象"),
    ({"item_id": ""}, "商品 ID"),
    ({"item_id": "i", "floor_price": "abc"}, "底价必须是数字"),
    ({"item_id": "i", "floor_price": -1}, "底价必须是"),
    ({"item_id": "i", "floor_price": True}, "底价必须是数字"),
    ({"item_id": "i", "selling_points": "a"}, "卖点必须是列表"),
    ({"item_id": "i", "faqs": [["q", "a"]]}, "常见问题格式"),
    ({"item_id": "unknown-item"}, "商品不存在"),
])
def test_item_save_is_validated(client, body, message):
    answer = client.post("/api/items/save", json=body)
    assert answer.status_code in (400, 404) and message in answer.json()["message"]


class ListingUnsupported:
    """A marketplace connection whose client cannot list items."""

    def __init__(self, _authorisation) -> None:
        self.closed = False

    async def connect(self):
        return None

    async def list_items(self):
        raise NotImplementedError

    async def close(self):
        self.closed = True


def test_sync_without_item_listing_keeps_local_items(database):
    service = ItemService(database)
    answer = asyncio.run(service.sync(object(), ListingUnsupported))
    assert answer["code"] == "items_sync_endpoint_unavailable" and not answer["success"]
    assert "已保留本地商品资料" in answer["message"]
    assert asyncio.run(service.sync(None, ListingUnsupported))["code"] == "authorization_required"


@pytest.mark.parametrize("reply, floor, undercut", [
    ("最低 500 元", 600, True),
    ("给你 ¥550", 600, True),
    ("600 元可以", 600, False),
    ("500包邮给你", 600, True),
    ("3 天内发货，价格 680", 600, False),
    ("可以，520吧", 600, True),
    ("2 天发货", 600, False),
    ("这款是 2019 年的型号", 600, False),
    ("编号 12345 的那台", 600, False),
    ("500 元", None, False),
])
def test_floor_price_check(reply, floor, undercut):
    assert undercuts_floor(reply, floor) is undercut, offered_prices(reply)


# -- alerts ---------------------------------------------------------------------------


def test_presets_are_the_built_in_table(client):
    presets = {p["name"]: p for p in client.get("/api/business_alerts").json()["presets"]}
    assert list(presets) == ["buyer_paid", "buyer_complaint", "buyer_after_sale", "buyer_asking_delivery_time",
                             "buyer_now_asking", "ai_sent_wechat", "buyer_sent_wechat", "buyer_ask_for_wechat"]
    assert presets["buyer_paid"]["keywords"][:3] == ["拍下了", "已拍下", "[我已拍下"] and len(presets["buyer_paid"]["keywords"]) == 13
    assert (presets["ai_sent_wechat"]["role"], presets["ai_sent_wechat"]["cooldown_seconds"]) == ("assistant", 1800)
    assert all(p["enabled"] for p in presets.values())
    rules = alert_service.normalise_config({"rules": list(presets.values())})["rules"]
    watch = {r["name"]: r for r in rules}

    def hits(name, text):
        rule = watch[name] | {"_folded": [k.casefold() for k in watch[name]["keywords"]]}
        return alert_service.matched_term(rule, text, text.casefold()) is not None

    assert hits("ai_sent_wechat", "加我 VX: abc_123") and hits("ai_sent_wechat", "电话13812345678")
    assert not hits("ai_sent_wechat", "wx 12") and not hits("ai_sent_wechat", "12812345678")
    assert hits("buyer_sent_wechat", "v是 wangxiao88") and hits("buyer_sent_wechat", "微信：abcd")
    assert hits("buyer_sent_wechat", "手机号 13912345678") and not hits("buyer_sent_wechat", "vip会员")


@pytest.mark.parametrize("quiet, ok", [("7:00-9:00", False), ("07:00-09:00", True), ("", True), ("24:00-01:00", False),
                                       ("23:00-07:00", True), ("23:00", False)])
def test_quiet_hours_format(client, quiet, ok):
    answer = client.post("/api/business_alerts/save", json={"global": {"quiet_hours": quiet}, "rules": []})
    assert answer.json()["success"] is ok
    if not ok:
        assert answer.json()["message"] == alert_service.MESSAGE_QUIET_HOURS


@pytest.mark.parametrize("rules, message", [
    ([{"name": "bad-name", "keywords": "a"}], "规则唯一标识只能包含字母、数字和下划线！"),
    ([{"name": "a", "keywords": ""}], "关键词和正则表达式不能同时为空！"),
    ([{"name": "a", "keywords": "x"}, {"name": "a", "keywords": "y"}], "规则标识 “a” 已存在，请使用其他名称！"),
    ([{"name": "a", "regex_patterns": "(x"}], "正则表达式无效"),
])
def test_alert_rules_are_validated(client, rules, message):
    answer = client.post("/api/business_alerts/save", json={"global": {}, "rules": rules}).json()
    assert not answer["success"] and message in answer["message"]


def test_alert_config_is_normalised_on_save(client):
    saved = client.post("/api/business_alerts/save", json={"global": {"daily_limit_per_rule": "x"}, "rules": [
        {"name": "n1", "keywords": "a，b\nc,a", "regex_patterns": "x{2,}\ny", "role": "seller", "level": "urgent",
         "cooldown_seconds": "soon"}]}).json()
    assert saved["success"], saved
    config = client.get("/api/business_alerts").json()["config"]
    assert config["global"] == {"quiet_hours": "", "daily_limit_per_rule": 20, "skip_when_manual": True}
    assert config["rules"] == [{"name": "n1", "title": "n1", "role": "buyer", "keywords": ["a", "b", "c"],
                                "regex_patterns": ["x{2,}", "y"], "level": "normal", "cooldown_seconds": 300,
                                "enabled": True}]


def test_alert_limits_and_skip_when_manual(database):
    clock = [datetime.datetime(2026, 1, 5, 12, 0).timestamp()]
    store = alert_service.AlertConfigStore(database)
    store.save({"global": {"daily_limit_per_rule": 2}, "rules": [
        {"name": "paid", "keywords": "付款了", "cooldown_seconds": 0},
        {"name": "ai", "role": "assistant", "keywords": "付款了"}]}, 1.0)
    sent = []
    sink = BusinessAlertSink(database, phone=lambda kind, text: sent.append(kind))
    try:
        def buyer(conversation):
            return sink.deliver(BotAlert("buyer_message", "", "shop", conversation, "b", "", "我付款了", ts=clock[0]))

        assert [e["rule_name"] for e in buyer("c1")] == ["paid"]
        assert len(buyer("c1")) == 1 and buyer("c1") == [], "at most the daily limit"
        clock[0] += 24 * 3600
        with database.transaction() as connection:
            connection.execute("INSERT INTO conversations (conversation_id, manual_mode, created_at, updated_at)"
                               " VALUES ('c2', 1, 0, 0)")
        assert buyer("c2") == [], "nothing for a conversation taken over"
        assert sent == ["paid", "paid"]
    finally:
        sink.close()
