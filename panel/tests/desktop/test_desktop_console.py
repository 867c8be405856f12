"""The developer console: the desktop state read from real files, and the
four actions whose locks, requests, plans and backups are handed to the
shell's real request checks (one poller cycle of the built shell code,
korvel_poll_request_once)."""

from __future__ import annotations

import io
import json
import os
import sqlite3
import subprocess
import sys
import tarfile
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tests" / "support"))

from panel_settings import get_settings  # noqa: E402
from services import app_update, desktop_console  # noqa: E402
from services.desktop_console import ConsoleRefused  # noqa: E402
from update_feed import FeedServer, entry_for, new_signing_key, public_key_text  # noqa: E402
from utils.runtime_paths import get_runtime_paths  # noqa: E402

REPO = Path(__file__).resolve().parents[3]
BUILD = Path(os.environ.get("KORVEL_BUILD_DIR", REPO / "build" / "native"))
POLL_ONCE = Path(os.environ.get("KORVEL_POLL_REQUEST_ONCE", BUILD / "shell" / "tests" / "korvel_poll_request_once"))
PLATFORM = app_update.current_platform()


def make_package(path: Path, version: str, extra: dict[str, bytes] | None = None):
    with tarfile.open(path, "w:gz") as tar:
        files = {"build_info.json": json.dumps({"version": version}).encode(),
                 "korvel_operator": b"#!/bin/sh\n", "panel/panel_app.py": b"# panel\n",
                 "web/templates/login.html": b"<html></html>", **(extra or {})}
        for name, data in files.items():
            info = tarfile.TarInfo(name)
            info.size, info.mode = len(data), 0o755 if name == "korvel_operator" else 0o644
            tar.addfile(info, io.BytesIO(data))


@pytest.fixture
def root(tmp_path):
    data = tmp_path / "user-data"
    for folder in ("supervisor/action_results", "logs", "data", "staging", "backups"):
        (data / folder).mkdir(parents=True)
    (data / ".env").write_text("ADMIN_LOGIN_EMAIL=a@b.c\n")
    with sqlite3.connect(data / "data" / "panel.db") as db:
        db.execute("create table t (v text)")
        db.execute("insert into t values ('kept')")
    db.close()
    (data / "prompts").mkdir()
    (data / "prompts" / "greeting.txt").write_text("hello")
    return data


@pytest.fixture
def paths(root):
    return get_runtime_paths({"KORVEL_USER_DATA_DIR": str(root)})


@pytest.fixture
def settings(tmp_path):
    return get_settings({"KORVEL_APP_VERSION": "0.1.36", "KORVEL_RUNTIME_DIR": str(tmp_path / "KorvelOperator")})


@pytest.fixture
def staged(tmp_path, paths, settings):
    """A newer package staged by the real install, from a loopback feed."""
    key = new_signing_key()
    feed = FeedServer(tmp_path / "feed")
    make_package(feed.folder / "tarnbo-0.1.37.tar.gz", "0.1.37")
    feed.publish({PLATFORM: entry_for(feed.folder / "tarnbo-0.1.37.tar.gz", "0.1.37")}, key)
    update_settings = get_settings({"APP_UPDATE_FEED_URL": feed.url(), "APP_UPDATE_PUBLIC_KEY": public_key_text(key),
                                    "KORVEL_APP_VERSION": "0.1.36"})
    app_update.install(update_settings, paths)
    feed.close()
    return json.loads((paths.staging_dir / "staging_status.json").read_text("utf-8"))


def shell_cycle(root: Path) -> dict:
    """Hands the pending request to the shell's poller; returns its result."""
    assert POLL_ONCE.exists(), f"{POLL_ONCE} is missing: build the project first"
    request = json.loads((root / "supervisor" / "switch_request.json").read_text("utf-8"))
    env = {**os.environ, "KORVEL_USER_DATA_DIR": str(root)}
    done = subprocess.run([str(POLL_ONCE)], env=env, capture_output=True, text=True, timeout=60)
    assert done.stdout.strip() == "handled", done.stdout + done.stderr
    return json.loads((root / "supervisor" / "action_results" / f"{request['request_id']}.json").read_text("utf-8"))


