"""The installable app's two files that must sit at the site's root: the web
app manifest and the service worker (a worker controls only pages under the
folder it is served from). Both are public, like the static files."""

from __future__ import annotations

from fastapi import APIRouter
from fastapi.responses import FileResponse, Response

from http_edge.answers import NO_STORE
from panel_settings import get_settings

router = APIRouter(tags=["pwa"])

MANIFEST_TYPE = "application/manifest+json"
WORKER_TYPE = "text/javascript"  # the response adds "; charset=utf-8"


def _static_file(name: str, media_type: str, headers: dict[str, str]) -> Response:
    path = get_settings().static_dir / name
    if not path.is_file():
        return Response(status_code=404, headers=NO_STORE)
    return FileResponse(path, media_type=media_type, headers=headers)


@router.get("/manifest.webmanifest")
def web_app_manifest() -> Response:
    # Revalidated on each use, so a changed name or icon reaches installed apps.
    return _static_file("manifest.webmanifest", MANIFEST_TYPE, {"Cache-Control": "no-cache"})


@router.get("/service-worker.js")
def service_worker() -> Response:
    # Never from the HTTP cache: a phone must see a new worker at its next visit.
    return _static_file(
        "service-worker.js",
        WORKER_TYPE,
        {"Cache-Control": "no-store, max-age=0", "Service-Worker-Allowed": "/"},
    )
