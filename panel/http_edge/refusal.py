"""The one refusal type: a request the panel will not carry out.

Every area's errors derive from ``Refusal`` (services raise them, routes let
them through) and one exception handler turns them into the JSON answer
``{"success": false, "message", "code"[, "detail"]}`` with the refusal's
status. Nothing here knows about HTTP beyond the status number, so services
can raise it without depending on the routes.
"""

from __future__ import annotations

from typing import Any


class Refusal(Exception):
    """``message`` is shown to the seller as it stands; ``code`` tells the
    page which case it is; ``detail`` adds what the page may show below."""

    status = 400
    code = "bad_request"

    def __init__(self, message: str, *, status: int | None = None, code: str | None = None, detail: str = "") -> None:
        super().__init__(message)
        self.message = message
        if status is not None:
            self.status = status
        if code is not None:
            self.code = code
        self.detail = detail

    def to_json(self) -> dict[str, Any]:
        document: dict[str, Any] = {"success": False, "message": self.message, "code": self.code}
        if self.detail:
            document["detail"] = self.detail
        return document
