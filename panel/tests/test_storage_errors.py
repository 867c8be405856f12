"""The running panel's answers when storage fails or a request names an
impossible file, and the privacy of the user-data root."""

from __future__ import annotations

import os
import stat
import subprocess
import sys
import time
from pathlib import Path

import httpx
import pytest

from conftest import PANEL_ROOT, PanelServer, panel_environment, wait_until
from utils.env_file import update_env_file

PRIVATE_TMPFS = PANEL_ROOT.parent / "tools" / "private-tmpfs"


@pytest.mark.parametrize("path", ["/static/%00", "/static/style.css%00.js", "/static/" + "a" * 8192, "/static/" + "a/" * 3000])
def test_impossible_static_paths_are_not_found_and_not_logged_whole(start_panel, path):
    panel = start_panel()
    with panel.client() as client:
        response = client.get(path)
        assert response.status_code in (400, 404), response.text[:200]
        assert client.get("/static/style.css").status_code == 200
    out, err = panel.stop()
    log = (panel.user_data / "logs" / "panel.log").read_text(encoding="utf-8", errors="replace")
    for text in (out, err, log):
        assert "a" * 200 not in text and "Traceback" not in text


def test_user_data_root_and_database_are_private(start_panel):
    panel = start_panel()
    root = panel.user_data
    assert stat.S_IMODE(root.stat().st_mode) == 0o700
    for folder in ("supervisor", "logs", "data"):
        assert stat.S_IMODE((root / folder).stat().st_mode) & 0o077 == 0, folder
    for file in (".env", "data/panel.db", "logs/panel.log"):
        assert stat.S_IMODE((root / file).stat().st_mode) & 0o077 == 0, file


def test_an_existing_open_root_is_made_private(start_panel, tmp_path):
    root = tmp_path / "user-data-0"
    root.mkdir(mode=0o755)
    root.chmod(0o755)
    start_panel()
    assert stat.S_IMODE(root.stat().st_mode) == 0o700


@pytest.mark.parametrize(
    ("original", "expected"),
    [
        ("A=1\r\nB=2\r\n", "A=1\r\nB=9\r\nC=3\r\n"),
        ("A=1\nB=2\n", "A=1\nB=9\nC=3\n"),
        ("A=1\r\nB=2\nD=4\r\n", "A=1\r\nB=9\r\nD=4\r\nC=3\r\n"),
        ("A=1\r\nB=2", "A=1\r\nB=9\r\nC=3\r\n"),
        ("", "B=9\nC=3\n"),
    ],
)
def test_a_rewritten_settings_file_keeps_one_line_ending(tmp_path, original, expected):
    env_file = tmp_path / ".env"
    env_file.write_bytes(original.encode())
    update_env_file(env_file, {"B": "9", "C": "3"})
    assert env_file.read_bytes().decode() == expected


def private_mounts_work() -> bool:
    try:
        return subprocess.run([str(PRIVATE_TMPFS), "1m", "/mnt", "true", "true"], capture_output=True, timeout=10).returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False


@pytest.mark.skipif(not private_mounts_work(), reason="needs mount namespaces")
def test_a_full_disk_while_running_gives_json_answers_with_a_message(tmp_path):
    root = tmp_path / "user-data"
    root.mkdir()
    process = subprocess.Popen(
        [str(PRIVATE_TMPFS), "2m", str(root), "true", sys.executable, str(PANEL_ROOT / "control_panel.py"), "--port", "0"],
        env=panel_environment(root),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        line = process.stdout.readline().strip()
        assert line.startswith("Panel listening on "), line
        panel = PanelServer(url=line.removeprefix("Panel listening on ").rstrip("/"), user_data=root, process=process)
        # The tmpfs lives in the panel's mount namespace: reach it through the process's root.
        inside = Path(f"/proc/{process.pid}/root") / str(root).lstrip("/")
        with panel.client() as client:
            assert wait_until(lambda: client.get("/api/runtime/startup-health").status_code == 200)
            settings = (inside / ".env").read_text()
            admin = dict(l.split("=", 1) for l in settings.splitlines() if "=" in l)
            login = client.post("/api/login", data={"email": admin["ADMIN_LOGIN_EMAIL"], "password": admin["ADMIN_MASTER_KEY"]})
            assert login.status_code == 200
            client.headers["X-Korvel-Token"] = login.json()["request_token"]
            with open(inside / "filler", "wb") as filler:
                try:
                    while True:
                        filler.write(b"\0" * 65536)
                        filler.flush()
                except OSError:
                    pass
            for method, path in (("POST", "/api/login"), ("POST", "/api/logout")):
                response = client.request(method, path, data={"email": "a@b.c", "password": "x"})
                assert response.headers["content-type"].startswith("application/json"), (path, response.text)
                if response.status_code >= 500:
                    body = response.json()
                    assert body["success"] is False and body["message"].startswith("数据无法保存："), body
            assert client.get("/api/status").headers["content-type"].startswith("application/json")
            statuses = [client.post("/api/login", data={"email": "a@b.c", "password": "x"}).status_code for _ in range(3)]
            assert 503 in statuses, statuses
    finally:
        process.terminate()
        out, err = process.communicate(timeout=15)
    assert "Traceback" not in err, err[-3000:]
