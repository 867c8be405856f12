"""Risk pause and security verification through the whole chain: the real
panel, its bot and the demo marketplace. The "browser" that opens the
slider page is a recorder named by the standard BROWSER setting; the slider
is then passed (or failed) at the marketplace as its page would."""

from __future__ import annotations

import asyncio
import json
import sys
import threading
import time

import httpx
import pytest
import websockets

from conftest import PANEL_ROOT, wait_until

sys.path.insert(0, str(PANEL_ROOT.parent / "tests" / "support"))
from conversation_stack import ConversationStack  # noqa: E402


class LiveEvents:
    """The workbench's event socket, read in a thread of its own."""

    def __init__(self, stack: ConversationStack) -> None:
        self.frames: list[dict] = []
        self._stop = threading.Event()
        cookie = "; ".join(f"{name}={value}" for name, value in stack.client.cookies.items())
        self._url = stack.panel_url.replace("http://", "ws://") + "/ws/events"
        self._headers = {"Cookie": cookie}
        self._origin = stack.panel_url
        self._ready = threading.Event()
        threading.Thread(target=lambda: asyncio.run(self._read()), daemon=True).start()
        assert self._ready.wait(10)

    async def _read(self) -> None:
        async with websockets.connect(self._url, extra_headers=self._headers, origin=self._origin) as socket:
            self._ready.set()
            while not self._stop.is_set():
                try:
                    self.frames.append(json.loads(await asyncio.wait_for(socket.recv(), 0.2)))
                except asyncio.TimeoutError:
                    continue

    def kinds(self) -> list[str]:
        return [frame.get("kind") for frame in self.frames if frame.get("type") == "service_event"]

    def close(self) -> None:
        self._stop.set()


@pytest.fixture(scope="module")
def stack(tmp_path_factory):
    root = tmp_path_factory.mktemp("verification")
    opened = root / "opened.txt"
    recorder = root / "browser.sh"
    recorder.write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{opened}"\n')
    recorder.chmod(0o755)
    settings = {"BROWSER": f"{recorder} %s", "KORVEL_VERIFICATION_CONFIRM_SECONDS": "2"}
    with ConversationStack(root, settings=settings) as running:
        running.opened = opened
        yield running


def opened_pages(stack) -> list[str]:
    return stack.opened.read_text().split() if stack.opened.exists() else []


def driver(stack, path: str, **body) -> dict:
    answer = stack.market.post(path, json=body)
    assert answer.status_code == 200, answer.text
    return answer.json()


def follow(stack, session_id: str, until=("complete", "failed", "expired", "not_found"), timeout=20.0) -> list[dict]:
    seen: list[dict] = []

    def done():
        answer = stack.client.get("/api/captcha/browser/status", params={"session_id": session_id}).json()
        if not seen or seen[-1] != answer:
            seen.append(answer)
        return answer["status"] in until

    assert wait_until(done, timeout=timeout, interval=0.05), seen
    return seen


def test_check_and_recover_without_a_pause(stack):
    answer = stack.client.post("/api/risk/resume").json()
    assert answer == {"success": True, "status": "authorization_saved", "message": "授权已更新，请点击【开始接待】。"}
    stack.start_bot()
    answer = stack.client.post("/api/risk/resume").json()
    assert (answer["status"], answer["message"]) == ("restored", "连接已恢复。")
    assert stack.client.get("/api/captcha/latest").json() == {
        "success": True, "has": False, "expires_at": None, "pending_account_change": False}


def test_a_risk_pause_is_verified_in_the_browser_and_the_bot_resumes(stack):
    stack.start_bot()
    events = LiveEvents(stack)
    try:
        driver(stack, "/api/driver/risk", action="pause", message="检测到异常操作，消息功能已暂停。")
        challenge = driver(stack, "/api/driver/captcha", expires_in=120)
        status = wait_until(lambda: (lambda s: s if s["service_health"]["state"] == "risk_paused" else None)(stack.status()))
        assert status["risk_state"]["paused"] is True
        assert status["risk_state"]["message"] == "检测到异常操作，消息功能已暂停。"
        latest = wait_until(lambda: (lambda a: a if a["has"] else None)(stack.client.get("/api/captcha/latest").json()))
        assert latest["expires_at"] == pytest.approx(challenge["expires_at"])
        assert wait_until(lambda: {"risk_paused", "captcha_required"} <= set(events.kinds()))
        required = next(f for f in events.frames if f.get("kind") == "captcha_required")
        assert required["expires_at"] == pytest.approx(challenge["expires_at"])

        # check and recover: the pause holds and a verification waits, so the slider page opens
        answer = stack.client.post("/api/risk/resume").json()
        assert answer["success"] and answer["status"] == "verification_started" and answer["session_id"], answer
        assert opened_pages(stack)[-1] == challenge["url"]
        assert stack.client.get("/api/captcha/browser/status", params={"session_id": answer["session_id"]}).json()["status"] == "waiting"

        # the seller drags the slider to the end on the marketplace's page
        solved = stack.market.post(f"/api/captcha/{challenge['challenge_id']}/solve", json={"position": 1.0}).json()
        assert solved["status"] == "complete"
        seen = follow(stack, answer["session_id"])
        statuses = [entry["status"] for entry in seen]
        # The panel's follower may be past "waiting" by the first look; the
        # steps it shows only ever move forward and end complete.
        order = ["waiting", "validating", "applying", "complete"]
        assert statuses[-1] == "complete" and set(statuses) <= set(order)
        assert [order.index(status) for status in statuses] == sorted(order.index(status) for status in statuses)
        assert seen[-1] == {"success": True, "status": "complete", "message": "安全验证已通过，授权已自动更新。",
                            "expires_at": pytest.approx(challenge["expires_at"])}
        status = stack.status()
        assert status["risk_state"]["paused"] is False
        assert status["service_health"]["state"] == "running"
        assert wait_until(lambda: "risk_resumed" in events.kinds())
        assert stack.client.get("/api/captcha/latest").json()["has"] is False
    finally:
        events.close()


