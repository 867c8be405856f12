"""Security verification: the marketplace's risk pause of the shop and the
slider verification that lifts it.

The bot learns of a pause and of a verification over its marketplace
connection and keeps both in its state (``risk`` and ``captcha`` in
``bot_state``); the workbench reads them from there. To check and recover,
the panel opens a connection of its own (``standing()`` of the connector):
no pause any more clears the stored one; a pause with a pending verification
opens the marketplace's slider page in the seller's browser and starts a
verification session, which a thread of the panel follows:

    waiting → validating (the marketplace says the slider was passed; the
    panel checks that the pause is gone) → applying (the stored pause is
    cleared and a running bot is given time to report its connection
    restored) → complete, with ``success`` true only when all of it held

or ends as "failed", "expired" or "not_found" as the marketplace reports
the verification. A newer session ends every older one still open.

The slider page is opened only when it is a page of the marketplace's own
address (``owns_url`` of the connector): the address arrives from outside.
"""

from __future__ import annotations

import asyncio
import logging
import secrets
import threading
import time
from collections.abc import Callable
from typing import Any

from limits import VERIFICATION_FOLLOWERS
from storage.database import get_database
from storage.verification import VerificationSession, VerificationStore

log = logging.getLogger("korvel.panel.verification")

FOLLOW_INTERVAL_SECONDS = 1.0
PROBE_TIMEOUT_SECONDS = 8.0
EXPIRY_GRACE_SECONDS = 2.0

MESSAGE_REAUTHORIZE = "Korvel授权已失效，请重新扫码授权。"
MESSAGE_UNREACHABLE = "暂时无法连接Korvel，请检查网络后重试。"
MESSAGE_NOT_SUPPORTED = "当前Korvel连接不支持在工作台完成安全验证。"
MESSAGE_RESTORED = "连接已恢复。"
MESSAGE_TOO_MANY = "正在进行的安全验证过多，请先完成或等待已打开的验证结束。"
MESSAGE_AUTHORIZATION_SAVED = "授权已更新，请点击【开始接待】。"
MESSAGE_STILL_PAUSED = "Korvel仍在暂停店铺的消息功能，暂时没有可完成的安全验证，请稍后重试。"
MESSAGE_STARTED = "已打开安全浏览器，请在其中完成滑块验证。"
MESSAGE_NO_CHALLENGE = "安全验证入口已失效，请等待新的提示。"
MESSAGE_FOREIGN_URL = "安全验证地址不属于Korvel，已拒绝打开。"
MESSAGE_NO_BROWSER = "无法打开安全浏览器，请确认电脑上有可用的浏览器。"
MESSAGE_WAITING = "请在弹出的安全浏览器中完成滑块，完成后会自动恢复。"
MESSAGE_VALIDATING = "已检测到滑块完成，正在确认验证结果…"
MESSAGE_APPLYING = "验证已通过，正在恢复授权…"
MESSAGE_PASSED = "安全验证已通过，授权已自动更新。"
MESSAGE_UNCONFIRMED = "安全验证结果不完整，未能确认授权是否已更新。"
MESSAGE_FAILED = "安全验证没有通过，请等待新的提示后再试。"
MESSAGE_EXPIRED = "安全验证已过期，请等待新的提示后再试。"
MESSAGE_GONE = "这次安全验证已不存在，请等待新的提示后再试。"
MESSAGE_UNKNOWN_SESSION = "没有找到这次安全验证，请等待新的提示后再试。"

FINAL = ("complete", "failed", "expired", "not_found")


class MarketplaceProblem(Exception):
    def __init__(self, code: str, message: str) -> None:
        super().__init__(message)
        self.code = code
        self.message = message


# -- what the panel reaches: marketplace, browser, bot state ------------------------


def _authorisation():
    from marketplace.accounts import current_authorisation
    from panel_settings import get_settings
    from utils.runtime_paths import get_runtime_paths

    return current_authorisation(get_settings(), get_runtime_paths().root)


