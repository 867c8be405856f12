"""The developer console's endpoints: the desktop runtime's state, the panel's
keepalive and the staged-update actions of the shell's request channel.
Administrators in the developer view only."""

from __future__ import annotations

import json
from typing import Any

from fastapi import APIRouter, Request
from fastapi.responses import JSONResponse

from panel_settings import get_settings
from routers.workbench import developer_view
from services import desktop_console
from utils.runtime_paths import get_runtime_paths

router = APIRouter(tags=["desktop-console"])

NO_STORE = {"Cache-Control": "no-store"}
DEVELOPER_ONLY_MESSAGE = "桌面控制台只在维护模式下提供。"
BAD_REQUEST_MESSAGE = "请求格式不正确。"


def _answer(payload: dict[str, Any], status_code: int = 200) -> JSONResponse:
    return JSONResponse(payload, status_code=status_code, headers=NO_STORE)


def _developer_only() -> JSONResponse:
    return _answer({"success": False, "code": "developer_only", "message": DEVELOPER_ONLY_MESSAGE}, 403)


def _run(request: Request, action) -> JSONResponse:
    if not developer_view(request):
        return _developer_only()
    try:
        return _answer(action(get_runtime_paths()))
    except desktop_console.ConsoleRefused as refusal:
        return _answer({"success": False, "code": refusal.code, "message": refusal.message}, refusal.status)


@router.get("/api/runtime/desktop-status")
def desktop_status(request: Request) -> JSONResponse:
    if not developer_view(request):
        return _developer_only()
    return _answer(desktop_console.desktop_status(get_runtime_paths(), get_settings()))


@router.post("/api/runtime/keepalive")
async def keepalive(request: Request) -> JSONResponse:
    try:
        body = json.loads(await request.body() or b"{}")
    except (ValueError, UnicodeDecodeError):
        body = None
    if not isinstance(body, dict) or body.get("status") != "running":
        return _answer({"success": False, "code": "bad_request", "message": BAD_REQUEST_MESSAGE}, 400)
    document = desktop_console.keepalive(get_runtime_paths(), "running")
    return _answer({"success": True, "ts": document["ts"]})


@router.post("/api/runtime/update/prepare")
def prepare(request: Request) -> JSONResponse:
    return _run(request, lambda paths: desktop_console.prepare(paths, get_settings()))


@router.post("/api/runtime/update/install-staged")
def install_staged(request: Request) -> JSONResponse:
    return _run(request, desktop_console.install_staged)


@router.post("/api/runtime/update/switch-installed")
def switch_installed(request: Request) -> JSONResponse:
    return _run(request, desktop_console.switch_installed)


@router.post("/api/runtime/operation-lock/reconcile")
def reconcile_lock(request: Request) -> JSONResponse:
    return _run(request, desktop_console.reconcile_lock)
