"""The diagnostics bundle: one .zip a seller can send to whoever helps.

What goes in (names inside the zip):

- ``settings.json``: the settings file's settings, each secret replaced by a
  marker that says whether it was set, other values redacted like any text;
- ``versions.json``: versions and ``build_info.json`` of panel, launcher and shell;
- ``platform.json``: operating system, Python, the window's web view;
- ``supervisor/supervisor_heartbeat.json``, ``supervisor/bot_activity.json``,
  ``supervisor/operation_lock.json``, the newest ``supervisor/action_results/``,
  ``staging/update_helper_result.json``;
- ``logs/``: the newest log files, each cut to its last part at a line start;
- ``manifest.json``: every entry with its source, status (``included``,
  ``cut``, ``missing``, ``unreadable``, ``too_large``, ``binary``, ``link``,
  ``over_bundle_limit``), sizes and number of redactions, and what a bundle
  never holds.

Every included text goes through ``security.redaction`` with the values of
the secret settings (settings file and environment) and the marketplace
tokens. The token file, the database (conversations, sessions), backups and
staged packages never enter. The desktop shell writes the same bundle without
the panel (``korvel_operator --diagnostics FILE``) from the same rules file;
the limits (``bundle`` in ``security/redaction_rules.json``) keep a bundle
under ``max_bundle_bytes`` whatever the files hold.
"""

from __future__ import annotations

import io
import json
import os
import platform
import subprocess
import sys
import time
import zipfile
from collections.abc import Mapping
from dataclasses import dataclass, field
from pathlib import Path

from security.redaction import Redactor, load_rules, redacted_settings, secret_values
from utils.env_file import parse_env_text
from utils.desktop_layout import USER_DATA_ENTRIES
from utils.runtime_paths import RuntimePaths

BUNDLE_FORMAT = "tarnbo-diagnostics/1"
# The state files a bundle carries, by their names in RuntimePaths; inside the
# zip each is named by its path under the user-data root.
STATE_FILES = ("heartbeat_file", "bot_activity_file", "operation_lock_file", "update_helper_result_file")
NOT_INCLUDED = [
    "secrets/ (marketplace authorisation tokens)",
    "data/ (database: conversations, login sessions)",
    ".env as written (settings.json holds it with every secret replaced)",
    "backups/, staged update packages, runtime/",
]


@dataclass
class _Bundle:
    limits: Mapping[str, int]
    redactor: Redactor
    root: Path
    remaining: int
    files: list[tuple[str, bytes]] = field(default_factory=list)
    entries: list[dict] = field(default_factory=list)

    def record(self, name: str, source: str | None, status: str, **details) -> dict:
        entry = {"name": name, "source": source, "status": status, **details}
        self.entries.append(entry)
        return entry

    def add_document(self, name: str, document: object) -> None:
        data = (json.dumps(document, ensure_ascii=False, indent=2) + "\n").encode("utf-8")
        data, count = self.redactor.redact_bytes(data)
        self._add(name, None, data, "included", redactions=count)

    def _add(self, name: str, source: str | None, data: bytes, status: str, **details) -> None:
        if len(data) > self.remaining:
            self.record(name, source, "over_bundle_limit", **{k: v for k, v in details.items() if k == "size"})
            return
        self.remaining -= len(data)
        self.files.append((name, data))
        self.record(name, source, status, bytes=len(data), **details)

    def add_file(self, name: str, relative: str, tail: bool = False) -> None:
        path = self.root / relative
        try:
            if path.is_symlink():
                self.record(name, relative, "link")
                return
            info = path.stat()
        except FileNotFoundError:
            self.record(name, relative, "missing")
            return
        except OSError as error:
            self.record(name, relative, "unreadable", error=error.strerror or type(error).__name__)
            return
        if not path.is_file():
            self.record(name, relative, "unreadable", error="not a regular file")
            return
        size = info.st_size
        limit = min(self.limits["log_tail_bytes"], self.remaining) if tail else self.limits["max_state_file_bytes"]
        if not tail and size > limit:
            self.record(name, relative, "too_large", size=size)
            return
        if tail and limit < 4096 and size > limit:
            self.record(name, relative, "over_bundle_limit", size=size)
            return
        try:
            data, cut = _read_tail(path, limit) if tail else (path.read_bytes()[: limit + 1], False)
        except OSError as error:
            self.record(name, relative, "unreadable", size=size, error=error.strerror or type(error).__name__)
            return
        if len(data) > limit:  # grew while being read
            self.record(name, relative, "too_large", size=len(data))
            return
        if b"\0" in data:
            self.record(name, relative, "binary", size=size)
            return
        data, count = self.redactor.redact_bytes(data)
        self._add(name, relative, data, "cut" if cut else "included", size=size, redactions=count)


