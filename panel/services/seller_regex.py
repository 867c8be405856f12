"""Regular expressions written by the seller (reply rules, alert rules).

They are untrusted: a pattern is compiled when it is saved, so that a broken
one is refused with a clear message, and every match runs with a time limit,
so that a pattern with catastrophic backtracking cannot stall the bot. The
``regex`` module provides both (``timeout`` on every match call).
"""

from __future__ import annotations

import functools
import logging

import regex

log = logging.getLogger("korvel.seller_regex")

MAX_PATTERN_LENGTH = 500
# Per match call; a buyer message is at most a few thousand characters.
MATCH_TIMEOUT_SECONDS = 0.05


class PatternError(ValueError):
    """A pattern that cannot be used; the text is shown to the seller."""


@functools.lru_cache(maxsize=4096)
def _compile(pattern: str, ignore_case: bool):
    flags = regex.V0 | (regex.IGNORECASE if ignore_case else 0)
    return regex.compile(pattern, flags)


def compile_pattern(pattern: str, *, ignore_case: bool = True):
    """The compiled pattern, or ``PatternError`` with a message for the seller."""
    if not isinstance(pattern, str) or not pattern.strip():
        raise PatternError("正则表达式不能为空")
    if len(pattern) > MAX_PATTERN_LENGTH:
        raise PatternError(f"正则表达式过长（最多 {MAX_PATTERN_LENGTH} 个字符）")
    try:
        return _compile(pattern, ignore_case)
    except (regex.error, ValueError, OverflowError, RecursionError) as error:
        raise PatternError(f"正则表达式无效：{pattern}（{error}）") from None


def search(pattern: str, text: str, *, ignore_case: bool = True, timeout: float = MATCH_TIMEOUT_SECONDS) -> str | None:
    """The matched text of ``pattern`` in ``text`` (possibly ""), or None for
    no match, an unusable pattern or a match that ran out of time."""
    try:
        compiled = compile_pattern(pattern, ignore_case=ignore_case)
    except PatternError:
        return None
    try:
        found = compiled.search(text, timeout=timeout)
    except TimeoutError:
        log.warning("seller pattern %r gave up after %.0f ms; treated as no match", pattern[:80], timeout * 1000)
        return None
    return None if found is None else found.group(0)
