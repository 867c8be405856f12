"""Long-running parts of the panel that are not HTTP handlers."""
