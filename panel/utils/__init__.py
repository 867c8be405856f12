"""Helpers of the panel service without domain rules: runtime paths, the
settings file format, atomic file writes, the panel log and process control."""