def _read_tail(path: Path, limit: int) -> tuple[bytes, bool]:
    """The last ``limit`` bytes of the file, from the first line start in
    them: a line cut in two could hide part of a secret from the search."""
    with open(path, "rb") as stream:
        size = os.fstat(stream.fileno()).st_size
        if size <= limit:
            return stream.read(limit), False
        stream.seek(size - limit)
        data = stream.read(limit)
    newline = data.find(b"\n")
    return (data[newline + 1 :] if newline >= 0 else b""), True


def _newest(folder: Path, suffix: str | None = None) -> list[Path]:
    """Regular files and links of a folder, newest first (links are listed,
    never followed)."""
    found = []
    try:
        children = list(folder.iterdir())
    except OSError:
        return []
    for child in children:
        if suffix and not child.name.endswith(suffix):
            continue
        try:
            info = child.lstat()
        except OSError:
            continue
        if child.is_symlink() or child.is_file():
            found.append((info.st_mtime, child.name, child))
    found.sort(key=lambda item: (-item[0], item[1]))
    return [item[2] for item in found]


def _read_small_json(path: Path, limit: int = 65536) -> object:
    try:
        if path.stat().st_size > limit:
            return {"status": "too_large"}
        return json.loads(path.read_text(encoding="utf-8"))
    except FileNotFoundError:
        return {"status": "missing"}
    except (OSError, ValueError) as error:
        return {"status": "unreadable", "error": type(error).__name__}


def _settings_file(paths: RuntimePaths, limit: int) -> tuple[dict[str, str], dict]:
    relative = USER_DATA_ENTRIES["env_file"]
    try:
        raw = paths.env_file.read_bytes() if paths.env_file.stat().st_size <= limit else None
    except FileNotFoundError:
        return {}, {"status": "missing"}
    except OSError as error:
        return {}, {"status": "unreadable", "error": error.strerror or type(error).__name__}
    if raw is None:
        return {}, {"status": "too_large"}
    try:
        text = raw.decode("utf-8").removeprefix("\ufeff")
    except UnicodeDecodeError:
        return {}, {"status": "unreadable", "error": "not UTF-8 text"}
    return parse_env_text(text), {"status": "included", "source": relative}


def _marketplace_token_values(paths: RuntimePaths) -> tuple[list[str], str]:
    """Token values only to search for; the file itself never enters."""
    path = paths.marketplace_tokens_file
    try:
        document = json.loads(path.read_text(encoding="utf-8"))
    except FileNotFoundError:
        return [], "missing"
    except (OSError, ValueError):
        return [], "unreadable"
    tokens = document.get("tokens") if isinstance(document, dict) else None
    if not isinstance(tokens, dict):
        return [], "unreadable"
    return [str(value) for value in tokens.values() if isinstance(value, str)], "read"


def _web_view_version() -> dict:
    if sys.platform.startswith("win"):
        try:
            import winreg  # noqa: PLC0415

            key = r"SOFTWARE\WOW6432Node\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
            for hive in (winreg.HKEY_LOCAL_MACHINE, winreg.HKEY_CURRENT_USER):
                try:
                    with winreg.OpenKey(hive, key) as handle:
                        return {"kind": "WebView2", "version": str(winreg.QueryValueEx(handle, "pv")[0])}
                except OSError:
                    continue
        except ImportError:
            pass
        return {"kind": "WebView2", "version": None}
    # In a process of its own: loading the web view's library here would keep
    # it mapped in the panel for good.
    probe = (
        "import ctypes; lib = ctypes.CDLL('libwebkit2gtk-4.1.so.0'); "
        "print('.'.join(str(getattr(lib, 'webkit_get_%s_version' % p)()) for p in ('major', 'minor', 'micro')))"
    )
    try:
        done = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, timeout=5)
    except (OSError, subprocess.TimeoutExpired):
        return {"kind": "WebKitGTK", "version": None}
    version = done.stdout.strip() if done.returncode == 0 else ""
    return {"kind": "WebKitGTK", "version": version or None}


