"""Application update endpoints: check the signed feed, download and stage a
newer build for the desktop shell's hand-off, the update helper's outcome."""

from __future__ import annotations

from fastapi import APIRouter, Request
from fastapi.responses import JSONResponse

from http_edge.answers import answer
from http_edge.refusal import Refusal
from panel_settings import get_settings
from services import app_update
from utils.runtime_paths import get_runtime_paths

router = APIRouter(tags=["app-update"])

ADMIN_ONLY_MESSAGE = "只有管理员可以安装更新。"


@router.get("/api/app-update/check")
def check() -> JSONResponse:
    settings = get_settings()
    return answer({**app_update.check(settings), "download_page_url": settings.download_page_url})


@router.post("/api/app-update/install")
def install(request: Request) -> JSONResponse:
    user = getattr(request.state, "user", None)
    if not (user and user.is_admin):
        raise Refusal(ADMIN_ONLY_MESSAGE, status=403, code="admin_only")
    return answer(app_update.install(get_settings(), get_runtime_paths()))


@router.get("/api/app-update/progress")
def progress() -> JSONResponse:
    return answer({"success": True, **app_update.progress()})


@router.get("/api/app-update/last-result")
def last_result() -> JSONResponse:
    return answer({"success": True, "result": app_update.last_result(get_runtime_paths())})
