"""Regular expressions written by the seller (reply rules, alert rules, the
same through the cloud configuration).

They are untrusted, in compiling as much as in matching:

- Compiling unrolls counted repetitions: ``a{4294967294}`` keeps the
  compiler busy for many seconds and ``(a{1000}){1000}`` holds about 225 MB
  per pattern. Before anything compiles a pattern, ``repetition_cost`` reads
  its counts (nested counts multiply) and a pattern above ``MAX_REPEAT`` for
  one count or ``MAX_UNROLLED`` in all is refused with a message.
  Every compile in the panel and the bot goes through this check.
- A pattern being saved (``check_pattern``) is compiled once more in a child
  process with a time limit (``CHECK_SECONDS``) and, where the system has
  one, a memory limit (``CHECK_MEMORY_BYTES``), so that a construct the
  check above does not foresee cannot stall or swell the panel either; the
  caller runs it on a worker thread, never on the event loop.
- Every match runs with a time limit: the ``regex`` module's ``timeout``.
"""

from __future__ import annotations

import functools
import json
import logging
import os
import subprocess
import sys


log = logging.getLogger("korvel.seller_regex")

MAX_PATTERN_LENGTH = 500
# Per match call; a buyer message is at most a few thousand characters.
MATCH_TIMEOUT_SECONDS = 0.05
# A buyer message is at most 2000 characters: no count above this can help.
MAX_REPEAT = 2000
# what a pattern may unroll to (``repetition_cost``): (a{100}){100} is ten
# thousand copies of a, about 2 MB compiled
MAX_UNROLLED = 20000
CHECK_SECONDS = 3.0
CHECK_MEMORY_BYTES = 64 * 1024 * 1024

# after these escapes a "{...}" belongs to the escape, not a count
_BRACED_ESCAPES = frozenset("pPNxXuUgLk")


class PatternError(ValueError):
    """A pattern that cannot be used; the text is shown to the seller."""


def repetition_cost(pattern: str) -> tuple[int, int]:
    """The largest single count in the pattern, and the size it unrolls to:
    every atom counts one, times the counts around it (``(ab{10}){10}`` is
    (1 + 10) × 10). Errs on the high side: anything that looks like a count
    in braces counts, also where the regex module would read the braces as
    literal text, and a range counts its upper end."""
    import regex
    largest = 0

    def sequence(index: int) -> tuple[int, int]:
        """Cost of the alternation from ``index`` to its ")" (or the end), and the index after it."""
        nonlocal largest
        total = 0
        atom = 0  # the cost of the last atom, which a count multiplies
        while index < len(pattern):
            char = pattern[index]
            if char == ")":
                return total + atom, index + 1
            if char == "|":
                total, atom, index = total + atom, 0, index + 1
                continue
            if char == "{":
                end = pattern.find("}", index)
                if end < 0:
                    total, atom, index = total + atom, 1, index + 1
                    continue
                numbers = [int(text) for text in regex.findall(r"\d+", pattern[index + 1:end])]
                count = max(numbers, default=1)
                largest = max(largest, count)
                atom = max(atom, 1) * max(count, 1)
                index = end + 1
                continue
            if char in "*+?":
                index += 1
                continue
            total += atom
            if char == "\\":
                if index + 2 < len(pattern) and pattern[index + 1] in _BRACED_ESCAPES and pattern[index + 2] == "{":
                    end = pattern.find("}", index + 2)
                    index = len(pattern) if end < 0 else end + 1
                else:
                    index += 2
                atom = 1
            elif char == "[":
                index, atom = _class_end(pattern, index), 1
            elif char == "(":
                if pattern.startswith("(?#", index):
                    end = pattern.find(")", index)
                    index, atom = (len(pattern) if end < 0 else end + 1), 0
                else:
                    inner, index = sequence(index + 1)
                    atom = max(inner, 1)
            else:
                index, atom = index + 1, 1
        return total + atom, index

    cost = 0
    index = 0
    while index < len(pattern):  # a stray ")" ends a sequence early: go on after it
        part, index = sequence(index)
        cost += part
    return largest, cost


def _class_end(pattern: str, start: int) -> int:
    """The index after the character class that opens at ``start``."""
    index = start + 1
    if index < len(pattern) and pattern[index] == "^":
        index += 1
    if index < len(pattern) and pattern[index] == "]":
        index += 1
    depth = 1
    while index < len(pattern):
        char = pattern[index]
        if char == "\\":
            index += 2
            continue
        if char == "[":
            depth += 1
        elif char == "]":
            depth -= 1
            if depth == 0:
                return index + 1
        index += 1
    return index


