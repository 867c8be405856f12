#!/usr/bin/env python3
"""KorvelOperator, the operator runtime launcher of the Tarnbo desktop edition.

The desktop shell starts it with "--daemon": it hosts the panel service in
this process, waits until the panel answers, then waits for the shell's
shutdown marker. Started by hand it opens the workbench in a window of its
own. A few flags run self-checks, the auto-reply bot or the probe tools:

    --probe-history / --probe-items   marketplace probe tools (other arguments go to the tool)
    --bot-bootstrap-check             can the bot be configured?        (JSON line, exit 0/1)
    --mobile-bootstrap-check          is mobile access usable?          (JSON line, exit 0/1)
    --bot-self-check                  is the bot entry present?         (JSON line, exit 0/1)
    --bot                             run the auto-reply bot
    --daemon, --headless              serve the panel without a window (also KORVEL_DAEMON=1)

In the source form the panel service is the folder ``panel`` next to this
script's folder (``KORVEL_PANEL_ROOT`` overrides it). The packaged form
carries it inside the executable, together with ``build_info.json``. The
launcher drives the panel only through its ``control_panel`` module
(``panel_interface``); beside it, it uses the panel's plain helpers that it
shares rather than copies: the shared names and the interpreter rule
(``utils.desktop_layout``), the identity proof (``security.panel_identity``)
and the start-up error lines (``security.startup_errors``). The window mode
lives in ``desktop_window``.
"""

from __future__ import annotations

import http.client
import importlib
import importlib.machinery
import importlib.util
import json
import os
import runpy
import stat as stat_module
import signal
import socket
import sys
import threading
import time
import traceback
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import NamedTuple

HEALTH_PATH = "/api/runtime/startup-health"
READINESS_PROBE_TIMEOUT = 1.0
PORT_PROBE_TIMEOUT = 0.5
READINESS_WAIT_SECONDS = 15.0
READINESS_PAUSE_SECONDS = 0.2
MARKER_POLL_SECONDS = 0.25
OUTPUT_LOOK_SECONDS = 5.0
SERVER_LOG_LEVEL = "warning"

BOT_ENTRY_MODULE = "main"
SELFTEST_API_KEY = "launcher-selftest-dummy"
SELFTEST_MODEL_BASE_URL = "https://dashscope.aliyuncs.com/compatible-mode/v1"
SELFTEST_MOBILE_PUBLIC_URL = "https://mobile-selftest.example.com"
PROXY_VARIABLES = (
    "HTTP_PROXY",
    "HTTPS_PROXY",
    "ALL_PROXY",
    "NO_PROXY",
    "http_proxy",
    "https_proxy",
    "all_proxy",
    "no_proxy",
)

# Test switch: run the packaged form's start-up with this folder as the
# unpacked data folder (where build_info.json lives).
PACKAGED_DATA_DIR_VARIABLE = "KORVEL_LAUNCHER_PACKAGED_DATA_DIR"
PANEL_ROOT_VARIABLE = "KORVEL_PANEL_ROOT"

# Source form: the panel needs these packages; an interpreter without them
# hands the run over to one that has them.
PANEL_DEPENDENCIES = ("fastapi", "uvicorn", "jinja2", "httpx")
REEXEC_MARK_VARIABLE = "KORVEL_LAUNCHER_REEXEC"

DAEMON_FLAGS = ("--daemon", "--headless")

# The window mode's web view data, in the user-data root.
WEBVIEW_FOLDER = "webview"


class LauncherError(Exception):
    """A failure whose text is the whole story (no traceback needed)."""


# ---------------------------------------------------------------------------
# Start-up of the packaged form


def packaged_data_dir() -> Path | None:
    if getattr(sys, "frozen", False):
        bundle = getattr(sys, "_MEIPASS", None)
        return Path(bundle) if bundle else Path(sys.executable).resolve().parent
    override = os.environ.get(PACKAGED_DATA_DIR_VARIABLE, "")
    return Path(override) if override else None


def build_version_text(value: object) -> str:
    """The product version from ``build_info.json``'s ``version`` value."""
    text = str(value) if value else ""
    return text.strip().lstrip("v")


