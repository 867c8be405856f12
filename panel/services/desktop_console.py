"""The developer console: the desktop runtime's state read from its files, and
the panel's part of the staged-update actions of the shell's request channel.

The shell's request channel checks and plans but changes nothing; the panel
does the file work and asks the shell to verify it:

- prepare: a backup of the seller's data under ``backups/<id>/`` with its
  manifest, the update plan ``staging/update_plan.json`` and the rollback
  plan (``rollback_plan_file``), then an
  ``apply_update`` request naming the plan;
- install staged: the staged package (checked against its SHA-256 again)
  unpacked into ``runtime/versions/<version>/`` and recorded as pending in
  ``runtime/versions/pending.json``;
- switch installed: a ``switch_version`` request for the pending version;
- reconcile lock: clears an operation lock whose request has a result or
  whose time has run out.

Every request the shell handles needs the operation lock
(``operation_lock_file``) naming its action and id; the panel writes the lock first and the request
second. While a lock is held for a request that has no result yet, a second
action is refused.
"""

from __future__ import annotations

import datetime
import hashlib
import json
import logging
import os
import shutil
import stat
import tarfile
import threading
import time
import uuid
import zipfile
from contextlib import closing
from pathlib import Path, PurePosixPath
from typing import Any

from http_edge.refusal import Refusal
from panel_settings import PanelSettings
from services import app_update
from storage.database import open_connection
from utils.atomic_file import write_text_atomically
from utils.desktop_layout import BACKUP_MANIFEST_NAME, RESTORE_TARGETS, SET_ASIDE_REQUEST_PREFIX
from utils.runtime_paths import RuntimePaths

log = logging.getLogger("korvel.panel.desktop_console")

SCHEMA_VERSION = "1.0.0"
LOCK_SECONDS = 300.0
HEARTBEAT_STALE_SECONDS = 30.0
BOT_REPORT_MAX_AGE = 60.0
BOT_REPORT_MAX_AHEAD = 10.0
SWITCH_REQUEST_UNCLAIMED_SECONDS = 10.0

# The files shared with the shell are RuntimePaths' (utils/desktop_layout.json);
# these are the panel's own.
KEEPALIVE_NAME = "panel_keepalive.json"
CURRENT_NAME = "current.json"
UPDATE_PLAN_NAME = app_update.UPDATE_PLAN_NAME
PENDING_NAME = "pending.json"

# What a backup holds: the items the shell lets a restore name.
BACKUP_ITEMS = RESTORE_TARGETS

_action_lock = threading.Lock()


class ConsoleRefused(Refusal):
    def __init__(self, message: str, code: str = "refused", status: int = 409):
        super().__init__(message, code=code, status=status)


# -- reading the files ---------------------------------------------------------


def _read_json(path: Path) -> Any:
    try:
        return json.loads(Path(path).read_text(encoding="utf-8").lstrip("\ufeff"))
    except (OSError, UnicodeDecodeError, ValueError):
        return None


def _read_object(path: Path) -> dict[str, Any] | None:
    document = _read_json(path)
    return document if isinstance(document, dict) else None


def _number(value: Any) -> float | None:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    return float(value)


def _write_json(path: Path, document: dict[str, Any]) -> None:
    write_text_atomically(path, json.dumps(document, ensure_ascii=False, indent=2) + "\n")


def _process_exists(pid: int) -> bool:
    if pid <= 0:
        return False
    if os.name == "nt":  # pragma: no cover - the Windows panel
        import ctypes

        handle = ctypes.windll.kernel32.OpenProcess(0x1000, False, pid)
        if not handle:
            return False
        ctypes.windll.kernel32.CloseHandle(handle)
        return True
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _service_pid(paths: RuntimePaths) -> int | None:
    try:
        text = paths.service_pid_file.read_text(encoding="utf-8").strip()
    except (OSError, UnicodeDecodeError):
        return None
    return int(text) if text.isascii() and text.isdigit() and 0 < int(text) < 2**32 else None


