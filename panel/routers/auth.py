"""Login and logout of the workbench."""

from __future__ import annotations


from fastapi import APIRouter, Form, Request
from fastapi.responses import JSONResponse, RedirectResponse, Response

from http_edge.answers import NO_STORE, answer
from services import workbench_login

from panel_settings import get_settings
from security.request_guard import request_token_for
from authentication.access import (
    SESSION_COOKIE_NAME,
    client_key,
    login_throttle,
    login_throttle_keys,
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
    return answer(payload, status_code)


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

    if not email.strip() or not password:
        locked = throttle.locked_seconds(f"client:{client}")
        if locked:
            return _locked_response(locked)
        return _no_store({"success": False, "message": MISSING_FIELDS_MESSAGE}, status_code=400)
    keys = login_throttle_keys(settings, client, email)
    reservation = throttle.reserve(keys)
    if reservation.locked_seconds:
        return _locked_response(reservation.locked_seconds)
    if not verify_admin_credentials(settings, email, password):
        if reservation.lock_seconds_on_failure:
            return _locked_response(reservation.lock_seconds_on_failure)
        return _no_store(
            {
                "success": False,
                "message": wrong_credentials_message(reservation.remaining_attempts),
                "remaining_attempts": reservation.remaining_attempts,
            },
            status_code=401,
        )

    throttle.record_success(keys)
    token = _create_session(settings, client)
    response = _no_store(
        {
            "success": True,
            "redirect": safe_next_path(next),
            "message": LOGIN_SUCCESS_MESSAGE,
            "request_token": request_token_for(token, settings.session_secret),
        }
    )
    _set_session_cookie(response, settings, token)
    return response


def _create_session(settings, client: str) -> str:
    return session_store(settings).create(
        settings.admin_login_email,
        is_admin=True,
        client=client,
        max_age_seconds=settings.session_max_age_seconds,
    )


def _set_session_cookie(response: Response, settings, token: str) -> None:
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
    failed logins, per client and per account."""
    settings = get_settings()
    throttle = login_throttle(settings)
    client = client_key(request.scope, {k.lower(): v for k, v in request.headers.items()})
    if not email.strip() or not password:
        locked = throttle.locked_seconds(f"client:{client}")
        if locked:
            return _locked_response(locked)
        return _no_store({"success": False, "message": MISSING_FIELDS_MESSAGE}, status_code=400)
    keys = login_throttle_keys(settings, client, email)
    reservation = throttle.reserve(keys)
    if reservation.locked_seconds:
        return _locked_response(reservation.locked_seconds)
    if not verify_admin_credentials(settings, email, password):
        if reservation.lock_seconds_on_failure:
            return _locked_response(reservation.lock_seconds_on_failure)
        return _no_store(
            {
                "success": False,
                "message": wrong_credentials_message(reservation.remaining_attempts),
                "remaining_attempts": reservation.remaining_attempts,
            },
            status_code=401,
        )
    throttle.record_success(keys)
    link = workbench_login.create_one_time_link(safe_next_path(next))
    return _no_store(
        {"success": True, "url": link, "expires_in_seconds": workbench_login.ONE_TIME_LINK_SECONDS}
    )


# Where an attempt with a one-time link counts against the login limit: a
# link typed or handed to the window by the shell ("none") or opened from the
# panel's own pages. Any other page (another site, or another port of
# 127.0.0.1, which a browser calls "same-site") cannot make the limit lock
# anyone out; it can only use a link it holds, and a link is made only for
# the holder of the administrator's key. The desktop window's own startup
# page counts as another site to the web view, so it is one of those.
COUNTED_FETCH_SITES = frozenset({"", "none", "same-origin"})


@router.get("/login/once")
def use_one_time_link(request: Request, token: str = "") -> Response:
    """Signs the browser in with a one-time link. A guessed or used link
    counts as a failed login of the client when opened directly or from the
    panel's pages; a locked client cannot use one."""
    settings = get_settings()
    throttle = login_throttle(settings)
    headers = {k.lower(): v for k, v in request.headers.items()}
    client = client_key(request.scope, headers)
    refused = RedirectResponse("/login?reason=link", status_code=303, headers=NO_STORE)
    keys = [throttle.key(f"client:{client}")]
    counted = headers.get("sec-fetch-site", "").lower() in COUNTED_FETCH_SITES
    if counted:
        if throttle.reserve(keys).locked_seconds:
            return refused
    elif throttle.locked_seconds(f"client:{client}"):
        return refused
    target = workbench_login.consume_one_time_link(token)
    if target is None:
        return refused
    if counted:
        throttle.record_success(keys)
    response = RedirectResponse(safe_next_path(target), status_code=303, headers=NO_STORE)
    _set_session_cookie(response, settings, _create_session(settings, client))
    return response


@router.get("/api/session/request-token")
def session_request_token(request: Request) -> JSONResponse:
    """The anti-forgery token of the caller's session, for pages rendered
    without it. Only the panel's own pages can read the answer."""
    token = session_token_from_headers({k.lower(): v for k, v in request.headers.items()})
    return _no_store({"success": True, "request_token": request_token_for(token, get_settings().session_secret)})


@router.post("/api/logout")
def logout(request: Request) -> JSONResponse:
    token = session_token_from_headers({k.lower(): v for k, v in request.headers.items()})
    if token:
        session_store().revoke(token)
    response = _no_store({"success": True, "redirect": "/login"})
    response.delete_cookie(SESSION_COOKIE_NAME, path="/", httponly=True, samesite="lax")
    return response