def _connector():
    import marketplace  # noqa: F401  (registers the marketplace clients)
    from marketplace.connector import open_connector

    authorisation = _authorisation()
    if authorisation is None:
        raise MarketplaceProblem("reauthorization_required", MESSAGE_REAUTHORIZE)
    return open_connector(authorisation)


def _run(coroutine_factory: Callable[[Any], Any], *, connect: bool) -> Any:
    from marketplace.connector import AuthorisationInvalid, MarketplaceError

    async def run():
        connector = _connector()
        try:
            if connect:
                await asyncio.wait_for(connector.connect(), PROBE_TIMEOUT_SECONDS)
            return await asyncio.wait_for(coroutine_factory(connector), PROBE_TIMEOUT_SECONDS)
        finally:
            await connector.close()

    try:
        return asyncio.run(run())
    except AuthorisationInvalid:
        raise MarketplaceProblem("reauthorization_required", MESSAGE_REAUTHORIZE) from None
    except MarketplaceError as error:
        if error.code == "not_supported":
            raise MarketplaceProblem("not_supported", MESSAGE_NOT_SUPPORTED) from None
        log.warning("security check: the marketplace is unreachable: %s", error)
        raise MarketplaceProblem("marketplace_unavailable", MESSAGE_UNREACHABLE) from None
    except (asyncio.TimeoutError, OSError) as error:
        log.warning("security check: no answer from the marketplace: %s", type(error).__name__)
        raise MarketplaceProblem("marketplace_unavailable", MESSAGE_UNREACHABLE) from None


def probe_standing():
    """The shop's standing as the marketplace reports it now (``AccountStanding``)."""
    return _run(lambda connector: connector.standing(), connect=True)


def probe_challenge(challenge_id: str) -> str:
    return _run(lambda connector: connector.challenge_status(challenge_id), connect=False)


def url_is_marketplace_page(url: str) -> bool:
    try:
        connector = _connector()
    except MarketplaceProblem:
        return False
    try:
        return bool(connector.owns_url(url))
    finally:
        try:
            asyncio.run(connector.close())
        except Exception:  # closing a connector that never connected
            pass


def open_in_browser(url: str) -> bool:
    from utils.system_browser import open_in_browser as open_page

    return open_page(url)


def _state_store():
    from services.conversations import store

    return store()


def stored_risk() -> dict[str, Any]:
    value = _state_store().get_state("risk") or {}
    return value if isinstance(value, dict) else {}


def stored_challenge() -> dict[str, Any]:
    value = _state_store().get_state("captcha") or {}
    return value if isinstance(value, dict) else {}


def _bot_health_state() -> str:
    from services.bot_service import get_bot_service

    snapshot = get_bot_service().snapshot()
    if not snapshot.get("process_running"):
        return ""
    return str((snapshot.get("service_health") or {}).get("state") or "")


def _clear_pause(challenge_id: str | None = None, status: str | None = None) -> None:
    store = _state_store()
    risk = stored_risk()
    if risk.get("paused"):
        store.put_state("risk", {**risk, "paused": False, "message": "", "cleared_by": "panel", "at": time.time()})
    if challenge_id and status:
        challenge = stored_challenge()
        if challenge.get("challenge_id") == challenge_id:
            store.put_state("captcha", {**challenge, "status": status})


def _remember_challenge(challenge) -> None:
    stored = stored_challenge()
    if stored.get("challenge_id") != challenge.challenge_id:
        _state_store().put_state(
            "captcha", {"challenge_id": challenge.challenge_id, "url": challenge.url,
                        "expires_at": challenge.expires_at, "status": "pending"}
        )


# -- the status snapshot and the latest challenge ------------------------------------


def risk_state() -> dict[str, Any]:
    """The stored pause for the status snapshot: ``paused``, ``message``, ``since``."""
    try:
        risk = stored_risk()
    except Exception:  # no database yet
        risk = {}
    paused = bool(risk.get("paused"))
    return {
        "paused": paused,
        "message": str(risk.get("message") or "") if paused else "",
        "since": risk.get("at") if paused else None,
    }


