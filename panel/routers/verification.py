"""Security verification: check-and-recover of a risk pause, the latest
verification the marketplace asks for, and the verification sessions."""

from __future__ import annotations

from fastapi import APIRouter
from fastapi.concurrency import run_in_threadpool
from fastapi.responses import JSONResponse

from services.notices import verification

router = APIRouter(tags=["verification"])
NO_STORE = {"Cache-Control": "no-store"}


def _answer(document: dict, status: int = 200) -> JSONResponse:
    return JSONResponse(document, status_code=status, headers=NO_STORE)


@router.post("/api/risk/resume")
async def risk_resume() -> JSONResponse:
    return _answer(await run_in_threadpool(verification.resume))


@router.get("/api/captcha/latest")
def captcha_latest() -> JSONResponse:
    return _answer(verification.latest_challenge())


@router.post("/api/captcha/browser/start")
async def captcha_browser_start() -> JSONResponse:
    return _answer(await run_in_threadpool(verification.start_browser))


@router.get("/api/captcha/browser/status")
def captcha_browser_status(session_id: str = "") -> JSONResponse:
    return _answer(verification.session_status(session_id[:200]))
