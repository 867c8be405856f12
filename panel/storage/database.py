"""Access to the panel's SQLite database.

Every operation opens its own short-lived connection, so the data layer can be
used from the server's worker threads and from the event loop alike. The
schema is created and upgraded by ``storage.migration``. ``open_connection``
is the one way the panel opens a SQLite file: every connection has the same
busy time-out, rows by column name and foreign keys enforced.
"""

from __future__ import annotations

import sqlite3
import threading
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path

from utils.runtime_paths import get_runtime_paths

BUSY_TIMEOUT_SECONDS = 5.0


def open_connection(path: Path, *, read_only: bool = False, across_threads: bool = False) -> sqlite3.Connection:
    """A connection in autocommit mode. ``read_only`` opens an existing file
    without writing to it; ``across_threads`` lets one kept connection serve
    several threads (its user serialises the calls)."""
    target = f"{Path(path).resolve().as_uri()}?mode=ro" if read_only else str(path)
    connection = sqlite3.connect(
        target,
        timeout=BUSY_TIMEOUT_SECONDS,
        isolation_level=None,
        check_same_thread=not across_threads,
        uri=read_only,
    )
    connection.row_factory = sqlite3.Row
    connection.execute("PRAGMA foreign_keys = ON")
    return connection


class Database:
    def __init__(self, path: Path) -> None:
        self.path = Path(path)

    def open(self, *, across_threads: bool = False) -> sqlite3.Connection:
        return open_connection(self.path, across_threads=across_threads)

    @contextmanager
    def connect(self) -> Iterator[sqlite3.Connection]:
        """A connection in autocommit mode; use ``transaction`` to group writes."""
        connection = self.open()
        try:
            yield connection
        finally:
            connection.close()

    @contextmanager
    def transaction(self, *, immediate: bool = True, synchronous_normal: bool = False) -> Iterator[sqlite3.Connection]:
        """A connection inside one transaction, committed when the block ends
        normally and rolled back when it raises. ``synchronous_normal`` skips
        the flush to disk at commit (in WAL mode the database stays intact; a
        power cut may lose the last such commits): for frequent bookkeeping."""
        connection = self.open()
        try:
            if synchronous_normal:
                connection.execute("PRAGMA synchronous = NORMAL")
            connection.execute("BEGIN IMMEDIATE" if immediate else "BEGIN")
            try:
                yield connection
            except BaseException:
                connection.execute("ROLLBACK")
                raise
            connection.execute("COMMIT")
        finally:
            connection.close()


class ThreadReaders:
    """Reads over one kept connection per thread (``keep``) or over a fresh
    one each time. A thread that reads often (the bot's lookups, its alert
    worker) skips opening a connection and parsing the schema every time,
    and SQLite's page cache stays warm; in autocommit mode every statement
    still sees the latest commit."""

    def __init__(self, database: Database, *, keep: bool) -> None:
        self.database = database
        self.keep = keep
        self._local = threading.local()

    @contextmanager
    def reader(self) -> Iterator[sqlite3.Connection]:
        if not self.keep:
            with self.database.connect() as connection:
                yield connection
            return
        connection = getattr(self._local, "connection", None)
        if connection is None:
            connection = self._local.connection = self.database.open()
        yield connection


_databases: dict[Path, Database] = {}
_databases_lock = threading.Lock()


def get_database() -> Database:
    """The database of the current user-data root."""
    path = get_runtime_paths().database_path
    with _databases_lock:
        database = _databases.get(path)
        if database is None:
            database = _databases[path] = Database(path)
        return database
