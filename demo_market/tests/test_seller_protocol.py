"""The seller WebSocket protocol against the real demo marketplace process."""

from __future__ import annotations

import asyncio
import json
import signal

import pytest
import websockets

from demo_market.process import start_demo_market

CAMERA = "item-camera"


async def open_seller(market, token=None, **hello):
    socket = await websockets.connect(market.ws_url)
    await socket.send(json.dumps({"type": "hello", "protocol": 1, "token": token or market.token, **hello}))
    welcome = json.loads(await asyncio.wait_for(socket.recv(), 5))
    return socket, welcome


async def next_frame(socket, kind=None, timeout=5.0):
    while True:
        frame = json.loads(await asyncio.wait_for(socket.recv(), timeout))
        if kind is None or frame["type"] == kind:
            return frame


def buyer_says(market, buyer_id, content, item_id=CAMERA):
    response = market.post("/api/driver/messages", {"buyer_id": buyer_id, "item_id": item_id, "content": content})
    assert response.status_code == 200, response.text
    return response.json()


def test_hello_message_reply_and_what_the_buyer_sees(fresh_market):
    market = fresh_market
    async def scenario():
        socket, welcome = await open_seller(market)
        assert welcome["type"] == "welcome" and welcome["protocol"] == 1
        assert (welcome["account_id"], welcome["account_name"], welcome["is_demo"]) == ("shop-demo", "演示小店", True)
        sent = buyer_says(market, "b-1", "还在吗？")
        event = await next_frame(socket, "buyer_message")
        assert event["content"] == "还在吗？" and event["buyer_id"] == "b-1" and event["item_id"] == CAMERA
        assert event["message_id"] == sent["message_id"] and event["seq"] == 1
        await socket.send(json.dumps({"type": "send_message", "client_id": "c1", "conversation_id": event["conversation_id"], "content": "在的"}))
        ack = await next_frame(socket, "ack")
        assert ack["client_id"] == "c1" and ack["message_id"].startswith("m-") and ack["duplicate"] is False
        # the same client id again: the first message id, no second message
        await socket.send(json.dumps({"type": "send_message", "client_id": "c1", "conversation_id": event["conversation_id"], "content": "在的"}))
        again = await next_frame(socket, "ack")
        assert again["message_id"] == ack["message_id"] and again["duplicate"] is True
        await socket.close()

    asyncio.run(scenario())
    messages = market.get("/api/driver/conversations/b-1").json()["messages"]
    assert [(m["role"], m["content"]) for m in messages] == [("buyer", "还在吗？"), ("seller", "在的")]


@pytest.mark.parametrize(
    "hello, code, close_code",
    [
        ({"type": "hello", "protocol": 1, "token": "wrong"}, "auth_failed", 4401),
        ({"type": "hello", "protocol": 2, "token": None}, "unsupported_protocol", 4400),
        ({"type": "ping"}, "hello_required", 4400),
        ({"type": "hello", "protocol": 1}, "auth_failed", 4401),
    ],
)
def test_refused_handshakes(market, hello, code, close_code):
    async def scenario():
        socket = await websockets.connect(market.ws_url)
        frame = dict(hello)
        if frame.get("token", "") is None:
            frame["token"] = market.token
        await socket.send(json.dumps(frame))
        error = json.loads(await asyncio.wait_for(socket.recv(), 5))
        assert error["type"] == "error" and error["code"] == code
        with pytest.raises(websockets.ConnectionClosed):
            await asyncio.wait_for(socket.recv(), 5)
        assert socket.close_code == close_code

    asyncio.run(scenario())


def test_malformed_frames_are_answered_and_the_connection_stays(market):
    cases = [
        ("not json", "malformed_frame"),
        ("[1, 2]", "malformed_frame"),
        ('{"no_type": 1}', "malformed_frame"),
        ('{"type": "dance"}', "unknown_type"),
        ('{"type": "send_message", "client_id": "x", "conversation_id": "nope", "content": "hi"}', "unknown_conversation"),
        ('{"type": "send_message", "conversation_id": "nope", "content": "hi"}', "invalid_field"),
        ('{"type": "ack_events", "up_to": "many"}', "invalid_field"),
        ('{"type": "history", "limit": 0, "request_id": "h"}', "invalid_field"),
        ('{"type": "hello", "protocol": 1, "token": "again"}', "already_authenticated"),
        (json.dumps({"type": "ping", "padding": "x" * 70000}), "frame_too_large"),
    ]

    async def scenario():
        socket, _ = await open_seller(market)
        for text, code in cases:
            await socket.send(text)
            error = await next_frame(socket)
            assert (error["type"], error["code"]) == ("error", code), text
        await socket.send(json.dumps({"type": "ping", "request_id": "p"}))
        assert await next_frame(socket) == {"type": "pong", "request_id": "p"}
        await socket.close()

    asyncio.run(scenario())