def latest_challenge(now: float | None = None) -> dict[str, Any]:
    now = time.time() if now is None else now
    challenge = stored_challenge()
    expires_at = challenge.get("expires_at")
    pending = (
        challenge.get("status") == "pending"
        and isinstance(expires_at, (int, float))
        and expires_at > now
    )
    return {
        "success": True,
        "has": pending,
        "expires_at": expires_at if pending else None,
        "pending_account_change": pending_account_change(),
    }


def pending_account_change() -> bool:
    """A QR authorisation of another account than the one in use is in
    progress (scanned, not yet saved): the current account stays until it
    has been saved."""
    from services.accounts import current_account
    from services.qr_login import qr_login_service

    pending = qr_login_service.pending_account()
    if not pending:
        return False
    try:
        current = current_account()
    except Exception:  # no database yet: no account in use
        return False
    return current is not None and current.user_id != pending


# -- check and recover ----------------------------------------------------------------


def resume() -> dict[str, Any]:
    """The risk banner's check-and-recover."""
    try:
        standing = probe_standing()
    except MarketplaceProblem as error:
        return {"success": False, "code": error.code, "message": error.message}
    if not standing.risk_paused:
        _clear_pause()
        if _bot_health_state() in ("running", "risk_paused", "starting"):
            return {"success": True, "status": "restored", "message": MESSAGE_RESTORED}
        return {"success": True, "status": "authorization_saved", "message": MESSAGE_AUTHORIZATION_SAVED}
    if standing.challenge is None:
        return {"success": True, "status": "still_paused", "message": MESSAGE_STILL_PAUSED}
    _remember_challenge(standing.challenge)
    started = start_browser()
    if not started.get("success"):
        return started
    return {**started, "status": "verification_started"}


# -- verification sessions --------------------------------------------------------------


