"""What a start needs before the panel serves or the bot runs: the folders of
the user-data root, the database schema and the settings."""

from __future__ import annotations

from panel_settings import load_runtime_env
from storage.migration import run_desktop_migration
from utils.runtime_paths import ensure_runtime_dirs


def prepare_runtime() -> None:
    """Folders, schema, settings, in this order. Idempotent."""
    ensure_runtime_dirs()
    run_desktop_migration(dry_run=False)
    load_runtime_env()
