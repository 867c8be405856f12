"""Reading a request's ``Cookie`` header the way browsers write it.

A browser sends ``name=value`` pairs separated by ``;``. Any page of the same
host (another port included) can add cookies of its own, some of them
shapes that a strict parser rejects as a whole (``document.cookie = "x"``
is sent as a bare ``x``). Each pair is read on its own: a piece without
``=`` or without a name is skipped, values are taken as sent, and nothing
one piece contains can hide the others.
"""

from __future__ import annotations

# A browser never sends more; anything beyond is not a browser's header.
MAX_COOKIE_PIECES = 200
COOKIE_WHITESPACE = " \t"


def cookie_values(header: str, name: str) -> list[str]:
    """Every value sent under ``name``, in the order of the header (a
    browser puts the cookie of the longer path first)."""
    values: list[str] = []
    if not header or not name:
        return values
    for piece in header.split(";", MAX_COOKIE_PIECES)[:MAX_COOKIE_PIECES]:
        piece_name, equals, value = piece.partition("=")
        if not equals:
            continue
        if piece_name.strip(COOKIE_WHITESPACE) == name:
            values.append(value.strip(COOKIE_WHITESPACE))
    return values
