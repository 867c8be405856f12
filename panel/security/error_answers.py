"""Failures inside a request end in a JSON answer with a message.

The pages show a failed request's ``message`` (through their error-text
rule), so an unexpected error, a full disk or a read-only data folder while
running becomes a JSON 5xx answer instead of a plain-text 500; the log gets
one line with the method, the first part of the path and the reason.
"""

from __future__ import annotations

import logging
import sqlite3

from starlette.staticfiles import StaticFiles
from starlette.types import ASGIApp, Message, Receive, Scope, Send

from http_edge.answers import send_json
from security.startup_errors import describe_storage_error

log = logging.getLogger("korvel.panel.errors")

INTERNAL_ERROR_MESSAGE = "服务内部出错，请稍后重试；如果一再出现，请把 panel.log 发给维护者。"
STORAGE_ERROR_MESSAGE = "数据无法保存：{reason}。请检查磁盘空间和数据目录后重试。"
LOGGED_PATH_LIMIT = 120
STATIC_PATH_LIMIT = 1024


def _short(path: str) -> str:
    printable = path.encode("unicode_escape").decode("ascii")
    return printable if len(printable) <= LOGGED_PATH_LIMIT else printable[:LOGGED_PATH_LIMIT] + "…"


def storage_failure(error: BaseException) -> bool:
    return isinstance(error, (sqlite3.OperationalError, OSError)) and not isinstance(error, ConnectionError)


class ErrorAnswerMiddleware:
    def __init__(self, app: ASGIApp) -> None:
        self.app = app

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        started = False

        async def tracking_send(message: Message) -> None:
            nonlocal started
            if message["type"] == "http.response.start":
                started = True
            await send(message)

        try:
            await self.app(scope, receive, tracking_send)
        except Exception as error:
            where = f"{scope.get('method', '?')} {_short(scope.get('path', ''))}"
            if storage_failure(error):
                reason = describe_storage_error(error)
                log.error("request %s failed: %s", where, reason)
                status, payload = 503, {
                    "success": False,
                    "code": "storage_unavailable",
                    "message": STORAGE_ERROR_MESSAGE.format(reason=reason),
                }
            else:
                log.error("request %s failed: %s: %s", where, type(error).__name__, error, exc_info=error)
                status, payload = 500, {"success": False, "code": "internal_error", "message": INTERNAL_ERROR_MESSAGE}
            if started:
                return  # the answer is under way; the connection just ends
            await send_json(send, status, payload)


class SafeStaticFiles(StaticFiles):
    """Static files; a path that no file can have (a NUL byte, an
    overlong path) is simply not found instead of an error."""

    async def get_response(self, path: str, scope: Scope):
        from starlette.exceptions import HTTPException

        if "\x00" in path or len(path) > STATIC_PATH_LIMIT:
            raise HTTPException(status_code=404)
        try:
            return await super().get_response(path, scope)
        except (OSError, ValueError):
            raise HTTPException(status_code=404) from None
