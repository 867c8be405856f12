"""The marketplace ends the shop's authorisation in the middle of the bot's
work, end to end (panel, bot, demo marketplace, fake model as real
processes): a reply decided while the authorisation ended is kept and goes
out once after the new scan, a message written meanwhile is answered then,
a command the seller queued meanwhile is carried out instead of staying
stuck, and the workbench said so in between."""

from __future__ import annotations

import json
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

from conversation_stack import ConversationStack, wait_for  # noqa: E402
from fake_model_server import text  # noqa: E402


@pytest.fixture(scope="module")
def stack(tmp_path_factory):
    with ConversationStack(tmp_path_factory.mktemp("auth-ends")) as running:
        running.start_bot()
        yield running


def replies_to(stack: ConversationStack, buyer: str, asked: str) -> list[str]:
    messages = stack.buyer_view(buyer)
    index = next((i for i, m in enumerate(messages) if m["role"] == "buyer" and m["content"] == asked), None)
    if index is None:
        return []
    replies = []
    for message in messages[index + 1:]:
        if message["role"] == "buyer":
            break
        replies.append(message["content"])
    return replies


def test_the_authorisation_ends_during_a_reply_and_nothing_is_lost(stack):
    # the model takes its time: the marketplace ends the authorisation meanwhile
    stack.model.when("最低多少钱", text("最低 620，不能再少了", delay=1.2))
    stack.buyer_says("slow-buyer", "最低多少钱")
    wait_for(lambda: any("最低多少钱" in json.dumps(r.body, ensure_ascii=False) for r in stack.model.requests), what="the model asked")
    stack.market.post("/api/driver/auth/expire", json={"account_id": "shop-demo"}).raise_for_status()

    status = wait_for(lambda: (lambda s: s if not s["korvel_authorization_ready"] else None)(stack.status()), 6,
                      what="the workbench seeing the end")
    assert status["service_health"]["state"] == "connection_error"
    assert status["onboarding"]["cookie_ok"] is False
    time.sleep(2.0)  # the model has answered by now (within its 2 s limit); the reply could not go out
    assert replies_to(stack, "slow-buyer", "最低多少钱") == []

    # meanwhile: another buyer writes, and the seller queues a reply by hand
    stack.model.when("明天能发货吗", text("明天一早发货"))
    stack.buyer_says("late-buyer", "明天能发货吗")
    conversation = stack.conversation_of("slow-buyer")
    command_id = stack.command(conversation["conversation_id"], "send", content="稍等，我马上处理")
    assert stack.client.get(f"/api/commands/{command_id}/status").json()["command"]["status"] == "queued"

    # the new scan: the reception comes back and every piece of work is done once
    stack.authorise_shop()
    wait_for(lambda: stack.status()["service_ready"], 20, what="the reception after the new scan")
    assert stack.command_done(command_id, 15)["status"] == "success"
    wait_for(lambda: len(replies_to(stack, "slow-buyer", "最低多少钱")) == 2, 20, what="the kept reply and the seller's")
    assert sorted(replies_to(stack, "slow-buyer", "最低多少钱")) == sorted(["最低 620，不能再少了", "稍等，我马上处理"])
    assert wait_for(lambda: replies_to(stack, "late-buyer", "明天能发货吗"), 20, what="the message written meanwhile") \
        == ["明天一早发货"]
    time.sleep(1.0)
    assert len(replies_to(stack, "slow-buyer", "最低多少钱")) == 2, "nothing is sent twice"
    accounts = stack.client.get("/api/korvel/accounts").json()["accounts"]
    assert [(a["user_id"], a["status"]) for a in accounts] == [("shop-demo", "valid")]
