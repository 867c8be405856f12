"""Bounded numbers of the sessions a seller opens: QR authorisation sessions
the panel remembers and verification sessions followed at once."""

from __future__ import annotations

import threading
import time

from limits import QR_SESSIONS_KEPT, VERIFICATION_FOLLOWERS
from marketplace.authorisation_client import QrSession
from services.qr_login import QrLoginService


class Market:
    """The marketplace side of QR sessions, counting what it is asked."""

    def __init__(self) -> None:
        self.opened = 0
        self.cancelled = 0

    def open_qr_session(self) -> QrSession:
        self.opened += 1
        return QrSession(f"m{self.opened}", f"http://127.0.0.1:1/qr/m{self.opened}", time.time() + 300, "secret")

    def cancel(self, session_id: str, secret: str) -> None:
        self.cancelled += 1


def test_the_panel_remembers_a_bounded_number_of_qr_sessions_and_the_newest_works():
    market = Market()
    service = QrLoginService(client_factory=lambda: market)
    answers = [service.start("owner", force_new=True) for _ in range(QR_SESSIONS_KEPT * 3)]
    assert all(answer["success"] for answer in answers)
    assert len(service._sessions) <= QR_SESSIONS_KEPT
    # each start ended the one before at the marketplace
    assert market.cancelled == QR_SESSIONS_KEPT * 3 - 1
    assert service._find(answers[-1]["session_id"], "owner") is not None
    assert service._find(answers[0]["session_id"], "owner") is None


def test_verification_sessions_followed_at_once_are_bounded(isolated_environ, monkeypatch):
    from services.notices import verification
    from storage.database import get_database
    from storage.migration import migrate_database

    migrate_database(get_database())
    release = threading.Event()
    challenge = {"status": "pending", "challenge_id": "ch-1", "url": "http://127.0.0.1:1/captcha/ch-1",
                 "expires_at": time.time() + 600}
    monkeypatch.setattr(verification, "stored_challenge", lambda: dict(challenge))
    monkeypatch.setattr(verification, "probe_challenge", lambda challenge_id: "pending" if not release.is_set() else "expired")
    monkeypatch.setattr(verification, "url_is_marketplace_page", lambda url: True)
    monkeypatch.setattr(verification, "open_in_browser", lambda url: True)
    monkeypatch.setattr(verification, "_clear_pause_challenge_only", lambda *args: None)
    follower = verification.VerificationFollower(interval=0.05)
    # a follower whose session a newer one ended keeps looking until its next
    # probe says so; here the probes say "pending" until released
    monkeypatch.setattr(follower, "_still_open", lambda session_id: not release.is_set())
    started = [follower.start() for _ in range(VERIFICATION_FOLLOWERS)]
    assert all(answer["success"] for answer in started), started
    refused = follower.start()
    assert refused["success"] is False and refused["code"] == "too_many_sessions" and "过多" in refused["message"]
    release.set()
    deadline = time.monotonic() + 10
    while follower._following and time.monotonic() < deadline:
        time.sleep(0.05)
    assert follower._following == 0
    release.clear()
    assert follower.start()["success"]
    release.set()
    deadline = time.monotonic() + 10
    while follower._following and time.monotonic() < deadline:
        time.sleep(0.05)  # its follower is done before the test's database goes
    assert follower._following == 0
