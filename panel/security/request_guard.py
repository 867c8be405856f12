"""The request-origin guard, in front of every route.

The panel listens on loopback, where every program of the machine and every
web page in the seller's browser can reach it. Browsers send the session
cookie to every port of 127.0.0.1, so a login alone does not tell the
workbench's own pages from a page that another local program serves. The
guard therefore:

1. serves only the expected ``Host`` values: ``127.0.0.1:<port>`` and
   ``localhost:<port>`` of the port the panel listens on, and the configured
   mobile-access address (``MOBILE_PUBLIC_URL``), which the tunnel passes on.
   Anything else (a DNS-rebinding page, say) gets 421;
2. accepts a state-changing request (any method but GET, HEAD and OPTIONS)
   only when its ``Origin`` (or, without one, its ``Referer``) is the origin
   that belongs to the ``Host`` it was sent to; otherwise 403 with
   ``code`` "origin_rejected";
3. accepts a state-changing request that carries a session cookie only with
   the session's request token in the ``X-Korvel-Token`` header (pages get
   it from the ``korvel-request-token`` meta element or from
   ``/api/session/request-token``); otherwise 403 with ``code``
   "request_token_invalid". The login itself is exempt: it has no session
   yet, and the origin rule covers it;
4. accepts a WebSocket handshake only with a matching ``Origin``;
5. forbids framing of every answer (``frame-ancestors 'none'``,
   ``X-Frame-Options: DENY``).
"""

from __future__ import annotations

import base64
import hashlib
import hmac
from dataclasses import dataclass
from urllib.parse import urlsplit

from starlette.types import ASGIApp, Message, Receive, Scope, Send

from authentication.access import session_token_from_headers as session_cookie
from http_edge.answers import SECURITY_HEADERS, send_json
from panel_settings import get_settings
from tunnel.manager import normalized_public_url

SAFE_METHODS = frozenset({"GET", "HEAD", "OPTIONS"})
REQUEST_TOKEN_HEADER = "x-korvel-token"
REQUEST_TOKEN_META = "korvel-request-token"
SESSION_COOKIE_NAME = "korvel_session"
# Paths whose state-changing requests need no request token: the login runs
# before there is a session (a stale cookie may still be around).
TOKEN_EXEMPT_PATHS = frozenset({"/api/login", "/api/login/one-time-link"})

HOST_REJECTED_MESSAGE = "请求的地址不属于本机工作台，已拒绝。"
ORIGIN_REJECTED_MESSAGE = "已拒绝来自其他网页的操作请求；请在Tarnbo工作台页面内操作。"
TOKEN_REJECTED_MESSAGE = "页面安全校验已失效，请刷新页面后重试。"

WEBSOCKET_POLICY_VIOLATION = 1008

@dataclass(frozen=True)
class AllowedHost:
    host: str  # as the Host header carries it, lower case
    origin: str  # the origin a page served under this host has


def allowed_hosts(port: int, mobile_public_url: str = "") -> dict[str, AllowedHost]:
    """Host header value -> what it stands for."""
    hosts = {
        f"127.0.0.1:{port}": AllowedHost(f"127.0.0.1:{port}", f"http://127.0.0.1:{port}"),
        f"localhost:{port}": AllowedHost(f"localhost:{port}", f"http://localhost:{port}"),
    }
    public = normalized_public_url(mobile_public_url)
    if public:
        host = public.removeprefix("https://")
        hosts[host] = AllowedHost(host, public)
        if ":" not in host.rsplit("]", 1)[-1]:
            # Some clients name the default port explicitly.
            hosts[f"{host}:443"] = AllowedHost(f"{host}:443", public)
    return hosts


def origin_of(url: str) -> str | None:
    """``scheme://host[:port]`` of an address, lower case, default ports
    dropped; None for anything that is not an http(s) address."""
    try:
        parts = urlsplit(url.strip())
        port = parts.port
    except ValueError:
        return None
    scheme = parts.scheme.lower()
    if scheme not in ("http", "https") or not parts.hostname:
        return None
    host = parts.hostname.lower()
    if ":" in host:
        host = f"[{host}]"
    if port is None or (scheme, port) in (("http", 80), ("https", 443)):
        return f"{scheme}://{host}"
    return f"{scheme}://{host}:{port}"


