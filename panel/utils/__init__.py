"""Helpers of the panel service grouped by concern: runtime paths, schema
migration, settings file, authentication and mobile access."""
