"""Security verification: check-and-recover of a risk pause, the latest
verification the marketplace asks for, and the verification sessions."""

from __future__ import annotations

from fastapi import APIRouter
from fastapi.responses import JSONResponse

from http_edge.answers import answer
from services.notices import verification

router = APIRouter(tags=["verification"])


@router.post("/api/risk/resume")
def risk_resume() -> JSONResponse:
    return answer(verification.resume())


@router.get("/api/captcha/latest")
def captcha_latest() -> JSONResponse:
    return answer(verification.latest_challenge())


@router.post("/api/captcha/browser/start")
def captcha_browser_start() -> JSONResponse:
    return answer(verification.start_browser())


@router.get("/api/captcha/browser/status")
def captcha_browser_status(session_id: str = "") -> JSONResponse:
    return answer(verification.session_status(session_id[:200]))
