"""The AI draft of a conversation the seller has taken over
(``POST /api/conv/<conversation_id>/draft``, answering ``success`` and
``draft``; a refusal answers ``success`` false with ``code`` and ``message``)."""

from __future__ import annotations

from fastapi import APIRouter
from fastapi.responses import JSONResponse

from services.drafts import DraftRefused, make_draft
from services.conversations import BadRequest

router = APIRouter(tags=["conversations"])

NO_STORE = {"Cache-Control": "no-store"}


@router.post("/api/conv/{conversation_id}/draft")
async def draft(conversation_id: str) -> JSONResponse:
    try:
        return JSONResponse(await make_draft(conversation_id), headers=NO_STORE)
    except DraftRefused as refusal:
        body = {"success": False, "code": refusal.code, "message": refusal.message, "draft": ""}
        return JSONResponse(body, status_code=refusal.status, headers=NO_STORE)
    except BadRequest as error:
        body = {"success": False, "code": "unknown_conversation", "message": error.message, "draft": ""}
        return JSONResponse(body, status_code=error.status, headers=NO_STORE)