def apply_packaged_startup(data_dir: Path) -> None:
    """Publishes the packaged version and the desktop mode in the
    environment, never overwriting a variable that is already set. A missing
    or broken build_info.json ends this silently."""
    try:
        info = json.loads((data_dir / "build_info.json").read_text(encoding="utf-8"))
        if not isinstance(info, dict):
            return
        version = build_version_text(info.get("version"))
        if version:
            os.environ.setdefault("KORVEL_APP_VERSION", version)
            os.environ.setdefault("APP_VERSION", version)
        os.environ.setdefault("KORVEL_APP_MODE", "desktop")
    except Exception:
        return


# ---------------------------------------------------------------------------
# Finding the panel service


def panel_root() -> Path:
    override = os.environ.get(PANEL_ROOT_VARIABLE, "").strip()
    if override:
        return Path(override).resolve()
    return Path(__file__).resolve().parent.parent / "panel"


def put_panel_on_path() -> None:
    if getattr(sys, "frozen", False):
        return  # the packaged executable carries the panel's modules
    root = str(panel_root())
    if root not in sys.path:
        sys.path.insert(0, root)


def panel_interface():
    """The panel's control module, the launcher's one way into the panel
    (imported on first use, after the panel is on the module path; a plain
    import statement, so that a freezing tool sees it)."""
    import control_panel

    return control_panel


def bot_entry_present() -> bool:
    """Whether the bot entry module exists, without loading it."""
    if getattr(sys, "frozen", False):
        return importlib.util.find_spec(BOT_ENTRY_MODULE) is not None
    return importlib.machinery.PathFinder.find_spec(BOT_ENTRY_MODULE, [str(panel_root())]) is not None


def has_panel_dependencies() -> bool:
    return all(importlib.util.find_spec(name) is not None for name in PANEL_DEPENDENCIES)


def interpreter_candidates() -> list[str]:
    """The interpreters that may run this script, by the shell's rule
    (``utils.desktop_layout``), the launcher's folder being the application
    root; only those that exist."""
    from utils.desktop_layout import runtime_interpreter_candidates

    found = runtime_interpreter_candidates(Path(__file__).resolve().parent)
    return [candidate for candidate in found if os.path.isfile(candidate)]


def interpreter_with_panel_dependencies() -> str | None:
    import subprocess

    check = "import importlib.util as u, sys; sys.exit(0 if all(u.find_spec(m) for m in sys.argv[1:]) else 1)"
    for candidate in interpreter_candidates():
        try:
            result = subprocess.run([candidate, "-c", check, *PANEL_DEPENDENCIES], capture_output=True, timeout=20)
        except (OSError, subprocess.SubprocessError):
            continue
        if result.returncode == 0:
            return candidate
    return None


def hand_over_to_capable_interpreter() -> None:
    """Started by an interpreter without the panel's packages (say, a
    ``python3`` of another installation first on the PATH), the script runs
    itself again with one that has them: ``KORVEL_PYTHON``, the runtime's
    ``.venv``, or the system's Python (``interpreter_candidates``)."""
    if getattr(sys, "frozen", False) or os.environ.get(REEXEC_MARK_VARIABLE) or has_panel_dependencies():
        return
    interpreter = interpreter_with_panel_dependencies()
    if interpreter is None:
        return  # the mode reports the missing package itself
    os.environ[REEXEC_MARK_VARIABLE] = "1"
    sys.stdout.flush()
    sys.stderr.flush()
    os.execv(interpreter, [interpreter, str(Path(__file__).resolve()), *sys.argv[1:]])


# ---------------------------------------------------------------------------
# Command line


def select_mode(arguments: list[str], environ: Mapping[str, str]) -> str:
    for mode in FLAG_MODES:
        if mode.flag in arguments:
            return mode.name
    if any(flag in arguments for flag in DAEMON_FLAGS) or environ.get("KORVEL_DAEMON") == "1":
        return "daemon"
    return "window"


def print_record(record: dict) -> None:
    """One self-check record: a JSON line, non-ASCII as UTF-8, flushed."""
    line = json.dumps(record, ensure_ascii=False, separators=(", ", ": ")) + "\n"
    stream = getattr(sys.stdout, "buffer", None)
    sys.stdout.flush()
    if stream is not None:
        stream.write(line.encode("utf-8"))
        stream.flush()
    else:
        sys.stdout.write(line)
        sys.stdout.flush()


# ---------------------------------------------------------------------------
# Probe tools and the bot