def test_failed_expired_superseded_and_unknown_verifications(stack):
    stack.start_bot()
    driver(stack, "/api/driver/risk", action="pause", message="请验证")
    first = driver(stack, "/api/driver/captcha", expires_in=120)
    wait_until(lambda: stack.client.get("/api/captcha/latest").json()["has"])
    started = stack.client.post("/api/captcha/browser/start").json()
    assert started["success"] and started["message"] == "已打开安全浏览器，请在其中完成滑块验证。"
    driver(stack, f"/api/driver/captcha/{first['challenge_id']}/solve", outcome="failed")
    seen = follow(stack, started["session_id"])
    assert seen[-1]["status"] == "failed" and seen[-1]["success"] is False
    assert seen[-1]["message"] == "安全验证没有通过，请等待新的提示后再试。"
    assert stack.client.get("/api/captcha/latest").json()["has"] is False
    assert stack.status()["risk_state"]["paused"] is True

    # the marketplace has no verification waiting: nothing to open
    answer = stack.client.post("/api/captcha/browser/start").json()
    assert (answer["success"], answer["code"]) == (False, "no_challenge")
    assert answer["message"] == "安全验证入口已失效，请等待新的提示。"
    assert stack.client.post("/api/risk/resume").json()["status"] == "still_paused"

    short = driver(stack, "/api/driver/captcha", expires_in=1.5)
    wait_until(lambda: stack.client.get("/api/captcha/latest").json()["expires_at"] == pytest.approx(short["expires_at"]))
    expiring = stack.client.post("/api/captcha/browser/start").json()
    assert expiring["success"], expiring
    assert follow(stack, expiring["session_id"], timeout=15)[-1]["status"] == "expired"

    longer = driver(stack, "/api/driver/captcha", expires_in=120)
    wait_until(lambda: stack.client.get("/api/captcha/latest").json()["expires_at"] == pytest.approx(longer["expires_at"]))
    older = stack.client.post("/api/captcha/browser/start").json()["session_id"]
    newer = stack.client.post("/api/captcha/browser/start").json()["session_id"]
    assert stack.client.get("/api/captcha/browser/status", params={"session_id": older}).json()["status"] == "expired"
    assert stack.client.get("/api/captcha/browser/status", params={"session_id": newer}).json()["status"] == "waiting"
    unknown = stack.client.get("/api/captcha/browser/status", params={"session_id": "no-such-session"}).json()
    assert unknown == {"success": False, "status": "not_found", "message": "没有找到这次安全验证，请等待新的提示后再试。"}
    driver(stack, f"/api/driver/captcha/{longer['challenge_id']}/solve", outcome="complete")
    assert follow(stack, newer)[-1]["success"] is True


def store_challenge(stack, challenge: dict) -> None:
    """Puts a verification into the bot's state as if it had arrived over its connection."""
    import sqlite3

    with sqlite3.connect(stack.user_data / "data" / "panel.db") as connection:
        connection.execute(
            "UPDATE bot_state SET value = ? WHERE key = 'captcha'",
            (json.dumps({"challenge_id": challenge["challenge_id"], "url": challenge["url"],
                         "expires_at": challenge["expires_at"], "status": "pending"}),),
        )


def test_a_passed_slider_that_does_not_lift_the_pause_is_not_a_success(stack):
    stack.start_bot()
    driver(stack, "/api/driver/risk", action="pause", message="请验证")
    own = driver(stack, "/api/driver/captcha", expires_in=120)
    wait_until(lambda: stack.client.get("/api/captcha/latest").json()["expires_at"] == pytest.approx(own["expires_at"]))
    # the marketplace reports the slider passed, yet the shop stays paused (here:
    # the verification passed is one that does not lift this shop's pause)
    other = driver(stack, "/api/driver/captcha", expires_in=120, account_id="shop-second")
    store_challenge(stack, other)
    started = stack.client.post("/api/captcha/browser/start").json()
    assert started["success"], started
    driver(stack, f"/api/driver/captcha/{other['challenge_id']}/solve", outcome="complete")
    last = follow(stack, started["session_id"])[-1]
    assert (last["status"], last["success"]) == ("complete", False)
    assert last["message"] == "安全验证结果不完整，未能确认授权是否已更新。"
    assert stack.status()["risk_state"]["paused"] is True


def test_a_verification_address_outside_the_marketplace_is_never_opened(stack):
    before = opened_pages(stack)
    challenge = driver(stack, "/api/driver/captcha", expires_in=120)
    # once the bot has stored the real one, its address is swapped for another site's
    wait_until(lambda: stack.client.get("/api/captcha/latest").json()["expires_at"] == pytest.approx(challenge["expires_at"]))
    store_challenge(stack, {**challenge, "url": "https://phish.example/captcha", "expires_at": time.time() + 60})
    answer = stack.client.post("/api/captcha/browser/start").json()
    assert (answer["success"], answer["code"]) == (False, "foreign_url")
    assert opened_pages(stack) == before


def test_an_expired_authorisation_asks_for_a_new_one(stack):
    driver(stack, "/api/driver/auth/expire", account_id="shop-demo")
    answer = stack.client.post("/api/risk/resume").json()
    assert answer == {"success": False, "code": "reauthorization_required", "message": "Korvel授权已失效，请重新扫码授权。"}
    with httpx.Client(trust_env=False) as outsider:
        assert outsider.post(f"{stack.panel_url}/api/risk/resume").status_code in (401, 403)
