"""Mobile access: the tunnel client that makes the workbench reachable from a
phone, and the probe that proves a public address reaches this panel
(``manager``)."""
