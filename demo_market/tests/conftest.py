"""Fixtures of the demo marketplace's tests: the real marketplace as a
process on a free loopback port, driven over HTTP and its seller WebSocket."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
if str(REPO_ROOT) not in sys.path:
    sys.path.insert(0, str(REPO_ROOT))

from demo_market.process import start_demo_market  # noqa: E402


@pytest.fixture
def fresh_market():
    """A marketplace of the test's own (for tests that read the event log or
    expire the authorisation)."""
    running = start_demo_market()
    yield running
    running.stop()


@pytest.fixture(scope="module")
def market():
    """One marketplace for a module's tests; they use buyers of their own."""
    running = start_demo_market()
    yield running
    running.stop()
