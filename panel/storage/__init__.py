"""The panel's data layer: one SQLite database in the user-data root."""

from storage.database import Database, get_database

__all__ = ["Database", "get_database"]
