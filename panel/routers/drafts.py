"""The AI draft of a conversation the seller has taken over
(``POST /api/conv/<conversation_id>/draft``, answering ``success`` and
``draft``; a refusal answers ``success`` false with ``code``, ``message`` and
an empty ``draft``)."""

from __future__ import annotations

from fastapi import APIRouter
from fastapi.responses import JSONResponse

from reply.drafts import make_draft

router = APIRouter(tags=["conversations"])

NO_STORE = {"Cache-Control": "no-store"}


@router.post("/api/conv/{conversation_id}/draft")
async def draft(conversation_id: str) -> JSONResponse:
    return JSONResponse(await make_draft(conversation_id), headers=NO_STORE)
