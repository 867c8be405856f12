"""Rules of the notices above the workbench tabs: security verification and cloud configuration."""
