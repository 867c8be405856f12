"""The user-data root and the runtime folders."""

from __future__ import annotations

from pathlib import Path

import pytest

from utils.runtime_paths import ensure_runtime_dirs, get_runtime_paths, get_user_data_root


@pytest.mark.parametrize(
    ("environ", "expected"),
    [
        ({"KORVEL_USER_DATA_DIR": "  /data/korvel  ", "APPDATA": "/appdata"}, "/data/korvel"),
        ({"KORVEL_USER_DATA_DIR": "   ", "APPDATA": "/appdata", "HOME": "/home/u"}, "/appdata/KorvelTendly"),
        ({"APPDATA": "", "HOME": "/home/u"}, "KorvelTendly"),
        ({"XDG_DATA_HOME": "/xdg", "HOME": "/home/u"}, "/xdg/KorvelTendly"),
        ({"XDG_DATA_HOME": "relative", "HOME": "/home/u"}, "/home/u/.local/share/KorvelTendly"),
        ({"HOME": "/home/u"}, "/home/u/.local/share/KorvelTendly"),
    ],
)
def test_user_data_root_rule(environ, expected):
    assert get_user_data_root(environ) == Path(expected)


def test_supervisor_folder_is_the_shells(isolated_environ):
    paths = ensure_runtime_dirs()
    assert paths.supervisor_dir == isolated_environ / "supervisor"
    assert paths.shutdown_marker == isolated_environ / "supervisor" / "shutdown_requested"
    assert paths.service_pid_file == isolated_environ / "logs" / "service.pid"
    assert paths.bot_activity_file == isolated_environ / "supervisor" / "bot_activity.json"
    for folder in (paths.supervisor_dir, paths.action_results_dir, paths.logs_dir, paths.data_dir, paths.staging_dir):
        assert folder.is_dir()
    assert get_runtime_paths() == paths
