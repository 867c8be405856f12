"""A scriptable stand-in for an OpenAI-compatible chat-completions service.

It listens on loopback, answers ``POST <base>/chat/completions`` (and
``GET <base>/models``) the way such a service does, records the body of every
request so that a test can check exactly what reached the model, and answers
each request as the test scripted it: a text, an HTTP error, a slow answer,
no answer at all (the client's time-out), a dropped connection or a body that
is not the protocol.

In a Python test::

    from fake_model_server import FakeModelServer, text, error, hang

    with FakeModelServer() as model:            # free port on 127.0.0.1
        settings = {"MODEL_BASE_URL": model.base_url, "API_KEY": "test-key"}
        model.script(text("您好，在的"), error(503))   # next two answers, in order
        model.when("包邮", text("包邮的"))               # any request whose last buyer text contains 包邮
        ...
        model.wait_for_requests(2)
        assert model.requests[0].body["messages"][-1]["content"] == "在吗"

Answers are chosen in this order: a matching ``when`` rule, then the next
scripted answer, then the default answer (``echo``: "AI回复：" plus the last
user message, at once).

As a process (for node and browser tests, benchmarks)::

    python tests/support/fake_model_server.py [--port N] [--default-text T]

prints one JSON line ``{"base_url": ..., "control_url": ...}`` on standard
output once it listens, and serves a control API beside the model routes:

    POST /_control/script   {"answers": [ANSWER, ...]}  append scripted answers
    POST /_control/when     {"contains": "text", "answer": ANSWER, "times": N}
    POST /_control/default  ANSWER
    POST /_control/reset    forget answers, rules and recorded requests
    GET  /_control/requests {"requests": [{"path", "body", "raw", "authorization", "ts"}, ...]}

where ANSWER is one of
    {"type": "text", "content": "...", "delay": 0.0}
    {"type": "echo", "prefix": "AI回复：", "delay": 0.0, "spread": 0.0}
                                        (with a spread: log-normal delay, median "delay")
    {"type": "error", "status": 500, "body": "...", "delay": 0.0}
    {"type": "malformed", "body": "not json", "status": 200}
    {"type": "hang", "seconds": 60}     (no answer until then)
    {"type": "close"}                   (connection closed without an answer)
"""

from __future__ import annotations

import argparse
import json
import math
import random
import socket
import sys
import threading
import time
from collections import deque
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any

CONTROL_PREFIX = "/_control"


@dataclass(frozen=True)
class Answer:
    type: str
    content: str = ""
    status: int = 200
    body: str = ""
    delay: float = 0.0
    prefix: str = "AI回复："
    # with a spread, ``delay`` is the median of a log-normal delay (a real
    # model's answer times: mostly near the median, a long tail), at most 8 times it
    spread: float = 0.0

    def wait_seconds(self) -> float:
        if self.spread <= 0 or self.delay <= 0:
            return self.delay
        return min(self.delay * math.exp(random.gauss(0.0, self.spread)), 8 * self.delay)

    @staticmethod
    def from_json(document: dict[str, Any]) -> "Answer":
        kind = str(document.get("type", "text"))
        if kind not in ("text", "echo", "error", "malformed", "hang", "close"):
            raise ValueError(f"unknown answer type {kind!r}")
        return Answer(
            type=kind,
            content=str(document.get("content", "")),
            status=int(document.get("status", 500 if kind == "error" else 200)),
            body=str(document.get("body", "")),
            delay=float(document.get("delay", document.get("seconds", 0.0)) or 0.0),
            prefix=str(document.get("prefix", "AI回复：")),
            spread=float(document.get("spread", 0.0) or 0.0),
        )


def text(content: str, delay: float = 0.0) -> Answer:
    """A normal answer with this reply text, after ``delay`` seconds."""
    return Answer("text", content=content, delay=delay)


def echo(prefix: str = "AI回复：", delay: float = 0.0, spread: float = 0.0) -> Answer:
    """Answers the prefix plus the last user message (after a delay whose
    median is ``delay`` when ``spread`` is given)."""
    return Answer("echo", prefix=prefix, delay=delay, spread=spread)


def error(status: int = 500, body: str = '{"error": {"message": "internal error"}}', delay: float = 0.0) -> Answer:
    return Answer("error", status=status, body=body, delay=delay)


def malformed(body: str = "this is not json", status: int = 200) -> Answer:
    """A 200 (or ``status``) answer whose body is not a chat completion."""
    return Answer("malformed", status=status, body=body)


def hang(seconds: float = 60.0) -> Answer:
    """No answer for ``seconds`` (longer than any client time-out), then a normal one."""
    return Answer("hang", delay=seconds)


