"""Removing secrets from text that leaves the machine (the diagnostics bundle).

The rules come from ``security/redaction_rules.json``, which the desktop shell
compiles in and applies the same way (``shell/core/src/diagnostics/``), so a
bundle from either side hides the same things. ``tests/diagnostics/
redaction_cases.json`` holds the cases both sides must turn into the same
bytes.

A text is redacted in three passes, all on UTF-8 bytes with ASCII-only case
folding:

1. Values. Every known secret value (the secret settings, the marketplace
   tokens) of at least ``min_value_length`` bytes is replaced wherever it
   occurs, also in its JSON-escaped forms (with non-ASCII kept or as
   ``\\uXXXX``, with ``/`` as ``\\/``) and its URL-encoded forms (``%XX`` in
   upper or lower case, ``/`` kept, space as ``+``). Longer forms go first.
2. Addresses. The password of ``scheme://user:password@host``.
3. Names. Where a secret word (``secret_key_words`` and the secret settings'
   names) is followed, after an optional closing quote (``"``, ``'`` or
   ``\\"``) and white space, by ``=`` or ``:``, the value after it (on the
   next line only when quoted or bracketed, as in pretty-printed JSON): a
   quoted string up to its closing quote, a JSON object or array up to its
   closing bracket, the rest of the line for ``line_key_words`` (cookie and
   authorization headers), else up to the next white space or one of
   ``,;&"'<>)}]``. A value that is already a marker stays as it is.

Each replaced value becomes the ``redacted`` marker.
"""

from __future__ import annotations

import json
import os
import re
from collections.abc import Iterable, Mapping
from dataclasses import dataclass
from functools import lru_cache
from pathlib import Path

RULES_FILE = Path(__file__).resolve().with_name("redaction_rules.json")

_WHITE_SPACE = b" \t\r\n"
_UNQUOTED_END = b" \t\r\n,;&\"'<>)}]"
_URL_USERINFO_END = b"/?#@ \t\r\n\"'<>"
_UNRESERVED = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~")


@dataclass(frozen=True)
class RedactionRules:
    secret_settings: tuple[str, ...]
    key_words: tuple[str, ...]
    line_key_words: frozenset[str]
    min_value_length: int
    max_quoted_value_bytes: int
    redacted: str
    secret_set: str
    secret_not_set: str
    bundle: Mapping[str, int]

    @property
    def markers(self) -> frozenset[bytes]:
        return frozenset(m.encode() for m in (self.redacted, self.secret_set, self.secret_not_set))

    def is_secret_setting(self, name: str) -> bool:
        """A setting is a secret when it is listed, or its name ends with a
        secret word (``X_API_KEY``, ``SOME_TOKEN``; not ``AI_MAX_TOKENS``)."""
        if name.upper() in self.secret_settings:
            return True
        lowered = _ascii_lower(name.encode("utf-8"))
        return any(lowered.endswith(word.encode()) for word in self.key_words)


def _ascii_lower(data: bytes) -> bytes:
    return data.lower()  # bytes.lower() folds ASCII letters only


def rules_from_document(document: Mapping) -> RedactionRules:
    settings = tuple(str(name).upper() for name in document["secret_settings"])
    words = {str(word).lower() for word in document["secret_key_words"]} | {name.lower() for name in settings}
    markers = document["markers"]
    return RedactionRules(
        secret_settings=settings,
        # longest first: at one position the longest word wins
        key_words=tuple(sorted(words, key=lambda word: (-len(word), word))),
        line_key_words=frozenset(str(word).lower() for word in document["line_key_words"]),
        min_value_length=int(document["min_value_length"]),
        max_quoted_value_bytes=int(document["max_quoted_value_bytes"]),
        redacted=str(markers["redacted"]),
        secret_set=str(markers["set"]),
        secret_not_set=str(markers["not_set"]),
        bundle={str(k): int(v) for k, v in document["bundle"].items()},
    )


@lru_cache(maxsize=1)
def load_rules() -> RedactionRules:
    return rules_from_document(json.loads(RULES_FILE.read_text(encoding="utf-8")))


# -- the forms a value takes in other text -------------------------------------


