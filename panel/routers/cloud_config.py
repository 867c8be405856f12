"""Cloud configuration: the cached document and its comparison with the
local configuration, acknowledging a change, applying the document."""

from __future__ import annotations

from fastapi import APIRouter
from fastapi.responses import JSONResponse

from http_edge.answers import answer
from services.notices import cloud_config

router = APIRouter(tags=["cloud-config"])


@router.get("/api/cloud-config")
def get_cloud_config(refresh: str = "") -> JSONResponse:
    return answer(cloud_config.get_view(refresh in ("1", "true")))


@router.post("/api/cloud-config/ack")
def acknowledge() -> JSONResponse:
    return answer(cloud_config.acknowledge())


@router.post("/api/cloud-config/apply")
def apply() -> JSONResponse:
    return answer(cloud_config.apply())