def bot_activity(paths: RuntimePaths, now: float) -> dict[str, Any]:
    """The bot's activity judged the way the shell judges it before it takes
    a request: "idle", "busy" or "unknown_running", with the reason."""
    pid = _service_pid(paths)
    if pid is None:
        return {"status": "idle", "reason": "no_bot_process", "pid": None}
    if not _process_exists(pid):
        return {"status": "idle", "reason": "bot_process_gone", "pid": None}
    report = _read_object(paths.bot_activity_file)
    if report is None:
        return {"status": "unknown_running", "reason": "activity_report_missing", "pid": pid}
    sessions, ts = report.get("active_sessions"), _number(report.get("ts"))
    if not isinstance(sessions, int) or isinstance(sessions, bool) or sessions < 0 or ts is None:
        return {"status": "unknown_running", "reason": "activity_report_invalid", "pid": pid}
    age = now - ts
    if age < -BOT_REPORT_MAX_AHEAD or age > BOT_REPORT_MAX_AGE:
        return {"status": "unknown_running", "reason": "activity_report_stale", "pid": pid}
    if sessions:
        return {"status": "busy", "reason": f"active_sessions={sessions}", "pid": pid}
    busy_until = _number(report.get("busy_until"))
    if busy_until is not None and busy_until > now:
        return {"status": "busy", "reason": "busy_until", "pid": pid}
    return {"status": "idle", "reason": "no_active_sessions", "pid": pid}


def _lock_state(paths: RuntimePaths, now: float) -> dict[str, Any] | None:
    path = paths.operation_lock_file
    if not path.exists():
        return None
    lock = _read_object(path)
    if lock is None:
        return {"active": False, "broken": True}
    expires = _number(lock.get("expires_at")) or 0.0
    request_id = lock.get("request_id") if isinstance(lock.get("request_id"), str) else ""
    finished = bool(request_id) and (paths.action_results_dir / f"{request_id}.json").exists()
    active = lock.get("status") == "active" and expires >= now and not finished
    return {
        "active": active,
        "broken": False,
        "action": lock.get("action") if isinstance(lock.get("action"), str) else "",
        "request_id": request_id,
        "expires_at": expires,
        "expired": expires < now,
        "finished": finished,
        "status": lock.get("status"),
    }


def _last_result(paths: RuntimePaths) -> dict[str, Any] | None:
    try:
        files = [entry for entry in paths.action_results_dir.iterdir() if entry.suffix == ".json" and entry.is_file()]
    except OSError:
        return None
    newest: tuple[float, dict[str, Any]] | None = None
    for entry in files:
        document = _read_object(entry)
        if document is None:
            continue
        when = _number(document.get("finished_at")) or entry.stat().st_mtime
        if newest is None or when > newest[0]:
            newest = (when, document)
    if newest is None:
        return None
    document = newest[1]
    return {
        "request_id": document.get("request_id"),
        "action": document.get("action"),
        "status": document.get("status"),
        "error": document.get("error"),
        "finished_at": newest[0],
        "steps": document.get("steps") if isinstance(document.get("steps"), list) else [],
    }


def _package_ready(paths: RuntimePaths) -> dict[str, Any] | None:
    status = _read_object(paths.staging_status_file)
    if status is None or status.get("status") != "ready":
        return None
    package = status.get("package_path")
    if not isinstance(package, str) or not Path(package).is_file():
        return None
    return status


def _pending_installed(paths: RuntimePaths) -> dict[str, Any] | None:
    pending = _read_object(paths.versions_dir / PENDING_NAME)
    if pending is None or not isinstance(pending.get("version"), str):
        return None
    panel_dir = pending.get("panel_dir")
    if not isinstance(panel_dir, str) or not (Path(panel_dir) / "panel_app.py").is_file():
        return None
    return pending


def update_flow(paths: RuntimePaths, now: float) -> dict[str, Any]:
    lock = _lock_state(paths, now)
    staged = _package_ready(paths)
    update_plan = _read_object(paths.staging_dir / UPDATE_PLAN_NAME)
    rollback_plan = _read_object(paths.rollback_plan_file)
    planned = update_plan is not None and rollback_plan is not None and rollback_plan.get("status") == "planned"
    pending = _pending_installed(paths)
    errors: list[str] = []
    if update_plan is not None and staged is None:
        errors.append("更新计划所指的更新包已不在 staging 目录")
    if lock is not None and lock.get("broken"):
        errors.append("操作锁文件无法解析")
    locked = bool(lock and lock["active"])
    if locked:
        state, hint = "operation_in_progress", "Supervisor 正在处理请求，完成后请点击“对账操作锁”。"
    elif pending is not None:
        state, hint = "installed_pending_switch", f"版本 {pending['version']} 已安装，可请求 Supervisor 切换。"
    elif planned:
        state, hint = "prepared", "备份与计划已就绪，可将更新包安装到版本目录。"
    elif staged is not None:
        state, hint = "staged", f"更新包 {staged.get('version', '')} 已导入，可准备更新。"
    else:
        state, hint = "idle", "没有待处理的桌面更新。"
    return {
        "state": state,
        "hint": hint,
        "errors": errors,
        "operation_lock": lock,
        "staging_status": staged,
        "update_plan_exists": update_plan is not None,
        "rollback_plan_exists": rollback_plan is not None,
        "pending_installed": pending,
        "next_actions": {
            "can_prepare": staged is not None and not locked,
            "can_install_staged": planned and staged is not None and not locked,
            "can_switch_installed": pending is not None and not locked,
            "can_reconcile_lock": lock is not None,
        },
    }


