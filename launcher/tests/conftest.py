"""Fixtures of the launcher tests.

Most tests run the launcher as a real process against a stand-in panel
(``fake_panel``, a copy of ``panel_double``): its ``control_panel`` offers the
names the launcher uses, records every call in a JSON lines file and lets a
test choose the answers, for instance how the health endpoint answers. Tests
marked ``fixed_port`` run the real panel on 127.0.0.1:8765 and therefore
only inside ``tools/isolated-net``.
"""

from __future__ import annotations

import json
import os
import shutil
import signal
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
LAUNCHER = REPO_ROOT / "launcher" / "operator_desktop.py"
PANEL_ROOT = REPO_ROOT / "panel"

# A stand-in for the panel: real modules with the names the launcher uses
# (the control module, the bot entry and the probe tools), copied per test,
# together with the panel's own modules the launcher imports beside the
# control module (the desktop layout, the identity proof).
PANEL_DOUBLE = Path(__file__).resolve().parent / "panel_double"
PANEL_MODULES_IN_DOUBLE = (
    "utils/desktop_layout.py",
    "utils/desktop_layout.json",
    "utils/runtime_paths.py",
    "security/panel_identity.py",
)

sys.path.insert(0, str(REPO_ROOT / "tests" / "support"))
sys.path.append(str(PANEL_ROOT))
from ports import free_port  # noqa: E402
from security.panel_identity import identity_proof  # noqa: E402,F401  (the panel's proof, for servers that prove it)


FAKE_IDENTITY_SECRET = "identity-secret-of-the-fake-root"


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
    shutil.copytree(PANEL_DOUBLE, root, ignore=shutil.ignore_patterns("__pycache__"))
    for relative in PANEL_MODULES_IN_DOUBLE:
        (root / relative).parent.mkdir(exist_ok=True)
        shutil.copy2(PANEL_ROOT / relative, root / relative)
    panel.env = base_environment(panel.user_data) | {
        "KORVEL_PANEL_ROOT": str(root),
        "FAKE_PANEL_RECORD": str(panel.record_file),
        "FAKE_PANEL_PORT": str(panel.port),
        # what load_runtime_env puts into the environment: the user-data root's identity key
        "FAKE_RUNTIME_ENV": json.dumps({"PANEL_IDENTITY_SECRET": FAKE_IDENTITY_SECRET}),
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
