"""Control of the panel service: its settings, address and background service.

The runtime launcher imports this module by name: ``load_runtime_env``,
``HOST``, ``PORT`` and ``stop_service``. Run directly, it serves the panel
for development and tests::

    python control_panel.py [--port N]    # N = 0 picks a free port
"""

from __future__ import annotations

import os

from panel_settings import provision_settings_file
from services.bot_service import get_bot_service
from utils.env_file import read_env_file
from utils.runtime_paths import get_runtime_paths

# The desktop shell expects the panel at exactly this address.
HOST = "127.0.0.1"
PORT = 8765


def load_runtime_env() -> dict[str, str]:
    """Loads the settings file of the user-data root into the process
    environment; its values take precedence over inherited ones. Creates the
    administrator key and the session secret on first start."""
    env_file = get_runtime_paths().env_file
    provision_settings_file(env_file)
    values = read_env_file(env_file)
    os.environ.update(values)
    return values


def start_service() -> dict:
    """Starts the auto-reply bot when it is not running; the answer has
    ``success``, ``status`` and ``message``."""
    return get_bot_service().start()


def stop_service() -> dict:
    """Stops the auto-reply bot, if one runs."""
    return get_bot_service().stop()


def service_status() -> dict:
    """The bot's part of the workbench status: running, pid, health, last exit."""
    return get_bot_service().snapshot()


def prepare_runtime() -> None:
    """Everything a start needs before the app serves: folders, schema,
    settings. Idempotent."""
    from utils.runtime_migration import run_desktop_migration
    from utils.runtime_paths import ensure_runtime_dirs

    ensure_runtime_dirs()
    run_desktop_migration(dry_run=False)
    load_runtime_env()


def serve(host: str = HOST, port: int = PORT) -> None:
    import socket

    import uvicorn

    if hasattr(os, "umask"):
        os.umask(0o077)  # the user-data root holds secrets: folders 0700, files 0600
    prepare_runtime()
    from panel_app import app

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, port))
    listener.listen(128)
    bound_port = listener.getsockname()[1]
    print(f"Panel listening on http://{host}:{bound_port}/", flush=True)
    server = uvicorn.Server(uvicorn.Config(app, log_level="warning", access_log=False, proxy_headers=False))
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
