"""The settings tab's endpoints: summary and habits, marketplace
authorisation by QR code and the accounts, the settings form, the model
test and the self-check, the workbench password, phone notifications."""

from __future__ import annotations

from typing import Any

from fastapi import APIRouter, Request
from fastapi.concurrency import run_in_threadpool
from fastapi.responses import JSONResponse

from http_edge.answers import answer
from http_edge.bodies import read_fields, read_json
from panel_settings import get_settings
from services import accounts, phone_notify, settings_service, workbench_login
from services.bot_restart import restart_if_running
from services.qr_login import owner_key, qr_login_service
from authentication.access import session_store, session_token_of, verify_admin_credentials

router = APIRouter(tags=["settings"])

def _owner(request: Request) -> str:
    return owner_key(session_token_of(request.scope))


def _user_email(request: Request) -> str:
    user = getattr(request.state, "user", None)
    return user.email if user else ""


def _session_id(body: dict[str, Any]) -> str:
    value = body.get("session_id")
    return value if isinstance(value, str) and len(value) <= 128 else ""


# -- summary and habits ------------------------------------------------------------


@router.get("/api/settings/summary")
def settings_summary(request: Request) -> JSONResponse:
    return answer(settings_service.settings_summary(_user_email(request)))


@router.get("/api/settings/preferences")
def get_preferences() -> JSONResponse:
    return answer(settings_service.preferences())


@router.post("/api/settings/preferences")
async def save_preferences(request: Request) -> JSONResponse:
    body = await read_json(request)
    result = await run_in_threadpool(settings_service.save_all_preferences, body)
    return answer(result, 200 if result["success"] else 400)


# -- QR authorisation ----------------------------------------------------------------


@router.post("/api/qr_login/start")
async def qr_start(request: Request) -> JSONResponse:
    body = await read_json(request)
    owner, force_new = _owner(request), bool(body.get("force_new") is True)
    return answer(await run_in_threadpool(qr_login_service.start, owner, force_new))


@router.get("/api/qr_login/status")
def qr_status(request: Request, session_id: str = "") -> JSONResponse:
    return answer(qr_login_service.status(session_id[:128], _owner(request)))


@router.post("/api/qr_login/apply")
async def qr_apply(request: Request) -> JSONResponse:
    form = await read_fields(request)
    session_id = form.get("session_id", "")
    owner = _owner(request)
    return answer(await run_in_threadpool(qr_login_service.apply, session_id[:128], owner))


@router.post("/api/qr_login/cancel")
async def qr_cancel(request: Request) -> JSONResponse:
    body = await read_json(request)
    owner, session_id = _owner(request), _session_id(body)
    status_code, result = await run_in_threadpool(qr_login_service.cancel, session_id, owner)
    return answer(result, status_code)


@router.post("/api/qr_login/retry")
async def qr_retry(request: Request) -> JSONResponse:
    body = await read_json(request)
    owner, session_id = _owner(request), _session_id(body)
    return answer(await run_in_threadpool(qr_login_service.retry, session_id, owner))


@router.post("/api/qr_login/verification")
async def qr_verification(request: Request) -> JSONResponse:
    """The marketplace's security check after a scan: its slider page opened
    in the seller's browser."""
    body = await read_json(request)
    owner, session_id = _owner(request), _session_id(body)
    return answer(await run_in_threadpool(qr_login_service.open_verification, session_id, owner))


@router.post("/api/qr_login/phone-page")
async def qr_phone_page(request: Request) -> JSONResponse:
    """With the demo marketplace: its phone page of the session opened on this computer."""
    body = await read_json(request)
    owner, session_id = _owner(request), _session_id(body)
    return answer(await run_in_threadpool(qr_login_service.open_phone_page, session_id, owner))


# -- accounts --------------------------------------------------------------------------


@router.get("/api/korvel/accounts")
def list_accounts() -> JSONResponse:
    return answer({"success": True, "accounts": accounts.list_accounts()})