class VerificationFollower:
    """Starts sessions and follows each in a thread of its own."""

    def __init__(self, *, interval: float = FOLLOW_INTERVAL_SECONDS, confirm_seconds: float | None = None,
                 clock: Callable[[], float] = time.time) -> None:
        self.interval = interval
        self.confirm_seconds = confirm_seconds
        self.clock = clock
        self._lock = threading.Lock()
        self._following = 0

    @staticmethod
    def _sessions() -> VerificationStore:
        return VerificationStore(get_database())

    def start(self) -> dict[str, Any]:
        challenge = stored_challenge()
        now = self.clock()
        expires_at = challenge.get("expires_at")
        challenge_id = challenge.get("challenge_id")
        url = challenge.get("url")
        if (
            challenge.get("status") != "pending"
            or not isinstance(challenge_id, str)
            or not isinstance(url, str)
            or not isinstance(expires_at, (int, float))
            or expires_at <= now
        ):
            return {"success": False, "code": "no_challenge", "message": MESSAGE_NO_CHALLENGE}
        try:
            status = probe_challenge(challenge_id)
        except MarketplaceProblem as error:
            return {"success": False, "code": error.code, "message": error.message}
        if status != "pending":
            _state_store().put_state("captcha", {**challenge, "status": status})
            return {"success": False, "code": "no_challenge", "message": MESSAGE_NO_CHALLENGE}
        if not url_is_marketplace_page(url):
            log.warning("refused to open a verification address outside the marketplace")
            return {"success": False, "code": "foreign_url", "message": MESSAGE_FOREIGN_URL}
        with self._lock:
            if self._following >= VERIFICATION_FOLLOWERS:
                return {"success": False, "code": "too_many_sessions", "message": MESSAGE_TOO_MANY}
            self._following += 1
            session = self._sessions().create(
                secrets.token_urlsafe(16), challenge_id, "", "waiting", MESSAGE_WAITING, float(expires_at), now=now
            )
        if not open_in_browser(url):
            self._sessions().update(session.session_id, "failed", MESSAGE_NO_BROWSER, now=self.clock())
            with self._lock:
                self._following -= 1
            return {"success": False, "code": "no_browser", "message": MESSAGE_NO_BROWSER}
        threading.Thread(target=self._follow, args=(session,), name=f"verification-{session.session_id[:6]}",
                         daemon=True).start()
        log.info("verification session started for challenge %s", challenge_id)
        return {"success": True, "session_id": session.session_id, "message": MESSAGE_STARTED,
                "expires_at": session.expires_at}

    def status(self, session_id: str) -> dict[str, Any]:
        session = self._sessions().get(session_id) if session_id else None
        if session is None:
            return {"success": False, "status": "not_found", "message": MESSAGE_UNKNOWN_SESSION}
        if (session.status == "waiting" and session.expires_at is not None
                and self.clock() > session.expires_at + 3 * EXPIRY_GRACE_SECONDS):
            # nobody follows it any more (the panel was restarted meanwhile)
            self._sessions().update(session.session_id, "expired", MESSAGE_EXPIRED, now=self.clock())
            session = self._sessions().get(session_id) or session
        return {"success": session.success, "status": session.status, "message": session.message,
                "expires_at": session.expires_at}

    # -- the follower thread ----------------------------------------------------------

    def _still_open(self, session_id: str) -> bool:
        session = self._sessions().get(session_id)
        return session is not None and session.status not in FINAL

    def _end(self, session: VerificationSession, status: str, message: str, *, success: bool = False) -> None:
        self._sessions().update(session.session_id, status, message, success=success, now=self.clock())
        log.info("verification session for challenge %s ended: %s", session.challenge_id, status)

    def _follow(self, session: VerificationSession) -> None:
        try:
            self._follow_until_done(session)
        except Exception:
            log.exception("following the verification failed")
            self._end(session, "failed", MESSAGE_FAILED)
        finally:
            with self._lock:
                self._following -= 1

    def _follow_until_done(self, session: VerificationSession) -> None:
        while self._still_open(session.session_id):
            try:
                status = probe_challenge(session.challenge_id)
            except MarketplaceProblem as error:
                log.info("verification status not readable (%s); trying again", error.code)
                status = "pending"
            if status == "pending":
                if session.expires_at is not None and self.clock() > session.expires_at + EXPIRY_GRACE_SECONDS:
                    self._end(session, "expired", MESSAGE_EXPIRED)
                    return
                time.sleep(self.interval)
                continue
            if status != "complete":
                _clear_pause_challenge_only(session.challenge_id, status)
                self._end(session, status, {"failed": MESSAGE_FAILED, "expired": MESSAGE_EXPIRED}.get(status, MESSAGE_GONE))
                return
            self._confirm(session)
            return

    def _confirm(self, session: VerificationSession) -> None:
        if not self._sessions().update(session.session_id, "validating", MESSAGE_VALIDATING, now=self.clock()):
            return
        from panel_settings import verification_confirm_seconds

        deadline = self.clock() + (self.confirm_seconds if self.confirm_seconds is not None else verification_confirm_seconds())
        while True:
            try:
                paused = probe_standing().risk_paused
            except MarketplaceProblem as error:
                log.info("verification passed, but the standing is not readable (%s)", error.code)
                paused = None
            if paused is False:
                break
            if self.clock() >= deadline:
                _clear_pause_challenge_only(session.challenge_id, "complete")
                self._end(session, "complete", MESSAGE_UNCONFIRMED)
                return
            time.sleep(self.interval)
        if not self._sessions().update(session.session_id, "applying", MESSAGE_APPLYING, now=self.clock()):
            return
        _clear_pause(session.challenge_id, "complete")
        # a running bot hears of the lifted pause over its own connection
        while _bot_health_state() == "risk_paused":
            if self.clock() >= deadline:
                self._end(session, "complete", MESSAGE_UNCONFIRMED)
                return
            time.sleep(min(self.interval, 0.2))
        self._end(session, "complete", MESSAGE_PASSED, success=True)


def _clear_pause_challenge_only(challenge_id: str, status: str) -> None:
    challenge = stored_challenge()
    if challenge.get("challenge_id") == challenge_id:
        _state_store().put_state("captcha", {**challenge, "status": status})


_follower = VerificationFollower()




def start_browser() -> dict[str, Any]:
    return _follower.start()


def session_status(session_id: str) -> dict[str, Any]:
    return _follower.status(session_id)
