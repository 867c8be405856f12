"""Brings the user-data root up to the layout and schema of this version.

``run_desktop_migration`` is safe to call on every start: applied schema
versions are recorded and never run twice, and each version is applied in a
transaction of its own, so a failure leaves the database at the last complete
version.
"""

from __future__ import annotations

import logging
import sqlite3
import time
from collections.abc import Sequence
from contextlib import closing
from dataclasses import dataclass, field
from pathlib import Path

from storage.database import Database, open_connection
from storage.schema import MIGRATIONS, Migration
from utils.runtime_paths import PRIVATE_FILE_MODE, get_runtime_paths, make_private

log = logging.getLogger("korvel.panel.migration")

_MIGRATIONS_TABLE = """
CREATE TABLE IF NOT EXISTS schema_migrations (
    version INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    applied_at REAL NOT NULL
)
"""


class MigrationError(Exception):
    pass


@dataclass
class MigrationReport:
    database_path: Path
    dry_run: bool
    applied: list[int] = field(default_factory=list)
    pending: list[int] = field(default_factory=list)


def _applied_versions(connection: sqlite3.Connection) -> set[int]:
    exists = connection.execute(
        "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'schema_migrations'"
    ).fetchone()
    if not exists:
        return set()
    return {row[0] for row in connection.execute("SELECT version FROM schema_migrations")}


def _check_sequence(migrations: Sequence[Migration]) -> None:
    versions = [migration.version for migration in migrations]
    if versions != sorted(set(versions)):
        raise MigrationError(f"schema versions must be unique and ascending: {versions}")


def migrate_database(
    database: Database, *, dry_run: bool = False, migrations: Sequence[Migration] = MIGRATIONS
) -> MigrationReport:
    _check_sequence(migrations)
    report = MigrationReport(database_path=database.path, dry_run=dry_run)
    if dry_run:
        applied: set[int] = set()
        if database.path.exists():
            with closing(open_connection(database.path, read_only=True)) as connection:
                applied = _applied_versions(connection)
        report.pending = [m.version for m in migrations if m.version not in applied]
        return report

    database.path.parent.mkdir(mode=0o700, parents=True, exist_ok=True)
    with database.connect() as connection:
        connection.execute("PRAGMA journal_mode = WAL")
        connection.execute(_MIGRATIONS_TABLE)
    for suffix in ("", "-wal", "-shm"):
        make_private(database.path.with_name(database.path.name + suffix), PRIVATE_FILE_MODE)
    for migration in migrations:
        with database.transaction() as connection:
            # Checked inside the write transaction: two starting processes
            # cannot both apply the same version.
            if migration.version in _applied_versions(connection):
                continue
            try:
                for statement in migration.statements:
                    connection.execute(statement)
            except sqlite3.Error as error:
                raise MigrationError(
                    f"schema version {migration.version} ({migration.name}) failed: {error}"
                ) from error
            connection.execute(
                "INSERT INTO schema_migrations (version, name, applied_at) VALUES (?, ?, ?)",
                (migration.version, migration.name, time.time()),
            )
        report.applied.append(migration.version)
        log.info("database %s: applied schema version %d", database.path, migration.version)
    return report


def run_desktop_migration(dry_run: bool = False) -> MigrationReport:
    """Migrates the data of the current user-data root into this version's
    layout. With ``dry_run`` nothing is written and the report lists what
    would be applied."""
    paths = get_runtime_paths()
    return migrate_database(Database(paths.database_path), dry_run=dry_run)
