"""Text that came from outside the program (a marketplace, a buyer).

JSON may carry an unpaired surrogate as the escape ``\\ud800``; Python's
``json`` module turns it into a string that UTF-8, SQLite and every later
encoder refuse. ``valid_unicode`` makes such text valid (U+FFFD for each
unpaired surrogate, as the desktop shell does with file names) so that what
follows never meets it.
"""

from __future__ import annotations

from typing import Any


def valid_text(text: str) -> str:
    """The text with each unpaired surrogate replaced by U+FFFD."""
    try:
        text.encode("utf-8")
        return text
    except UnicodeEncodeError:
        return text.encode("utf-16-le", "surrogatepass").decode("utf-16-le", "replace")


def valid_unicode(document: Any) -> Any:
    """A parsed JSON document with every text in it, keys too, made valid."""
    if isinstance(document, str):
        return valid_text(document)
    if isinstance(document, list):
        return [valid_unicode(value) for value in document]
    if isinstance(document, dict):
        return {valid_unicode(key): valid_unicode(value) for key, value in document.items()}
    return document