def json_escaped(value: str, ascii_only: bool, upper_hex: bool = False) -> str:
    hex4 = "\\u{:04X}" if upper_hex else "\\u{:04x}"
    out = []
    for char in value:
        code = ord(char)
        if char == '"':
            out.append('\\"')
        elif char == "\\":
            out.append("\\\\")
        elif char in "\b\f\n\r\t":
            out.append({"\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t"}[char])
        elif code < 0x20 or (ascii_only and code > 0x7E):
            if code > 0xFFFF:
                code -= 0x10000
                out.append(hex4.format(0xD800 + (code >> 10)) + hex4.format(0xDC00 + (code & 0x3FF)))
            else:
                out.append(hex4.format(code))
        else:
            out.append(char)
    return "".join(out)


def percent_encoded(value: str, keep: bytes = b"", space_as_plus: bool = False, upper: bool = True) -> str:
    out = []
    for byte in value.encode("utf-8"):
        if byte in _UNRESERVED or byte in keep:
            out.append(chr(byte))
        elif space_as_plus and byte == 0x20:
            out.append("+")
        else:
            out.append(f"%{byte:02X}" if upper else f"%{byte:02x}")
    return "".join(out)


def value_forms(value: str) -> set[bytes]:
    forms = {value}
    for ascii_only in (False, True):
        escaped = json_escaped(value, ascii_only)
        forms.add(escaped)
        forms.add(escaped.replace("/", "\\/"))
        if ascii_only:
            forms.add(json_escaped(value, True, upper_hex=True))
    for upper in (True, False):
        forms.add(percent_encoded(value, upper=upper))
        forms.add(percent_encoded(value, keep=b"/", upper=upper))
        forms.add(percent_encoded(value, space_as_plus=True, upper=upper))
    return {form.encode("utf-8") for form in forms}


class Redactor:
    """Redacts texts with one set of known secret values."""

    def __init__(self, secret_values: Iterable[str], rules: RedactionRules | None = None) -> None:
        self.rules = rules or load_rules()
        forms: set[bytes] = set()
        self.short_values = 0
        for value in secret_values:
            if not value:
                continue
            if len(value.encode("utf-8")) < self.rules.min_value_length:
                self.short_values += 1
                continue
            forms |= value_forms(value)
        self.values_searched = len({v for v in secret_values if v and len(v.encode("utf-8")) >= self.rules.min_value_length})
        self._forms = sorted(forms, key=lambda form: (-len(form), form))
        self._marker = self.rules.redacted.encode()
        self._markers = self.rules.markers
        self._words = re.compile(b"|".join(re.escape(word.encode()) for word in self.rules.key_words))

    def redact_text(self, text: str) -> tuple[str, int]:
        data, count = self.redact_bytes(text.encode("utf-8"))
        return data.decode("utf-8", errors="replace"), count

    def redact_bytes(self, data: bytes) -> tuple[bytes, int]:
        count = 0
        for form in self._forms:
            found = data.count(form)
            if found:
                data = data.replace(form, self._marker)
                count += found
        data, found = self._redact_url_passwords(data)
        count += found
        data, found = self._redact_named_values(data)
        return data, count + found

    # -- addresses ------------------------------------------------------------

    def _redact_url_passwords(self, data: bytes) -> tuple[bytes, int]:
        out = bytearray()
        last = 0
        count = 0
        position = data.find(b"://")
        while position >= 0:
            start = position + 3
            index = start
            colon = -1
            while index < len(data) and data[index] not in _URL_USERINFO_END:
                if data[index] == 0x3A and colon < 0:
                    colon = index
                index += 1
            if index < len(data) and data[index] == 0x40 and colon >= 0 and index > colon + 1:
                out += data[last : colon + 1] + self._marker
                last = index
                count += 1
            position = data.find(b"://", index)
        out += data[last:]
        return bytes(out), count

    # -- names ----------------------------------------------------------------

    def _redact_named_values(self, data: bytes) -> tuple[bytes, int]:
        lowered = _ascii_lower(data)
        out = bytearray()
        last = 0
        count = 0
        position = 0
        while True:
            found = self._words.search(lowered, position)
            if found is None:
                break
            span = self._value_span(data, found.end(), found.group().decode() in self.rules.line_key_words)
            if span is None:
                position = found.end()
                continue
            begin, end = span
            if data[begin:end] not in self._markers:
                out += data[last:begin] + self._marker
                last = end
                count += 1
            position = max(end, found.end())
        out += data[last:]
        return bytes(out), count

    def _value_span(self, data: bytes, index: int, whole_line: bool) -> tuple[int, int] | None:
        size = len(data)
        limit = self.rules.max_quoted_value_bytes
        if data.startswith(b'\\"', index):
            index += 2
        elif index < size and data[index] in b"\"'":
            index += 1
        while index < size and data[index] in _WHITE_SPACE:
            index += 1
        if index >= size or data[index] not in b"=:":
            return None
        index += 1
        while index < size and data[index] in b" \t":
            index += 1
        if index < size and data[index] in b"\r\n":
            # a value on the next line only when it is quoted or bracketed (pretty-printed JSON)
            while index < size and data[index] in _WHITE_SPACE:
                index += 1
            if index >= size or not (data[index] in b"\"'{[" or data.startswith(b'\\"', index)):
                return None
        if index >= size:
            return None
        line_end = _line_end(data, index)
        if data.startswith(b'\\"', index):
            close = data.find(b'\\"', index + 2, index + 2 + limit)
            end = close if close >= 0 else line_end
            return (index + 2, end) if end > index + 2 else None
        opening = data[index]
        if opening == 0x22:  # "
            end = _closing_quote(data, index + 1, limit, escapes=True)
            return (index + 1, end) if end > index + 1 else None
        if opening == 0x27:  # '
            end = _closing_quote(data, index + 1, limit, escapes=False)
            return (index + 1, end) if end > index + 1 else None
        if opening in b"{[":
            end = _closing_bracket(data, index, limit)
            return (index, end if end > 0 else line_end)
        if whole_line:
            end = line_end
            while end > index and data[end - 1] in b" \t":
                end -= 1
            return (index, end) if end > index else None
        end = index
        while end < size and data[end] not in _UNQUOTED_END:
            end += 1
        return (index, end) if end > index else None


