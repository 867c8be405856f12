"""Fixtures of the demo marketplace's tests: the real marketplace as a
process on a free loopback port (``market``), driven over HTTP and its
seller WebSocket."""

from __future__ import annotations

import os
import re
import secrets
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import httpx
import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
PANEL_ROOT = REPO_ROOT / "panel"
for folder in (REPO_ROOT, PANEL_ROOT):
    if str(folder) not in sys.path:
        sys.path.insert(0, str(folder))

LISTENING = re.compile(r"^Demo market listening on (http://127\.0\.0\.1:(\d+))/$")


@dataclass
class MarketProcess:
    url: str
    port: int
    token: str
    process: subprocess.Popen
    client: httpx.Client

    def post(self, path: str, body: dict | None = None, **kwargs) -> httpx.Response:
        return self.client.post(path, json=body if body is not None else {}, **kwargs)

    def get(self, path: str, **kwargs) -> httpx.Response:
        return self.client.get(path, **kwargs)

    @property
    def ws_url(self) -> str:
        return self.url.replace("http://", "ws://") + "/seller/ws"

    def stop(self) -> None:
        self.client.close()
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def start_market(data_dir: Path | None = None, *, token: str | None = None, extra_args: list[str] | None = None) -> MarketProcess:
    token = token or secrets.token_urlsafe(16)
    env = {**os.environ, "KORVEL_DEMO_MARKET_SELLER_TOKEN": token, "PYTHONUNBUFFERED": "1", "PYTHONDONTWRITEBYTECODE": "1"}
    arguments = [sys.executable, "-m", "demo_market", "--port", "0", *(extra_args or [])]
    if data_dir is not None:
        arguments += ["--data-dir", str(data_dir)]
    process = subprocess.Popen(arguments, cwd=REPO_ROOT, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = process.stdout.readline().strip()
    match = LISTENING.match(line)
    if not match:
        process.kill()
        raise RuntimeError(f"demo market did not start: {line!r} {process.stderr.read()}")
    url = match.group(1)
    return MarketProcess(url, int(match.group(2)), token, process, httpx.Client(base_url=url, timeout=10))


@pytest.fixture
def market():
    running = start_market()
    yield running
    running.stop()


@pytest.fixture(scope="module")
def shared_market():
    """One marketplace for tests that do not disturb each other."""
    running = start_market()
    yield running
    running.stop()
