"""The driver API, the QR authorisation flow and the slider verification
against the real demo marketplace process."""

from __future__ import annotations

import asyncio
import json
import os
import stat
import time

import pytest
import websockets

from demo_market.process import start_demo_market

CAMERA = "item-camera"


def wait_for(condition, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    return condition()


@pytest.mark.parametrize(
    "body, status, code",
    [
        ({"buyer_id": "d-1", "item_id": CAMERA, "content": ""}, 400, "invalid_content"),
        ({"buyer_id": "d-1", "item_id": CAMERA, "content": "   "}, 400, "invalid_content"),
        ({"buyer_id": "d-1", "item_id": CAMERA, "content": "长" * 2001}, 400, "invalid_content"),
        ({"buyer_id": "d-1", "item_id": CAMERA, "content": 12}, 400, "invalid_content"),
        ({"buyer_id": "d-1", "item_id": CAMERA, "content": ["a"]}, 400, "invalid_content"),
        ({"buyer_id": "d-1", "item_id": CAMERA}, 400, "invalid_content"),
        ({"buyer_id": "d 1", "item_id": CAMERA, "content": "hi"}, 400, "invalid_field"),
        ({"buyer_id": "d-1", "item_id": "no-such-item", "content": "hi"}, 404, "unknown_item"),
    ],
)
def test_driver_message_validation(market, body, status, code):
    response = market.post("/api/driver/messages", body)
    assert response.status_code == status
    assert response.json()["code"] == code and response.json()["message"]


def test_bodies_must_be_json_objects(market):
    raw = market.client.post("/api/driver/messages", content=b"{not json", headers={"Content-Type": "application/json"})
    assert (raw.status_code, raw.json()["code"]) == (400, "malformed_json")
    listed = market.client.post("/api/driver/messages", content=b"[1]", headers={"Content-Type": "application/json"})
    assert (listed.status_code, listed.json()["code"]) == (400, "malformed_json")
    # a plain form post (what another web site could send) is refused
    form = market.client.post("/api/driver/messages", data={"buyer_id": "d-2", "item_id": CAMERA, "content": "hi"})
    assert form.status_code == 415
    assert market.get("/api/driver/conversations/d-2").status_code == 404


def test_buyers_conversations_and_orders(market):
    created = market.post("/api/driver/buyers", {"name": "小王", "buyer_id": "d-wang"})
    assert created.status_code == 200 and created.json()["name"] == "小王"
    assert market.post("/api/driver/buyers", {"name": "小王", "buyer_id": "d-wang"}).status_code == 409
    assert market.post("/api/driver/buyers", {"name": ""}).status_code == 400
    generated = market.post("/api/driver/buyers", {"name": "路人"}).json()
    assert generated["buyer_id"].startswith("buyer-")

    first = market.post("/api/driver/messages", {"buyer_id": "d-wang", "item_id": CAMERA, "content": "在吗"}).json()
    market.post("/api/driver/messages", {"buyer_id": "d-wang", "item_id": "item-bike", "content": "车呢"})
    reply = market.post("/api/driver/seller_messages", {"conversation_id": first["conversation_id"], "content": "在"})
    assert reply.status_code == 200
    everything = market.get("/api/driver/conversations/d-wang").json()["messages"]
    assert [(m["role"], m["content"]) for m in everything] == [("buyer", "在吗"), ("buyer", "车呢"), ("seller", "在")]
    camera_only = market.get("/api/driver/conversations/d-wang", params={"item_id": CAMERA}).json()["messages"]
    assert [m["content"] for m in camera_only] == ["在吗", "在"]
    assert market.get("/api/driver/conversations/nobody").status_code == 404

    order = market.post("/api/driver/orders", {"buyer_id": "d-wang", "item_id": "item-bike"}).json()
    assert order["status"] == "paid" and order["amount_fen"] == 35000
    placed = market.post("/api/driver/orders", {"buyer_id": "d-wang", "item_id": CAMERA, "pay": False}).json()
    assert placed["status"] == "placed"
    paid = market.post(f"/api/buyer/orders/{placed['order_id']}/pay", {"buyer_id": "d-wang"})
    assert paid.json()["order"]["status"] == "paid"
    assert market.post(f"/api/buyer/orders/{placed['order_id']}/pay", {"buyer_id": "d-wang"}).status_code == 409


def test_accounts_and_several_shops(market):
    accounts = {a["account_id"]: a for a in market.get("/api/driver/accounts").json()["accounts"]}
    assert accounts["shop-demo"]["name"] == "演示小店" and "shop-second" in accounts
    created = market.post("/api/driver/accounts", {"account_id": "shop-third", "name": "三号小店"})
    assert created.status_code == 200
    assert market.post("/api/driver/accounts", {"account_id": "shop-third", "name": "x"}).status_code == 409


def test_state_survives_a_restart_with_a_data_folder(tmp_path):
    first = start_demo_market(data_dir=tmp_path)
    try:
        first.post("/api/driver/buyers", {"name": "回头客", "buyer_id": "p-1"})
        first.post("/api/driver/messages", {"buyer_id": "p-1", "item_id": CAMERA, "content": "上次那台还在吗"})
    finally:
        first.stop()
    state = tmp_path / "state.json"
    assert stat.S_IMODE(os.stat(state).st_mode) == 0o600
    assert first.token not in state.read_text(encoding="utf-8")  # only digests of tokens are kept
    second = start_demo_market(data_dir=tmp_path, token=first.token)
    try:
        messages = second.get("/api/driver/conversations/p-1").json()["messages"]
        assert [m["content"] for m in messages] == ["上次那台还在吗"]
        assert any(b["name"] == "回头客" for b in second.get("/api/driver/buyers").json()["buyers"])
    finally:
        second.stop()


# -- QR authorisation ----------------------------------------------------------------------


def open_session(market, **body):
    response = market.post("/api/qr/sessions", body)
    assert response.status_code == 200, response.text
    session = response.json()
    assert session["qr_url"] == f"{market.url}/qr/{session['session_id']}"
    return session


def status_of(market, session):
    return market.get(f"/api/qr/sessions/{session['session_id']}", headers={"X-QR-Poll-Secret": session["poll_secret"]})


async def connects_as(market, token):
    socket = await websockets.connect(market.ws_url)
    await socket.send(json.dumps({"type": "hello", "protocol": 1, "token": token}))
    answer = json.loads(await socket.recv())
    await socket.close()
    return answer.get("account_id") or answer.get("code")


def test_qr_waiting_scanned_confirmed_with_a_token_for_the_chosen_shop(market):
    session = open_session(market)
    assert 295 < session["expires_at"] - time.time() <= 300  # the real default lifetime
    assert status_of(market, session).json()["status"] == "waiting"
    phone = market.get(session["qr_url"].replace(market.url, ""))
    assert phone.status_code == 200 and "确认授权" in phone.text
    scanned = status_of(market, session).json()
    assert scanned["status"] == "scanned" and "token" not in scanned
    confirm = market.post(f"/api/qr/sessions/{session['session_id']}/confirm", {"account_id": "shop-second"})
    assert confirm.json()["status"] == "confirmed"
    confirmed = status_of(market, session).json()
    assert (confirmed["status"], confirmed["account_id"], confirmed["account_name"]) == ("confirmed", "shop-second", "二号小店")
    assert asyncio.run(connects_as(market, confirmed["token"])) == "shop-second"
    # the phone cannot confirm twice
    assert market.post(f"/api/qr/sessions/{session['session_id']}/confirm", {"account_id": "shop-demo"}).status_code == 409


def test_qr_status_needs_the_opener_secret(market):
    session = open_session(market)
    assert market.get(f"/api/qr/sessions/{session['session_id']}").status_code == 404
    assert market.get(f"/api/qr/sessions/{session['session_id']}", headers={"X-QR-Poll-Secret": "guess"}).status_code == 404
    assert market.get("/api/qr/sessions/qr-unknown", headers={"X-QR-Poll-Secret": session["poll_secret"]}).status_code == 404
    # the phone's view never carries a token
    market.post(f"/api/driver/qr/{session['session_id']}/confirm", {})
    assert "token" not in market.get(f"/api/qr/sessions/{session['session_id']}/phone").json()


def test_qr_cancelled_by_phone_or_by_seller(market):
    by_phone = open_session(market)
    market.post(f"/api/qr/sessions/{by_phone['session_id']}/reject")
    assert status_of(market, by_phone).json()["status"] == "cancelled"
    by_seller = open_session(market)
    cancel = market.post(f"/api/qr/sessions/{by_seller['session_id']}/cancel", headers={"X-QR-Poll-Secret": by_seller["poll_secret"]})
    assert cancel.json()["status"] == "cancelled"
    assert market.post(f"/api/qr/sessions/{by_seller['session_id']}/confirm", {"account_id": "shop-demo"}).status_code == 409


def test_qr_expires(market):
    session = open_session(market, expires_in=0.3)
    assert wait_for(lambda: status_of(market, session).json()["status"] == "expired")
    assert market.post(f"/api/qr/sessions/{session['session_id']}/confirm", {"account_id": "shop-demo"}).status_code == 409
    assert market.post("/api/qr/sessions", {"expires_in": -1}).status_code == 400


def test_qr_verification_required_then_slider_then_confirmed(market):
    market.post("/api/driver/qr/next-outcome", {"outcome": "verification_required"})
    session = open_session(market)
    market.post(f"/api/driver/qr/{session['session_id']}/confirm", {"account_id": "shop-demo"})
    pending = status_of(market, session).json()
    assert pending["status"] == "verification_required" and "token" not in pending
    verification = pending["verification"]
    assert verification["url"].startswith(f"{market.url}/captcha/")
    solved = market.post(f"/api/captcha/{verification['challenge_id']}/solve", {"position": 0.97})
    assert solved.json() == {"success": True, "status": "complete"}
    confirmed = status_of(market, session).json()
    assert confirmed["status"] == "confirmed"
    assert asyncio.run(connects_as(market, confirmed["token"])) == "shop-demo"


def test_qr_retryable_then_retry_without_scanning(market):
    session = open_session(market)
    market.post(f"/api/driver/qr/{session['session_id']}/outcome", {"outcome": "retryable"})
    market.post(f"/api/driver/qr/{session['session_id']}/confirm", {"account_id": "shop-second"})
    retryable = status_of(market, session).json()
    assert (retryable["status"], retryable["authorization_status"]) == ("retryable", "retryable")
    retry = market.post(f"/api/qr/sessions/{session['session_id']}/retry", headers={"X-QR-Poll-Secret": session["poll_secret"]})
    assert retry.status_code == 200
    fresh = retry.json()
    assert fresh["session_id"] != session["session_id"] and fresh["status"] == "confirmed"
    token = status_of(market, fresh).json()["token"]
    assert asyncio.run(connects_as(market, token)) == "shop-second"
    # a session that is not "retryable" cannot be retried
    again = market.post(f"/api/qr/sessions/{fresh['session_id']}/retry", headers={"X-QR-Poll-Secret": fresh["poll_secret"]})
    assert again.status_code == 409


def test_qr_outcome_must_be_known(market):
    assert market.post("/api/driver/qr/next-outcome", {"outcome": "maybe"}).status_code == 400


# -- verification challenges ----------------------------------------------------------------


async def seller_frames(market, count, action):
    socket = await websockets.connect(market.ws_url)
    await socket.send(json.dumps({"type": "hello", "protocol": 1, "token": market.token}))
    await socket.recv()
    await asyncio.get_running_loop().run_in_executor(None, action)
    frames = []
    while len(frames) < count:
        frame = json.loads(await asyncio.wait_for(socket.recv(), 5))
        if frame["type"] in ("captcha_required", "captcha_finished", "risk_resumed"):
            frames.append(frame)
    await socket.close()
    return frames


def test_captcha_expires_after_the_given_time(fresh_market):
    market = fresh_market
    created = {}

    def raise_challenge():
        created.update(market.post("/api/driver/captcha", {"expires_in": 0.4}).json())

    required, finished = asyncio.run(seller_frames(market, 2, raise_challenge))
    assert required["challenge_id"] == created["challenge_id"] and required["url"] == created["url"]
    assert abs(required["expires_at"] - time.time() - 0.4) < 1.0
    assert finished == {"type": "captcha_finished", "challenge_id": created["challenge_id"], "status": "expired"}
    assert market.get(f"/api/driver/captcha/{created['challenge_id']}").json()["status"] == "expired"
    late = market.post(f"/api/captcha/{created['challenge_id']}/solve", {"position": 1})
    assert late.status_code == 409


def test_captcha_default_lifetime_and_outcomes(fresh_market):
    market = fresh_market
    market.post("/api/driver/risk", {})
    challenge = market.post("/api/driver/captcha", {}).json()
    assert 170 < challenge["expires_at"] - time.time() <= 180  # the real default lifetime
    page = market.get(f"/captcha/{challenge['challenge_id']}")
    assert page.status_code == 200 and "安全验证" in page.text
    assert market.post(f"/api/captcha/{challenge['challenge_id']}/solve", {"position": "far"}).status_code == 400
    solved = market.post(f"/api/driver/captcha/{challenge['challenge_id']}/solve", {"outcome": "complete"}).json()
    assert solved["status"] == "complete"
    # passing the verification lifts the risk pause
    assert market.get("/api/driver/accounts").json()["accounts"][0]["risk_paused"] is False
    failing = market.post("/api/driver/captcha", {"expires_in": 60}).json()
    assert market.post(f"/api/captcha/{failing['challenge_id']}/solve", {"position": 0.3}).json()["status"] == "failed"
    for bad in (0, 7200, "soon", True):
        assert market.post("/api/driver/captcha", {"expires_in": bad}).status_code == 400
    assert market.get("/api/driver/captcha/captcha-unknown").status_code == 404