def close() -> Answer:
    """The connection is closed without an answer."""
    return Answer("close")


@dataclass
class RecordedRequest:
    path: str
    body: Any  # the parsed JSON body, or None when it was not JSON
    raw: str
    authorization: str
    ts: float

    def to_json(self) -> dict[str, Any]:
        return {"path": self.path, "body": self.body, "raw": self.raw, "authorization": self.authorization, "ts": self.ts}

    @property
    def messages(self) -> list[dict[str, Any]]:
        return list((self.body or {}).get("messages") or []) if isinstance(self.body, dict) else []

    @property
    def last_user_text(self) -> str:
        return last_user_text(self.body)


def last_user_text(body: Any) -> str:
    if not isinstance(body, dict):
        return ""
    for message in reversed(body.get("messages") or []):
        if isinstance(message, dict) and message.get("role") == "user":
            content = message.get("content")
            return content if isinstance(content, str) else json.dumps(content, ensure_ascii=False)
    return ""


@dataclass
class _Rule:
    contains: str
    answer: Answer
    times: int | None  # None: every time


@dataclass
class _State:
    lock: threading.Condition = field(default_factory=threading.Condition)
    scripted: deque = field(default_factory=deque)
    rules: list = field(default_factory=list)
    default: Answer = field(default_factory=echo)
    requests: list = field(default_factory=list)
    stopping: threading.Event = field(default_factory=threading.Event)


def completion_body(content: str, model: str) -> dict[str, Any]:
    now = int(time.time())
    return {
        "id": f"chatcmpl-fake-{time.monotonic_ns()}",
        "object": "chat.completion",
        "created": now,
        "model": model or "fake-model",
        "choices": [{"index": 0, "message": {"role": "assistant", "content": content}, "finish_reason": "stop"}],
        "usage": {"prompt_tokens": 0, "completion_tokens": 0, "total_tokens": 0},
    }


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeModel/1"
    # headers and body go out in two writes: without this, a kept-alive
    # client waits for the delayed acknowledgement between them
    disable_nagle_algorithm = True
    state: _State  # set on the subclass per server

    def log_message(self, format: str, *args: Any) -> None:  # quiet
        return

    # -- plumbing --------------------------------------------------------------

    def _read_body(self) -> bytes:
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _send(self, status: int, body: bytes | str, content_type: str = "application/json") -> None:
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _send_json(self, status: int, document: Any) -> None:
        self._send(status, json.dumps(document, ensure_ascii=False))

    def _wait(self, seconds: float) -> None:
        if seconds > 0:
            self.state.stopping.wait(seconds)

    # -- routes ------------------------------------------------------------------

    def do_GET(self) -> None:
        path = self.path.split("?", 1)[0]
        if path == CONTROL_PREFIX + "/requests":
            with self.state.lock:
                documents = [request.to_json() for request in self.state.requests]
            self._send_json(200, {"requests": documents})
        elif path.endswith("/models"):
            self._send_json(200, {"object": "list", "data": [{"id": "fake-model", "object": "model"}]})
        else:
            self._send_json(404, {"error": {"message": "not found"}})

    def do_POST(self) -> None:
        path = self.path.split("?", 1)[0]
        raw = self._read_body()
        if path.startswith(CONTROL_PREFIX + "/"):
            self._control(path[len(CONTROL_PREFIX) :], raw)
        elif path.endswith("/chat/completions"):
            self._completion(path, raw)
        else:
            self._send_json(404, {"error": {"message": "not found"}})

    def _control(self, action: str, raw: bytes) -> None:
        try:
            document = json.loads(raw or b"{}")
            state = self.state
            with state.lock:
                if action == "/script":
                    state.scripted.extend(Answer.from_json(item) for item in document.get("answers", []))
                elif action == "/when":
                    times = document.get("times")
                    state.rules.append(
                        _Rule(str(document["contains"]), Answer.from_json(document["answer"]), None if times is None else int(times))
                    )
                elif action == "/default":
                    state.default = Answer.from_json(document)
                elif action == "/reset":
                    state.scripted.clear()
                    state.rules.clear()
                    state.requests.clear()
                    state.default = echo()
                else:
                    self._send_json(404, {"error": "unknown control action"})
                    return
        except (ValueError, KeyError, TypeError, AttributeError) as problem:
            self._send_json(400, {"error": str(problem)})
            return
        self._send_json(200, {"ok": True})

    def _completion(self, path: str, raw: bytes) -> None:
        text_body = raw.decode("utf-8", errors="replace")
        try:
            body = json.loads(text_body)
        except ValueError:
            body = None
        request = RecordedRequest(path, body, text_body, self.headers.get("Authorization", ""), time.time())
        state = self.state
        with state.lock:
            state.requests.append(request)
            answer = self._choose(request)
            state.lock.notify_all()
        self._answer(answer, body)

    def _choose(self, request: RecordedRequest) -> Answer:
        state = self.state
        wanted = request.last_user_text
        for rule in state.rules:
            if rule.contains in wanted and (rule.times is None or rule.times > 0):
                if rule.times is not None:
                    rule.times -= 1
                return rule.answer
        if state.scripted:
            return state.scripted.popleft()
        return state.default

    def _answer(self, answer: Answer, body: Any) -> None:
        model = body.get("model", "") if isinstance(body, dict) else ""
        if answer.type == "close":
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        self._wait(answer.wait_seconds())
        if answer.type == "hang":
            if self.state.stopping.is_set():
                self.close_connection = True
                return
            self._send_json(200, completion_body("（迟到的回答）", model))
        elif answer.type == "error":
            self._send(answer.status, answer.body)
        elif answer.type == "malformed":
            self._send(answer.status, answer.body)
        elif answer.type == "echo":
            self._send_json(200, completion_body(answer.prefix + last_user_text(body), model))
        else:
            self._send_json(200, completion_body(answer.content, model))


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 512

    def handle_error(self, request, client_address) -> None:
        # a client that gave up (its time-out) is part of the script, not an error
        if isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            return
        super().handle_error(request, client_address)