def steps(result: dict) -> list[str]:
    return [step["step"] for step in result["steps"]]


def write_json(path: Path, document):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(document), "utf-8")


# -- the state ----------------------------------------------------------------------


def test_status_of_a_fresh_root(paths, settings):
    status = desktop_console.desktop_status(paths, settings)
    assert status["app_mode"] == "source" and status["supervisor_heartbeat"] is None
    assert status["current_version"]["active_version"] == "0.1.36"
    assert status["launch_plan"]["selected_version"] == "0.1.36"
    assert status["warnings"] == [] and status["last_action_result"] is None and status["switch_request"] is None
    assert status["bot_activity"]["status"] == "idle" and status["update_readiness"]["can_apply_silent_update"]
    flow = status["desktop_update_flow"]
    assert flow["state"] == "idle"
    assert flow["next_actions"] == {"can_prepare": False, "can_install_staged": False,
                                    "can_switch_installed": False, "can_reconcile_lock": False}


@pytest.mark.parametrize("age, stale", [(30, False), (31, True)])
def test_heartbeat_age_and_warning(paths, settings, age, stale):
    now = 1_800_000_000.0
    write_json(paths.supervisor_dir / "supervisor_heartbeat.json",
               {"pid": 4242, "child_pid": 4243, "status": "running", "app_root": "/opt/tarnbo", "port": 8765,
                "ts": now - age})
    status = desktop_console.desktop_status(paths, settings, now=now)
    assert status["supervisor_heartbeat"]["pid"] == 4242 and status["supervisor_heartbeat_age"] == age
    assert status["current_version"]["active_app_root"] == "/opt/tarnbo"
    assert any("心跳" in warning for warning in status["warnings"]) is stale


def test_a_busy_bot_makes_the_update_wait(paths, settings):
    now = time.time()
    paths.service_pid_file.write_text(f"{os.getpid()}\n")
    write_json(paths.bot_activity_file, {"pid": os.getpid(), "active_sessions": 2, "busy_until": None, "ts": now})
    status = desktop_console.desktop_status(paths, settings, now=now)
    assert status["bot"] == {"pid": os.getpid(), "running": True}
    assert status["bot_activity"] == {"status": "busy", "reason": "active_sessions=2"}
    assert status["update_readiness"] == {"can_apply_silent_update": False, "reason": "bot_running"}
    write_json(paths.bot_activity_file, {"pid": os.getpid(), "active_sessions": 0, "ts": now - 120})
    assert desktop_console.desktop_status(paths, settings, now=now)["bot_activity"]["status"] == "unknown_running"


def test_keepalive_is_written_and_shown(paths, settings):
    desktop_console.keepalive(paths, "running")
    status = desktop_console.desktop_status(paths, settings)
    assert status["panel_heartbeat"]["status"] == "running" and status["panel_heartbeat"]["pid"] == os.getpid()


# -- the four actions, checked by the shell's own code ------------------------------------


