"""Where the panel keeps its files.

Everything lives under the user-data root, which the desktop shell, the
runtime launcher and the panel resolve with the same rule, so the three agree
on where the supervisor folder, the logs and the settings file are:

1. ``KORVEL_USER_DATA_DIR`` when it holds more than white space;
2. ``APPDATA`` joined with ``KorvelTendly``;
3. on Windows ``<home>\\AppData\\Roaming\\KorvelTendly``; elsewhere
   ``$XDG_DATA_HOME/KorvelTendly``, else ``$HOME/.local/share/KorvelTendly``.
"""

from __future__ import annotations

import os
from collections.abc import Mapping
from dataclasses import dataclass
from pathlib import Path

from utils.desktop_layout import USER_DATA_ENTRIES, USER_DATA_FOLDER_NAME


@dataclass(frozen=True)
class RuntimePaths:
    """The user-data root and every named entry below it (``user_data`` of
    ``desktop_layout.json``, under the same names)."""

    root: Path
    env_file: Path
    supervisor_dir: Path
    heartbeat_file: Path
    shutdown_marker: Path
    switch_request_file: Path
    action_results_dir: Path
    operation_lock_file: Path
    rollback_plan_file: Path
    bot_activity_file: Path
    # the panel's facts for the shell's tray, and its notifications for the
    # shell, one file each (services/notices/desktop_link.py)
    desktop_state_file: Path
    desktop_notifications_dir: Path
    logs_dir: Path
    supervisor_log_file: Path
    service_pid_file: Path
    mobile_access_log_file: Path
    data_dir: Path
    database_path: Path
    staging_dir: Path
    update_request_file: Path
    update_ack_file: Path
    update_helper_result_file: Path
    staging_status_file: Path
    backups_dir: Path
    versions_dir: Path
    # The marketplace accounts' access tokens (secrets: never in a log, an
    # answer or a diagnostics bundle).
    marketplace_tokens_file: Path


def get_user_data_root(environ: Mapping[str, str] | None = None) -> Path:
    env = os.environ if environ is None else environ
    explicit = env.get("KORVEL_USER_DATA_DIR", "").strip()
    if explicit:
        return Path(explicit)
    appdata = env.get("APPDATA")
    if appdata is not None:
        return Path(appdata) / USER_DATA_FOLDER_NAME
    if os.name == "nt":
        home = env.get("HOME", env.get("USERPROFILE", ""))
        return Path(home) / "AppData" / "Roaming" / USER_DATA_FOLDER_NAME
    xdg_data_home = env.get("XDG_DATA_HOME", "").strip()
    if xdg_data_home and os.path.isabs(xdg_data_home):
        return Path(xdg_data_home) / USER_DATA_FOLDER_NAME
    home = env.get("HOME") or os.path.expanduser("~")
    return Path(home) / ".local" / "share" / USER_DATA_FOLDER_NAME


def get_runtime_paths(environ: Mapping[str, str] | None = None) -> RuntimePaths:
    """Resolves the paths afresh on every call (the environment may change);
    a process resolves them once and passes the value on."""
    root = get_user_data_root(environ)
    entries = {name: root.joinpath(*relative.split("/")) for name, relative in USER_DATA_ENTRIES.items()}
    return RuntimePaths(root=root, **entries)


PRIVATE_FOLDER_MODE = 0o700
PRIVATE_FILE_MODE = 0o600


def make_private(path: Path, mode: int) -> None:
    """Takes group and other access away (POSIX); a path that cannot be
    changed is left as it is."""
    if os.name == "nt":
        return
    try:
        current = path.stat().st_mode
        if current & 0o077:
            path.chmod(mode)
    except OSError:
        pass


def ensure_runtime_dirs() -> RuntimePaths:
    """Creates the folders the panel and the bot write into, private to the
    user (0700 on POSIX: the root holds the settings file with its secrets)."""
    paths = get_runtime_paths()
    for folder in (
        paths.root,
        paths.supervisor_dir,
        paths.action_results_dir,
        paths.logs_dir,
        paths.data_dir,
        paths.staging_dir,
        paths.backups_dir,
    ):
        folder.mkdir(mode=PRIVATE_FOLDER_MODE, parents=True, exist_ok=True)
    make_private(paths.root, PRIVATE_FOLDER_MODE)
    return paths
