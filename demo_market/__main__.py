"""Entry of the demo marketplace::

    python -m demo_market [--port N] [--data-dir DIR] [--parent-pid PID] [--log-file FILE]

It listens on 127.0.0.1 only, at ``--port``, else ``KORVEL_DEMO_MARKET_PORT``,
else 8766 (0 picks a free port). Once listening it prints one line,
``Demo market listening on http://127.0.0.1:<port>/``, on standard output.

``--data-dir`` keeps buyers, conversations, orders and shop authorisations
in ``state.json`` there, so a restart keeps them; without it the state lives
in memory. ``KORVEL_DEMO_MARKET_SELLER_TOKEN`` (environment, never the
command line) is a seller token for the default shop "演示小店". With
``--parent-pid`` the marketplace ends when that process is gone.
"""

from __future__ import annotations

import argparse
import asyncio
import importlib.util
import logging
import logging.handlers
import os
import socket
import sys
from pathlib import Path

DEFAULT_PORT = 8766
HOST = "127.0.0.1"
PARENT_CHECK_SECONDS = 1.0
LOG_MAX_BYTES = 5 * 1024 * 1024
LOG_BACKUPS = 2


def port_from_environment() -> int:
    raw = os.environ.get("KORVEL_DEMO_MARKET_PORT", "").strip()
    if raw.isdigit() and 0 <= int(raw) <= 65535:
        return int(raw)
    return DEFAULT_PORT


def process_alive(pid: int) -> bool:
    """The product's one liveness check: the panel's ``utils/processes.py``,
    beside this package in the source tree and in every runtime (the packaged
    runtime carries it as ``utils.processes``)."""
    return _product_processes().process_alive(pid)


def _product_processes():
    source = Path(__file__).resolve().parents[1] / "panel" / "utils" / "processes.py"
    if not source.is_file():
        from utils import processes

        return processes
    module = sys.modules.get("korvel_product_processes")
    if module is None:
        spec = importlib.util.spec_from_file_location("korvel_product_processes", source)
        module = importlib.util.module_from_spec(spec)
        sys.modules[spec.name] = module
        spec.loader.exec_module(module)
    return module


class RotatingLog(logging.handlers.RotatingFileHandler):
    """The log file, rotated at ``LOG_MAX_BYTES`` with ``LOG_BACKUPS`` older
    parts; standard error follows it to the new file at each rotation, so
    what bypasses logging never grows a rotated file."""

    def __init__(self, path: str) -> None:
        super().__init__(path, maxBytes=LOG_MAX_BYTES, backupCount=LOG_BACKUPS, encoding="utf-8")

    def doRollover(self) -> None:  # noqa: N802 (logging's name)
        super().doRollover()
        if self.stream is not None:
            sys.stderr.flush()
            os.dup2(self.stream.fileno(), 2)


async def watch_parent(pid: int, server) -> None:
    while True:
        await asyncio.sleep(PARENT_CHECK_SECONDS)
        gone = not process_alive(pid) or (os.name == "posix" and os.getppid() != pid)
        if gone:
            logging.getLogger("demo_market").warning("parent process %d is gone; stopping", pid)
            server.should_exit = True
            return


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m demo_market", description="The demo marketplace (loopback only).")
    parser.add_argument("--port", type=int, default=None, help="port on 127.0.0.1 (0 picks a free one)")
    parser.add_argument("--data-dir", default=None, help="folder for state.json (default: memory only)")
    parser.add_argument("--parent-pid", type=int, default=None, help="stop when this process ends")
    parser.add_argument("--log-file", default=None, help="write the log here, rotated by size (default: standard error)")
    arguments = parser.parse_args(argv)
    log_format = "%(asctime)s %(levelname)s demo_market: %(message)s"
    if arguments.log_file:
        handler = RotatingLog(arguments.log_file)
        handler.setFormatter(logging.Formatter(log_format))
        logging.basicConfig(level=logging.INFO, handlers=[handler])
    else:
        logging.basicConfig(level=logging.INFO, format=log_format, stream=sys.stderr)

    import uvicorn

    from .market import Market
    from .server import create_app

    port = arguments.port if arguments.port is not None else port_from_environment()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM, socket.IPPROTO_TCP)  # so that asyncio sets TCP_NODELAY
    if os.name == "posix":
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        listener.bind((HOST, port))
    except OSError as error:
        print(f"Demo market cannot listen on {HOST}:{port}: {error}", file=sys.stderr, flush=True)
        return 1
    listener.listen(128)
    bound_port = listener.getsockname()[1]

    market = Market(arguments.data_dir, seller_token=os.environ.get("KORVEL_DEMO_MARKET_SELLER_TOKEN", "").strip() or None)
    market.base_url = f"http://{HOST}:{bound_port}"
    app = create_app(market)
    server = uvicorn.Server(uvicorn.Config(app, log_level="warning", access_log=False, ws_max_size=1024 * 1024))

    if arguments.parent_pid:

        @app.on_event("startup")
        async def _watch() -> None:
            asyncio.get_running_loop().create_task(watch_parent(arguments.parent_pid, server))

    @app.on_event("shutdown")
    def _save() -> None:
        market.save_now()

    print(f"Demo market listening on http://{HOST}:{bound_port}/", flush=True)
    server.run(sockets=[listener])
    market.save_now()
    logging.shutdown()
    sys.stdout.flush()
    sys.stderr.flush()
    # Everything is saved and flushed: skip the interpreter's teardown, whose
    # collection of the web stack's objects takes seconds on a busy machine.
    os._exit(0)


if __name__ == "__main__":
    sys.exit(main())