def test_prepare_install_switch_and_reconcile_pass_the_shells_checks(root, paths, settings, staged):
    flow = desktop_console.desktop_status(paths, settings)["desktop_update_flow"]
    assert flow["state"] == "staged" and flow["next_actions"]["can_prepare"] is True

    # prepare: backup, plans, lock, apply_update request
    prepared = desktop_console.prepare(paths, settings)
    assert prepared["success"] is True and prepared["message"] == "更新准备完成，已创建备份与计划。"
    lock = json.loads((paths.supervisor_dir / "operation_lock.json").read_text("utf-8"))
    assert lock["status"] == "active" and lock["action"] == "apply_update"
    assert lock["request_id"] == prepared["request_id"]
    request = json.loads((paths.supervisor_dir / "switch_request.json").read_text("utf-8"))
    assert request["expected_runtime_root"] == str(root) and request["expected_panel_pid"] == os.getpid()
    rollback = json.loads((paths.supervisor_dir / "rollback_plan.json").read_text("utf-8"))
    backup = Path(rollback["backup_path"])
    assert backup.parent == paths.backups_dir
    manifest = json.loads((backup / "backup_manifest.json").read_text("utf-8"))
    assert manifest["status"] == "success" and manifest["backup_id"] == rollback["backup_id"]
    assert (backup / ".env").read_text() == "ADMIN_LOGIN_EMAIL=a@b.c\n"
    with sqlite3.connect(backup / "data" / "panel.db") as db:
        assert db.execute("select v from t").fetchall() == [("kept",)]
    db.close()
    assert (backup / "prompts" / "greeting.txt").read_text() == "hello"

    # a second action while the shell has not answered is refused
    status = desktop_console.desktop_status(paths, settings)
    assert status["desktop_update_flow"]["state"] == "operation_in_progress"
    assert status["switch_request"]["request_id"] == prepared["request_id"]
    with pytest.raises(ConsoleRefused) as refused:
        desktop_console.install_staged(paths)
    assert refused.value.code == "operation_locked"
    with pytest.raises(ConsoleRefused):
        desktop_console.prepare(paths, settings)

    result = shell_cycle(root)
    assert result["status"] == "success", result
    assert steps(result) == ["validate_request", "check_operation_lock", "check_bot_activity", "validate_manifest",
                             "verify_staging", "verify_backup", "verify_rollback_plan",
                             "apply_update_planned", "apply_update_skipped_dry_run", "planned_release",
                             "write_result"]

    # the shell's restore check accepts the backup too
    rid = "restore-check"
    write_json(paths.supervisor_dir / "operation_lock.json",
               {"status": "active", "action": "restore_backup", "request_id": rid, "expires_at": time.time() + 60})
    write_json(paths.supervisor_dir / "switch_request.json",
               {"schema_version": "1.0.0", "request_id": rid, "action": "restore_backup",
                "expected_runtime_root": str(root), "expected_panel_pid": os.getpid(),
                "payload": {"backup_id": rollback["backup_id"], "backup_path": rollback["backup_path"],
                            "restore_targets": rollback["restore_targets"], "dry_run": True}})
    restored = shell_cycle(root)
    assert restored["status"] == "success", restored
    assert rollback["restore_targets"] == [".env", "data", "prompts"]

    status = desktop_console.desktop_status(paths, settings)
    assert status["last_action_result"]["action"] == "restore_backup"
    assert status["desktop_update_flow"]["state"] == "prepared"

    # install staged: unpacked into the version folder and marked pending
    installed = desktop_console.install_staged(paths)
    assert installed["message"] == "更新包已安装到版本目录，并标记为待切换。"
    assert (paths.versions_dir / "0.1.37" / "panel" / "panel_app.py").read_text() == "# panel\n"
    assert os.access(paths.versions_dir / "0.1.37" / "korvel_operator", os.X_OK)
    assert not (paths.supervisor_dir / "operation_lock.json").exists(), "install staged gives its lock back"
    status = desktop_console.desktop_status(paths, settings)
    assert status["desktop_update_flow"]["state"] == "installed_pending_switch"
    assert status["desktop_update_flow"]["next_actions"]["can_switch_installed"] is True

    # switch installed: lock, then a switch_version request the shell accepts
    switched = desktop_console.switch_installed(paths)
    assert switched["message"] == "版本切换请求已提交给 Supervisor。"
    result = shell_cycle(root)
    assert result["status"] == "success", result
    assert result["steps"][3]["detail"] == "Target version checks passed"
    assert f"Successfully activated version 0.1.37" in result["steps"][6]["detail"]

    # reconcile: the finished request's lock is cleared
    reconciled = desktop_console.reconcile_lock(paths)
    assert reconciled["cleared"] is True and "已完成（success）" in reconciled["message"]
    assert not (paths.supervisor_dir / "operation_lock.json").exists()
    assert desktop_console.reconcile_lock(paths) == {"success": True, "cleared": False, "message": "当前没有操作锁。"}


def test_actions_need_what_comes_before_them(paths, settings):
    with pytest.raises(ConsoleRefused, match="没有已导入的更新包"):
        desktop_console.prepare(paths, settings)
    with pytest.raises(ConsoleRefused, match="没有已导入的更新包"):
        desktop_console.install_staged(paths)
    with pytest.raises(ConsoleRefused, match="没有已安装待切换的版本"):
        desktop_console.switch_installed(paths)
    assert not (paths.supervisor_dir / "operation_lock.json").exists()
    assert not (paths.supervisor_dir / "switch_request.json").exists()


