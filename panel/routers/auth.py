"""Login and logout of the workbench."""

from __future__ import annotations

from fastapi import APIRouter, Form, Request
from fastapi.responses import JSONResponse, RedirectResponse, Response

from services import workbench_login

from panel_settings import get_settings
from authentication.access import (
    SESSION_COOKIE_NAME,
    client_key,
    login_throttle,
    safe_next_path,
    session_store,
    session_token_from_headers,
    verify_admin_credentials,
)

router = APIRouter(tags=["auth"])

MISSING_FIELDS_MESSAGE = "请输入邮箱和密码。"
LOGIN_SUCCESS_MESSAGE = "登录成功"


def locked_message(seconds: int) -> str:
    return f"为保护账号，请在 {seconds} 秒后再试。"


def wrong_credentials_message(remaining_attempts: int) -> str:
    return f"邮箱或密码错误，还可尝试 {remaining_attempts} 次。"


def _no_store(payload: dict, status_code: int = 200) -> JSONResponse:
    return JSONResponse(payload, status_code=status_code, headers={"Cache-Control": "no-store"})


def _locked_response(seconds: int) -> JSONResponse:
    return _no_store(
        {"success": False, "message": locked_message(seconds), "locked_seconds": seconds}, status_code=429
    )


@router.post("/api/login")
def login(
    request: Request,
    email: str = Form(""),
    password: str = Form(""),
    next: str = Form("/"),
) -> JSONResponse:
    settings = get_settings()
    throttle = login_throttle(settings)
    client = client_key(request.scope, {k.lower(): v for k, v in request.headers.items()})

    locked = throttle.locked_seconds(client)
    if locked:
        return _locked_response(locked)
    if not email.strip() or not password:
        return _no_store({"success": False, "message": MISSING_FIELDS_MESSAGE}, status_code=400)
    if not verify_admin_credentials(settings, email, password):
        outcome = throttle.record_failure(client)
        if outcome.locked_seconds:
            return _locked_response(outcome.locked_seconds)
        return _no_store(
            {
                "success": False,
                "message": wrong_credentials_message(outcome.remaining_attempts),
                "remaining_attempts": outcome.remaining_attempts,
            },
            status_code=401,
        )

    throttle.record_success(client)
    response = _no_store({"success": True, "redirect": safe_next_path(next), "message": LOGIN_SUCCESS_MESSAGE})
    _sign_in(response, settings, client)
    return response


def _sign_in(response: Response, settings, client: str) -> None:
    token = session_store(settings).create(
        settings.admin_login_email,
        is_admin=True,
        client=client,
        max_age_seconds=settings.session_max_age_seconds,
    )
    response.set_cookie(
        SESSION_COOKIE_NAME,
        token,
        max_age=settings.session_max_age_seconds,
        path="/",
        httponly=True,
        samesite="lax",
    )


@router.post("/api/login/one-time-link")
def one_time_link(
    request: Request,
    email: str = Form(""),
    password: str = Form(""),
    next: str = Form("/"),
) -> JSONResponse:
    """A single-use sign-in link for a browser or the desktop window, made
    for whoever knows the administrator's credentials (the desktop shell and
    ``./dev run`` read the key from the settings file). Failures count like
    failed logins."""
    settings = get_settings()
    throttle = login_throttle(settings)
    client = client_key(request.scope, {k.lower(): v for k, v in request.headers.items()})
    locked = throttle.locked_seconds(client)
    if locked:
        return _locked_response(locked)
    if not verify_admin_credentials(settings, email, password):
        outcome = throttle.record_failure(client)
        if outcome.locked_seconds:
            return _locked_response(outcome.locked_seconds)
        return _no_store({"success": False, "message": wrong_credentials_message(outcome.remaining_attempts)}, status_code=401)
    throttle.record_success(client)
    link = workbench_login.create_one_time_link(safe_next_path(next))
    return _no_store(
        {"success": True, "url": link, "expires_in_seconds": workbench_login.ONE_TIME_LINK_SECONDS}
    )


@router.get("/login/once")
def use_one_time_link(request: Request, token: str = "") -> Response:
    target = workbench_login.consume_one_time_link(token)
    if target is None:
        return RedirectResponse("/login?reason=link", status_code=303, headers={"Cache-Control": "no-store"})
    settings = get_settings()
    client = client_key(request.scope, {k.lower(): v for k, v in request.headers.items()})
    response = RedirectResponse(safe_next_path(target), status_code=303, headers={"Cache-Control": "no-store"})
    _sign_in(response, settings, client)
    return response


@router.post("/api/logout")
def logout(request: Request) -> JSONResponse:
    token = session_token_from_headers({k.lower(): v for k, v in request.headers.items()})
    if token:
        session_store().revoke(token)
    response = _no_store({"success": True, "redirect": "/login"})
    response.delete_cookie(SESSION_COOKIE_NAME, path="/", httponly=True, samesite="lax")
    return response
