"""Pages: the login page. The workbench page is the workbench router's, the
operator page the conversations router's."""

from __future__ import annotations

import re

from fastapi import APIRouter, Request
from fastapi.responses import RedirectResponse, Response

from authentication.access import safe_next_path
from panel_settings import get_settings
from web_templates import render_page

router = APIRouter(tags=["pages"])

# The desktop shell's window names itself in its user agent; the panel only
# uses it to word the login page's hint, never to grant anything.
DESKTOP_WINDOW_AGENT = re.compile(r"\bKorvelDesktop/")
LOOPBACK_HOSTS = ("127.0.0.1", "::1")

LOGIN_REASONS = {
    "expired": "登录已过期，请重新登录。",
    "logout": "你已退出登录。",
    "link": "登录链接已使用或已过期，请重新登录。",
}


@router.get("/login")
def login_page(request: Request, next: str = "/", reason: str = "") -> Response:
    target = safe_next_path(next)
    if getattr(request.state, "user", None) is not None:
        return RedirectResponse(target, status_code=303)
    context = {
        "next": target,
        "message": LOGIN_REASONS.get(reason, ""),
        "desktop_login_enabled": get_settings().desktop_login_enabled,
        "desktop_window": opened_in_desktop_window(request),
    }
    return render_page(request, "login.html", context)


def opened_in_desktop_window(request: Request) -> bool:
    """True when the page is asked for by the desktop shell's window: its
    user agent, straight from this computer (not through the mobile-access
    tunnel, whose requests carry the visitor's address)."""
    client = request.client.host if request.client else ""
    if client not in LOOPBACK_HOSTS or request.headers.get("cf-connecting-ip"):
        return False
    return bool(DESKTOP_WINDOW_AGENT.search(request.headers.get("user-agent", "")))