@router.post("/api/korvel/accounts/{account_hash}/switch")
def switch_account(account_hash: str) -> JSONResponse:
    row = accounts.switch_account(account_hash[:64])
    if row is None:
        return answer({"success": False, "code": "not_found", "message": "没有找到这个已授权账号，请重新扫码授权。"}, 404)
    _, restarted = restart_if_running()
    message = f"已切换到 {row.display_name}。" + ("客服服务已用新账号重新启动。" if restarted else "")
    return answer({"success": True, "message": message, "restarted": restarted})


@router.post("/api/korvel/logout")
def korvel_logout() -> JSONResponse:
    from services.bot_service import get_bot_service

    accounts.logout_current()
    get_bot_service().stop()
    return answer({"success": True, "message": "已退出当前Korvel账号。"})


# -- the settings form, model test and self-check -----------------------------------------


@router.post("/api/save-config")
async def save_config(request: Request) -> JSONResponse:
    values = await read_fields(request)
    status_code, result = await run_in_threadpool(settings_service.save_config, values)
    return answer(result, status_code)


@router.post("/api/test-model-connection")
async def test_model_connection(request: Request) -> JSONResponse:
    form = await read_fields(request)

    def text(name: str) -> str:
        return form.get(name, "")[:2048]

    result = await run_in_threadpool(
        lambda: settings_service.test_model_connection(text("api_key"), text("base_url"), text("model_name"))
    )
    return answer(result)


@router.get("/api/check-config")
def check_config() -> JSONResponse:
    return answer(settings_service.check_config())


# -- the workbench password ---------------------------------------------------------------


@router.post("/api/account/password")
async def change_password(request: Request) -> JSONResponse:
    body = await read_json(request)
    settings = get_settings()
    email = settings.admin_login_email
    keep = session_token_of(request.scope)

    def change() -> dict[str, Any]:
        result = workbench_login.change_password(
            email,
            body.get("current_password"),
            body.get("new_password"),
            lambda current: verify_admin_credentials(settings, email, current),
        )
        if result["success"]:
            # whoever signed in elsewhere (perhaps with the old password) signs in again
            result["other_sessions_ended"] = session_store(settings).revoke_all(email, keep_token=keep)
        return result

    result = await run_in_threadpool(change)
    return answer(result, 200 if result["success"] else 400)


@router.get("/api/account/login-info")
def login_info(request: Request) -> JSONResponse:
    settings = get_settings()
    return answer(
        {
            "success": True,
            "email": settings.admin_login_email,
            "password_set": workbench_login.password_is_set(settings.admin_login_email),
        }
    )


# -- phone notifications ---------------------------------------------------------------------


@router.get("/api/notifications/wxpusher")
def wxpusher_status() -> JSONResponse:
    return answer(phone_notify.status())


@router.post("/api/notifications/wxpusher/bind/start")
def wxpusher_bind_start() -> JSONResponse:
    result = phone_notify.binding_sessions.start()
    return answer(result, 200 if result.get("success") else 400)


@router.post("/api/notifications/wxpusher/bind/poll")
async def wxpusher_bind_poll(request: Request) -> JSONResponse:
    body = await read_json(request)
    session_id = _session_id(body)
    status_code, result = await run_in_threadpool(phone_notify.binding_sessions.poll, session_id)
    response = answer(result, status_code)
    if status_code == 429:
        response.headers["Retry-After"] = str(result.get("retry_after_seconds", 10))
    return response


@router.post("/api/notifications/wxpusher/test")
async def wxpusher_test(request: Request) -> JSONResponse:
    body = await read_json(request)
    endpoint_id = body.get("endpoint_id") if isinstance(body.get("endpoint_id"), str) else ""
    message = body.get("message") if isinstance(body.get("message"), str) else ""
    status_code, result = await run_in_threadpool(phone_notify.send_test, endpoint_id, message)
    return answer(result, status_code)


@router.delete("/api/notifications/wxpusher/{endpoint_id}")
def wxpusher_delete(endpoint_id: str) -> JSONResponse:
    if not phone_notify.delete_endpoint(endpoint_id[:64]):
        return answer({"success": False, "message": "没有找到这台手机。"}, 404)
    return answer({"success": True, "message": "手机提醒已解除绑定。"})