class FakeModelServer:
    """The fake model on 127.0.0.1; ``port`` 0 picks a free one."""

    def __init__(self, port: int = 0, host: str = "127.0.0.1") -> None:
        self._state = _State()
        handler = type("FakeModelHandler", (_Handler,), {"state": self._state})
        self._server = _Server((host, port), handler)
        self._thread: threading.Thread | None = None

    # -- life --------------------------------------------------------------------

    @property
    def port(self) -> int:
        return self._server.server_address[1]

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    @property
    def base_url(self) -> str:
        """What ``MODEL_BASE_URL`` should be set to."""
        return self.url + "/v1"

    @property
    def control_url(self) -> str:
        return self.url + CONTROL_PREFIX

    def start(self) -> "FakeModelServer":
        if self._thread is None:
            self._thread = threading.Thread(target=self._server.serve_forever, name="fake-model", daemon=True)
            self._thread.start()
        return self

    def stop(self) -> None:
        self._state.stopping.set()
        self._server.shutdown()
        self._server.server_close()

    def __enter__(self) -> "FakeModelServer":
        return self.start()

    def __exit__(self, *exc_info: object) -> None:
        self.stop()

    # -- scripting ---------------------------------------------------------------

    def script(self, *answers: Answer) -> None:
        """Answers for the next requests, in order."""
        with self._state.lock:
            self._state.scripted.extend(answers)

    def when(self, contains: str, answer: Answer, times: int | None = None) -> None:
        """Answer requests whose last user message contains ``contains`` with
        ``answer`` (``times`` times, or always)."""
        with self._state.lock:
            self._state.rules.append(_Rule(contains, answer, times))

    def set_default(self, answer: Answer) -> None:
        with self._state.lock:
            self._state.default = answer

    def reset(self) -> None:
        with self._state.lock:
            self._state.scripted.clear()
            self._state.rules.clear()
            self._state.requests.clear()
            self._state.default = echo()

    # -- inspection --------------------------------------------------------------

    @property
    def requests(self) -> list[RecordedRequest]:
        with self._state.lock:
            return list(self._state.requests)

    def wait_for_requests(self, count: int, timeout: float = 10.0) -> list[RecordedRequest]:
        """The recorded requests once there are at least ``count``; raises
        TimeoutError when they do not come in time."""
        deadline = time.monotonic() + timeout
        with self._state.lock:
            while len(self._state.requests) < count:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise TimeoutError(f"{len(self._state.requests)} of {count} model requests arrived")
                self._state.lock.wait(remaining)
            return list(self._state.requests)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Scriptable fake chat-completions service on loopback.")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--default-text", default=None, help="answer every request with this text instead of the echo")
    arguments = parser.parse_args(argv)
    server = FakeModelServer(arguments.port)
    if arguments.default_text is not None:
        server.set_default(text(arguments.default_text))
    server.start()
    print(json.dumps({"base_url": server.base_url, "control_url": server.control_url}), flush=True)
    stop = threading.Event()
    try:
        import signal

        signal.signal(signal.SIGTERM, lambda *_: stop.set())
    except (ImportError, ValueError):
        pass
    try:
        while not stop.wait(0.5):
            pass
    except KeyboardInterrupt:
        pass
    server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