def _age_of(document: dict[str, Any] | None, now: float) -> float | None:
    ts = _number(document.get("ts")) if document else None
    return None if ts is None else max(0.0, now - ts)


def desktop_status(paths: RuntimePaths, settings: PanelSettings, now: float | None = None) -> dict[str, Any]:
    now = time.time() if now is None else now
    heartbeat = _read_object(paths.heartbeat_file)
    keepalive = _read_object(paths.supervisor_dir / KEEPALIVE_NAME)
    switch_request = _read_object(paths.switch_request_file)
    current = _read_object(paths.supervisor_dir / CURRENT_NAME)
    activity = bot_activity(paths, now)
    flow = update_flow(paths, now)
    heartbeat_age = _age_of(heartbeat, now)
    app_root = ""
    if heartbeat and isinstance(heartbeat.get("app_root"), str):
        app_root = heartbeat["app_root"]
    elif settings.runtime_dir is not None:
        app_root = str(settings.runtime_dir)

    warnings: list[str] = []
    if settings.app_mode == "desktop" and heartbeat is None:
        warnings.append("没有找到 Supervisor 心跳文件")
    if heartbeat_age is not None and heartbeat_age > HEARTBEAT_STALE_SECONDS:
        warnings.append(f"Supervisor 心跳已 {int(heartbeat_age)} 秒未更新")
    if heartbeat and heartbeat.get("status") == "failed":
        warnings.append("Supervisor 报告失败: " + str(heartbeat.get("error") or ""))
    if switch_request is not None:
        try:
            waiting = now - paths.switch_request_file.stat().st_mtime
        except OSError:
            waiting = 0.0
        if waiting > SWITCH_REQUEST_UNCLAIMED_SECONDS:
            warnings.append(f"切换请求已等待 {int(waiting)} 秒仍未被 Supervisor 接收")
    lock = flow["operation_lock"]
    if lock and not lock["active"] and not lock.get("finished"):
        warnings.append("操作锁已过期或无效，请对账")
    invalid = sorted(paths.supervisor_dir.glob(f"{SET_ASIDE_REQUEST_PREFIX}*.json"))
    if invalid:
        warnings.append(f"有 {len(invalid)} 个无法解析的请求被 Supervisor 搁置")
    warnings.extend(flow["errors"])

    launch_plan: dict[str, Any]
    if current is not None and isinstance(current.get("version"), str):
        folder = current.get("version_dir")
        if isinstance(folder, str) and (Path(folder) / "panel_app.py").is_file():
            launch_plan = {"selected_version": current["version"], "version_dir": folder, "source": "current.json"}
        else:
            launch_plan = {"error": f"current.json 指向的版本目录不可用: {folder}"}
    else:
        launch_plan = {"selected_version": settings.app_version, "version_dir": app_root, "source": "installation"}

    can_silent = activity["status"] == "idle"
    return {
        "success": True,
        "now": now,
        "app_mode": settings.app_mode or "source",
        "supervisor_heartbeat": heartbeat,
        "supervisor_heartbeat_age": heartbeat_age,
        "panel_heartbeat": keepalive,
        "current_version": {"active_version": settings.app_version, "active_app_root": app_root},
        "switch_request": switch_request,
        "launch_plan": launch_plan,
        "warnings": warnings,
        "update_readiness": {
            "can_apply_silent_update": can_silent,
            "reason": "" if can_silent else ("bot_running" if activity["status"] == "busy" else activity["status"]),
        },
        "bot": {"pid": activity["pid"], "running": activity["pid"] is not None},
        "bot_activity": {"status": activity["status"], "reason": activity["reason"]},
        "last_action_result": _last_result(paths),
        "desktop_update_flow": flow,
    }


