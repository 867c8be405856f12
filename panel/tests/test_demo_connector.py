"""The demo marketplace's connector against the real demo marketplace process."""

from __future__ import annotations

import asyncio
import json
import logging
import sys
from pathlib import Path

import pytest
import websockets

REPO_ROOT = Path(__file__).resolve().parents[2]
if str(REPO_ROOT) not in sys.path:
    sys.path.insert(0, str(REPO_ROOT))

from marketplace.connector import (  # noqa: E402
    Authorisation,
    AuthorisationExpired,
    AuthorisationInvalid,
    BuyerMessage,
    CaptchaChallenge,
    CaptchaFinished,
    ConnectionLost,
    ConnectionRestored,
    MarketplaceUnavailable,
    OrderEvent,
    RiskPaused,
    RiskResumed,
    SendRejected,
    open_connector,
)
from marketplace.demo_connector import DemoMarketConnector  # noqa: E402
from demo_market.process import start_demo_market  # noqa: E402

CAMERA = "item-camera"


@pytest.fixture(scope="module")
def market():
    running = start_demo_market()
    yield running
    running.stop()


@pytest.fixture
def fresh_market():
    running = start_demo_market()
    yield running
    running.stop()


def connector_for(market, token=None, **options) -> DemoMarketConnector:
    return DemoMarketConnector(Authorisation("demo", market.url, "shop-demo", token or market.token), **options)


async def next_event(events, kind, timeout=5.0):
    while True:
        event = await asyncio.wait_for(events.__anext__(), timeout)
        if isinstance(event, kind):
            return event


async def in_thread(function, *args):
    return await asyncio.get_running_loop().run_in_executor(None, function, *args)


def test_messages_replies_items_and_history(market):
    async def scenario():
        connector = open_connector(Authorisation("demo", market.url, "shop-demo", market.token))
        account = await connector.connect()
        assert (account.account_id, account.account_name, account.is_demo) == ("shop-demo", "演示小店", True)
        events = connector.events().__aiter__()
        await in_thread(market.post, "/api/driver/messages", {"buyer_id": "k-1", "item_id": CAMERA, "content": "能便宜吗"})
        message = await next_event(events, BuyerMessage)
        assert (message.buyer_id, message.item_id, message.text) == ("k-1", CAMERA, "能便宜吗")
        message_id = await connector.send_message(message.conversation_id, "最低价了")
        assert message_id.startswith("m-")
        with pytest.raises(SendRejected) as rejected:
            await connector.send_message(message.conversation_id, "   ")
        assert rejected.value.code == "invalid_content"
        with pytest.raises(SendRejected) as unknown:
            await connector.send_message("conv-unknown", "hi")
        assert unknown.value.code == "unknown_conversation"
        items = await connector.list_items()
        camera = await connector.get_item(CAMERA)
        missing = await connector.get_item("item-none")
        history = await connector.past_conversations()
        recent = await connector.past_conversations(since=message.sent_at - 1)
        await connector.close()
        await connector.close()  # a second close is harmless
        return items, camera, missing, history, recent

    items, camera, missing, history, recent = asyncio.run(scenario())
    seen = market.get("/api/driver/conversations/k-1").json()["messages"]
    assert [(m["role"], m["content"]) for m in seen] == [("buyer", "能便宜吗"), ("seller", "最低价了")]
    assert {item.item_id for item in items} >= {CAMERA, "item-bike", "item-books", "item-kettle"}
    assert camera.price_fen == 68000 and camera.image_url.endswith("/static/items/camera.svg") and missing is None
    assert history[0].buyer_name == "小林" and history[0].messages[0].role == "buyer"
    assert [c.buyer_id for c in recent] == ["k-1"]


def test_refused_and_unreachable(market):
    async def scenario():
        with pytest.raises(AuthorisationInvalid):
            await connector_for(market, token="not-a-token").connect()
        unreachable = DemoMarketConnector(Authorisation("demo", "http://127.0.0.1:9", "shop-demo", "x"))
        with pytest.raises(MarketplaceUnavailable):
            await unreachable.connect()
        with pytest.raises(MarketplaceUnavailable):
            open_connector(Authorisation("korvel", "https://example.invalid", "a", "t"))

    asyncio.run(scenario())


def test_acknowledged_events_are_not_delivered_again_after_a_bot_restart(fresh_market):
    market = fresh_market

    async def scenario():
        first = connector_for(market)
        await first.connect()
        events = first.events().__aiter__()
        for text in ("一", "二", "三"):
            await in_thread(market.post, "/api/driver/messages", {"buyer_id": "k-2", "item_id": CAMERA, "content": text})
        received = [await next_event(events, BuyerMessage) for _ in range(3)]
        await first.acknowledge(received[0])
        await first.list_items()  # the acknowledgement has reached the marketplace
        await first.close()  # like a bot that died before storing the rest
        second = connector_for(market)
        await second.connect()
        again = second.events().__aiter__()
        replayed = [await next_event(again, BuyerMessage) for _ in range(2)]
        await second.close()
        return [e.text for e in replayed]

    assert asyncio.run(scenario()) == ["二", "三"]


