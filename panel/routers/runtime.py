"""Runtime endpoints that the desktop shell and the launcher probe."""

from __future__ import annotations

from fastapi import APIRouter, Request
from fastapi.responses import JSONResponse

from panel_settings import get_settings

router = APIRouter(tags=["runtime"])


@router.get("/api/runtime/startup-health")
def startup_health(request: Request) -> JSONResponse:
    """200 once the panel can serve the workbench, 503 before that."""
    settings = get_settings()
    headers = {"Cache-Control": "no-store"}
    if not getattr(request.app.state, "runtime_ready", False):
        return JSONResponse({"status": "starting"}, status_code=503, headers=headers)
    if not (settings.templates_dir / "login.html").is_file():
        return JSONResponse(
            {"status": "unavailable", "message": "workbench pages are missing"},
            status_code=503,
            headers=headers,
        )
    return JSONResponse({"status": "ok", "version": settings.app_version}, headers=headers)