def keepalive(paths: RuntimePaths, status: str) -> dict[str, Any]:
    document = {"status": status, "pid": os.getpid(), "ts": time.time()}
    _write_json(paths.supervisor_dir / KEEPALIVE_NAME, document)
    return document


# -- the operation lock and the request ------------------------------------------


def _take_lock(paths: RuntimePaths, action: str, request_id: str, now: float) -> None:
    """Writes the lock unless one is held for a request without a result; a
    finished, expired or broken lock is replaced. Exclusive across processes:
    the lock is linked into place, which fails when another writer won."""
    state = _lock_state(paths, now)
    if state is not None and state["active"]:
        raise ConsoleRefused(
            f"另一个桌面操作（{state['action']}）正在进行，请等待 Supervisor 处理完成后再试。", "operation_locked")
    path = paths.operation_lock_file
    if state is not None:
        path.unlink(missing_ok=True)
    paths.supervisor_dir.mkdir(parents=True, exist_ok=True)
    document = {"status": "active", "action": action, "request_id": request_id, "expires_at": now + LOCK_SECONDS,
                "created_at": now, "owner_pid": os.getpid()}
    temporary = paths.operation_lock_file.with_name(f".{paths.operation_lock_file.name}.{request_id}.tmp")
    temporary.write_text(json.dumps(document, ensure_ascii=False), encoding="utf-8")
    try:
        os.link(temporary, path)
    except FileExistsError as error:
        raise ConsoleRefused("另一个桌面操作正在进行，请稍后再试。", "operation_locked") from error
    finally:
        temporary.unlink(missing_ok=True)


def _release_lock(paths: RuntimePaths, request_id: str) -> None:
    path = paths.operation_lock_file
    lock = _read_object(path)
    if lock is not None and lock.get("request_id") == request_id:
        path.unlink(missing_ok=True)


def _new_request_id(action: str) -> str:
    return f"{action}-{datetime.datetime.now().strftime('%Y%m%d%H%M%S')}-{uuid.uuid4().hex[:8]}"


def _send_request(paths: RuntimePaths, action: str, request_id: str, payload: dict[str, Any]) -> dict[str, Any]:
    if paths.switch_request_file.exists():
        raise ConsoleRefused("上一个请求还没有被 Supervisor 接收，请稍后再试。", "request_pending")
    request = {
        "schema_version": SCHEMA_VERSION,
        "request_id": request_id,
        "action": action,
        # The user-data root is one of the roots the shell accepts whatever
        # folder it was installed in.
        "expected_runtime_root": os.path.abspath(paths.root),
        "expected_panel_pid": os.getpid(),
        "requested_at": time.time(),
        "payload": payload,
    }
    _write_json(paths.switch_request_file, request)
    log.info("sent %s request %s to the shell", action, request_id)
    return request


def _locked_request(paths: RuntimePaths, action: str, work) -> dict[str, Any]:
    """Takes the lock for a new request, runs ``work(request_id)`` for the
    payload and sends the request; a failure gives the lock back."""
    with _action_lock:
        now = time.time()
        request_id = _new_request_id(action)
        _take_lock(paths, action, request_id, now)
        try:
            payload = work(request_id)
            _send_request(paths, action, request_id, payload)
        except BaseException:
            _release_lock(paths, request_id)
            raise
        return {"request_id": request_id, "action": action}


# -- prepare ------------------------------------------------------------------------


def _copy_database(source: Path, target: Path) -> None:
    """A consistent copy of a SQLite database that may be in use."""
    with closing(open_connection(source, read_only=True)) as origin, closing(open_connection(target)) as copy:
        origin.backup(copy)


def _copy_item(source: Path, target: Path) -> int:
    if source.is_symlink():
        return 0
    if source.is_dir():
        count = 0
        target.mkdir(parents=True, exist_ok=True)
        for child in sorted(source.iterdir()):
            if child.name.endswith(("-wal", "-shm", "-journal")):
                continue
            count += _copy_item(child, target / child.name)
        return count
    if not source.is_file():
        return 0
    target.parent.mkdir(parents=True, exist_ok=True)
    if source.suffix == ".db":
        _copy_database(source, target)
    else:
        shutil.copy2(source, target)
    return 1


