"""Request bodies are checked while they arrive, before any route reads them.

- Size: a body may be at most ``PUBLIC_BODY_LIMIT`` on the paths served
  without a login (the login form is all they take) and
  ``SIGNED_IN_BODY_LIMIT`` elsewhere (routes keep their own, smaller limits;
  the login guard refuses those paths without a session before reading
  anything). A ``Content-Length`` above the limit is refused at once; a body
  sent in chunks is counted as it streams and refused the moment it passes
  the limit, so nothing beyond it is read, parsed or written to disk.
- Nesting: a body that is not a form is scanned for JSON nesting as it
  streams; deeper than ``MAX_JSON_DEPTH`` is refused with 400 and a message
  (the parsers would otherwise fail with a recursion error).

A refusal answers 413 (``too_large``) or 400 (``too_deep``) with a message
and closes the connection, so the rest of the body is never read.
"""

from __future__ import annotations

from starlette.types import ASGIApp, Message, Receive, Scope, Send

from authentication.access import is_public_path
from http_edge.answers import send_json
from http_edge.bodies import BodyTooLarge, MalformedBody
from http_edge.refusal import Refusal
from security.error_answers import TOO_DEEP_MESSAGE

PUBLIC_BODY_LIMIT = 64 * 1024
SIGNED_IN_BODY_LIMIT = 20 * 1024 * 1024
MAX_JSON_DEPTH = 64
FORM_TYPES = ("multipart/form-data", "application/x-www-form-urlencoded")


class NestedTooDeep(Refusal):
    code = "too_deep"

    def __init__(self) -> None:
        super().__init__(TOO_DEEP_MESSAGE)


class JsonDepthScanner:
    """Follows ``[``/``{`` nesting outside strings across chunks."""

    def __init__(self, limit: int = MAX_JSON_DEPTH) -> None:
        self.limit = limit
        self.depth = 0
        self.in_string = False
        self.escaped = False

    def feed(self, chunk: bytes) -> None:
        for byte in chunk:
            if self.in_string:
                if self.escaped:
                    self.escaped = False
                elif byte == 0x5C:  # backslash
                    self.escaped = True
                elif byte == 0x22:  # quote
                    self.in_string = False
            elif byte == 0x22:
                self.in_string = True
            elif byte in (0x5B, 0x7B):
                self.depth += 1
                if self.depth > self.limit:
                    raise NestedTooDeep()
            elif byte in (0x5D, 0x7D) and self.depth:
                self.depth -= 1


def _header(scope: Scope, name: bytes) -> str:
    for key, value in scope.get("headers", []):
        if key.lower() == name:
            return value.decode("latin-1")
    return ""


def body_limit_for(path: str) -> int:
    return PUBLIC_BODY_LIMIT if is_public_path(path) else SIGNED_IN_BODY_LIMIT


class BodyLimitMiddleware:
    def __init__(self, app: ASGIApp) -> None:
        self.app = app

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        limit = body_limit_for(scope.get("path", ""))
        declared = _header(scope, b"content-length").strip()
        if declared:
            if not declared.isdigit():
                await _refuse(send, MalformedBody())
                return
            if int(declared) > limit:
                await _refuse(send, BodyTooLarge())
                return
        content_type = _header(scope, b"content-type").split(";", 1)[0].strip().lower()
        scanner = None if content_type in FORM_TYPES else JsonDepthScanner()
        received = 0
        refusal: Refusal | None = None
        answered = False

        async def limited_receive() -> Message:
            nonlocal received, refusal
            if refusal is not None:
                raise refusal
            message = await receive()
            if message["type"] == "http.request":
                chunk = message.get("body", b"")
                received += len(chunk)
                try:
                    if received > limit:
                        raise BodyTooLarge()
                    if scanner is not None:
                        scanner.feed(chunk)
                except Refusal as error:
                    refusal = error
                    raise
            return message

        async def guarded_send(message: Message) -> None:
            nonlocal answered
            if refusal is not None:
                # whatever the route made of the failed read, the answer is the refusal
                if message["type"] == "http.response.start" and not answered:
                    answered = True
                    await _refuse(send, refusal)
                return
            if message["type"] == "http.response.start":
                answered = True
            await send(message)

        try:
            await self.app(scope, limited_receive, guarded_send)
        except Refusal:
            if refusal is None:
                raise
        except Exception:
            if refusal is None:
                raise
        if refusal is not None and not answered:
            answered = True
            await _refuse(send, refusal)


async def _refuse(send: Send, refusal: Refusal) -> None:
    # the connection closes after the answer: the rest of the body is never read
    await send_json(send, refusal.status, refusal.to_json(), ((b"connection", b"close"),))