def run_probe(flag: str, module_name: str) -> int:
    sys.argv[:] = [argument for argument in sys.argv if argument != flag]
    tool = importlib.import_module(module_name)
    result = tool.main()
    return result if isinstance(result, int) else 0


def run_bot() -> int:
    if not bot_entry_present():
        raise LauncherError("Bot entry module 'main' is missing from the desktop runtime package.")
    runpy.run_module(BOT_ENTRY_MODULE, run_name="__main__", alter_sys=True)
    return 0


# ---------------------------------------------------------------------------
# Self-checks


def bot_self_check() -> int:
    try:
        present = bot_entry_present()
    except Exception:
        present = False
    if present:
        print_record({"success": True, "bot_entry": "main", "message": "Bot entry module is available"})
        return 0
    print_record({"success": False, "bot_entry": "main", "message": "Bot entry module 'main' is missing"})
    return 1


def bot_bootstrap_check() -> int:
    try:
        present = bot_entry_present()
    except Exception:
        present = False
    if not present:
        print_record({"success": False, "bot_entry": "main", "message": "Bot entry module 'main' is missing"})
        return 1
    try:
        panel = panel_interface()
        panel.load_runtime_env()
        for name in PROXY_VARIABLES:
            os.environ.pop(name, None)
        os.environ["API_KEY"] = SELFTEST_API_KEY
        os.environ["MODEL_BASE_URL"] = SELFTEST_MODEL_BASE_URL
        panel.check_reply_bot()
    except Exception as error:
        print_record(
            {"success": False, "bot_entry": "main", "message": f"Bot bootstrap check failed: {error}"}
        )
        return 1
    print_record({"success": True, "bot_entry": "main", "message": "Bot bootstrap check passed"})
    return 0


def mobile_bootstrap_check() -> int:
    try:
        problem = panel_interface().mobile_access_problem(SELFTEST_MOBILE_PUBLIC_URL)
    except Exception as error:
        problem = str(error)
    if problem:
        print_record({"success": False, "check": "mobile", "message": problem})
        return 1
    print_record({"success": True, "check": "mobile"})
    return 0


# ---------------------------------------------------------------------------
# Panel start and readiness


def panel_address(host: str, port: int) -> str:
    return f"http://{host}:{port}/"


def health_address(host: str, port: int) -> str:
    return f"http://{host}:{port}{HEALTH_PATH}"


def identity_secret() -> str:
    """The user-data root's key of the panel's proof of identity (in the
    environment once ``load_runtime_env`` has run)."""
    return os.environ.get("PANEL_IDENTITY_SECRET", "")


def readiness_probe(host: str, port: int, timeout: float = READINESS_PROBE_TIMEOUT, secret: str | None = None) -> bool:
    """True when the start-up health address answers 200 within the time-out
    and the answer proves that it comes from the panel of this user-data
    root (the panel's own ``security.panel_identity``: the HMAC of a fresh
    nonce under ``PANEL_IDENTITY_SECRET``). Without a secret nothing can
    prove itself."""
    from security.panel_identity import fresh_nonce, proof_matches

    secret = identity_secret() if secret is None else secret
    nonce = fresh_nonce()
    connection = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        connection.request("GET", f"{HEALTH_PATH}?nonce={nonce}", headers={"Connection": "close"})
        response = connection.getresponse()
        body = response.read()
        if response.status != 200:
            return False
        answer = json.loads(body.decode("utf-8"))
        return isinstance(answer, dict) and proof_matches(secret, nonce, answer.get("proof"))
    except Exception:
        return False
    finally:
        connection.close()


def port_probe(host: str, port: int, timeout: float = PORT_PROBE_TIMEOUT) -> bool:
    """True when something accepts TCP connections on host and port."""
    try:
        with socket.create_connection((host, port), timeout=timeout):
            return True
    except OSError:
        return False


def port_busy_text(port: int, health_url: str) -> str:
    return f"端口 {port} 已被占用，但 {health_url} 不可用。请先关闭旧面板进程。"


def quiet_server_class():
    """uvicorn's server, ticking once a second instead of ten times: the
    tick only watches for a shutdown request (which the launcher never makes:
    the server thread ends with the process) and refreshes the Date header
    each second, so an idle panel wakes up ten times less often."""
    import asyncio

    import uvicorn

    class QuietServer(uvicorn.Server):
        async def main_loop(self) -> None:
            counter = 0
            should_exit = await self.on_tick(counter)
            while not should_exit:
                counter = (counter + 10) % 864000  # on_tick refreshes its clock every 10 counts
                await asyncio.sleep(1.0)
                should_exit = await self.on_tick(counter)

    return QuietServer


