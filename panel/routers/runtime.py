"""Runtime endpoints that the desktop shell and the launcher probe."""

from __future__ import annotations

from fastapi import APIRouter, Request
from fastapi.responses import JSONResponse

from http_edge.answers import answer
from panel_settings import get_settings
from security.panel_identity import identity_proof, valid_nonce

router = APIRouter(tags=["runtime"])


@router.get("/api/runtime/startup-health")
def startup_health(request: Request, nonce: str = "") -> JSONResponse:
    """200 once the panel can serve the workbench, 503 before that. With a
    ``nonce`` the answer carries ``proof``, the panel's proof of identity."""
    settings = get_settings()
    proof = {}
    if valid_nonce(nonce) and settings.identity_secret:
        proof = {"proof": identity_proof(settings.identity_secret, nonce)}
    if not getattr(request.app.state, "runtime_ready", False):
        return answer({"status": "starting", **proof}, 503)
    if not (settings.templates_dir / "login.html").is_file():
        return answer({"status": "unavailable", "message": "workbench pages are missing", **proof}, 503)
    return answer({"status": "ok", "version": settings.app_version, **proof})
