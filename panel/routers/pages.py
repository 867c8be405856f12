"""Pages: the login page, and the operator page until its area takes it over.
The workbench page is the workbench router's."""

from __future__ import annotations

from fastapi import APIRouter, Request
from fastapi.responses import RedirectResponse, Response

from authentication.access import safe_next_path
from web_templates import render_page

router = APIRouter(tags=["pages"])

LOGIN_REASONS = {
    "expired": "登录已过期，请重新登录。",
    "logout": "你已退出登录。",
}


@router.get("/login")
def login_page(request: Request, next: str = "/", reason: str = "") -> Response:
    target = safe_next_path(next)
    if getattr(request.state, "user", None) is not None:
        return RedirectResponse(target, status_code=303)
    return render_page(request, "login.html", {"next": target, "message": LOGIN_REASONS.get(reason, "")})


@router.get("/operator")
def operator_page(request: Request) -> Response:
    return render_page(request, "operator.html")
