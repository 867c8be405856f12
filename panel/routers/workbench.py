"""The workbench page and its frame's endpoints: the status snapshot, the
dashboard counters, starting and stopping the reception, the developer logs."""
from __future__ import annotations

from typing import Any

from fastapi import APIRouter, Request
from fastapi.responses import JSONResponse, Response

from http_edge.answers import answer
from http_edge.refusal import Refusal
from panel_settings import PANEL_HOST, PANEL_PORT, get_settings
from services import conversations, settings_form, workbench_login
from services.bot_service import get_bot_service, get_log_reader
from services.log_reader import LOG_SOURCES
from services.reception import start_reception
from services.workbench_status import build_snapshot
from web_templates import render_page

router = APIRouter(tags=["workbench"])

VIEW_HEADER = "x-korvel-view"

MESSAGE_LOGS_DEVELOPER_ONLY = "日志只在维护模式下提供。"
MESSAGE_UNKNOWN_LOG_SOURCE = "未知的日志来源。"


def developer_view(request: Request) -> bool:
    """The maintainer view: switched on in the settings and used by an administrator."""
    user = getattr(request.state, "user", None)
    return get_settings().ui_mode == "developer" and bool(user and user.is_admin)


def status_snapshot() -> dict[str, Any]:
    return build_snapshot(get_bot_service().snapshot())


@router.get("/")
def workbench_page(request: Request) -> Response:
    settings = get_settings()
    developer = developer_view(request)
    user = getattr(request.state, "user", None)
    snapshot = status_snapshot()
    context: dict[str, Any] = {
        "ui_dev_mode": developer,
        "ui_mode_class": "customer-mode" if settings.ui_mode == "customer" and not developer else "",
        "message": "",
        "message_type": "info",
        "status": {
            key: snapshot.get(key)
            for key in ("service_ready", "process_running", "pid", "proxy_running", "proxy_base_url", "python", "log_path")
        },
        "logs": "",
        "config": {},
        "fields": [],
        "groups": [],
        "is_admin": bool(user and user.is_admin),
        "host": PANEL_HOST,
        "port": PANEL_PORT,
        "api_key_stored": settings_form.api_key_stored(),
        "wizard_model": settings_form.wizard_model_values(),
        "login_email": settings.admin_login_email,
        "download_page_url": settings.download_page_url,
        "password_set": workbench_login.password_is_set(settings.admin_login_email),
    }
    if developer:
        service = get_bot_service()
        context["logs"] = get_log_reader().read("bot", True, service.current_log_path())
        context["config"] = settings_form.current_values()
        context["fields"] = settings_form.FIELDS
        context["groups"] = settings_form.GROUPS
    return render_page(request, "index.html", context)


@router.get("/api/status")
def status() -> JSONResponse:
    return answer(status_snapshot())


@router.get("/api/dashboard/metrics")
def dashboard_metrics() -> JSONResponse:
    # today's buyer messages, automatic replies and take-overs, and the
    # conversations with a message in the last day whose reception goes on
    return answer(conversations.dashboard_metrics())


@router.post("/api/start")
def start() -> JSONResponse:
    return answer(start_reception())


@router.post("/api/stop")
def stop() -> JSONResponse:
    return answer(get_bot_service().stop())


@router.get("/api/logs")
def logs(request: Request, source: str = "bot", only_session: int = 0) -> JSONResponse:
    if request.headers.get(VIEW_HEADER, "").strip().lower() == "customer" or not developer_view(request):
        raise Refusal(MESSAGE_LOGS_DEVELOPER_ONLY, status=403, code="developer_only")
    if source not in LOG_SOURCES:
        raise Refusal(MESSAGE_UNKNOWN_LOG_SOURCE, code="unknown_source")
    text = get_log_reader().read(source, bool(only_session), get_bot_service().current_log_path())
    return answer({"success": True, "source": source, "logs": text})
