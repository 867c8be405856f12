"""Login and logout of the workbench."""

from __future__ import annotations


from fastapi import APIRouter, Form, Request
from fastapi.responses import JSONResponse, RedirectResponse, Response

from http_edge.answers import NO_STORE, answer
from services import workbench_login

from panel_settings import get_settings
from security.request_guard import host_entry, request_token_for
from authentication.access import (
    SESSION_COOKIE_NAME,
    client_key,
    is_administrator_key,
    login_throttle,
    login_throttle_keys,
    safe_next_path,
    session_store,
    session_token_of,
    verify_admin_credentials,
)

router = APIRouter(tags=["auth"])

MISSING_FIELDS_MESSAGE = "请输入邮箱和密码。"
LOGIN_SUCCESS_MESSAGE = "登录成功"
SIGNED_OUT_EVERYWHERE_MESSAGE = "已在所有设备上退出工作台登录。"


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


def _refusal(request: Request, settings, email: str, password: str) -> JSONResponse | None:
    """None when the credentials sign in, else the answer that refuses them.
    The administrator key (a long random secret) always signs in and is not
    counted; everything else goes through the login limit, per client and
    per account, so guessing the seller's password stays limited without
    letting anyone lock the owner of the key out."""
    throttle = login_throttle(settings)
    client = client_key(request.scope, {k.lower(): v for k, v in request.headers.items()})
    if not email.strip() or not password:
        locked = throttle.locked_seconds(f"client:{client}")
        if locked:
            return _locked_response(locked)
        return _no_store({"success": False, "message": MISSING_FIELDS_MESSAGE}, status_code=400)
    if is_administrator_key(settings, email, password):
        return None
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
    return None


@router.post("/api/login")
def login(
    request: Request,
    email: str = Form(""),
    password: str = Form(""),
    next: str = Form("/"),
) -> JSONResponse:
    settings = get_settings()
    refusal = _refusal(request, settings, email, password)
    if refusal is not None:
        return refusal
    client = client_key(request.scope, {k.lower(): v for k, v in request.headers.items()})
    token = _create_session(settings, client)
    response = _no_store(
        {
            "success": True,
            "redirect": safe_next_path(next),
            "message": LOGIN_SUCCESS_MESSAGE,
            "request_token": request_token_for(token, settings.session_secret),
        }
    )
    _set_session_cookie(response, settings, token, request)
    return response


def _create_session(settings, client: str) -> str:
    return session_store(settings).create(
        settings.admin_login_email,
        is_admin=True,
        client=client,
        max_age_seconds=settings.session_max_age_seconds,
    )


def _served_over_https(request: Request) -> bool:
    """True when the request came in under the https mobile address (the
    tunnel hands it on over loopback http): the browser must then send the
    session cookie back over https only."""
    entry = host_entry(request.scope)
    return entry is not None and entry.origin.startswith("https://")


def _set_session_cookie(response: Response, settings, token: str, request: Request) -> None:
    response.set_cookie(
        SESSION_COOKIE_NAME,
        token,
        max_age=settings.session_max_age_seconds,
        path="/",
        httponly=True,
        samesite="lax",
        secure=_served_over_https(request),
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
    ``./dev run`` read the key from the settings file). Checked like a
    login."""
    settings = get_settings()
    refusal = _refusal(request, settings, email, password)
    if refusal is not None:
        return refusal
    link = workbench_login.create_one_time_link(safe_next_path(next))
    return _no_store(
        {"success": True, "url": link, "expires_in_seconds": workbench_login.ONE_TIME_LINK_SECONDS}
    )


@router.get("/login/once")
def use_one_time_link(request: Request, token: str = "") -> Response:
    """Signs the browser in with a one-time link. A link is a random secret
    of 256 bits made only for the holder of the administrator's key: a valid
    one always signs in, and a wrong or used one is refused without counting
    against the login limit (counting could not stop a guess, only let any
    program lock the seller out)."""
    settings = get_settings()
    refused = RedirectResponse("/login?reason=link", status_code=303, headers=NO_STORE)
    target = workbench_login.consume_one_time_link(token)
    if target is None:
        return refused
    client = client_key(request.scope, {k.lower(): v for k, v in request.headers.items()})
    response = RedirectResponse(safe_next_path(target), status_code=303, headers=NO_STORE)
    _set_session_cookie(response, settings, _create_session(settings, client), request)
    return response


@router.get("/api/session/request-token")
def session_request_token(request: Request) -> JSONResponse:
    """The anti-forgery token of the caller's session, for pages rendered
    without it. Only the panel's own pages can read the answer."""
    token = session_token_of(request.scope)
    return _no_store({"success": True, "request_token": request_token_for(token, get_settings().session_secret)})


@router.post("/api/logout")
def logout(request: Request) -> JSONResponse:
    token = session_token_of(request.scope)
    if token:
        session_store().revoke(token)
    response = _no_store({"success": True, "redirect": "/login"})
    clear_session_cookie(response, request)
    return response


@router.post("/api/account/sign-out-everywhere")
def sign_out_everywhere(request: Request) -> JSONResponse:
    """Ends every session of the workbench login, this one included (the
    desktop window signs in again by itself)."""
    settings = get_settings()
    session_store(settings).revoke_all(settings.admin_login_email)
    response = _no_store({"success": True, "message": SIGNED_OUT_EVERYWHERE_MESSAGE, "redirect": "/login"})
    clear_session_cookie(response, request)
    return response


def clear_session_cookie(response: Response, request: Request) -> None:
    response.delete_cookie(
        SESSION_COOKIE_NAME, path="/", httponly=True, samesite="lax", secure=_served_over_https(request)
    )
