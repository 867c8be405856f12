"""The workbench frame in WebKitGTK, the engine of the desktop shell's window
on Linux: sign in, start and stop the real bot, switch a tab, no script errors.

Runs the real panel on a free loopback port and a private Xvfb display.
"""

from __future__ import annotations

import importlib.util
import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
PROBE = Path(__file__).resolve().parent / "support" / "webkit_probe.py"
sys.path.insert(0, str(REPO / "panel"))
sys.path.insert(0, str(REPO / "tests" / "system"))

from desktop_session import Xvfb  # noqa: E402


def _panel_test_support():
    # The panel tests' conftest runs the real panel; loaded by path, since
    # every test folder has a module of that name.
    spec = importlib.util.spec_from_file_location("panel_test_support", REPO / "panel" / "tests" / "conftest.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module
    spec.loader.exec_module(module)
    return module


start_panel_server = _panel_test_support().start_panel_server


@pytest.fixture
def display():
    if not shutil.which("Xvfb"):
        pytest.skip("Xvfb is not installed")
    server = Xvfb()
    yield server.display
    server.stop()


def test_workbench_runs_in_webkitgtk(tmp_path, display):
    panel = start_panel_server(
        tmp_path / "user-data",
        {"PANEL_UI_MODE": "customer", "API_KEY": "sk-webkit", "MODEL_BASE_URL": "http://127.0.0.1:9/v1",
         "COOKIES_STR": "unb=2200000000001"},
    )
    try:
        env = {**os.environ, "DISPLAY": display, "WEBKIT_DISABLE_COMPOSITING_MODE": "1", "NO_AT_BRIDGE": "1",
               "XDG_DATA_HOME": str(tmp_path / "xdg-data"), "XDG_CACHE_HOME": str(tmp_path / "xdg-cache")}
        env.pop("WAYLAND_DISPLAY", None)
        started = time.monotonic()
        done = subprocess.run(
            [sys.executable, str(PROBE), panel.url, panel.admin_email, panel.admin_password],
            env=env, capture_output=True, text=True, timeout=240,
        )
        report = json.loads(done.stdout.strip().splitlines()[-1]) if done.stdout.strip() else {}
        assert done.returncode == 0, f"{report} {done.stderr[-2000:]}"
        assert [step["step"] for step in report["steps"]] == [
            "login page", "workbench ready", "status shown", "bot running", "bot stopped", "tab switched",
        ]
        assert report["steps"][1]["url"].rstrip("/") == panel.url
        assert report["errors"] == []
        assert time.monotonic() - started < 200
    finally:
        panel.stop()


def test_chat_tab_runs_in_webkitgtk(tmp_path, display):
    """A buyer writes, the reply and the conversation arrive live, the seller
    takes over and answers: panel, bot, demo marketplace and fake model are
    real processes."""
    sys.path.insert(0, str(REPO / "tests" / "support"))
    from conversation_stack import ConversationStack

    probe = Path(__file__).resolve().parent / "support" / "webkit_chat_probe.py"
    with ConversationStack(tmp_path / "chain") as stack:
        stack.start_bot()
        env = {**os.environ, "DISPLAY": display, "WEBKIT_DISABLE_COMPOSITING_MODE": "1", "NO_AT_BRIDGE": "1",
               "XDG_DATA_HOME": str(tmp_path / "xdg-data"), "XDG_CACHE_HOME": str(tmp_path / "xdg-cache")}
        env.pop("WAYLAND_DISPLAY", None)
        done = subprocess.run(
            [sys.executable, str(probe), stack.panel_url, stack.email, stack.password, stack.market_url],
            env=env, capture_output=True, text=True, timeout=240,
        )
        report = json.loads(done.stdout.strip().splitlines()[-1]) if done.stdout.strip() else {}
        assert done.returncode == 0, f"{report} {done.stderr[-2000:]}"
        assert [step["step"] for step in report["steps"]] == [
            "login page", "workbench ready", "live connected", "conversation listed", "reply shown", "taken over",
            "sent by hand",
        ]
        assert report["errors"] == []
        assert any(m["content"] == "WebKit 人工回复" for m in stack.buyer_view("webkit-buyer"))
