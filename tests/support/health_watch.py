"""Asks a panel's health endpoint every 50 ms while a test attacks the panel,
each time on a new connection (as the desktop shell's health gate does), and
keeps every answer's status and time::

    with HealthWatch(panel_url) as health:
        ...  # the attack
    health.check()  # every answer was a 200 within 2 s
"""

from __future__ import annotations

import threading
import time

import httpx


class HealthWatch:
    def __init__(self, url: str, *, path: str = "/api/runtime/startup-health") -> None:
        self.url = url.rstrip("/") + path
        self.answers: list[tuple[int, float]] = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self) -> None:
        while not self._stop.is_set():
            started = time.monotonic()
            try:
                status = httpx.get(self.url, timeout=5, trust_env=False).status_code
            except httpx.HTTPError:
                status = 0
            self.answers.append((status, time.monotonic() - started))
            time.sleep(0.05)

    def __enter__(self) -> "HealthWatch":
        self._thread.start()
        return self

    def __exit__(self, *exc_info) -> None:
        self._stop.set()
        self._thread.join(timeout=10)

    def check(self, *, within: float = 2.0) -> None:
        assert self.answers, "health was asked during the attack"
        assert all(status == 200 for status, _ in self.answers), self.answers
        assert max(seconds for _, seconds in self.answers) < within, self.answers
