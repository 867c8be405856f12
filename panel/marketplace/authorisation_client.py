"""The panel's calls to the marketplace's authorisation service.

The address is the demo marketplace's (``KORVEL_MARKETPLACE=demo``, on
loopback), or the setting ``MARKET_BASE_URL``. A QR authorisation session lives at the
marketplace: the panel opens it, shows its phone address as a QR code,
follows its status, and exchanges a confirmed session for the account's
access token. Every call has a short time-out; failures raise
``MarketplaceError`` with a text a seller can read.
"""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from typing import Any


from marketplace.connector import MarketplaceError

CALL_TIMEOUT_SECONDS = 5.0

UNREACHABLE_MESSAGE = "暂时无法连接Korvel授权服务，请检查网络后重试。"


@dataclass(frozen=True)
class QrSession:
    session_id: str
    phone_url: str
    expires_at: float | None
    poll_secret: str = field(default="", repr=False)


@dataclass(frozen=True)
class Authorization:
    user_id: str
    display_name: str
    token: str = field(repr=False)
    # when the token ends, as the marketplace said it (epoch seconds); None when it did not say
    expires_at: float | None = None


def market_base_url() -> str:
    explicit = os.environ.get("MARKET_BASE_URL", "").strip()
    if explicit:
        return explicit.rstrip("/")
    from panel_settings import get_settings

    return get_settings().demo_market_url


def _demo_market_ready() -> None:
    """With the demo marketplace, waits until the panel's child marketplace
    listens (it starts in the background with the panel)."""
    if os.environ.get("MARKET_BASE_URL", "").strip():
        return
    from panel_settings import get_settings

    settings = get_settings()
    if settings.demo_marketplace:
        from services.demo_market import demo_market_process

        demo_market_process.start(settings)


class MarketplaceClient:
    def __init__(self, base_url: str | None = None, *, timeout: float = CALL_TIMEOUT_SECONDS) -> None:
        if base_url is None:
            _demo_market_ready()
        self.base_url = (base_url or market_base_url()).rstrip("/")
        self.timeout = timeout

    def _call(self, method: str, path: str, payload: dict | None = None, secret: str = "") -> dict[str, Any]:
        import httpx
        headers = {"X-QR-Poll-Secret": secret} if secret else {}
        try:
            with httpx.Client(base_url=self.base_url, timeout=self.timeout, trust_env=False) as client:
                response = client.request(method, path, json=payload, headers=headers)
        except httpx.HTTPError as error:
            raise MarketplaceError(UNREACHABLE_MESSAGE, code="market_unreachable") from error
        try:
            body = response.json()
        except ValueError:
            body = {}
        if not isinstance(body, dict):
            body = {}
        if response.status_code >= 400:
            message = str(body.get("message") or body.get("error") or f"Korvel授权服务返回错误（HTTP {response.status_code}）")
            raise MarketplaceError(message, code=str(body.get("code") or "market_error"), status=response.status_code)
        return body

    def open_qr_session(self) -> QrSession:
        body = self._call("POST", "/api/qr/sessions", {})
        session_id = str(body.get("session_id") or "")
        phone_url = str(body.get("qr_url") or body.get("phone_url") or "")
        if not session_id or not phone_url:
            raise MarketplaceError("Korvel授权服务的应答不完整，请稍后重试。", code="market_bad_answer")
        expires = body.get("expires_at")
        return QrSession(
            session_id,
            phone_url,
            float(expires) if isinstance(expires, (int, float)) else None,
            str(body.get("poll_secret") or ""),
        )

    def qr_status(self, session_id: str, secret: str) -> dict[str, Any]:
        """``status``: "waiting", "scanned", "confirmed", "cancelled", "expired",
        "verification_required", "retryable" or "superseded"; ``message``; a
        confirmed session also carries ``token``, ``account_id`` and
        ``account_name`` (and ``token_expires_at`` when the marketplace says
        when the token ends); "verification_required" carries ``verification``."""
        return self._call("GET", f"/api/qr/sessions/{_segment(session_id)}", secret=secret)

    def exchange(self, session_id: str, secret: str) -> Authorization:
        """The authorisation of a confirmed session."""
        body = self.qr_status(session_id, secret)
        if body.get("status") == "verification_required":
            raise MarketplaceError("需要先完成安全验证。", code="verification_required")
        token = str(body.get("token") or "")
        user_id = str(body.get("account_id") or body.get("user_id") or "")
        if body.get("status") != "confirmed" or not token or not user_id:
            raise MarketplaceError("授权信息不完整，请重新扫码授权。", code="cookie_incomplete")
        expires = body.get("token_expires_at")
        return Authorization(user_id=user_id, display_name=str(body.get("account_name") or ""), token=token,
                             expires_at=float(expires) if isinstance(expires, (int, float)) and not isinstance(expires, bool) else None)

    def owns_url(self, url: str) -> bool:
        """A page of the authorisation service's own address (scheme, host, port)."""
        from urllib.parse import urlsplit

        try:
            page, own = urlsplit(url), urlsplit(self.base_url)
            return (page.scheme in ("http", "https") and page.scheme == own.scheme and bool(page.hostname)
                    and page.hostname == own.hostname and page.port == own.port
                    and not page.username and not page.password)
        except ValueError:
            return False

    def cancel(self, session_id: str, secret: str) -> None:
        self._call("POST", f"/api/qr/sessions/{_segment(session_id)}/cancel", {}, secret=secret)

    def retry(self, session_id: str, secret: str) -> QrSession:
        """Verifies the kept candidate of a "retryable" session again, without
        a scan; returns the session that follows it."""
        body = self._call("POST", f"/api/qr/sessions/{_segment(session_id)}/retry", {}, secret=secret)
        new_id = str(body.get("session_id") or "")
        if not new_id:
            raise MarketplaceError("无法直接免扫码重试，请重新扫码。", code="retry_refused")
        expires = body.get("expires_at")
        return QrSession(new_id, str(body.get("qr_url") or ""), float(expires) if isinstance(expires, (int, float)) else None,
                         str(body.get("poll_secret") or ""))


def _segment(value: str) -> str:
    from urllib.parse import quote

    return quote(value, safe="")
