"""Services of the panel that run beside the HTTP routes."""
