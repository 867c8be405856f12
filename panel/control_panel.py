"""Control of the panel service: its settings, address and background service.

The runtime launcher imports this module by name: ``prepare_runtime``,
``load_runtime_env``, ``HOST``, ``PORT`` and ``stop_service``. Run directly, it serves the panel
for development and tests::

    python control_panel.py [--port N]    # N = 0 picks a free port
"""

from __future__ import annotations

from panel_settings import PANEL_HOST, PANEL_PORT, load_runtime_env
from runtime_setup import prepare_runtime
from services.bot_service import get_bot_service
from services.reception import start_reception

# The panel's fixed address, under the names the launcher uses.
HOST = PANEL_HOST
PORT = PANEL_PORT

__all__ = ["HOST", "PORT", "load_runtime_env", "prepare_runtime", "start_service", "stop_service", "service_status", "serve"]


def start_service() -> dict:
    """Starts the auto-reply bot when it is not running and the settings
    allow it (the same checks as the workbench's start button); the answer
    has ``success``, ``status`` and ``message``."""
    return start_reception()


def stop_service() -> dict:
    """Stops the auto-reply bot, if one runs."""
    return get_bot_service().stop()


def service_status() -> dict:
    """The bot's part of the workbench status: running, pid, health, last exit."""
    return get_bot_service().snapshot()


def serve(host: str = HOST, port: int = PORT) -> None:
    import socket

    import uvicorn

    prepare_runtime()
    from panel_app import app

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, port))
    listener.listen(128)
    bound_port = listener.getsockname()[1]
    print(f"Panel listening on http://{host}:{bound_port}/", flush=True)
    server = uvicorn.Server(uvicorn.Config(app, log_level="warning", access_log=False))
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