def _versions(paths: RuntimePaths, app_version: str) -> dict:
    install = Path(__file__).resolve().parent.parent.parent
    heartbeat = _read_small_json(paths.heartbeat_file)
    shell = {"version": heartbeat.get("version"), "status": heartbeat.get("status")} if isinstance(heartbeat, dict) else {}
    return {
        "panel": {"version": app_version, "folder": str(install / "panel")},
        "launcher": {
            "version": os.environ.get("KORVEL_APP_VERSION") or None,
            "app_mode": os.environ.get("KORVEL_APP_MODE") or None,
        },
        "shell": {**shell, "source": USER_DATA_ENTRIES["heartbeat_file"]},
        "build_info": _read_small_json(install / "build_info.json"),
    }


def _platform() -> dict:
    return {
        "os": platform.platform(),
        "system": platform.system(),
        "release": platform.release(),
        "machine": platform.machine(),
        "python": sys.version,
        "python_executable": sys.executable,
        "web_view": _web_view_version(),
    }


def build_bundle(paths: RuntimePaths, app_version: str, environ: Mapping[str, str] | None = None) -> bytes:
    """The bundle as the bytes of a .zip file; never larger than the limit."""
    rules = load_rules()
    limits = rules.bundle
    settings, settings_source = _settings_file(paths, limits["max_state_file_bytes"])
    tokens, token_state = _marketplace_token_values(paths)
    redactor = Redactor(secret_values(settings, environ) + tokens, rules)
    bundle = _Bundle(limits, redactor, paths.root, limits["max_bundle_bytes"] - limits["reserve_bytes"])

    bundle.add_document("settings.json", {"source": settings_source, "settings": redacted_settings(settings, redactor)})
    bundle.add_document("versions.json", _versions(paths, app_version))
    bundle.add_document("platform.json", _platform())
    for name in STATE_FILES:
        relative = USER_DATA_ENTRIES[name]
        bundle.add_file(relative, relative)
    results = _newest(paths.action_results_dir, ".json")
    for path in results[: limits["max_action_results"]]:
        relative = f"{USER_DATA_ENTRIES['action_results_dir']}/{path.name}"
        bundle.add_file(relative, relative)
    logs = _newest(paths.logs_dir)
    for path in logs[: limits["max_log_files"]]:
        relative = f"{USER_DATA_ENTRIES['logs_dir']}/{path.name}"
        bundle.add_file(relative, relative, tail=True)

    manifest = {
        "format": BUNDLE_FORMAT,
        "producer": "panel",
        "created_at": time.time(),
        "product_version": app_version,
        "user_data_root": str(paths.root),
        "limits": dict(limits),
        "entries": bundle.entries,
        "older_logs_not_included": max(0, len(logs) - limits["max_log_files"]),
        "older_action_results_not_included": max(0, len(results) - limits["max_action_results"]),
        "redaction": {
            "marker": rules.redacted,
            "secret_settings": list(rules.secret_settings),
            "values_searched": redactor.values_searched,
            "short_values_not_searched": redactor.short_values,
            "marketplace_token_file": token_state,
        },
        "not_included": NOT_INCLUDED,
    }
    output = io.BytesIO()
    with zipfile.ZipFile(output, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=6) as archive:
        for name, data in bundle.files:
            archive.writestr(name, data)
        manifest_data, _ = redactor.redact_bytes(
            (json.dumps(manifest, ensure_ascii=False, indent=2) + "\n").encode("utf-8")
        )
        archive.writestr("manifest.json", manifest_data)
    return output.getvalue()


def bundle_file_name(now: float | None = None) -> str:
    stamp = time.strftime("%Y%m%d-%H%M%S", time.localtime(now))
    return f"tarnbo-diagnostics-{stamp}.zip"
