"""What the panel accepts from where: the request-origin guard, the
per-session request token and the panel's proof of identity."""