def request_token_for(session_token: str, secret: str) -> str:
    """The anti-forgery token of a login session: a keyed digest of the
    session's cookie value, so it needs no storage and changes with every
    login."""
    digest = hmac.new(
        secret.encode("utf-8"), b"korvel-request-token\n" + session_token.encode("utf-8"), hashlib.sha256
    ).digest()
    return base64.urlsafe_b64encode(digest).decode("ascii").rstrip("=")


def _headers(scope: Scope) -> dict[str, str]:
    values: dict[str, str] = {}
    for name, value in scope.get("headers", []):
        key = name.decode("latin-1").lower()
        # A repeated header is suspicious: keep the first, never merge.
        values.setdefault(key, value.decode("latin-1"))
    return values


def server_port(scope: Scope) -> int | None:
    server = scope.get("server")
    if server and len(server) >= 2 and server[1] is not None:
        return int(server[1])
    return None


def host_entry(scope: Scope, headers: dict[str, str] | None = None) -> AllowedHost | None:
    """What the request's Host stands for, or None when it is not one of ours."""
    headers = _headers(scope) if headers is None else headers
    port = server_port(scope)
    host = headers.get("host", "").strip().lower()
    if port is None or not host:
        return None
    return allowed_hosts(port, get_settings().mobile_public_url).get(host)


def request_origin(headers: dict[str, str]) -> str | None:
    """The origin the request says it comes from: ``Origin``, else the
    origin of ``Referer``; None when neither names one."""
    origin = headers.get("origin", "").strip()
    if origin and origin.lower() != "null":
        return origin_of(origin)
    if origin.lower() == "null":
        return None
    referer = headers.get("referer", "").strip()
    return origin_of(referer) if referer else None


def origin_allowed(scope: Scope, headers: dict[str, str] | None = None) -> bool:
    """True when the request names the origin that belongs to its Host.
    Shared by the HTTP guard and WebSocket endpoints."""
    headers = _headers(scope) if headers is None else headers
    entry = host_entry(scope, headers)
    if entry is None:
        return False
    origin = request_origin(headers)
    return origin is not None and hmac.compare_digest(origin, entry.origin)


def websocket_origin_allowed(websocket) -> bool:
    """For WebSocket endpoints: ``if not websocket_origin_allowed(ws):
    await ws.close(code=1008)``. The guard middleware already refuses such
    handshakes; endpoints may check again where they accept by hand."""
    return origin_allowed(websocket.scope)


def request_token_valid(headers: dict[str, str]) -> bool:
    cookie = session_cookie(headers)
    secret = get_settings().session_secret
    sent = headers.get(REQUEST_TOKEN_HEADER, "").strip()
    if not cookie or not secret or not sent:
        return False
    return hmac.compare_digest(sent.encode("ascii", "replace"), request_token_for(cookie, secret).encode("ascii"))


class RequestGuardMiddleware:
    """ASGI middleware; the outermost layer of the panel application."""

    def __init__(self, app: ASGIApp) -> None:
        self.app = app

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        kind = scope["type"]
        if kind not in ("http", "websocket"):
            await self.app(scope, receive, send)
            return
        headers = _headers(scope)
        if host_entry(scope, headers) is None:
            if kind == "websocket":
                await send({"type": "websocket.close", "code": WEBSOCKET_POLICY_VIOLATION})
                return
            await send_json(send, 421, {"success": False, "code": "host_rejected", "message": HOST_REJECTED_MESSAGE})
            return
        if kind == "websocket":
            if not origin_allowed(scope, headers):
                await send({"type": "websocket.close", "code": WEBSOCKET_POLICY_VIOLATION})
                return
            await self.app(scope, receive, send)
            return
        method = scope.get("method", "GET").upper()
        if method not in SAFE_METHODS:
            if not origin_allowed(scope, headers):
                await send_json(
                    send, 403, {"success": False, "code": "origin_rejected", "message": ORIGIN_REJECTED_MESSAGE}
                )
                return
            path = scope.get("path", "")
            if session_cookie(headers) and path not in TOKEN_EXEMPT_PATHS and not request_token_valid(headers):
                await send_json(
                    send, 403, {"success": False, "code": "request_token_invalid", "message": TOKEN_REJECTED_MESSAGE}
                )
                return

        async def send_with_headers(message: Message) -> None:
            if message["type"] == "http.response.start":
                present = {name.lower() for name, _ in message.get("headers", [])}
                extra = [(name, value) for name, value in SECURITY_HEADERS if name not in present]
                message = {**message, "headers": [*message.get("headers", []), *extra]}
            await send(message)

        await self.app(scope, receive, send_with_headers)
