"""The diagnostics bundle's download (rules in ``services/diagnostics.py``)."""

from __future__ import annotations

import logging

from anyio import to_thread
from fastapi import APIRouter
from fastapi.responses import Response

from http_edge.answers import NO_STORE
from panel_settings import get_settings
from services import diagnostics
from utils.runtime_paths import get_runtime_paths

router = APIRouter(tags=["diagnostics"])
log = logging.getLogger("korvel.panel.diagnostics")


@router.get("/api/diagnostics/bundle")
async def diagnostics_bundle() -> Response:
    paths = get_runtime_paths()
    version = get_settings().app_version
    data = await to_thread.run_sync(lambda: diagnostics.build_bundle(paths, version))
    name = diagnostics.bundle_file_name()
    log.info("diagnostics bundle exported (%d bytes)", len(data))
    return Response(
        data,
        media_type="application/zip",
        headers={**NO_STORE, "Content-Disposition": f'attachment; filename="{name}"'},
    )
