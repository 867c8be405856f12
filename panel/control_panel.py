"""Control of the panel service: its settings, address and background service.

This module is the runtime launcher's one way into the panel: it imports it
by name and uses only ``HOST``, ``PORT``, ``prepare_runtime``,
``load_runtime_env``, ``runtime_paths``, ``load_app``, ``server_options``,
``stop_services``, ``check_reply_bot``, ``mobile_access_problem`` and
``own_child_processes``. Run directly, it serves the
panel for development and tests::

    python control_panel.py [--port N]    # N = 0 picks a free port
"""

from __future__ import annotations

import os
from typing import Any

from authentication.access import is_public_path
from panel_settings import PANEL_HOST, PANEL_PORT, load_runtime_env
from runtime_setup import prepare_runtime
from services.bot_service import STOP_FOR_QUIT, STOP_INTERRUPTED, get_bot_service
from services.reception import start_reception
from tunnel.manager import find_cloudflared, mobile_access_manager, mobile_access_probe_id
from utils.runtime_paths import RuntimePaths, get_runtime_paths

# The panel's fixed address, under the names the launcher uses.
HOST = PANEL_HOST
PORT = PANEL_PORT

MOBILE_HEALTH_PATH = "/api/mobile-access/health"

__all__ = [
    "HOST",
    "PORT",
    "load_runtime_env",
    "prepare_runtime",
    "runtime_paths",
    "load_app",
    "server_options",
    "stop_services",
    "check_reply_bot",
    "mobile_access_problem",
    "own_child_processes",
    "start_service",
    "stop_service",
    "service_status",
    "serve",
]


def runtime_paths() -> RuntimePaths:
    """The files and folders of the current user-data root."""
    return get_runtime_paths()


def load_app() -> Any:
    """The panel's web application (an ASGI app); loading it touches no files."""
    from panel_app import app

    return app


def server_options() -> dict:
    """Settings for the HTTP server that runs ``load_app()``: the connection
    guard's protocols (time limits for unfinished requests, bounds per
    client and in all), which keep the panel answering while a local program
    holds many idle connections open."""
    from security.connection_guard import server_options as guarded

    return guarded()


def start_service() -> dict:
    """Starts the auto-reply bot when it is not running and the settings
    allow it (the same checks as the workbench's start button); the answer
    has ``success``, ``status`` and ``message``."""
    return start_reception()


def stop_service() -> dict:
    """Stops the auto-reply bot, if one runs."""
    return get_bot_service().stop()


def stop_services(*, interrupted: bool = False) -> None:
    """Stops the bot, the mobile-access tunnel and the demo marketplace on the
    way out; the failure of one does not keep the others from stopping, and
    none is reported. ``interrupted``: the product did not quit, its shell
    died; a reception that was on comes back at the next start."""
    try:
        get_bot_service().stop(reason=STOP_INTERRUPTED if interrupted else STOP_FOR_QUIT)
    except Exception:
        pass
    try:
        mobile_access_manager.stop()
    except Exception:
        pass
    try:
        from services.demo_market import stop_demo_market

        stop_demo_market()
    except Exception:
        pass


def own_child_processes() -> None:
    """Makes every process this one starts from now on end with it (on
    Windows a kill-on-close job holding this process; on Linux each child is
    tied to it when it starts), and logs who owns this process."""
    import logging

    from utils.processes import hold_children_in_job

    held = hold_children_in_job()
    logging.getLogger("korvel.processes").info(
        "runtime pid %d started (owner: pid %d)%s", os.getpid(), os.getppid(),
        "; its children are held in a kill-on-close job" if held else "",
    )


def check_reply_bot() -> None:
    """Builds the reply bot from the current environment and closes it again;
    raises what the bot raises about its settings."""
    from reply.model_client import KorvelReplyBot

    bot = KorvelReplyBot()
    close = getattr(bot, "close", None)
    if callable(close):
        close()


def mobile_access_problem(public_url: str) -> str:
    """Why mobile access cannot work in this runtime with ``public_url`` as the
    public address, or "" when it can."""
    app = load_app()
    has_route = any(getattr(route, "path", None) == MOBILE_HEALTH_PATH for route in app.routes)
    if not has_route or not is_public_path(MOBILE_HEALTH_PATH):
        return "public mobile health route is missing"
    if os.name == "nt" and not find_cloudflared(install=False):
        return "bundled cloudflared.exe is missing"
    if not mobile_access_probe_id({"MOBILE_PUBLIC_URL": public_url}):
        return "mobile health marker cannot be created"
    return ""


def service_status() -> dict:
    """The bot's part of the workbench status: running, pid, health, last exit."""
    return get_bot_service().snapshot()


def serve(host: str = HOST, port: int = PORT) -> None:
    import socket

    import uvicorn

    if hasattr(os, "umask"):
        os.umask(0o077)  # the user-data root holds secrets: folders 0700, files 0600
    prepare_runtime()
    from panel_app import app

    # IPPROTO_TCP explicitly: asyncio turns Nagle off (TCP_NODELAY) only on
    # sockets that say so, and without it every answer on a kept-alive
    # connection waits ~40 ms for the peer's delayed acknowledgement.
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM, socket.IPPROTO_TCP)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, port))
    # asyncio listens again with options["backlog"], the connection guard's
    # accept batch (security.connection_guard.accept_batch)
    options = server_options()
    listener.listen(options["backlog"])
    bound_port = listener.getsockname()[1]
    print(f"Panel listening on http://{host}:{bound_port}/", flush=True)
    config = uvicorn.Config(app, log_level="warning", access_log=False, proxy_headers=False, **options)
    server = uvicorn.Server(config)
    server.run(sockets=[listener])


def _main() -> None:
    import argparse

    parser = argparse.ArgumentParser(description="Serve the Tarnbo panel.")
    parser.add_argument("--host", default=HOST)
    parser.add_argument("--port", type=int, default=PORT, help="0 picks a free port")
    arguments = parser.parse_args()
    serve(arguments.host, arguments.port)


if __name__ == "__main__":
    _main()
