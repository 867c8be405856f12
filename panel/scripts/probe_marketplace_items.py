"""Probe of the shop's items on the marketplace web.

    KorvelOperator --probe-items [--item ID] [--limit N] [--cookies TEXT]
"""

from __future__ import annotations

import sys
from collections.abc import Sequence

from scripts.probe_support import base_parser, run_probe


def main(argv: Sequence[str] | None = None) -> int:
    parser = base_parser("Fetch the shop's items from the marketplace web and report them.")
    parser.add_argument("--item", default="", help="item id; default: the shop's listed items")
    return run_probe("items", parser, argv)


if __name__ == "__main__":
    sys.exit(main())
