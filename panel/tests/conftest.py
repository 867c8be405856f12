"""Fixtures of the panel tests.

``panel_server`` runs the real panel (``control_panel.py --port 0``) as a
process on a free loopback port with its own user-data root; tests talk to
it over HTTP. Unit tests import the panel's modules directly.
"""

from __future__ import annotations

import os
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import httpx
import pytest

PANEL_ROOT = Path(__file__).resolve().parents[1]
if str(PANEL_ROOT) not in sys.path:
    sys.path.insert(0, str(PANEL_ROOT))
# the demo marketplace is a package of the project root, beside panel/
if str(PANEL_ROOT.parent) not in sys.path:
    sys.path.append(str(PANEL_ROOT.parent))
# the helpers every test suite shares (ports, fake servers)
TEST_SUPPORT = PANEL_ROOT.parent / "tests" / "support"
if str(TEST_SUPPORT) not in sys.path:
    sys.path.append(str(TEST_SUPPORT))

from utils.env_file import read_env_file  # noqa: E402


def wait_until(condition, timeout: float = 15.0, interval: float = 0.05):
    """Polls ``condition`` until it gives a true value, which is returned; None after ``timeout``."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            return None
        time.sleep(interval)


@pytest.fixture
def isolated_environ(tmp_path, monkeypatch):
    """A private user-data root; the process environment is restored after
    the test, including what ``load_runtime_env`` added."""
    saved = dict(os.environ)
    for name in list(os.environ):
        if name.startswith("KORVEL_") or name in ("APPDATA", "ADMIN_MASTER_KEY", "ADMIN_LOGIN_EMAIL", "PANEL_SESSION_SECRET", "PANEL_IDENTITY_SECRET", "API_KEY", "MODEL_BASE_URL", "MOBILE_PUBLIC_URL"):
            del os.environ[name]
    root = tmp_path / "user-data"
    os.environ["KORVEL_USER_DATA_DIR"] = str(root)
    yield root
    os.environ.clear()
    os.environ.update(saved)


def panel_environment(user_data: Path, extra: dict[str, str] | None = None) -> dict[str, str]:
    environment = {
        name: value
        for name, value in os.environ.items()
        if not name.startswith("KORVEL_")
        and name not in ("ADMIN_MASTER_KEY", "ADMIN_LOGIN_EMAIL", "PANEL_SESSION_SECRET", "PANEL_IDENTITY_SECRET", "API_KEY", "MODEL_BASE_URL")
    }
    environment.update({"KORVEL_USER_DATA_DIR": str(user_data), "PYTHONUNBUFFERED": "1"})
    environment.update(extra or {})
    return environment


@dataclass
class PanelServer:
    url: str
    user_data: Path
    process: subprocess.Popen

    def settings(self) -> dict[str, str]:
        return read_env_file(self.user_data / ".env")

    @property
    def admin_email(self) -> str:
        return self.settings()["ADMIN_LOGIN_EMAIL"]

    @property
    def admin_password(self) -> str:
        return self.settings()["ADMIN_MASTER_KEY"]

    def client(self, **options) -> httpx.Client:
        """A client that acts like the panel's own pages: it names the
        panel's origin on every request (the request-origin guard refuses
        state-changing requests without it) and, after ``login``, sends the
        session's request token."""
        headers = {"Origin": self.url, **options.pop("headers", {})}
        return httpx.Client(
            base_url=self.url, trust_env=False, follow_redirects=False, timeout=10, headers=headers, **options
        )

    def login(self, client: httpx.Client, next_path: str = "/") -> httpx.Response:
        response = client.post(
            "/api/login",
            files={"email": (None, self.admin_email), "password": (None, self.admin_password), "next": (None, next_path)},
        )
        if response.status_code == 200 and response.json().get("request_token"):
            client.headers["X-Korvel-Token"] = response.json()["request_token"]
        return response

    def stop(self) -> tuple[str, str]:
        if self.process.poll() is None:
            self.process.terminate()
        out, err = self.process.communicate(timeout=15)
        return out, err


def start_panel_server(
    user_data: Path,
    extra_env: dict[str, str] | None = None,
    *,
    panel_root: Path = PANEL_ROOT,
    expect_ready: bool = True,
) -> PanelServer:
    """Starts ``control_panel.py`` from ``panel_root`` and waits until its
    health endpoint answers (with 200 when ``expect_ready``)."""
    process = subprocess.Popen(
        [sys.executable, str(panel_root / "control_panel.py"), "--port", "0"],
        env=panel_environment(user_data, extra_env),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    line = process.stdout.readline().strip()
    if not line.startswith("Panel listening on "):
        process.kill()
        out, err = process.communicate()
        raise RuntimeError(f"panel did not start: {line}{out}{err}")
    server = PanelServer(url=line.removeprefix("Panel listening on ").rstrip("/"), user_data=user_data, process=process)
    deadline = time.monotonic() + 15
    with server.client() as client:
        while True:
            try:
                status = client.get("/api/runtime/startup-health").status_code
                if status == 200 or not expect_ready:
                    break
            except httpx.TransportError:
                pass
            if time.monotonic() > deadline:
                server.stop()
                raise RuntimeError("panel never became ready")
            time.sleep(0.05)
    return server


@pytest.fixture
def start_panel(tmp_path):
    """Factory: ``start_panel(**settings)`` runs a panel with these extra
    environment settings; all are stopped at the end of the test."""
    servers: list[PanelServer] = []

    def factory(*, panel_root: Path = PANEL_ROOT, expect_ready: bool = True, **extra_env: str) -> PanelServer:
        root = tmp_path / f"user-data-{len(servers)}"
        server = start_panel_server(root, extra_env, panel_root=panel_root, expect_ready=expect_ready)
        servers.append(server)
        return server

    yield factory
    for server in servers:
        server.stop()


@pytest.fixture(scope="module")
def shared_panel(tmp_path_factory):
    """One panel for the tests of a module that do not lock logins."""
    server = start_panel_server(tmp_path_factory.mktemp("shared") / "user-data")
    yield server
    server.stop()