def check_size(pattern: str) -> None:
    """``PatternError`` for an empty, long or too costly pattern."""
    if not isinstance(pattern, str) or not pattern.strip():
        raise PatternError("正则表达式不能为空")
    if len(pattern) > MAX_PATTERN_LENGTH:
        raise PatternError(f"正则表达式过长（最多 {MAX_PATTERN_LENGTH} 个字符）")
    largest, unrolled = repetition_cost(pattern)
    if largest > MAX_REPEAT:
        raise PatternError(f"正则表达式的重复次数过大（单个最多 {MAX_REPEAT} 次）：{pattern[:80]}")
    if unrolled > MAX_UNROLLED:
        raise PatternError(f"正则表达式展开后过大（重复次数相乘最多 {MAX_UNROLLED}）：{pattern[:80]}")


@functools.lru_cache(maxsize=4096)
def _compile(pattern: str, ignore_case: bool):
    import regex
    flags = regex.V0 | (regex.IGNORECASE if ignore_case else 0)
    return regex.compile(pattern, flags)


def compile_pattern(pattern: str, *, ignore_case: bool = True):
    """The compiled pattern, or ``PatternError`` with a message for the seller."""
    import regex
    check_size(pattern)
    try:
        return _compile(pattern, ignore_case)
    except (regex.error, ValueError, OverflowError, RecursionError, MemoryError) as error:
        raise PatternError(f"正则表达式无效：{pattern}（{error}）") from None


# -- the check in a child process ------------------------------------------------

_CHILD = r"""
import json, sys
import regex
extra = int(sys.argv[1])
try:
    import resource
    with open("/proc/self/status", encoding="ascii") as status:
        size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (size + extra, size + extra))
except (ImportError, StopIteration, ValueError, OSError):
    pass  # no address-space limit here (Windows): the time limit and the repetition check stay
for line in sys.stdin:
    pattern, ignore_case = json.loads(line)
    try:
        regex.compile(pattern, regex.V0 | (regex.IGNORECASE if ignore_case else 0))
        answer = ""
    except MemoryError:
        answer = "memory"
    except Exception as error:
        answer = str(error) or error.__class__.__name__
    sys.stdout.write(json.dumps(answer) + "\n")
    sys.stdout.flush()
"""


_CHECKED: dict[tuple[str, bool], str] = {}


def _checked_in_child(pattern: str, ignore_case: bool) -> str:
    """"" when the pattern compiled in a child within the limits, else the
    reason. Answers are kept, except running out of time, which a busy
    machine may cause."""
    key = (pattern, ignore_case)
    if key not in _CHECKED:
        answer = _check_in_child(pattern, ignore_case)
        if answer == "time":
            return answer
        if len(_CHECKED) >= 1024:
            _CHECKED.clear()
        _CHECKED[key] = answer
    return _CHECKED[key]


def _check_in_child(pattern: str, ignore_case: bool) -> str:
    try:
        done = subprocess.run(
            [sys.executable, "-I", "-c", _CHILD, str(CHECK_MEMORY_BYTES)],
            input=json.dumps([pattern, ignore_case]) + "\n", capture_output=True, text=True, timeout=CHECK_SECONDS,
            env={"PATH": os.environ.get("PATH", "")}, encoding="utf-8",
        )
    except subprocess.TimeoutExpired:
        return "time"
    except OSError as error:
        # no interpreter to run the check with (a frozen runtime): the
        # repetition check above has bounded the pattern already
        log.warning("seller patterns are not checked in a child process: %s", error)
        return ""
    lines = done.stdout.strip().splitlines()
    if done.returncode != 0 or not lines:
        return "memory"
    try:
        return str(json.loads(lines[-1]))
    except ValueError:
        return "memory"


def check_pattern(pattern: str, *, ignore_case: bool = True):
    """A pattern the seller saves: ``compile_pattern`` after a compile in a
    child process within the time and memory limits. Blocks for up to
    ``CHECK_SECONDS``: call it on a worker thread."""
    check_size(pattern)
    problem = _checked_in_child(pattern, ignore_case)
    if problem == "time":
        raise PatternError(f"正则表达式过于复杂（编译超过 {CHECK_SECONDS:g} 秒）：{pattern[:80]}")
    if problem == "memory":
        raise PatternError(f"正则表达式过于复杂（编译占用内存过多）：{pattern[:80]}")
    if problem:
        raise PatternError(f"正则表达式无效：{pattern}（{problem}）")
    return compile_pattern(pattern, ignore_case=ignore_case)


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