def start_server_thread(app: object, host: str, port: int, options: dict | None = None):
    """Runs the HTTP server on a thread that does not keep the process alive;
    returns the server and its thread. ``options`` are the panel's own server
    settings (its connection guard)."""
    import uvicorn

    # No proxy headers: nothing in front of the panel rewrites the client's
    # address, and a local program must not be able to choose its own.
    config = uvicorn.Config(
        app,
        host=host,
        port=port,
        log_level=SERVER_LOG_LEVEL,
        access_log=False,
        proxy_headers=False,
        **(options or {}),
    )
    server = quiet_server_class()(config)
    thread = threading.Thread(target=server.run, name="panel-http-server", daemon=True)
    thread.start()
    return server, thread


def wait_for_listener(server, thread: threading.Thread, limit_seconds: float) -> None:
    """Waits until the server listens (or has given up), so that the first
    readiness probe is not wasted on a socket that is not bound yet."""
    started = time.monotonic()
    while not getattr(server, "started", True) and thread.is_alive():
        if time.monotonic() - started >= limit_seconds:
            return
        time.sleep(0.01)


def wait_until_ready(
    host: str,
    port: int,
    *,
    limit_seconds: float = READINESS_WAIT_SECONDS,
    pause_seconds: float = READINESS_PAUSE_SECONDS,
) -> None:
    started = time.monotonic()
    while True:
        if readiness_probe(host, port):
            return
        if time.monotonic() - started >= limit_seconds:
            raise LauncherError(f"Panel 后台启动超时：{health_address(host, port)}")
        time.sleep(pause_seconds)


def prepare_panel_runtime(panel, marker: Path) -> None:
    """Folders, migration, settings (the panel's ``prepare_runtime``). A
    failure of the data folder, the settings file or the database ends the
    start with one readable line (the shell puts it into its log and the
    startup page)."""
    try:
        clear_marker_folder(marker)
        panel.prepare_runtime()
    except LauncherError:
        raise
    except Exception as error:
        raise LauncherError(startup_failure_line(error)) from error


def startup_failure_line(error: BaseException) -> str:
    try:
        from security.startup_errors import startup_failure_line as describe
    except ImportError:
        return f"Panel 后台启动失败：{type(error).__name__}: {error}"
    return describe(error)


def clear_marker_folder(marker: Path) -> None:
    """A folder where the shutdown marker belongs would end every daemon
    wait at once, start after start: it is removed, or the start fails
    saying why."""
    if marker.is_dir() and not marker.is_symlink():
        import shutil

        try:
            shutil.rmtree(marker)
        except OSError as error:
            raise LauncherError(
                f"Panel 后台启动失败：关闭标记 {marker} 是一个无法删除的文件夹（{error.strerror}），请手动删除它。"
            ) from error


def start_panel_if_needed(paths) -> tuple[str, int]:
    """Makes sure the panel of the user-data root ``paths`` (the panel's
    ``RuntimePaths``) answers; returns its host and port."""
    panel = panel_interface()
    prepare_panel_runtime(panel, Path(paths.shutdown_marker))
    host, port = str(panel.HOST), int(panel.PORT)
    # A panel already answering is reused only when it proves it is the
    # panel of this user-data root; anything else on the port (a foreign
    # server answering 200 included) makes the port busy.
    if readiness_probe(host, port):
        return host, port
    if port_probe(host, port):
        raise LauncherError(port_busy_text(port, health_address(host, port)))
    options = panel.server_options() if hasattr(panel, "server_options") else {}
    server, thread = start_server_thread(panel.load_app(), host, port, options)
    wait_started = time.monotonic()
    wait_for_listener(server, thread, READINESS_WAIT_SECONDS)
    if not thread.is_alive() and not getattr(server, "started", False):
        # The server gave up at once: the port was taken between the probe
        # and the bind.
        raise LauncherError(port_busy_text(port, health_address(host, port)))
    wait_until_ready(host, port, limit_seconds=READINESS_WAIT_SECONDS - (time.monotonic() - wait_started))
    return host, port


# ---------------------------------------------------------------------------
# Daemon wait