def _line_end(data: bytes, index: int) -> int:
    end = data.find(b"\n", index)
    end = len(data) if end < 0 else end
    if end > index and data[end - 1] == 0x0D:
        end -= 1
    return end


def _closing_quote(data: bytes, index: int, limit: int, escapes: bool) -> int:
    """Where the string that starts at ``index`` ends: its closing quote, else
    the end of the line (an unterminated string runs to the line's end)."""
    quote = data[index - 1]
    stop = min(len(data), index + limit)
    while index < stop:
        byte = data[index]
        if escapes and byte == 0x5C:
            index += 2
            continue
        if byte == quote:
            return index
        if byte == 0x0A:
            return index - 1 if index > 0 and data[index - 1] == 0x0D else index
        index += 1
    return min(index, len(data))


def _closing_bracket(data: bytes, index: int, limit: int) -> int:
    """One past the bracket that closes the one at ``index``, or -1 when it
    does not close within ``limit`` bytes."""
    depth = 0
    in_string = False
    stop = min(len(data), index + limit)
    while index < stop:
        byte = data[index]
        if in_string:
            if byte == 0x5C:
                index += 2
                continue
            if byte == 0x22:
                in_string = False
        elif byte == 0x22:
            in_string = True
        elif byte in b"{[":
            depth += 1
        elif byte in b"}]":
            depth -= 1
            if depth == 0:
                return index + 1
        index += 1
    return -1


# -- settings ---------------------------------------------------------------


def redacted_settings(values: Mapping[str, str], redactor: "Redactor") -> dict[str, str]:
    """The settings with every secret replaced by a marker that says whether
    it was set (the listed secrets that are absent appear as not set), and
    every other value redacted like any text."""
    rules = redactor.rules
    shown: dict[str, str] = {}
    for name, value in values.items():
        if rules.is_secret_setting(name):
            shown[name] = rules.secret_set if value.strip() else rules.secret_not_set
        else:
            shown[name] = redactor.redact_text(value)[0]
    for name in rules.secret_settings:
        shown.setdefault(name, rules.secret_not_set)
    return shown


def secret_values(settings: Mapping[str, str], environ: Mapping[str, str] | None = None,
                  rules: RedactionRules | None = None) -> list[str]:
    """The values to search for: every secret setting of the settings file
    and of the environment."""
    rules = rules or load_rules()
    env = os.environ if environ is None else environ
    found = []
    for source in (settings, env):
        for name, value in source.items():
            if rules.is_secret_setting(name) and value.strip():
                found.append(value.strip())
                if value != value.strip():
                    found.append(value)
    return found
