"""The panel's data layer: one SQLite database in the user-data root, its
versioned schema (``schema``), the migration that applies it (``migration``)
and one module of tables and queries per area."""

from storage.database import Database, get_database

__all__ = ["Database", "get_database"]
