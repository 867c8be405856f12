"""The settings file ``.env`` in the user-data root.

Syntax (shared with the desktop shell, which reads the administrator key from
the same file): UTF-8 text; white space around a line is ignored; empty lines
and lines starting with "#" are skipped; a setting is ``NAME=VALUE`` split at
the first "=", both sides trimmed; all leading and trailing double quotes and
then all leading and trailing single quotes are removed from the value. When a
name occurs twice, the first line wins.

The file holds secrets, so it is written with mode 0600 and replaced
atomically; nothing here logs a value.
"""

from __future__ import annotations

from collections.abc import Mapping
from pathlib import Path

from utils.atomic_file import write_text_atomically

ENV_FILE_MODE = 0o600


class EnvFileError(Exception):
    def __init__(self, message: str, path: Path | None = None) -> None:
        super().__init__(message)
        self.path = path


def parse_env_line(line: str) -> tuple[str, str] | None:
    stripped = line.strip()
    if not stripped or stripped.startswith("#") or "=" not in stripped:
        return None
    name, _, value = stripped.partition("=")
    value = value.strip().strip('"').strip("'")
    return name.strip(), value


def parse_env_text(text: str) -> dict[str, str]:
    values: dict[str, str] = {}
    for line in text.split("\n"):
        parsed = parse_env_line(line)
        if parsed is not None and parsed[0] and parsed[0] not in values:
            values[parsed[0]] = parsed[1]
    return values


def _read_text(path: Path) -> str | None:
    try:
        raw = path.read_bytes()
    except FileNotFoundError:
        return None
    except OSError as error:
        raise EnvFileError(f"cannot read settings file {path}: {error.strerror or error}", path) from error
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as error:
        raise EnvFileError(f"settings file {path} is not UTF-8 text; save it as UTF-8", path) from error
    return text.removeprefix("\ufeff")


def read_env_file(path: Path) -> dict[str, str]:
    """The settings of the file; an absent file has none."""
    text = _read_text(path)
    return {} if text is None else parse_env_text(text)


def format_env_value(name: str, value: str) -> str:
    """Checks that the value survives the file's syntax unchanged."""
    if not name or "=" in name or name.strip() != name or name.startswith("#") or "\n" in name:
        raise EnvFileError(f"invalid setting name {name!r}")
    if "\n" in value or "\r" in value:
        raise EnvFileError(f"the value of {name} must be a single line")
    if value != value.strip() or value.strip("\"'") != value:
        raise EnvFileError(f"the value of {name} cannot start or end with white space or quotes")
    return value


def update_env_file(path: Path, updates: Mapping[str, str]) -> None:
    """Sets the given settings, keeping every other line as it is.

    The first line of a name is rewritten in place; names not in the file are
    appended. The file is replaced atomically and ends up with mode 0600.
    """
    rendered = {name: format_env_value(name, value) for name, value in updates.items()}
    text = _read_text(path) or ""
    # The file keeps one line ending throughout: CR LF when most of its
    # lines had it (a file edited on Windows), else LF.
    crlf_lines = text.count("\r\n")
    newline = "\r\n" if crlf_lines and crlf_lines * 2 >= text.count("\n") else "\n"
    lines = [line.removesuffix("\r") for line in text.split("\n")]
    if lines and lines[-1] == "":
        lines.pop()
    pending = dict(rendered)
    for index, line in enumerate(lines):
        parsed = parse_env_line(line)
        if parsed is not None and parsed[0] in pending:
            lines[index] = f"{parsed[0]}={pending.pop(parsed[0])}"
    lines.extend(f"{name}={value}" for name, value in pending.items())
    write_private_text(path, newline.join(lines) + newline)


def write_private_text(path: Path, text: str) -> None:
    write_text_atomically(path, text, ENV_FILE_MODE)
