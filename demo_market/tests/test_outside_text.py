"""Text from outside (buyer page, driver API, seller frames) that is not
valid Unicode: an unpaired surrogate, which JSON allows as the escape
``\\ud800`` and UTF-8 cannot carry, is made U+FFFD at the edge. Delivery to a
connected seller, the buyers after it and the saving of the state go on."""

from __future__ import annotations

import asyncio
import json
import time

import httpx
import pytest

from demo_market.process import start_demo_market

from test_seller_protocol import CAMERA, next_frame, open_seller

# (what the JSON body carries, escaped as a client sends it; what is stored and delivered)
HOSTILE_TEXTS = [
    (r"\ud800", "\ufffd"),
    (r"还在吗\udfff？", "还在吗\ufffd？"),
    (r"\udc00\ud800 两个", "\ufffd\ufffd 两个"),
    (r"\ud83d\ude00 成对的还是表情", "\U0001F600 成对的还是表情"),
    (r"NUL\u0000在中间", "NUL\x00在中间"),
    (r"\u202e倒序\u202c", "\u202e倒序\u202c"),
]


def raw_post(market, path: str, body: str) -> httpx.Response:
    return market.client.post(path, content=body.encode("utf-8"), headers={"Content-Type": "application/json"})


@pytest.mark.parametrize("path", ["/api/driver/messages", "/api/buyer/messages"])
def test_hostile_buyer_text_is_repaired_delivered_and_saved(tmp_path, path):
    market = start_demo_market(data_dir=tmp_path)
    try:
        async def scenario():
            socket, _ = await open_seller(market)
            delivered = []
            for index, (escaped, expected) in enumerate(HOSTILE_TEXTS):
                body = f'{{"buyer_id": "h-{index}", "item_id": "{CAMERA}", "content": "{escaped}"}}'
                if path == "/api/buyer/messages":
                    market.post("/api/driver/buyers", {"name": f"买家{index}", "buyer_id": f"h-{index}"})
                answer = raw_post(market, path, body)
                assert answer.status_code == 200, answer.text
                frame = await next_frame(socket, "buyer_message")
                assert frame["content"] == expected
                delivered.append(frame)
            # a plain buyer after them all still reaches the seller, and the
            # seller's answer to the hostile one reaches that buyer
            market.post("/api/driver/messages", {"buyer_id": "h-plain", "item_id": CAMERA, "content": "普通消息"})
            assert (await next_frame(socket, "buyer_message"))["content"] == "普通消息"
            await socket.send(json.dumps({"type": "send_message", "client_id": "x1",
                                          "conversation_id": delivered[0]["conversation_id"], "content": "在的"}))
            assert (await next_frame(socket, "ack"))["client_id"] == "x1"
            await socket.close()

        asyncio.run(scenario())
        seen = market.get("/api/driver/conversations/h-0").json()["messages"]
        assert [(m["role"], m["content"]) for m in seen] == [("buyer", "\ufffd"), ("seller", "在的")]
    finally:
        market.stop()
    # everything above was saved and comes back after a restart
    state = json.loads((tmp_path / "state.json").read_text(encoding="utf-8"))
    saved = {m["content"] for c in state["conversations"] for m in c["messages"]}
    assert {expected for _, expected in HOSTILE_TEXTS} | {"普通消息", "在的"} <= saved
    again = start_demo_market(data_dir=tmp_path)
    try:
        assert [m["content"] for m in again.get("/api/driver/conversations/h-1").json()["messages"]] == ["还在吗\ufffd？"]
    finally:
        again.stop()


def test_seller_frames_and_names_with_unpaired_surrogates(market):
    async def scenario():
        socket, _ = await open_seller(market)
        market.post("/api/driver/messages", {"buyer_id": "s-1", "item_id": CAMERA, "content": "你好"})
        event = await next_frame(socket, "buyer_message")
        # the seller's own frame, written by hand so the escape stays as sent
        await socket.send('{"type": "send_message", "client_id": "s\\ud800", "conversation_id": "%s",'
                          ' "content": "回复\\udfff"}' % event["conversation_id"])
        ack = await next_frame(socket, "ack")
        assert ack["client_id"] == "s\ufffd"
        await socket.send('{"type": "ping", "request_id": "\\ud800"}')
        assert (await next_frame(socket, "pong"))["request_id"] == "\ufffd"
        await socket.close()

    asyncio.run(scenario())
    assert [m["content"] for m in market.get("/api/driver/conversations/s-1").json()["messages"]] == ["你好", "回复\ufffd"]
    created = raw_post(market, "/api/driver/buyers", '{"name": "\\ud800小林", "buyer_id": "s-2"}')
    assert created.status_code == 200 and created.json()["name"] == "\ufffd小林"


def test_a_state_file_with_escaped_surrogates_loads_repaired(tmp_path):
    first = start_demo_market(data_dir=tmp_path)
    try:
        first.post("/api/driver/messages", {"buyer_id": "old-1", "item_id": CAMERA, "content": "PLACEHOLDER"})
    finally:
        first.stop()
    state = tmp_path / "state.json"
    # as an earlier version wrote it: the unpaired surrogate escaped in the file
    state.write_text(state.read_text(encoding="utf-8").replace("PLACEHOLDER", "旧\\ud800"), encoding="utf-8")
    second = start_demo_market(data_dir=tmp_path, token=first.token)
    try:
        assert [m["content"] for m in second.get("/api/driver/conversations/old-1").json()["messages"]] == ["旧\ufffd"]
        second.post("/api/driver/messages", {"buyer_id": "old-1", "item_id": CAMERA, "content": "再来一条"})
        deadline = time.monotonic() + 5
        while "再来一条" not in state.read_text(encoding="utf-8") and time.monotonic() < deadline:
            time.sleep(0.1)
        assert "再来一条" in state.read_text(encoding="utf-8")
    finally:
        second.stop()
