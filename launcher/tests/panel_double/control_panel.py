"""Stand-in for the panel's control module, the launcher's one way into the
panel: the same names, every call recorded as a JSON line in
``FAKE_PANEL_RECORD``, the answers chosen through ``FAKE_*`` variables. The
panel's own modules that the launcher uses beside it (the desktop layout and
the identity proof) are copied in from the real panel by the tests."""

import json
import os
import time

from security.panel_identity import identity_proof
from utils.runtime_paths import get_runtime_paths

HOST = "127.0.0.1"
PORT = int(os.environ.get("FAKE_PANEL_PORT", "8765"))


def record(event, **data):
    path = os.environ.get("FAKE_PANEL_RECORD")
    if path:
        with open(path, "a", encoding="utf-8") as handle:
            handle.write(json.dumps({"event": event, "t": time.time(), **data}) + "\n")


def runtime_paths():
    return get_runtime_paths()


def load_runtime_env():
    record("load_runtime_env")
    os.environ.update(json.loads(os.environ.get("FAKE_RUNTIME_ENV", "{}")))


def prepare_runtime():
    record("prepare_runtime")
    if os.environ.get("FAKE_PREPARE_ERROR"):
        raise RuntimeError(os.environ["FAKE_PREPARE_ERROR"])
    runtime_paths().supervisor_dir.mkdir(parents=True, exist_ok=True)
    load_runtime_env()


def stop_services():
    record("stop_services")
    if os.environ.get("FAKE_STOP_FAILS"):
        raise RuntimeError("stop failed")


def check_reply_bot():
    record("bot_constructed", environ=dict(os.environ))
    if os.environ.get("FAKE_BOT_ERROR"):
        raise ValueError(os.environ["FAKE_BOT_ERROR"])


def mobile_access_problem(public_url):
    record("mobile_access_problem", public_url=public_url)
    if os.environ.get("FAKE_MOBILE_ERROR"):
        raise RuntimeError(os.environ["FAKE_MOBILE_ERROR"])
    return os.environ.get("FAKE_MOBILE_PROBLEM", "")


def _proof_body(scope):
    """The panel's identity proof for the request's nonce, as the real
    health answer gives it (nothing without a nonce or a secret)."""
    from urllib.parse import parse_qs

    nonce = parse_qs(scope.get("query_string", b"").decode()).get("nonce", [""])[0]
    secret = os.environ.get("PANEL_IDENTITY_SECRET", "")
    if not nonce or not secret:
        return b"{}"
    return ('{"proof": "%s"}' % identity_proof(secret, nonce)).encode()


_not_ready_answers = int(os.environ.get("FAKE_HEALTH_503_COUNT", "0"))
_answers = 0


async def _health_app(scope, receive, send):
    """Answers every request like the start-up health endpoint: 503 for the
    first FAKE_HEALTH_503_COUNT requests (always, when it is negative), then 200."""
    global _answers
    if scope["type"] == "lifespan":
        while True:
            message = await receive()
            if message["type"] == "lifespan.startup":
                await send({"type": "lifespan.startup.complete"})
            else:
                await send({"type": "lifespan.shutdown.complete"})
                return
    _answers += 1
    ready = _not_ready_answers >= 0 and _answers > _not_ready_answers
    status = 200 if ready else 503
    record("health", status=status)
    body = _proof_body(scope)
    await send({"type": "http.response.start", "status": status, "headers": [(b"content-length", str(len(body)).encode())]})
    await send({"type": "http.response.body", "body": body})


def load_app():
    record("load_app")
    return _health_app