def make_backup(paths: RuntimePaths, settings: PanelSettings, backup_id: str) -> dict[str, Any]:
    folder = paths.backups_dir / backup_id
    partial = paths.backups_dir / f".{backup_id}.partial"
    shutil.rmtree(partial, ignore_errors=True)
    partial.mkdir(parents=True)
    items, total = [], 0
    for item in BACKUP_ITEMS:
        source = paths.root / item
        if not source.exists() or source.is_symlink():
            continue
        copied = _copy_item(source, partial / item)
        items.append({"target": item, "files": copied})
        total += copied
    manifest = {
        "status": "success",
        "backup_id": backup_id,
        "created_at": time.time(),
        "app_version": settings.app_version,
        "total_files": total,
        "items": items,
    }
    _write_json(partial / BACKUP_MANIFEST_NAME, manifest)
    os.replace(partial, folder)
    return {"backup_path": str(folder), "manifest": manifest}


def prepare(paths: RuntimePaths, settings: PanelSettings) -> dict[str, Any]:
    staged = _package_ready(paths)
    manifest_path = paths.staging_dir / app_update.STAGED_MANIFEST_NAME
    if staged is None or not manifest_path.is_file():
        raise ConsoleRefused("没有已导入的更新包，请先下载更新。", "nothing_staged")

    def work(request_id: str) -> dict[str, Any]:
        backup_id = "backup-" + request_id.split("-", 1)[1]
        backup = make_backup(paths, settings, backup_id)
        plan_path = paths.staging_dir / UPDATE_PLAN_NAME
        _write_json(plan_path, {
            "schema_version": SCHEMA_VERSION,
            "version": staged.get("version"),
            "staged_manifest_path": str(manifest_path),
            "package_path": staged["package_path"],
            "package_sha256": staged.get("package_sha256"),
            "package_size": staged.get("package_size"),
            "backup_id": backup_id,
            "created_at": time.time(),
        })
        _write_json(paths.rollback_plan_file, {
            "schema_version": SCHEMA_VERSION,
            "status": "planned",
            "backup_id": backup_id,
            "backup_path": backup["backup_path"],
            "restore_targets": [item["target"] for item in backup["manifest"]["items"]],
            "from_version": settings.app_version,
            "to_version": staged.get("version"),
            "created_at": time.time(),
        })
        return {"update_plan_path": str(plan_path)}

    sent = _locked_request(paths, "apply_update", work)
    return {"success": True, "message": "更新准备完成，已创建备份与计划。", **sent}


# -- install staged ----------------------------------------------------------------


def _safe_member(name: str) -> PurePosixPath:
    path = PurePosixPath(name.replace("\\", "/"))
    if path.is_absolute() or ".." in path.parts or not path.parts or ":" in path.parts[0]:
        raise ConsoleRefused(f"更新包中含有不安全的路径: {name}", "package_unsafe")
    return path


def _unpack(package: Path, target: Path) -> None:
    if package.name.endswith(".zip"):
        with zipfile.ZipFile(package) as archive:
            for info in archive.infolist():
                relative = _safe_member(info.filename)
                destination = target.joinpath(*relative.parts)
                if info.is_dir():
                    destination.mkdir(parents=True, exist_ok=True)
                    continue
                destination.parent.mkdir(parents=True, exist_ok=True)
                with archive.open(info) as source, open(destination, "wb") as out:
                    shutil.copyfileobj(source, out)
        return
    with tarfile.open(package, "r:*") as archive:
        for member in archive:
            relative = _safe_member(member.name)
            destination = target.joinpath(*relative.parts)
            if member.isdir():
                destination.mkdir(parents=True, exist_ok=True)
            elif member.isfile():
                destination.parent.mkdir(parents=True, exist_ok=True)
                source = archive.extractfile(member)
                with source, open(destination, "wb") as out:
                    shutil.copyfileobj(source, out)
                os.chmod(destination, (member.mode & 0o755) | stat.S_IRUSR | stat.S_IWUSR)
            elif member.issym():
                link = PurePosixPath(member.linkname)
                resolved = PurePosixPath(*relative.parts[:-1]) / link
                if link.is_absolute() or ".." in PurePosixPath(os.path.normpath(str(resolved))).parts:
                    raise ConsoleRefused(f"更新包中含有指向包外的链接: {member.name}", "package_unsafe")
                destination.parent.mkdir(parents=True, exist_ok=True)
                os.symlink(member.linkname, destination)
            else:
                raise ConsoleRefused(f"更新包中含有不支持的条目: {member.name}", "package_unsafe")