def test_send_content_is_validated(market):
    buyer_says(market, "b-v", "hello")

    async def scenario():
        socket, _ = await open_seller(market)
        event = await next_frame(socket, "buyer_message")
        for content in ("", "   ", 42, None, "长" * 2001):
            await socket.send(json.dumps({"type": "send_message", "client_id": f"c-{content!r}"[:100], "conversation_id": event["conversation_id"], "content": content}))
            error = await next_frame(socket)
            assert (error["type"], error["code"]) == ("error", "invalid_content")
        await socket.close()

    asyncio.run(scenario())
    assert [m["role"] for m in market.get("/api/driver/conversations/b-v").json()["messages"]] == ["buyer"]


def test_items_item_and_history(market):
    async def scenario():
        socket, _ = await open_seller(market)
        await socket.send(json.dumps({"type": "list_items", "request_id": "i"}))
        items = await next_frame(socket, "items")
        assert items["request_id"] == "i"
        ids = {item["item_id"] for item in items["items"]}
        assert CAMERA in ids and "item-plant" not in ids  # the other shop's item
        await socket.send(json.dumps({"type": "get_item", "request_id": "one", "item_id": "item-bike"}))
        one = await next_frame(socket, "item")
        assert one["item"]["title"].startswith("通勤自行车") and one["item"]["price_fen"] == 35000
        await socket.send(json.dumps({"type": "get_item", "request_id": "none", "item_id": "item-plant"}))
        assert (await next_frame(socket, "item"))["item"] is None
        await socket.send(json.dumps({"type": "history", "request_id": "h"}))
        history = await next_frame(socket, "history")
        await socket.close()
        return items["items"], history["conversations"]

    items, history = asyncio.run(scenario())
    image = market.get(items[0]["image_url"].replace(market.url, ""))
    assert image.status_code == 200 and image.headers["content-type"].startswith("image/svg")
    assert [(c["buyer_id"], c["side"]) for c in history[:4]] == [
        ("buyer-xiaolin", "selling"), ("buyer-ajie", "selling"), ("buyer-mumu", "selling"), ("shop-demo", "buying")]
    # the shop asked the second shop as a buyer: the other party is named
    assert (history[3]["item_id"], history[3]["buyer_name"]) == ("item-plant", "二号小店")
    first = history[0]
    assert first["buyer_name"] == "小林" and first["messages"][0] == {**first["messages"][0], "role": "buyer", "content": "你好，相机还在吗？"}
    assert {m["role"] for m in first["messages"]} == {"buyer", "seller"}


def test_unacknowledged_events_come_again_after_a_reconnect(fresh_market):
    market = fresh_market
    async def scenario():
        socket, _ = await open_seller(market)
        for text in ("一", "二", "三"):
            buyer_says(market, "b-r", text)
        frames = [await next_frame(socket, "buyer_message") for _ in range(3)]
        await socket.send(json.dumps({"type": "ack_events", "up_to": frames[0]["seq"]}))
        await socket.send(json.dumps({"type": "ping", "request_id": "sync"}))
        await next_frame(socket, "pong")
        await socket.close()
        # a new connection gets everything after the acknowledged event ...
        again, welcome = await open_seller(market)
        assert welcome["acked_seq"] == frames[0]["seq"]
        replayed = [await next_frame(again, "buyer_message") for _ in range(2)]
        assert [f["content"] for f in replayed] == ["二", "三"]
        await again.close()
        # ... or after the one it names
        resumed, _ = await open_seller(market, resume_after=frames[2]["seq"])
        buyer_says(market, "b-r", "四")
        assert (await next_frame(resumed, "buyer_message"))["content"] == "四"
        await resumed.close()

    asyncio.run(scenario())


