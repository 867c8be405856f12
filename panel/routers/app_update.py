"""Application update endpoints: check the signed feed, download and stage a
newer build for the desktop shell's hand-off, the update helper's outcome."""

from __future__ import annotations

from typing import Any

from fastapi import APIRouter, Request
from fastapi.responses import JSONResponse

from panel_settings import get_settings
from services import app_update
from utils.runtime_paths import get_runtime_paths

router = APIRouter(tags=["app-update"])

NO_STORE = {"Cache-Control": "no-store"}
ADMIN_ONLY_MESSAGE = "只有管理员可以安装更新。"


def _answer(payload: dict[str, Any], status_code: int = 200) -> JSONResponse:
    return JSONResponse(payload, status_code=status_code, headers=NO_STORE)


def _refusal(refusal: app_update.UpdateRefused) -> JSONResponse:
    return _answer({"success": False, "code": refusal.code, "message": refusal.message}, refusal.status)


@router.get("/api/app-update/check")
def check() -> JSONResponse:
    settings = get_settings()
    try:
        answer = app_update.check(settings)
    except app_update.UpdateRefused as refusal:
        return _refusal(refusal)
    answer["download_page_url"] = settings.download_page_url
    return _answer(answer)


@router.post("/api/app-update/install")
def install(request: Request) -> JSONResponse:
    user = getattr(request.state, "user", None)
    if not (user and user.is_admin):
        return _answer({"success": False, "code": "admin_only", "message": ADMIN_ONLY_MESSAGE}, 403)
    try:
        return _answer(app_update.install(get_settings(), get_runtime_paths()))
    except app_update.UpdateRefused as refusal:
        return _refusal(refusal)


@router.get("/api/app-update/progress")
def progress() -> JSONResponse:
    return _answer({"success": True, **app_update.progress()})


@router.get("/api/app-update/last-result")
def last_result() -> JSONResponse:
    return _answer({"success": True, "result": app_update.last_result(get_runtime_paths())})
