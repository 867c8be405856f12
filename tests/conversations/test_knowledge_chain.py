"""The knowledge base changes what the bot answers, end to end: the panel,
the bot, the demo marketplace and the fake model as real processes. A stored
pair answers without the model, only confirmed facts reach the model's
prompt, and a placed order gets the seller's order message."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

from conversation_stack import ConversationStack, wait_for  # noqa: E402
from fake_model_server import error, text  # noqa: E402


def authorise(stack: ConversationStack, account_id: str = "shop-demo") -> None:
    """The seller authorises the demo shop by QR code; the test plays the phone."""
    client = stack.client
    started = client.post("/api/qr_login/start", json={"force_new": True}).json()
    assert started["success"], started
    session_id = started["qr_url"].rstrip("/").rsplit("/", 1)[-1]
    assert stack.market.get(started["qr_url"]).status_code == 200
    stack.market.post(f"/api/qr/sessions/{session_id}/confirm", json={"account_id": account_id}).raise_for_status()
    wait_for(lambda: client.get("/api/qr_login/status", params={"session_id": started["session_id"]}).json()["status"] == "success",
             what="QR confirmed")
    applied = client.post("/api/qr_login/apply", data={"session_id": started["session_id"]}).json()
    assert applied["success"], applied


@pytest.fixture(scope="module")
def stack(tmp_path_factory):
    with ConversationStack(tmp_path_factory.mktemp("kb-chain")) as running:
        client = running.client
        authorise(running)
        scope = wait_for(lambda: client.get("/api/kb").json()["account_scope"], what="account scope")
        saved = client.post("/api/kb/save", json={"account_scope": scope, "kb": [
            {"q": "可以包邮吗", "a": "江浙沪包邮，其他地区补10元运费。", "domain": "sales_service"},
            {"q": "能不能私下转账", "a": "只走平台交易，不私下转账。", "domain": "forbidden"},
        ]}).json()
        assert saved["success"], saved
        facts = {}
        for title, status in (("周末也能发货", "confirmed"), ("老客户打八折", "confirmed"), ("草稿：满减活动", "draft")):
            answer = client.post("/api/kb/facts/save", json={"account_scope": scope, "title": title, "fact_type": "rule",
                                                               "status": status, "content": {"rule": title}}).json()
            facts[title] = answer["fact"]
        revoked = facts["老客户打八折"]
        assert client.post("/api/kb/facts/revoke", json={"account_scope": scope, "fact_id": revoked["fact_id"],
                                                          "expected_revision": revoked["revision"]}).json()["success"]
        client.post("/api/kb/prompt/save", json={"account_scope": scope, "compiled_prompt": "- 当买家砍价时说已是底价"})
        client.post("/api/settings/preferences", json={"post_order_reply_enabled": True,
                                                       "post_order_reply_template": "感谢拍下，今天内发货～"})
        running.start_bot()
        yield running


def test_a_stored_pair_answers_without_the_model(stack):
    stack.model.reset()
    stack.model.script(error(503), error(503), error(503))  # the model is down
    stack.buyer_says("buyer-kb-1", "可以包邮吗？")
    messages = stack.wait_for_buyer_view("buyer-kb-1", lambda m: any(x["role"] == "seller" for x in m))
    assert [m["content"] for m in messages if m["role"] == "seller"] == ["江浙沪包邮，其他地区补10元运费。"]
    assert stack.model.requests == []


def test_only_confirmed_facts_and_the_seller_rules_reach_the_prompt(stack):
    stack.model.reset()
    stack.model.script(text("好的，周末也发货。"))
    stack.buyer_says("buyer-kb-2", "周末发货吗，老客户有优惠吗")
    stack.wait_for_buyer_view("buyer-kb-2", lambda m: any(x["role"] == "seller" for x in m))
    system = stack.model.requests[0].messages[0]["content"]
    assert "周末也能发货" in system
    assert "当买家砍价时说已是底价" in system
    assert "只走平台交易，不私下转账。" in system  # a forbidden-domain pair steers the model
    assert "老客户打八折" not in system  # revoked
    assert "满减活动" not in system  # draft


def test_a_placed_order_gets_the_order_message(stack):
    stack.buyer_says("buyer-kb-3", "可以包邮吗")
    stack.wait_for_buyer_view("buyer-kb-3", lambda m: any(x["role"] == "seller" for x in m))
    answer = stack.market.post("/api/driver/orders", json={"buyer_id": "buyer-kb-3", "item_id": "item-camera", "pay": False})
    answer.raise_for_status()
    messages = stack.wait_for_buyer_view("buyer-kb-3", lambda m: any(x["content"] == "感谢拍下，今天内发货～" for x in m))
    assert sum(1 for m in messages if m["content"] == "感谢拍下，今天内发货～") == 1