def test_orders_risk_pause_and_expired_authorisation(fresh_market):
    market = fresh_market
    async def scenario():
        socket, _ = await open_seller(market)
        order = market.post("/api/driver/orders", {"buyer_id": "b-o", "item_id": CAMERA}).json()
        placed, paid = await next_frame(socket, "order"), await next_frame(socket, "order")
        assert (placed["kind"], paid["kind"]) == ("placed", "paid")
        assert paid["order_id"] == order["order_id"] and paid["amount_fen"] == 68000 and order["status"] == "paid"

        market.post("/api/driver/risk", {"message": "操作太频繁"})
        paused = await next_frame(socket, "risk_paused")
        assert paused["message"] == "操作太频繁"
        await socket.send(json.dumps({"type": "send_message", "client_id": "r1", "conversation_id": paid["conversation_id"], "content": "你好"}))
        assert (await next_frame(socket, "error"))["code"] == "risk_paused"
        market.post("/api/driver/risk", {"action": "resume"})
        assert (await next_frame(socket, "risk_resumed"))["type"] == "risk_resumed"
        await socket.send(json.dumps({"type": "send_message", "client_id": "r2", "conversation_id": paid["conversation_id"], "content": "你好"}))
        assert (await next_frame(socket, "ack"))["client_id"] == "r2"

        expired = market.post("/api/driver/auth/expire", {}).json()
        assert expired["expired_tokens"] == 1
        assert (await next_frame(socket, "auth_expired"))["type"] == "auth_expired"
        with pytest.raises(websockets.ConnectionClosed):
            await asyncio.wait_for(socket.recv(), 5)
        assert socket.close_code == 4403
        refused = await websockets.connect(market.ws_url)
        await refused.send(json.dumps({"type": "hello", "protocol": 1, "token": market.token}))
        assert json.loads(await refused.recv())["code"] == "auth_expired"
        await refused.close()

    asyncio.run(scenario())


def test_foreign_web_origins_and_hosts_are_refused(market):
    async def scenario():
        with pytest.raises(websockets.InvalidStatusCode):
            await websockets.connect(market.ws_url, origin="http://evil.example")

    asyncio.run(scenario())
    response = market.get("/api/driver/accounts", headers={"Host": "rebound.example:8766"})
    assert response.status_code == 403


def test_a_killed_marketplace_keeps_what_it_answered_and_still_knows_the_client_ids(tmp_path):
    first = start_demo_market(data_dir=tmp_path)
    try:
        async def before():
            socket, _ = await open_seller(first)
            sent = buyer_says(first, "b-kill", "杀掉之前")
            event = await next_frame(socket, "buyer_message")
            await socket.send(json.dumps({"type": "send_message", "client_id": "r-kill", "conversation_id": event["conversation_id"], "content": "回复一次"}))
            ack = await next_frame(socket, "ack")
            await socket.close()
            return sent, event, ack

        sent, event, ack = asyncio.run(before())
        # at once, without a moment for a delayed write
        first.process.send_signal(signal.SIGKILL)
        first.process.wait(10)
    finally:
        first.stop()
    second = start_demo_market(data_dir=tmp_path, token=first.token)
    try:
        async def after():
            socket, welcome = await open_seller(second, resume_after=0)
            replayed = await next_frame(socket, "buyer_message")
            assert replayed["message_id"] == sent["message_id"]  # the event is still there for a seller that missed it
            await socket.send(json.dumps({"type": "send_message", "client_id": "r-kill", "conversation_id": event["conversation_id"], "content": "回复一次"}))
            again = await next_frame(socket, "ack")
            await socket.close()
            return again

        again = asyncio.run(after())
        assert again["duplicate"] is True and again["message_id"] == ack["message_id"]
        messages = second.get("/api/driver/conversations/b-kill").json()["messages"]
        assert [(m["role"], m["content"]) for m in messages] == [("buyer", "杀掉之前"), ("seller", "回复一次")]
        sent_ids = second.get("/api/driver/sent").json()["sent"]
        assert {"client_id": "r-kill", "message_id": ack["message_id"], "conversation_id": event["conversation_id"]} in sent_ids
    finally:
        second.stop()
