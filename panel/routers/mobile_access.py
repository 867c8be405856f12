"""Mobile access endpoints."""

from __future__ import annotations

from fastapi import APIRouter, Request
from fastapi.responses import JSONResponse, Response

from http_edge.answers import NO_STORE, answer
from http_edge.refusal import Refusal
from panel_settings import get_settings
from services import mobile_access as mobile_service
from tunnel.manager import mobile_access_probe_id

router = APIRouter(tags=["mobile-access"])


@router.get("/api/mobile-access/health")
def mobile_access_health() -> JSONResponse:
    """Public: a tunnel check fetches it through the public address and
    compares ``probe_id`` with the one it expects for that address."""
    probe_id = mobile_access_probe_id({"MOBILE_PUBLIC_URL": get_settings().mobile_public_url})
    return answer({"ok": True, "probe_id": probe_id})


def _access(request: Request) -> tuple[bool, bool]:
    """(can manage, is remote): the tunnel is managed only from this computer
    by an administrator; a request that came through the tunnel is remote."""
    client = request.client.host if request.client else ""
    remote = client not in ("127.0.0.1", "::1") or bool(request.headers.get("cf-connecting-ip"))
    user = getattr(request.state, "user", None)
    return (not remote and bool(user and user.is_admin)), remote


@router.get("/api/mobile-access/status")
def mobile_access_status(request: Request) -> JSONResponse:
    can_manage, remote = _access(request)
    return answer(mobile_service.status(can_manage=can_manage, is_remote=remote))


def _managed(request: Request, action) -> JSONResponse:
    can_manage, remote = _access(request)
    if not can_manage:
        raise Refusal("手机通道只能在这台电脑上管理。", status=403, code="forbidden")
    result = action()
    result.update(mobile_service.status(can_manage=can_manage, is_remote=remote) | {"success": result["success"], "message": result.get("message", "")})
    return answer(result)


@router.post("/api/mobile-access/start")
def mobile_access_start(request: Request) -> JSONResponse:
    return _managed(request, mobile_service.start)


@router.post("/api/mobile-access/stop")
def mobile_access_stop(request: Request) -> JSONResponse:
    return _managed(request, mobile_service.stop)


@router.post("/api/mobile-access/open")
def mobile_access_open(request: Request) -> JSONResponse:
    """The public address in the seller's browser on this computer."""
    can_manage, _ = _access(request)
    if not can_manage:
        raise Refusal("手机通道只能在这台电脑上管理。", status=403, code="forbidden")
    return answer(mobile_service.open_public_url())


@router.get("/api/mobile-access/qr")
def mobile_access_qr(v: str = "") -> Response:
    image = mobile_service.qr_png(v)
    if image is None:
        raise Refusal("地址无效。")
    return Response(image, media_type="image/png", headers=NO_STORE)
