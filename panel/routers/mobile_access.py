"""Mobile access endpoints."""

from __future__ import annotations

from fastapi import APIRouter
from fastapi.responses import JSONResponse

from panel_settings import get_settings
from tunnel.manager import mobile_access_probe_id

router = APIRouter(tags=["mobile-access"])


@router.get("/api/mobile-access/health")
def mobile_access_health() -> JSONResponse:
    """Public: a tunnel check fetches it through the public address and
    compares ``probe_id`` with the one it expects for that address."""
    probe_id = mobile_access_probe_id({"MOBILE_PUBLIC_URL": get_settings().mobile_public_url})
    return JSONResponse({"ok": True, "probe_id": probe_id}, headers={"Cache-Control": "no-store"})
