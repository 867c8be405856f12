"""The developer console's endpoints: the desktop runtime's state, the panel's
keepalive and the staged-update actions of the shell's request channel.
Administrators in the developer view only."""

from __future__ import annotations

from fastapi import APIRouter, Request
from fastapi.concurrency import run_in_threadpool
from fastapi.responses import JSONResponse

from http_edge.answers import answer
from http_edge.bodies import MalformedBody, read_json
from http_edge.refusal import Refusal
from panel_settings import get_settings
from routers.workbench import developer_view
from services import desktop_console
from utils.runtime_paths import get_runtime_paths

router = APIRouter(tags=["desktop-console"])

DEVELOPER_ONLY_MESSAGE = "桌面控制台只在维护模式下提供。"


def _developer_only(request: Request) -> None:
    if not developer_view(request):
        raise Refusal(DEVELOPER_ONLY_MESSAGE, status=403, code="developer_only")


def _run(request: Request, action) -> JSONResponse:
    _developer_only(request)
    return answer(action(get_runtime_paths()))


@router.get("/api/runtime/desktop-status")
def desktop_status(request: Request) -> JSONResponse:
    _developer_only(request)
    return answer(desktop_console.desktop_status(get_runtime_paths(), get_settings()))


@router.post("/api/runtime/keepalive")
async def keepalive(request: Request) -> JSONResponse:
    body = await read_json(request)
    if body.get("status") != "running":
        raise MalformedBody()
    document = await run_in_threadpool(desktop_console.keepalive, get_runtime_paths(), "running")
    return answer({"success": True, "ts": document["ts"]})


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