def test_reconnects_after_the_marketplace_restarts(tmp_path):
    market = start_demo_market(data_dir=tmp_path)
    port, token = market.port, market.token

    async def scenario():
        nonlocal market
        connector = connector_for(market, reconnect_pauses=(0.1, 0.2))
        await connector.connect()
        events = connector.events().__aiter__()
        await in_thread(market.stop)
        lost = await next_event(events, ConnectionLost)
        assert lost.retry_in == 0.1
        market = await in_thread(lambda: start_demo_market(port=port, data_dir=tmp_path, token=token))
        restored = await next_event(events, ConnectionRestored, timeout=15)
        assert restored.account.account_id == "shop-demo"
        await in_thread(market.post, "/api/driver/messages", {"buyer_id": "k-3", "item_id": CAMERA, "content": "又来了"})
        message = await next_event(events, BuyerMessage)
        await connector.close()
        return message

    try:
        assert asyncio.run(scenario()).text == "又来了"
    finally:
        market.stop()


def test_orders_risk_verification_and_expired_authorisation(fresh_market):
    market = fresh_market

    async def scenario():
        connector = connector_for(market)
        await connector.connect()
        events = connector.events().__aiter__()
        await in_thread(market.post, "/api/driver/orders", {"buyer_id": "k-4", "item_id": "item-books"})
        placed, paid = await next_event(events, OrderEvent), await next_event(events, OrderEvent)
        assert (placed.kind, paid.kind, paid.amount_fen, paid.buyer_id) == ("placed", "paid", 4500, "k-4")

        await in_thread(market.post, "/api/driver/risk", {"message": "请完成验证"})
        paused = await next_event(events, RiskPaused)
        assert paused.message == "请完成验证"
        with pytest.raises(SendRejected) as refused:
            await connector.send_message(paid.conversation_id, "你好")
        assert refused.value.code == "risk_paused"

        challenge = await in_thread(market.post, "/api/driver/captcha", {"expires_in": 30})
        required = await next_event(events, CaptchaChallenge)
        assert required.challenge_id == challenge.json()["challenge_id"] and required.url.startswith(market.url)
        await in_thread(market.post, f"/api/driver/captcha/{required.challenge_id}/solve", {"outcome": "complete"})
        finished = await next_event(events, CaptchaFinished)
        assert finished.status == "complete"
        await next_event(events, RiskResumed)
        assert (await connector.send_message(paid.conversation_id, "你好")).startswith("m-")

        await in_thread(market.post, "/api/driver/auth/expire", {})
        expired = await next_event(events, AuthorisationExpired)
        assert expired.message
        with pytest.raises(StopAsyncIteration):
            await asyncio.wait_for(events.__anext__(), 5)
        with pytest.raises(AuthorisationInvalid):
            await connector.send_message(paid.conversation_id, "还在吗")
        await connector.close()

    asyncio.run(scenario())


def test_a_pause_that_began_before_connecting_is_reported(fresh_market):
    market = fresh_market
    market.post("/api/driver/risk", {"message": "暂停中"})

    async def scenario():
        connector = connector_for(market)
        await connector.connect()
        event = await next_event(connector.events().__aiter__(), RiskPaused)
        await connector.close()
        return event

    assert asyncio.run(scenario()).message == "暂停中"


def test_malformed_frames_are_logged_and_skipped(caplog):
    """A marketplace that sends frames the connector cannot use (a loopback
    server speaking the seller protocol)."""
    garbage = [
        "not json",
        "[1, 2, 3]",
        json.dumps({"no": "type"}),
        json.dumps({"type": "mystery"}),
        json.dumps({"type": "buyer_message", "seq": 1}),  # fields missing
        json.dumps({"type": "order", "kind": "refunded", "seq": 2}),
        json.dumps({"type": "buyer_message", "seq": "x", "conversation_id": 1}),
    ]
    good = {
        "type": "buyer_message", "seq": 3, "conversation_id": "c", "buyer_id": "b", "buyer_name": "B",
        "item_id": "i", "message_id": "m-1", "content": "正常消息", "sent_at": 1.0,
    }

    async def marketplace(socket, *_):
        await socket.recv()  # hello
        await socket.send(json.dumps({"type": "welcome", "protocol": 1, "account_id": "shop-demo", "account_name": "演示小店"}))
        for frame in garbage:
            await socket.send(frame)
        await socket.send(b"\xff\xfe binary")
        await socket.send(json.dumps(good))
        await socket.wait_closed()

    async def scenario():
        server = await websockets.serve(marketplace, "127.0.0.1", 0)
        port = server.sockets[0].getsockname()[1]
        connector = DemoMarketConnector(Authorisation("demo", f"http://127.0.0.1:{port}", "shop-demo", "secret-token-xyz"))
        await connector.connect()
        event = await next_event(connector.events().__aiter__(), BuyerMessage)
        skipped = connector.skipped_frames
        await connector.close()
        server.close()
        await server.wait_closed()
        return event, skipped

    with caplog.at_level(logging.WARNING, logger="korvel.bot.demo_market"):
        event, skipped = asyncio.run(scenario())
    assert event.text == "正常消息"
    assert skipped == len(garbage) + 1
    assert sum("skipped a frame" in record.getMessage() for record in caplog.records) == skipped
    assert "secret-token-xyz" not in caplog.text
