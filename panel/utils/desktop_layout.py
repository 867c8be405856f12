"""The names the desktop shell, the runtime launcher, the panel and the update
helpers share, read from ``desktop_layout.json`` beside this module (the shell
compiles the same file in): the user-data root's entries, the runtime
folder's files, and where a runtime in source form finds its Python.
``runtime_paths`` turns the user-data entries into paths."""

from __future__ import annotations

import json
import os
from collections.abc import Mapping
from pathlib import Path

LAYOUT_FILE = Path(__file__).resolve().with_name("desktop_layout.json")
LAYOUT = json.loads(LAYOUT_FILE.read_text(encoding="utf-8"))

# The user-data root's folder under APPDATA and friends.
USER_DATA_FOLDER_NAME: str = LAYOUT["user_data_folder"]
# Every entry under the user-data root: name -> path relative to the root,
# with "/" between folders (the form a diagnostics bundle names it by).
USER_DATA_ENTRIES: dict[str, str] = dict(LAYOUT["user_data"])
# A request the shell has claimed, in the supervisor folder: this prefix +
# request id + ".json"; one it could not read is set aside under the second
# prefix + milliseconds + ".json".
CLAIMED_REQUEST_PREFIX: str = LAYOUT["claimed_request_prefix"]
SET_ASIDE_REQUEST_PREFIX: str = LAYOUT["set_aside_request_prefix"]
# The manifest inside each backup folder, and what a restore may name.
BACKUP_MANIFEST_NAME: str = LAYOUT["backup_manifest"]
RESTORE_TARGETS: tuple[str, ...] = tuple(LAYOUT["restore_targets"])
# In the runtime folder (the launcher's): the launcher in source form, and
# the record of who installed the product.
SOURCE_ENTRY_NAME: str = LAYOUT["runtime"]["source_entry"]
INSTALL_SOURCE_NAME: str = LAYOUT["runtime"]["install_source_file"]


def runtime_interpreter_candidates(app_root: Path, environ: Mapping[str, str] | None = None,
                                   windows: bool | None = None) -> list[str]:
    """The interpreters that may run a runtime in source form, best first,
    by the rule the shell follows too: the interpreter variable when it holds
    more than white space, then the platform's candidates (relative ones
    under ``app_root``, the launcher's folder) that exist as files, then the
    name the search path finds."""
    env = os.environ if environ is None else environ
    windows = os.name == "nt" if windows is None else windows
    rules = LAYOUT["runtime_interpreter"]
    platform = "windows" if windows else "posix"
    chosen = env.get(rules["variable"], "").strip()
    candidates = [chosen] if chosen else []
    for candidate in rules[platform]:
        path = Path(candidate) if os.path.isabs(candidate) else Path(app_root).joinpath(*candidate.split("/"))
        if path.is_file():
            candidates.append(str(path))
    candidates.append(rules["search_path_name"][platform])
    return list(dict.fromkeys(candidates))
