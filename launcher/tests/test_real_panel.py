"""The launcher with the real panel on its fixed address 127.0.0.1:8765:
daemon mode, the window and the browser fallback. Run inside
tools/isolated-net."""

from __future__ import annotations

import http.client
import os
import re
import shutil
import signal
import subprocess
import time
from pathlib import Path
from urllib.parse import urlencode

import pytest

from conftest import base_environment, http_status, start_launcher, wait_for
from x11_window import request_close

pytestmark = pytest.mark.fixed_port

PORT = 8765
WINDOW_TITLE = "Tarnbo · 自动客服工作台"


def read_setting(user_data: Path, name: str) -> str:
    for line in (user_data / ".env").read_text(encoding="utf-8").splitlines():
        if line.startswith(name + "="):
            return line.split("=", 1)[1]
    raise AssertionError(f"{name} missing from .env")


def post_login(email: str, password: str) -> tuple[int, str]:
    connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=5)
    try:
        body = urlencode({"email": email, "password": password, "next": "/"})
        connection.request("POST", "/api/login", body, {"Content-Type": "application/x-www-form-urlencoded;charset=UTF-8",
                                                     "Origin": f"http://127.0.0.1:{PORT}"})
        response = connection.getresponse()
        return response.status, response.read().decode()
    finally:
        connection.close()


def test_daemon_serves_the_panel_and_exits_within_a_second_of_the_marker(tmp_path, processes):
    user_data = tmp_path / "user-data"
    process = start_launcher(base_environment(user_data), "--daemon")
    processes.append(process)
    assert wait_for(lambda: http_status(PORT) == 200, timeout=15)

    status, body = post_login(read_setting(user_data, "ADMIN_LOGIN_EMAIL"), read_setting(user_data, "ADMIN_MASTER_KEY"))
    assert status == 200 and '"success":true' in body
    assert (user_data / ".env").stat().st_mode & 0o777 == 0o600

    marker = user_data / "supervisor" / "shutdown_requested"
    marker.touch()
    marked = time.monotonic()
    out, err = process.communicate(timeout=10)
    assert process.returncode == 0
    assert time.monotonic() - marked < 1.0
    assert not marker.exists()
    secret = read_setting(user_data, "ADMIN_MASTER_KEY")
    assert secret.encode() not in out + err
    assert http_status(PORT) is None


@pytest.fixture
def xvfb(tmp_path):
    if not shutil.which("Xvfb"):
        pytest.skip("Xvfb is not installed")
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1400x900x24", "-nolisten", "tcp"],
        pass_fds=(write_end,),
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    os.close(write_end)
    with os.fdopen(read_end) as reader:
        number = reader.readline().strip()
    yield f":{number}"
    server.terminate()
    server.wait(timeout=10)


def x11(*command: str, display: str) -> str:
    return subprocess.run(command, env=dict(os.environ, DISPLAY=display), capture_output=True, text=True, timeout=10).stdout


def find_window(display: str) -> int | None:
    found = x11("xdotool", "search", "--name", "^Tarnbo · 自动客服工作台$", display=display).split()
    return int(found[0]) if found else None


def test_window_mode_shows_the_workbench_and_closing_it_ends_the_launcher(tmp_path, processes, xvfb):
    user_data = tmp_path / "user-data"
    env = base_environment(user_data) | {"DISPLAY": xvfb, "WEBKIT_DISABLE_COMPOSITING_MODE": "1", "NO_AT_BRIDGE": "1"}
    env.pop("WAYLAND_DISPLAY", None)
    process = start_launcher(env)
    processes.append(process)
    assert wait_for(lambda: find_window(xvfb) is not None, timeout=30, interval=0.2), process.stderr.read1()
    window = find_window(xvfb)
    assert http_status(PORT) == 200

    geometry = x11("xwininfo", "-id", str(window), display=xvfb)
    assert re.search(r"Width: 1180\b", geometry) and re.search(r"Height: 760\b", geometry)
    hints = x11("xprop", "-id", str(window), "WM_NORMAL_HINTS", display=xvfb)
    assert "minimum size: 960 by 640" in hints
    assert wait_for(lambda: (user_data / "webview").is_dir(), timeout=10)

    request_close(xvfb, window)
    process.wait(timeout=15)
    assert process.returncode == 0


def test_without_a_display_the_browser_opens_the_workbench(tmp_path, processes):
    opened = tmp_path / "opened.txt"
    browser = tmp_path / "browser.sh"
    browser.write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{opened}"\n', encoding="utf-8")
    browser.chmod(0o755)
    env = base_environment(tmp_path / "user-data") | {"BROWSER": f"{browser} %s"}
    for name in ("DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(name, None)
    process = start_launcher(env)
    processes.append(process)
    assert wait_for(opened.exists, timeout=20)
    assert opened.read_text(encoding="utf-8") == "http://127.0.0.1:8765/\n"
    assert http_status(PORT) == 200
    time.sleep(0.3)
    assert process.poll() is None, "the fallback keeps the panel running"

    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=10)
    assert process.returncode == 0
    assert b"Traceback" not in err
