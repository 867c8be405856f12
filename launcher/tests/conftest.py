"""Fixtures of the launcher tests.

Most tests run the launcher as a real process against a stand-in panel
package written into a temporary folder (``fake_panel``): it offers the same
modules and functions as the panel service, records every call in a JSON
lines file and lets a test choose how the health endpoint answers. Tests
marked ``fixed_port`` run the real panel on 127.0.0.1:8765 and therefore
only inside ``tools/isolated-net``.
"""

from __future__ import annotations

import json
import os
import signal
import socket
import subprocess
import sys
import textwrap
import time
from dataclasses import dataclass, field
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
LAUNCHER = REPO_ROOT / "launcher" / "operator_desktop.py"
PANEL_ROOT = REPO_ROOT / "panel"

FAKE_MODULES = {
    "control_panel.py": """
        import json, os, time
        HOST = "127.0.0.1"
        PORT = int(os.environ.get("FAKE_PANEL_PORT", "8765"))

        def record(event, **data):
            path = os.environ.get("FAKE_PANEL_RECORD")
            if path:
                with open(path, "a", encoding="utf-8") as handle:
                    handle.write(json.dumps({"event": event, "t": time.time(), **data}) + "\\n")

        def load_runtime_env():
            record("load_runtime_env")
            os.environ.update(json.loads(os.environ.get("FAKE_RUNTIME_ENV", "{}")))

        def stop_service():
            record("stop_service")
            if os.environ.get("FAKE_STOP_FAILS"):
                raise RuntimeError("stop failed")
    """,
    "utils/__init__.py": "",
    "storage/__init__.py": "",
    "tunnel/__init__.py": "",
    "authentication/__init__.py": "",
    "utils/runtime_paths.py": """
        import os
        from pathlib import Path
        from types import SimpleNamespace
        from control_panel import record

        def get_runtime_paths():
            root = Path(os.environ["KORVEL_USER_DATA_DIR"])
            return SimpleNamespace(root=root, supervisor_dir=root / "supervisor")

        def ensure_runtime_dirs():
            record("ensure_runtime_dirs")
            get_runtime_paths().supervisor_dir.mkdir(parents=True, exist_ok=True)
    """,
    "storage/migration.py": """
        from control_panel import record

        def run_desktop_migration(dry_run=True):
            record("run_desktop_migration", dry_run=dry_run)
    """,
    "tunnel/manager.py": """
        import os
        from control_panel import record

        class _Manager:
            def stop(self):
                record("mobile_stop")
                if os.environ.get("FAKE_STOP_FAILS"):
                    raise RuntimeError("tunnel stop failed")

        mobile_access_manager = _Manager()

        def find_cloudflared(install=False):
            return None

        def mobile_access_probe_id(settings):
            record("probe_id", settings=dict(settings))
            return "" if os.environ.get("FAKE_NO_PROBE_ID") else "marker"
    """,
    "authentication/access.py": """
        def is_public_path(path):
            return path == "/api/mobile-access/health"
    """,
    "panel_app.py": """
        import os
        from types import SimpleNamespace
        from control_panel import record

        record("panel_app_imported")
        _not_ready_answers = int(os.environ.get("FAKE_HEALTH_503_COUNT", "0"))
        _answers = 0

        async def app(scope, receive, send):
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
            await send({"type": "http.response.start", "status": status, "headers": [(b"content-length", b"2")]})
            await send({"type": "http.response.body", "body": b"{}"})

        routes = [SimpleNamespace(path=p) for p in os.environ.get("FAKE_ROUTES", "/api/mobile-access/health").split(",")]
        app.routes = routes
    """,
    "KorvelAgent.py": """
        import os
        from control_panel import record

        class KorvelReplyBot:
            def __init__(self):
                record("bot_constructed", environ=dict(os.environ))
                if os.environ.get("FAKE_BOT_ERROR"):
                    raise ValueError(os.environ["FAKE_BOT_ERROR"])
    """,
    "main.py": """
        import sys
        print("bot entry ran as " + __name__ + " with " + repr(sys.argv[1:]), flush=True)
    """,
    "scripts/__init__.py": "",
    "scripts/probe_pellwin_web_history.py": """
        import json, os, sys

        def main():
            print("history " + json.dumps(sys.argv[1:]), flush=True)
            print("version " + json.dumps([os.environ.get(n) for n in ("KORVEL_APP_VERSION", "APP_VERSION", "KORVEL_APP_MODE")]), flush=True)
            if os.environ.get("FAKE_PROBE_RAISES"):
                raise RuntimeError("probe exploded")
    """,
    "scripts/probe_pellwin_web_items.py": """
        import json, sys

        def main():
            print("items " + json.dumps(sys.argv[1:]), flush=True)
            return 3
    """,
}