def stop_panel_services(*, interrupted: bool = False) -> None:
    """Stops the panel's background service, mobile access and the demo
    marketplace, ignoring their failures. ``interrupted``: the shell died
    (SIGTERM without the shutdown marker), so a reception that was on comes
    back with the next start."""
    try:
        panel_interface().stop_services(interrupted=interrupted)
    except Exception:
        pass


class TerminationRequest:
    """Set by the SIGTERM handler and read by the daemon wait.

    A plain attribute, no lock: a shell that dies passes its parent-death
    signal on once for every one of its threads that ends, so SIGTERM can come
    again while its handler runs, and a lock taken in the handler (as
    ``threading.Event.set`` does) would then be held by the very handler that
    the repeat interrupted: the launcher would hang and outlive its shell."""

    def __init__(self) -> None:
        self.requested = False

    def set(self) -> None:
        self.requested = True


def follow_rotated_output(log_path: Path) -> bool:
    """The shell rotates the supervisor log that this process's standard
    output and error go to: once the file they write is no longer the one at
    ``log_path`` (renamed to a numbered part, or deleted), they are pointed
    at the current file. Returns whether they were. POSIX only (on Windows
    the shell cannot rename the log while it is open here)."""
    if os.name != "posix":
        return False
    try:
        current = os.fstat(1)
    except OSError:
        return False
    if not stat_module.S_ISREG(current.st_mode):
        return False  # a terminal or a pipe: not the log
    try:
        named = os.stat(log_path)
        if (named.st_dev, named.st_ino) == (current.st_dev, current.st_ino):
            return False
    except FileNotFoundError:
        pass
    except OSError:
        return False
    # only an output that was this log follows it: one of its older parts is our file, or it is gone
    parts = [log_path.with_name(f"{log_path.name}.{number}") for number in (1, 2)]
    ours = current.st_nlink == 0
    for part in parts:
        try:
            info = os.stat(part)
        except OSError:
            continue
        ours = ours or (info.st_dev, info.st_ino) == (current.st_dev, current.st_ino)
    if not ours:
        return False
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError, AttributeError):
            pass
    try:
        descriptor = os.open(log_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
    except OSError:
        return False
    try:
        os.dup2(descriptor, 1)
        os.dup2(descriptor, 2)
    finally:
        os.close(descriptor)
    return True


def daemon_wait(marker: Path, stop_requested: TerminationRequest, poll_seconds: float = MARKER_POLL_SECONDS,
                log_path: Path | None = None) -> None:
    """Waits for the shell's shutdown marker (or SIGTERM), then stops the
    panel's services and removes the marker. Meanwhile the output follows
    the supervisor log (``log_path``) when the shell rotates it."""
    next_look = time.monotonic() + OUTPUT_LOOK_SECONDS
    # Only a file is the marker: a folder of that name is no request.
    while not (marker.exists() and not marker.is_dir()) and not stop_requested.requested:
        time.sleep(poll_seconds)
        if log_path is not None and time.monotonic() >= next_look:
            next_look = time.monotonic() + OUTPUT_LOOK_SECONDS
            follow_rotated_output(log_path)
    stop_panel_services(interrupted=not (marker.exists() and not marker.is_dir()))
    try:
        marker.unlink()
    except OSError:
        pass


def install_termination_handler(stop_requested: TerminationRequest) -> None:
    # The shell arranges SIGTERM as the parent-death signal of the launcher;
    # it is handled like the shutdown marker.
    if hasattr(signal, "SIGTERM"):
        signal.signal(signal.SIGTERM, lambda *_: stop_requested.set())


# ---------------------------------------------------------------------------
# Modes


def end_daemon_now() -> None:
    """Ends the launcher once its services are stopped, without the
    interpreter's teardown of the panel's many modules, which under load took
    seconds of the shell's quit: logs and streams are flushed, the database
    holds no open connection between requests, the HTTP server thread ends
    with the process anyway."""
    import logging

    logging.shutdown()
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(0)


def own_child_processes() -> None:
    """Whatever the panel starts (bot, demo marketplace, tunnel client) ends
    with this launcher, however it ends; the panel logs this process's start
    with its owner. A panel without the call is left as it is."""
    try:
        own = getattr(panel_interface(), "own_child_processes", None)
        if own is not None:
            own()
    except Exception:
        pass  # the panel logs what went wrong; the start goes on


def run_default_mode(daemon: bool) -> int:
    stop_requested = TerminationRequest()
    if daemon:
        install_termination_handler(stop_requested)
    own_child_processes()
    # The user-data root's files, resolved once for this run.
    paths = panel_interface().runtime_paths()
    host, port = start_panel_if_needed(paths)
    if daemon:
        logs = getattr(paths, "logs_dir", None)
        daemon_wait(Path(paths.shutdown_marker), stop_requested,
                    log_path=Path(logs) / "supervisor.log" if logs else None)
        end_daemon_now()
        return 0
    from desktop_window import show_workbench

    show_workbench(panel_address(host, port), webview_storage_dir(paths))
    return 0


def run_demo_market() -> int:
    """The demo marketplace in this process (the packaged runtime's way of
    running ``python -m demo_market``); the arguments after the flag are its own."""
    if not getattr(sys, "frozen", False):
        root = str(panel_root().parent)
        if root not in sys.path:
            sys.path.insert(0, root)
    from demo_market.__main__ import main as demo_market_main

    arguments = sys.argv[1:]
    return demo_market_main(arguments[arguments.index("--demo-market") + 1 :])


def webview_storage_dir(paths) -> Path:
    """Where the window's web view keeps its data: ``webview`` in the user-data root
    (the launcher's own folder there)."""
    return Path(paths.root) / WEBVIEW_FOLDER


class FlagMode(NamedTuple):
    flag: str
    name: str
    run: Callable[[], int]


# Flags in the order they are examined: the first one present selects the
# mode. Without one the launcher serves the panel: as a daemon with
# DAEMON_FLAGS or KORVEL_DAEMON=1, else with the workbench in a window.
FLAG_MODES = (
    FlagMode("--probe-history", "probe-history", lambda: run_probe("--probe-history", "scripts.probe_marketplace_history")),
    FlagMode("--probe-items", "probe-items", lambda: run_probe("--probe-items", "scripts.probe_marketplace_items")),
    FlagMode("--bot-bootstrap-check", "bot-bootstrap-check", bot_bootstrap_check),
    FlagMode("--mobile-bootstrap-check", "mobile-bootstrap-check", mobile_bootstrap_check),
    FlagMode("--bot-self-check", "bot-self-check", bot_self_check),
    FlagMode("--bot", "bot", run_bot),
    FlagMode("--demo-market", "demo-market", run_demo_market),
)


def run_mode(mode: str) -> int:
    for flag_mode in FLAG_MODES:
        if flag_mode.name == mode:
            return flag_mode.run()
    return run_default_mode(daemon=(mode == "daemon"))


def save_traceback() -> None:
    try:
        from utils.log_files import roll_over_if_large
        from utils.runtime_paths import get_runtime_paths

        error_log = Path(get_runtime_paths().logs_dir) / "launcher_error.log"
        roll_over_if_large(error_log)
        with open(error_log, "a", encoding="utf-8") as handle:
            handle.write(f"--- {time.strftime('%Y-%m-%d %H:%M:%S')}\n")
            traceback.print_exc(file=handle)
    except Exception:
        pass


def main() -> int:
    if hasattr(os, "umask"):
        # The user-data root holds secrets: folders 0700, files 0600.
        os.umask(0o077)
    put_panel_on_path()
    hand_over_to_capable_interpreter()
    data_dir = packaged_data_dir()
    if data_dir is not None:
        apply_packaged_startup(data_dir)
    # The panel looks here for what installed the product (install_source.json).
    os.environ.setdefault("KORVEL_RUNTIME_DIR", str(Path(__file__).resolve().parent))
    mode = select_mode(sys.argv[1:], os.environ)
    try:
        return run_mode(mode)
    except LauncherError as error:
        print(error, file=sys.stderr, flush=True)
        return 1
    except KeyboardInterrupt:
        return 0 if mode in ("daemon", "window") else 130
    except SystemExit:
        raise
    except BaseException as error:
        if mode not in ("daemon", "window"):
            traceback.print_exc()  # tools and checks: the developer wants the whole story
            sys.stderr.flush()
            return 1
        # The runtime's start: one readable line for the supervisor log and
        # the startup page; the traceback goes to a file of its own.
        print(f"KorvelOperator failed: {type(error).__name__}: {' '.join(str(error).split())}", file=sys.stderr)
        save_traceback()
        sys.stderr.flush()
        return 1


if __name__ == "__main__":
    sys.exit(main())
