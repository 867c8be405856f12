"""Who may use the panel.

Every request outside the public paths needs a login session. The guard
answers API calls without one with 401 and ``code`` "auth_required" (pages
react by going to the login page), sends page requests to ``/login`` with the
page to come back to, and refuses WebSocket connections.

The only account is the built-in administrator: login name
``ADMIN_LOGIN_EMAIL``, password ``ADMIN_MASTER_KEY`` (see ``panel_settings``).
"""

from __future__ import annotations

import hmac
from dataclasses import dataclass
from http.cookies import SimpleCookie
from urllib.parse import quote, urlsplit

import anyio
from starlette.types import ASGIApp, Receive, Scope, Send

from http_edge.answers import send_json
from panel_settings import PanelSettings, get_settings
from storage.database import get_database
from storage.login_throttle import LoginThrottle, ThrottleKey, ThrottlePolicy
from storage.sessions import PanelSession, SessionStore

SESSION_COOKIE_NAME = "korvel_session"

PUBLIC_PATHS = frozenset(
    {
        "/login",
        "/api/login",
        "/api/login/one-time-link",
        "/login/once",
        "/api/logout",
        "/api/runtime/startup-health",
        "/api/mobile-access/health",
        "/manifest.webmanifest",
        "/service-worker.js",
        "/favicon.ico",
    }
)
PUBLIC_PREFIXES = ("/static/",)

AUTH_REQUIRED_MESSAGE = "请先登录后再继续操作。"
SESSION_EXPIRED_MESSAGE = "登录已过期，请重新登录。"
WEBSOCKET_POLICY_VIOLATION = 1008


def is_public_path(path: str) -> bool:
    """True for the paths served without a login."""
    return path in PUBLIC_PATHS or path.startswith(PUBLIC_PREFIXES)


def safe_next_path(value: str | None) -> str:
    """The local page to return to after a login; anything that could lead
    to another site, or back to the login itself, becomes "/"."""
    if not value:
        return "/"
    candidate = value.strip()
    if not candidate.startswith("/") or candidate.startswith("//") or "\\" in candidate:
        return "/"
    if any(ord(character) < 0x20 or ord(character) == 0x7F for character in candidate):
        return "/"
    parts = urlsplit(candidate)
    if parts.scheme or parts.netloc:
        return "/"
    if parts.path in ("/login", "/api/login", "/api/logout"):
        return "/"
    return candidate


def login_page_address(next_path: str) -> str:
    target = safe_next_path(next_path)
    if target == "/":
        return "/login"
    return "/login?next=" + quote(target, safe="/")


def client_key(scope: Scope, headers: dict[str, str], *, from_tunnel=None) -> str:
    """The identity failed logins are counted under: the peer address. For a
    request that really came through the mobile-access tunnel (its connection
    is the tunnel client's own) it is the visitor's address that the tunnel
    reports; the header is ignored on every other request, so a local
    program cannot start a fresh count by naming a new address."""
    client = scope.get("client")
    host = client[0] if client else "unknown"
    tunnel_visitor = headers.get("cf-connecting-ip", "").strip()
    if tunnel_visitor and host in ("127.0.0.1", "::1"):
        if from_tunnel is None:
            from security.tunnel_peer import request_from_tunnel as from_tunnel
        if from_tunnel(scope):
            return f"tunnel:{tunnel_visitor[:64]}"
    return host


def account_key(settings: PanelSettings, email: str) -> str | None:
    """The key an account's failed logins are counted under, besides the
    client's; None for a name that is no account (nothing to protect, and
    random names must not fill the table)."""
    name = email.strip().casefold()
    if name and _equal(name, settings.admin_login_email.casefold()):
        return f"account:{name}"
    return None


def _equal(left: str, right: str) -> bool:
    return hmac.compare_digest(left.encode("utf-8"), right.encode("utf-8"))