@dataclass
class FakePanel:
    root: Path
    user_data: Path
    record_file: Path
    port: int
    env: dict[str, str] = field(default_factory=dict)

    def events(self) -> list[dict]:
        if not self.record_file.exists():
            return []
        return [json.loads(line) for line in self.record_file.read_text(encoding="utf-8").splitlines()]

    def event_names(self) -> list[str]:
        return [event["event"] for event in self.events()]

    @property
    def marker(self) -> Path:
        return self.user_data / "supervisor" / "shutdown_requested"

    def remove(self, relative: str) -> None:
        (self.root / relative).unlink()

    def write(self, relative: str, source: str) -> None:
        path = self.root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(source), encoding="utf-8")


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def base_environment(user_data: Path) -> dict[str, str]:
    environment = {
        key: value
        for key, value in os.environ.items()
        if not key.startswith(("KORVEL_", "FAKE_")) and key not in ("API_KEY", "MODEL_BASE_URL", "APP_VERSION")
    }
    environment["KORVEL_USER_DATA_DIR"] = str(user_data)
    environment["PYTHONUNBUFFERED"] = "1"
    if os.environ.get("KORVEL_IN_ISOLATED_NET"):
        environment["KORVEL_IN_ISOLATED_NET"] = os.environ["KORVEL_IN_ISOLATED_NET"]
    return environment


@pytest.fixture
def fake_panel(tmp_path: Path) -> FakePanel:
    root = tmp_path / "panel"
    panel = FakePanel(
        root=root,
        user_data=tmp_path / "user-data",
        record_file=tmp_path / "record.jsonl",
        port=free_port(),
    )
    for relative, source in FAKE_MODULES.items():
        panel.write(relative, source)
    panel.env = base_environment(panel.user_data) | {
        "KORVEL_PANEL_ROOT": str(root),
        "FAKE_PANEL_RECORD": str(panel.record_file),
        "FAKE_PANEL_PORT": str(panel.port),
    }
    return panel


def launcher_command(*arguments: str) -> list[str]:
    return [sys.executable, str(LAUNCHER), *arguments]


def run_launcher(env: dict[str, str], *arguments: str, timeout: float = 30) -> subprocess.CompletedProcess:
    return subprocess.run(launcher_command(*arguments), env=env, capture_output=True, timeout=timeout)


def start_launcher(env: dict[str, str], *arguments: str) -> subprocess.Popen:
    return subprocess.Popen(
        launcher_command(*arguments), env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE
    )


def wait_for(condition, timeout: float, interval: float = 0.02) -> bool:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(interval)
    return condition()


def http_status(port: int, path: str = "/api/runtime/startup-health", timeout: float = 1.0) -> int | None:
    import http.client

    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request("GET", path)
        return connection.getresponse().status
    except OSError:
        return None
    finally:
        connection.close()


@pytest.fixture
def processes():
    """Processes a test starts; whatever still runs at the end is killed."""
    started: list[subprocess.Popen] = []
    yield started
    for process in started:
        if process.poll() is None:
            process.send_signal(signal.SIGKILL)
        process.communicate(timeout=10)


def pytest_collection_modifyitems(config, items):
    if os.environ.get("KORVEL_IN_ISOLATED_NET") == "1":
        return
    skip = pytest.mark.skip(reason="binds 127.0.0.1:8765; run through tools/isolated-net")
    for item in items:
        if "fixed_port" in item.keywords:
            item.add_marker(skip)


def pytest_configure(config):
    config.addinivalue_line("markers", "fixed_port: binds the panel's fixed port 127.0.0.1:8765")
