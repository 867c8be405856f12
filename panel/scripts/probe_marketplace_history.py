"""Probe of the marketplace web chat history.

    KorvelOperator --probe-history [--conversation ID] [--limit N] [--cookies TEXT]
"""

from __future__ import annotations

import sys
from collections.abc import Sequence

from scripts.probe_support import base_parser, run_probe


def main(argv: Sequence[str] | None = None) -> int:
    parser = base_parser("Fetch recent chat history from the marketplace web and report it.")
    parser.add_argument("--conversation", default="", help="conversation id; default: the most recent ones")
    return run_probe("history", parser, argv)


if __name__ == "__main__":
    sys.exit(main())
