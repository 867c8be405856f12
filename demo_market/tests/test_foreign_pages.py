"""Other web pages cannot drive the demo marketplace or listen to a buyer.

A page elsewhere (another site, or another port of 127.0.0.1) can make the
seller's browser send POSTs without a body (no JSON content type needed)
and open WebSockets; the real marketplace refuses both when the request
names a foreign origin, and still serves its own pages and programs (no
Origin at all)."""

from __future__ import annotations

import asyncio
import json

import pytest
import websockets

FOREIGN_ORIGINS = ["http://evil.example", "http://127.0.0.1:9999", "null"]


def open_qr_session(market) -> str:
    opened = market.post("/api/qr/sessions", {"expires_in": 300})
    assert opened.status_code == 200, opened.text
    return opened.json()["session_id"]


def qr_status(market, session_id: str) -> str:
    return market.get(f"/api/qr/sessions/{session_id}/phone").json()["status"]


BODYLESS_POSTS = [
    "/api/driver/accounts/shop-demo/tokens",
    "/api/qr/sessions/{session}/reject",
    "/api/driver/qr/{session}/reject",
    "/api/driver/qr/{session}/scan",
]


@pytest.mark.parametrize("origin", FOREIGN_ORIGINS)
@pytest.mark.parametrize("path", BODYLESS_POSTS)
def test_bodyless_posts_from_foreign_pages_are_refused(market, path, origin):
    session = open_qr_session(market)
    refused = market.client.post(path.format(session=session), headers={"Origin": origin})
    assert refused.status_code == 403
    assert refused.json()["code"] == "forbidden_origin"
    assert qr_status(market, session) == "waiting"


@pytest.mark.parametrize("path", BODYLESS_POSTS)
def test_the_marketplaces_own_pages_and_programs_still_post(market, path):
    for headers in ({"Origin": market.url}, {}):
        session = open_qr_session(market)
        answer = market.client.post(path.format(session=session), headers=headers)
        assert answer.status_code == 200, answer.text


def test_a_foreign_page_cannot_listen_to_a_buyers_conversation(market):
    market.post("/api/driver/buyers", {"name": "小李", "buyer_id": "fp-li"})
    address = market.url.replace("http://", "ws://") + "/buyer/ws?buyer_id=fp-li"

    async def scenario():
        for origin in FOREIGN_ORIGINS:
            with pytest.raises(websockets.InvalidStatusCode) as refused:
                await websockets.connect(address, origin=origin, open_timeout=5)
            assert refused.value.status_code == 403
        for origin in (market.url, None):
            async with websockets.connect(address, origin=origin, open_timeout=5) as socket:
                said = market.post("/api/driver/messages", {"buyer_id": "fp-li", "item_id": "item-camera", "content": "在吗"})
                assert said.status_code == 200
                while True:  # the buyer's own message comes back to the page
                    frame = json.loads(await asyncio.wait_for(socket.recv(), 5))
                    if "在吗" in json.dumps(frame, ensure_ascii=False):
                        break

    asyncio.run(scenario())
