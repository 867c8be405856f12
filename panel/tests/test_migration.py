"""Schema migrations of the panel database."""

from __future__ import annotations

import sqlite3

import pytest

from storage.database import Database
from storage.schema import MIGRATIONS, Migration
from storage.migration import MigrationError, migrate_database, run_desktop_migration


def tables(path) -> set[str]:
    with sqlite3.connect(path) as connection:
        return {row[0] for row in connection.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}


def test_desktop_migration_is_idempotent(isolated_environ):
    first = run_desktop_migration(dry_run=False)
    assert first.applied == [m.version for m in MIGRATIONS]
    assert {"schema_migrations", "panel_sessions", "login_throttle"} <= tables(first.database_path)
    second = run_desktop_migration(dry_run=False)
    assert second.applied == []


def test_dry_run_reports_pending_versions_and_writes_nothing(isolated_environ):
    report = run_desktop_migration(dry_run=True)
    assert report.pending == [m.version for m in MIGRATIONS]
    assert not report.database_path.exists()
    run_desktop_migration(dry_run=False)
    assert run_desktop_migration(dry_run=True).pending == []


def test_a_failing_version_leaves_the_database_at_the_last_complete_one(tmp_path):
    database = Database(tmp_path / "panel.db")
    good = Migration(1, "notes", ("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)",))
    broken = Migration(2, "broken", ("ALTER TABLE notes ADD COLUMN pinned INTEGER", "CREATE TABLE notes (x)"))
    with pytest.raises(MigrationError, match=r"schema version 2 \(broken\) failed"):
        migrate_database(database, migrations=(good, broken))
    with sqlite3.connect(database.path) as connection:
        assert [row[0] for row in connection.execute("SELECT version FROM schema_migrations")] == [1]
        columns = [row[1] for row in connection.execute("PRAGMA table_info(notes)")]
    assert columns == ["id", "body"]

    fixed = Migration(2, "pinned", ("ALTER TABLE notes ADD COLUMN pinned INTEGER",))
    assert migrate_database(database, migrations=(good, fixed)).applied == [2]


def test_versions_must_ascend(tmp_path):
    with pytest.raises(MigrationError):
        migrate_database(Database(tmp_path / "x.db"), migrations=(Migration(2, "b", ()), Migration(1, "a", ())))


def test_every_way_the_panel_opens_the_database_enforces_foreign_keys(tmp_path):
    from storage.conversations import ConversationStore
    from storage.database import open_connection

    database = Database(tmp_path / "panel.db")
    migrate_database(database)
    kept = ConversationStore(database, persistent=True)
    try:
        with kept._connection_for() as connection:
            kept_value = connection.execute("PRAGMA foreign_keys").fetchone()[0]
    finally:
        kept.close()
    openings = {
        "per call": database.open(),
        "kept across threads": database.open(across_threads=True),
        "read only": open_connection(database.path, read_only=True),
    }
    try:
        values = {name: connection.execute("PRAGMA foreign_keys").fetchone()[0] for name, connection in openings.items()}
        with pytest.raises(sqlite3.OperationalError, match="readonly"):
            openings["read only"].execute("CREATE TABLE notes (id INTEGER)")
        with pytest.raises(sqlite3.IntegrityError):
            openings["per call"].execute(
                "INSERT INTO reply_rule_cooldowns (rule_id, buyer_key, last_hit_at) VALUES (424242, 'b', 0)"
            )
    finally:
        for connection in openings.values():
            connection.close()
    assert values | {"conversation store": kept_value} == dict.fromkeys([*openings, "conversation store"], 1)
