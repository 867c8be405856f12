"""Marketplace authorisation by QR code, as the workbench drives it.

One session is active at a time. The panel's session id is a random value of
its own, bound to the workbench login that opened it: an id that is unknown,
expired, or that another login opened, answers "not_found". The session
follows the marketplace's QR session; a confirmed one is applied (the token
exchanged and stored, the bot restarted when it ran). While the
authorisation is being saved the session cannot be cancelled.
"""

from __future__ import annotations

import hashlib
import logging
import os
import secrets
import threading
import time
from dataclasses import dataclass, field
from typing import Any


from limits import QR_SESSIONS_KEPT
from services import accounts
from services.bot_restart import restart_if_running
from marketplace.authorisation_client import MarketplaceClient
from marketplace.connector import MarketplaceError
from utils.system_browser import open_in_browser

log = logging.getLogger("korvel.panel.qr_login")

SESSION_LIFETIME_SECONDS = 5 * 60 + 30
FINAL_STATES = ("cancelled", "expired", "applied", "failed")

NOT_FOUND_MESSAGE = "授权会话不存在或已过期，请重新扫码授权。"
WAITING_MESSAGE = "请使用Korvel App 扫描二维码"
SCANNED_MESSAGE = "已扫描，请在手机上确认授权"
RETRYABLE_MESSAGE = "网络验证暂时失败。已保留候选凭据，请选择操作："
VERIFICATION_MESSAGE = "扫码已完成，需要先完成安全验证。"
COMMIT_IN_PROGRESS_MESSAGE = "正在保存授权，暂不能取消。"
NOT_CONFIRMED_MESSAGE = "扫码尚未确认，暂时不能保存授权。"
CANCELLED_MESSAGE = "已取消授权"
RETRY_REFUSED_MESSAGE = "无法直接免扫码重试，请重新扫码。"
APPLIED_MESSAGE = "扫码授权成功，授权已保存。"
VERIFICATION_OPENED_MESSAGE = "已打开安全浏览器，请在其中完成滑块验证。"
VERIFICATION_GONE_MESSAGE = "安全验证入口已失效，请重新扫码授权。"
FOREIGN_URL_MESSAGE = "安全验证地址不属于Korvel，已拒绝打开。"
NO_BROWSER_MESSAGE = "无法打开浏览器，请确认电脑上有可用的浏览器。"
PHONE_PAGE_OPENED_MESSAGE = "已在本机浏览器打开演示市场的手机授权页，请在其中确认授权。"
PHONE_PAGE_NOT_DEMO_MESSAGE = "只有演示市场可以在本机打开手机授权页，请用Korvel App 扫码。"


def qr_data_url(text: str) -> str:
    """A PNG of the QR code of ``text`` as a data URL."""
    import segno
    return segno.make(text, error="m").png_data_uri(scale=6, border=2, dark="#111111", light="#ffffff")


@dataclass
class PanelQrSession:
    session_id: str
    owner: str
    market_id: str
    market_secret: str = field(repr=False)
    created_at: float = 0.0
    state: str = "waiting"  # waiting, scanned, success, committing, applied, cancelled, expired, retryable, verification_required, failed
    message: str = ""
    verification_url: str = ""
    verification_expires_at: float | None = None
    account_id: str = ""  # the account the phone chose, once the marketplace says it
    phone_url: str = ""
    superseded: bool = False
    lock: threading.Lock = field(default_factory=threading.Lock)


def owner_key(session_token: str) -> str:
    """Who a QR session belongs to: the digest of the workbench login's token."""
    return hashlib.sha256(f"qr-owner\n{session_token}".encode("utf-8")).hexdigest()