def test_a_package_changed_after_staging_is_not_installed(paths, settings, staged):
    desktop_console.prepare(paths, settings)
    write_json(paths.action_results_dir / f"{json.loads((paths.supervisor_dir / 'operation_lock.json').read_text())['request_id']}.json", {"status": "success"})
    (paths.supervisor_dir / "switch_request.json").unlink()
    Path(staged["package_path"]).write_bytes(Path(staged["package_path"]).read_bytes() + b"x")
    with pytest.raises(ConsoleRefused, match="校验后被改动"):
        desktop_console.install_staged(paths)
    assert not paths.versions_dir.exists() or not any(paths.versions_dir.iterdir())


@pytest.mark.parametrize("name", ["../escape.txt", "/etc/evil"])
def test_a_package_with_unsafe_paths_is_not_installed(tmp_path, name):
    package = tmp_path / "p.tar.gz"
    make_package(package, "0.1.37", {name: b"x"})
    target = tmp_path / "target"
    target.mkdir()
    with pytest.raises(ConsoleRefused, match="不安全的路径"):
        desktop_console._unpack(package, target)
    assert not (tmp_path / "escape.txt").exists()


@pytest.mark.parametrize("lock, result, request_left, cleared, lock_left", [
    ({"status": "active", "action": "switch_version", "request_id": "r1", "expires_at": 4e9}, False, True, False, True),
    ({"status": "active", "action": "switch_version", "request_id": "r1", "expires_at": 4e9}, True, False, True, False),
    ({"status": "active", "action": "switch_version", "request_id": "r1", "expires_at": 1.0}, False, True, True, False),
    ("{not json", False, False, True, False),
])
def test_reconcile_clears_finished_expired_and_broken_locks(paths, lock, result, request_left, cleared, lock_left):
    lock_path = paths.supervisor_dir / "operation_lock.json"
    lock_path.write_text(lock if isinstance(lock, str) else json.dumps(lock), "utf-8")
    if request_left:
        write_json(paths.supervisor_dir / "switch_request.json", {"request_id": "r1"})
    if result:
        write_json(paths.action_results_dir / "r1.json", {"request_id": "r1", "status": "failed"})
    answer = desktop_console.reconcile_lock(paths)
    assert answer["success"] is True and answer["cleared"] is cleared
    assert lock_path.exists() is lock_left
    if cleared and request_left:
        assert not (paths.supervisor_dir / "switch_request.json").exists(), "an unclaimed request goes with its lock"


# -- over HTTP -------------------------------------------------------------------------------


def test_console_endpoints_are_for_the_developer_view_only(start_panel):
    customer = start_panel(PANEL_UI_MODE="customer")
    with customer.client() as client:
        customer.login(client)
        answer = client.get("/api/runtime/desktop-status")
        assert answer.status_code == 403 and answer.json()["code"] == "developer_only"
        assert client.post("/api/runtime/update/prepare").status_code == 403
        assert client.post("/api/runtime/keepalive", json={"status": "running"}).json()["success"] is True

    developer = start_panel(PANEL_UI_MODE="developer")
    with developer.client() as client:
        developer.login(client)
        status = client.get("/api/runtime/desktop-status").json()
        assert status["success"] is True and status["desktop_update_flow"]["state"] == "idle"
        refused = client.post("/api/runtime/update/switch-installed")
        assert refused.status_code == 409 and refused.json()["message"] == "没有已安装待切换的版本。"
        assert client.post("/api/runtime/operation-lock/reconcile").json()["message"] == "当前没有操作锁。"
        assert client.post("/api/runtime/keepalive", json={"status": "stopped"}).status_code == 400
        assert client.post("/api/runtime/keepalive", json={"status": "running"}).json()["success"] is True
        assert client.get("/api/runtime/desktop-status").json()["panel_heartbeat"]["status"] == "running"