def verify_admin_credentials(settings: PanelSettings, email: str, password: str) -> bool:
    """Compares both fields in constant time; a panel without an
    administrator key accepts nobody. The password is the administrator key
    (which the desktop shell uses) or the password the seller set in the
    settings tab."""
    if not settings.admin_master_key:
        return False
    email_ok = _equal(email.strip().casefold(), settings.admin_login_email.casefold())
    password_ok = _equal(password, settings.admin_master_key)
    if email_ok and not password_ok and password:
        from services.workbench_login import verify_password

        password_ok = verify_password(settings.admin_login_email, password)
    return email_ok and password_ok


def session_store(settings: PanelSettings | None = None) -> SessionStore:
    settings = settings or get_settings()
    return SessionStore(get_database(), settings.session_secret)


def login_throttle(settings: PanelSettings | None = None) -> LoginThrottle:
    settings = settings or get_settings()
    policy = ThrottlePolicy(
        max_failures=settings.login_max_failures,
        window_seconds=settings.login_failure_window_seconds,
        lock_seconds=settings.login_lock_seconds,
    )
    return LoginThrottle(get_database(), policy)


def login_throttle_keys(settings: PanelSettings, client: str, email: str) -> list[ThrottleKey]:
    """The client's key, and the account's with its own (higher) limit: a
    guesser that spreads over many addresses is stopped by the account's."""
    keys = [login_throttle(settings).key(f"client:{client}")]
    account = account_key(settings, email)
    if account:
        keys.append(
            ThrottleKey(
                account,
                ThrottlePolicy(
                    max_failures=settings.login_account_max_failures,
                    window_seconds=settings.login_failure_window_seconds,
                    lock_seconds=settings.login_lock_seconds,
                ),
            )
        )
    return keys


@dataclass(frozen=True)
class AuthenticatedUser:
    email: str
    is_admin: bool


def _scope_headers(scope: Scope) -> dict[str, str]:
    return {name.decode("latin-1").lower(): value.decode("latin-1") for name, value in scope.get("headers", [])}


def session_token_from_headers(headers: dict[str, str]) -> str:
    raw = headers.get("cookie")
    if not raw:
        return ""
    cookie = SimpleCookie()
    try:
        cookie.load(raw)
    except Exception:
        return ""
    morsel = cookie.get(SESSION_COOKIE_NAME)
    return morsel.value if morsel else ""


def resolve_session(token: str) -> PanelSession | None:
    if not token:
        return None
    settings = get_settings()
    if not settings.session_secret:
        return None
    return session_store(settings).resolve(token)


class AuthGuardMiddleware:
    """ASGI middleware in front of every route (HTTP and WebSocket)."""

    def __init__(self, app: ASGIApp) -> None:
        self.app = app

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] not in ("http", "websocket"):
            await self.app(scope, receive, send)
            return
        path = scope.get("path", "")
        headers = _scope_headers(scope)
        token = session_token_from_headers(headers)
        # Static files need no session; everything else learns who asks.
        needs_session = bool(token) and not path.startswith(PUBLIC_PREFIXES)
        session = await anyio.to_thread.run_sync(resolve_session, token) if needs_session else None
        scope.setdefault("state", {})
        scope["state"]["user"] = (
            AuthenticatedUser(email=session.email, is_admin=session.is_admin) if session else None
        )
        if session is not None or is_public_path(path):
            await self.app(scope, receive, send)
            return
        if scope["type"] == "websocket":
            await send({"type": "websocket.close", "code": WEBSOCKET_POLICY_VIOLATION})
            return
        method = scope.get("method", "GET")
        if not path.startswith("/api/") and method in ("GET", "HEAD"):
            target = path
            query = scope.get("query_string", b"").decode("latin-1")
            if query:
                target += "?" + query
            await _send_redirect(send, login_page_address(target))
            return
        message = SESSION_EXPIRED_MESSAGE if token else AUTH_REQUIRED_MESSAGE
        await send_json(send, 401, {"success": False, "code": "auth_required", "message": message})


async def _send_redirect(send: Send, location: str) -> None:
    await send(
        {
            "type": "http.response.start",
            "status": 303,
            "headers": [(b"location", location.encode("latin-1")), (b"content-length", b"0")],
        }
    )
    await send({"type": "http.response.body", "body": b""})