def install_staged(paths: RuntimePaths) -> dict[str, Any]:
    with _action_lock:
        staged = _package_ready(paths)
        plan = _read_object(paths.staging_dir / UPDATE_PLAN_NAME)
        rollback = _read_object(paths.rollback_plan_file)
        if staged is None:
            raise ConsoleRefused("没有已导入的更新包，请先下载更新。", "nothing_staged")
        if plan is None or rollback is None or rollback.get("status") != "planned":
            raise ConsoleRefused("请先准备更新（备份与计划）。", "not_prepared")
        version = str(staged.get("version") or "")
        if not version or app_update.version_key(version) is None:
            raise ConsoleRefused("已导入的更新包没有有效的版本号。", "bad_version")
        now = time.time()
        request_id = _new_request_id("install_staged")
        _take_lock(paths, "install_staged", request_id, now)
        try:
            package = Path(staged["package_path"])
            digest = hashlib.sha256()
            with open(package, "rb") as source:
                for piece in iter(lambda: source.read(1 << 16), b""):
                    digest.update(piece)
            if digest.hexdigest() != str(staged.get("package_sha256", "")).lower():
                raise ConsoleRefused("已导入的更新包在校验后被改动，已拒绝安装。", "package_changed")
            paths.versions_dir.mkdir(parents=True, exist_ok=True)
            partial = paths.versions_dir / f".{version}.partial-{uuid.uuid4().hex[:8]}"
            try:
                partial.mkdir()
                try:
                    _unpack(package, partial)
                except (tarfile.TarError, zipfile.BadZipFile, EOFError, OSError) as error:
                    raise ConsoleRefused(f"更新包无法解包: {error}", "package_unreadable") from error
                if not (partial / "panel" / "panel_app.py").is_file():
                    raise ConsoleRefused("更新包中没有 panel/panel_app.py，已拒绝安装。", "package_incomplete")
                folder = paths.versions_dir / version
                if folder.exists():
                    shutil.rmtree(folder)
                os.replace(partial, folder)
            finally:
                shutil.rmtree(partial, ignore_errors=True)
            pending = {
                "version": version,
                "version_dir": str(folder),
                "panel_dir": str(folder / "panel"),
                "package_sha256": staged.get("package_sha256"),
                "backup_id": plan.get("backup_id"),
                "installed_at": time.time(),
            }
            _write_json(paths.versions_dir / PENDING_NAME, pending)
        finally:
            _release_lock(paths, request_id)
    return {"success": True, "message": "更新包已安装到版本目录，并标记为待切换。", "version": version}


# -- switch installed -----------------------------------------------------------------


def switch_installed(paths: RuntimePaths) -> dict[str, Any]:
    pending = _pending_installed(paths)
    if pending is None:
        raise ConsoleRefused("没有已安装待切换的版本。", "nothing_pending")

    def work(_request_id: str) -> dict[str, Any]:
        return {"version_name": pending["version"], "version_dir": pending["panel_dir"], "reason": "manual"}

    sent = _locked_request(paths, "switch_version", work)
    return {"success": True, "message": "版本切换请求已提交给 Supervisor。", **sent}


# -- reconcile --------------------------------------------------------------------------


def reconcile_lock(paths: RuntimePaths, now: float | None = None) -> dict[str, Any]:
    with _action_lock:
        now = time.time() if now is None else now
        state = _lock_state(paths, now)
        if state is None:
            return {"success": True, "cleared": False, "message": "当前没有操作锁。"}
        path = paths.operation_lock_file
        if state["active"]:
            return {"success": True, "cleared": False,
                    "message": f"请求 {state['request_id']} 仍在处理，操作锁保留。"}
        path.unlink(missing_ok=True)
        if state.get("finished"):
            result = _read_object(paths.action_results_dir / f"{state['request_id']}.json") or {}
            reason = f"请求已完成（{result.get('status', '')}）"
        elif state.get("broken"):
            reason = "锁文件无法解析"
        else:
            reason = "操作锁已过期"
            # A request the shell never took would fail on the missing lock.
            pending = _read_object(paths.switch_request_file)
            if pending is not None and pending.get("request_id") == state.get("request_id"):
                paths.switch_request_file.unlink(missing_ok=True)
        return {"success": True, "cleared": True, "message": f"操作锁已清除：{reason}。"}