class QrLoginService:
    def __init__(self, client_factory=MarketplaceClient) -> None:
        self._client_factory = client_factory
        self._lock = threading.Lock()
        self._sessions: dict[str, PanelQrSession] = {}
        self._active: str | None = None
        self._kept_candidate: str | None = None  # panel id of the last "retryable" session

    # -- helpers -----------------------------------------------------------------

    def _client(self) -> MarketplaceClient:
        return self._client_factory()

    def _find(self, session_id: str, owner: str) -> PanelQrSession | None:
        with self._lock:
            session = self._sessions.get(session_id or "")
        if session is None or not secrets.compare_digest(session.owner, owner):
            return None
        if time.time() - session.created_at > SESSION_LIFETIME_SECONDS and session.state not in ("committing", "applied"):
            return None
        return session

    def _register(self, owner: str, market_id: str, market_secret: str) -> PanelQrSession:
        session = PanelQrSession(
            session_id=secrets.token_urlsafe(18), owner=owner, market_id=market_id, market_secret=market_secret,
            created_at=time.time(),
        )
        with self._lock:
            now = time.time()
            for key in [k for k, s in self._sessions.items() if now - s.created_at > 3600]:
                del self._sessions[key]
            # a bounded memory of sessions: the oldest go first (each start ended the one before)
            for key in sorted(self._sessions, key=lambda k: self._sessions[k].created_at)[: max(0, len(self._sessions) - QR_SESSIONS_KEPT + 1)]:
                if self._sessions[key].state not in ("committing",):
                    del self._sessions[key]
            previous = self._sessions.get(self._active or "")
            if previous is not None:
                previous.superseded = True
            self._sessions[session.session_id] = session
            self._active = session.session_id
        return session

    def _cancel_at_market(self, session: PanelQrSession) -> None:
        try:
            self._client().cancel(session.market_id, session.market_secret)
        except MarketplaceError as error:
            log.info("cancelling the marketplace's QR session failed: %s", error.code)

    # -- start -------------------------------------------------------------------

    def start(self, owner: str, force_new: bool) -> dict[str, Any]:
        with self._lock:
            active = self._sessions.get(self._active or "")
            kept = self._sessions.get(self._kept_candidate or "")
        if active is not None and active.state == "committing":
            return {"success": False, "code": "commit_in_progress", "message": COMMIT_IN_PROGRESS_MESSAGE}
        if not force_new and kept is not None and kept.owner == owner and kept.state == "retryable":
            answer = self.retry(kept.session_id, owner)
            if answer.get("success"):
                return {**answer, "retry": True, "browser_window": False, "qr_code_data_url": "",
                        "message": "已检测到保留的候选凭据，正在重试验证，无需扫码..."}
        if active is not None and active.state in ("waiting", "scanned"):
            self._cancel_at_market(active)
            active.state = "cancelled"
        try:
            market = self._client().open_qr_session()
        except MarketplaceError as error:
            return {"success": False, "code": error.code, "message": str(error)}
        session = self._register(owner, market.session_id, market.poll_secret)
        session.phone_url = market.phone_url
        with self._lock:
            self._kept_candidate = None
        return {
            "success": True,
            "session_id": session.session_id,
            "retry": False,
            "browser_window": False,
            "qr_code_data_url": qr_data_url(market.phone_url),
            # the address the QR code holds, for a seller who opens the
            # workbench on the phone itself and cannot scan its own screen
            "qr_url": market.phone_url,
            # the demo marketplace's phone page can be opened on this computer
            "phone_page_here": demo_marketplace(),
            "expires_at": market.expires_at,
            "message": WAITING_MESSAGE,
        }

    # -- status ------------------------------------------------------------------

    def status(self, session_id: str, owner: str) -> dict[str, Any]:
        session = self._find(session_id, owner)
        if session is None:
            return {"success": False, "status": "not_found", "message": NOT_FOUND_MESSAGE}
        if session.state in ("waiting", "scanned", "verification_required"):
            self._follow_market(session)
        return self._describe(session)

    def _follow_market(self, session: PanelQrSession) -> None:
        try:
            answer = self._client().qr_status(session.market_id, session.market_secret)
        except MarketplaceError as error:
            if error.status == 404:
                session.state, session.message = "expired", ""
            # a failed look-up keeps the session as it is; the page asks again
            return
        market_state = str(answer.get("status") or "")
        message = str(answer.get("message") or "")
        verification = answer.get("verification")
        if isinstance(verification, dict) and isinstance(verification.get("url"), str):
            session.verification_url = verification["url"]
            expires = verification.get("expires_at")
            session.verification_expires_at = float(expires) if isinstance(expires, (int, float)) else None
        if isinstance(answer.get("account_id"), str) and answer["account_id"]:
            session.account_id = answer["account_id"]
        mapping = {
            "waiting": "waiting",
            "scanned": "scanned",
            "confirmed": "success",
            "success": "success",
            "cancelled": "cancelled",
            "expired": "expired",
            "verification_required": "verification_required",
            "retryable": "retryable",
            "superseded": "cancelled",
        }
        state = mapping.get(market_state)
        if state is None:
            session.state, session.message = "failed", message or "授权失败，请稍后重试。"
            return
        session.state, session.message = state, message
        if state == "retryable":
            with self._lock:
                self._kept_candidate = session.session_id

    def _describe(self, session: PanelQrSession) -> dict[str, Any]:
        state = session.state
        answer: dict[str, Any] = {"success": True, "session_id": session.session_id, "authorization_status": state}
        if state == "waiting":
            answer.update(status="waiting", message=session.message or WAITING_MESSAGE)
        elif state == "scanned":
            answer.update(status="scanned", message=session.message or SCANNED_MESSAGE)
        elif state in ("success", "committing", "applied"):
            answer.update(status="success", message=session.message)
        elif state == "retryable":
            answer.update(status="error", authorization_status="retryable", message=session.message or RETRYABLE_MESSAGE)
        elif state == "verification_required":
            answer.update(status="verification_required", message=session.message or VERIFICATION_MESSAGE,
                          verification_url=session.verification_url)
        elif state in ("cancelled", "expired"):
            answer.update(status=state, message=session.message)
        else:
            answer.update(success=False, status="error", message=session.message or "授权失败，请稍后重试。")
        return answer

    # -- apply -------------------------------------------------------------------

    def apply(self, session_id: str, owner: str) -> dict[str, Any]:
        session = self._find(session_id, owner)
        if session is None:
            return {"success": False, "code": "not_found", "message": NOT_FOUND_MESSAGE}
        with session.lock:
            if session.state == "applied":
                return {"success": True, "code": "already_applied", "message": APPLIED_MESSAGE, "cookie_ready": True}
            if session.state in ("waiting", "scanned", "verification_required"):
                self._follow_market(session)
            if session.state != "success":
                return {"success": False, "code": "not_confirmed", "message": NOT_CONFIRMED_MESSAGE, "cookie_ready": False}
            session.state = "committing"
        try:
            delay = float(os.environ.get("KORVEL_QR_COMMIT_DELAY_SECONDS", "0") or 0)
        except ValueError:
            delay = 0.0
        if delay > 0:  # lets tests hold the save open
            time.sleep(min(delay, 10.0))
        try:
            client = self._client()
            authorization = client.exchange(session.market_id, session.market_secret)
            had_expired = accounts.current_account_expired()
            saved = accounts.save_authorization(
                authorization.user_id, authorization.display_name, authorization.token,
                endpoint=client.base_url, token_expires_at=authorization.expires_at,
            )
        except MarketplaceError as error:
            if error.code == "verification_required":
                # the marketplace asks for its security check first: the
                # session waits for it and is applied once it has passed
                session.state, session.message = "verification_required", ""
                self._follow_market(session)
                return {"success": False, "code": "probe_verification_required", "message": str(error),
                        "cookie_ready": False, "session_id": session.session_id}
            session.state, session.message = "failed", str(error)
            return {"success": False, "code": error.code, "message": str(error), "cookie_ready": False}
        except Exception:
            log.exception("saving the marketplace authorisation failed")
            session.state = "failed"
            return {"success": False, "code": "save_failed", "message": "授权信息保存失败，请重试。", "cookie_ready": False}
        # checked before the bot restarts with it, so that the two connections never overlap
        accepted = authorization_accepted(saved.row.user_id)
        was_running, restarted = restart_if_running()
        started_after_expiry = False
        if not was_running and had_expired:
            started_after_expiry = resume_reception_after_expiry()
        session.state = "applied"
        return {
            "success": True,
            "code": "applied",
            "message": APPLIED_MESSAGE,
            "cookie_ready": True,
            "long_login_status": "confirmed" if accepted else "unconfirmed",
            "token_cache_cleared": saved.replaced_token,
            "service_was_running": was_running,
            "restarted": restarted,
            "started_after_session_expired": started_after_expiry,
        }

    # -- the marketplace's security check after the scan ----------------------------

    def open_verification(self, session_id: str, owner: str) -> dict[str, Any]:
        """Opens the slider page of a session the marketplace holds for its
        security check in the seller's browser (the desktop window cannot
        open windows); the page keeps following the session, which is
        applied once the marketplace confirms it."""
        session = self._find(session_id, owner)
        if session is None:
            return {"success": False, "code": "not_found", "message": NOT_FOUND_MESSAGE}
        if session.state == "verification_required":
            self._follow_market(session)
        if session.state != "verification_required" or not session.verification_url:
            return {"success": False, "code": "no_challenge", "message": VERIFICATION_GONE_MESSAGE}
        if not self._client().owns_url(session.verification_url):
            log.warning("refused to open a verification address outside the marketplace")
            return {"success": False, "code": "foreign_url", "message": FOREIGN_URL_MESSAGE}
        if not open_in_browser(session.verification_url):
            return {"success": False, "code": "no_browser", "message": NO_BROWSER_MESSAGE}
        return {"success": True, "message": VERIFICATION_OPENED_MESSAGE,
                "expires_at": session.verification_expires_at}

    def open_phone_page(self, session_id: str, owner: str) -> dict[str, Any]:
        """The demo marketplace's phone page of a waiting session, opened in
        the browser of this computer: no phone can open the loopback address
        its QR code holds. Only for the demo marketplace."""
        if not demo_marketplace():
            return {"success": False, "code": "not_demo", "message": PHONE_PAGE_NOT_DEMO_MESSAGE}
        session = self._find(session_id, owner)
        if session is None or session.state not in ("waiting", "scanned") or not session.phone_url:
            return {"success": False, "code": "not_found", "message": NOT_FOUND_MESSAGE}
        if not self._client().owns_url(session.phone_url) or not open_in_browser(session.phone_url):
            return {"success": False, "code": "no_browser", "message": NO_BROWSER_MESSAGE}
        return {"success": True, "message": PHONE_PAGE_OPENED_MESSAGE}

    def pending_account(self) -> str:
        """The account of the QR session still in progress, when the
        marketplace has named it (a scan that waits for its security check
        or for the apply)."""
        with self._lock:
            session = self._sessions.get(self._active or "")
        if session is None or session.state not in ("scanned", "success", "verification_required", "committing"):
            return ""
        return session.account_id

    # -- cancel and retry ----------------------------------------------------------

    def cancel(self, session_id: str, owner: str) -> tuple[int, dict[str, Any]]:
        session = self._find(session_id, owner)
        if session is None:
            return 404, {"success": False, "code": "not_found", "message": NOT_FOUND_MESSAGE}
        if session.state == "committing":
            return 409, {"success": False, "code": "commit_in_progress", "message": COMMIT_IN_PROGRESS_MESSAGE}
        if session.state in ("waiting", "scanned", "success", "retryable", "verification_required"):
            self._cancel_at_market(session)
            session.state = "cancelled"
        with self._lock:
            if self._active == session.session_id:
                self._active = None
            if self._kept_candidate == session.session_id:
                self._kept_candidate = None
        return 200, {"success": True, "code": "cancelled", "message": CANCELLED_MESSAGE}

    def retry(self, session_id: str, owner: str) -> dict[str, Any]:
        session = self._find(session_id, owner)
        if session is None or session.state != "retryable":
            return {"success": False, "code": "retry_refused", "message": RETRY_REFUSED_MESSAGE}
        try:
            follower_market = self._client().retry(session.market_id, session.market_secret)
        except MarketplaceError as error:
            return {"success": False, "code": error.code, "message": RETRY_REFUSED_MESSAGE}
        session.state = "cancelled"
        follower = self._register(owner, follower_market.session_id, follower_market.poll_secret)
        with self._lock:
            self._kept_candidate = None
        return {"success": True, "session_id": follower.session_id}


