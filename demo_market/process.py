"""Starting the demo marketplace as a process, for tests and benchmarks::

    from demo_market.process import start_demo_market
    market = start_demo_market()          # free port, memory only
    market.url, market.token              # base address, default shop's seller token
    market.post("/api/driver/messages", {...}); market.get(...)
    market.stop()
"""

from __future__ import annotations

import os
import re
import secrets
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import httpx

ROOT = Path(__file__).resolve().parents[1]
LISTENING = re.compile(r"^Demo market listening on (http://127\.0\.0\.1:(\d+))/$")


@dataclass
class RunningMarket:
    url: str
    port: int
    token: str
    process: subprocess.Popen
    client: httpx.Client

    @property
    def ws_url(self) -> str:
        return self.url.replace("http://", "ws://") + "/seller/ws"

    def post(self, path: str, body: dict | None = None, **kwargs) -> httpx.Response:
        return self.client.post(path, json=body if body is not None else {}, **kwargs)

    def get(self, path: str, **kwargs) -> httpx.Response:
        return self.client.get(path, **kwargs)

    def stop(self) -> None:
        self.client.close()
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        for stream in (self.process.stdout, self.process.stderr):
            if stream is not None:
                stream.close()


def start_demo_market(
    *, port: int = 0, data_dir: Path | None = None, token: str | None = None, extra_args: list[str] | None = None
) -> RunningMarket:
    """Starts ``python -m demo_market`` and waits until it listens. Its log
    goes to this process's standard error."""
    token = token or secrets.token_urlsafe(16)
    env = {**os.environ, "KORVEL_DEMO_MARKET_SELLER_TOKEN": token, "PYTHONUNBUFFERED": "1", "PYTHONDONTWRITEBYTECODE": "1"}
    arguments = [sys.executable, "-m", "demo_market", "--port", str(port), *(extra_args or [])]
    if data_dir is not None:
        arguments += ["--data-dir", str(data_dir)]
    process = subprocess.Popen(arguments, cwd=ROOT, env=env, stdout=subprocess.PIPE, stderr=None, text=True)
    line = process.stdout.readline().strip()
    match = LISTENING.match(line)
    if not match:
        process.kill()
        process.wait()
        raise RuntimeError(f"the demo marketplace did not start: {line!r}")
    url = match.group(1)
    return RunningMarket(url, int(match.group(2)), token, process, httpx.Client(base_url=url, timeout=10))
