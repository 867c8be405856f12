"""Command-line tools of the panel, run through the launcher's probe modes."""