ACCEPT_CHECK_SECONDS = 5.0


def demo_marketplace() -> bool:
    from panel_settings import get_settings

    return bool(get_settings().demo_marketplace)


def authorization_accepted(account_id: str) -> bool:
    """The marketplace accepts the authorisation just saved: a connection of
    the current account's opens (and is closed at once). False when it is
    refused or cannot be reached in time."""
    import asyncio

    import marketplace  # noqa: F401  (registers the marketplace clients)
    from marketplace.accounts import current_authorisation
    from marketplace.connector import open_connector
    from panel_settings import get_settings
    from utils.runtime_paths import get_runtime_paths

    authorisation = current_authorisation(get_settings(), get_runtime_paths().root)
    if authorisation is None or authorisation.account_id != account_id:
        return False

    async def check() -> None:
        connector = open_connector(authorisation)
        try:
            await asyncio.wait_for(connector.connect(), ACCEPT_CHECK_SECONDS)
        finally:
            await connector.close()

    try:
        asyncio.run(check())
    except Exception as error:  # refused, unreachable, no client for this marketplace
        log.info("the new authorisation could not be confirmed: %s", type(error).__name__)
        return False
    return True


def resume_reception_after_expiry() -> bool:
    """After a new scan of an expired account: the reception the seller had
    on (and that ended meanwhile) starts again. True when it started."""
    from services.bot_service import get_bot_service

    answer = get_bot_service().resume_if_wanted()
    return bool(answer and answer.get("success"))


qr_login_service = QrLoginService()
