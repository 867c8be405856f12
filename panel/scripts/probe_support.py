"""Shared parts of the marketplace web probes."""

from __future__ import annotations

import argparse
import json
import os
import sys
from collections.abc import Sequence

MARKETPLACE_CLIENT_MISSING = (
    "the marketplace web client is not part of this runtime yet; the probe checked its settings only"
)


def base_parser(description: str) -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--limit", type=int, default=20, help="how many records to fetch (1-200)")
    parser.add_argument("--cookies", default="", help="marketplace web cookies; default: COOKIES_STR from the settings")
    return parser


def run_probe(name: str, parser: argparse.ArgumentParser, argv: Sequence[str] | None) -> int:
    """Parses the arguments, loads the settings and reports as one JSON line."""
    from panel_settings import load_runtime_env
    from utils.runtime_paths import ensure_runtime_dirs

    arguments = parser.parse_args(sys.argv[1:] if argv is None else list(argv))
    if not 1 <= arguments.limit <= 200:
        parser.error("--limit must be between 1 and 200")
    ensure_runtime_dirs()
    load_runtime_env()
    cookies = arguments.cookies or os.environ.get("COOKIES_STR", "")
    report = {
        "probe": name,
        "arguments": {key: value for key, value in vars(arguments).items() if key != "cookies"},
        "cookies_configured": bool(cookies.strip()),
        "success": False,
        "message": MARKETPLACE_CLIENT_MISSING if cookies.strip() else "COOKIES_STR is not configured",
    }
    sys.stdout.write(json.dumps(report, ensure_ascii=False) + "\n")
    sys.stdout.flush()
    return 0 if report["success"] else 1
