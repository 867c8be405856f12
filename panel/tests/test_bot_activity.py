"""The bot's report files: service.pid and bot_activity.json."""
from __future__ import annotations

import json

import pytest

from services.bot_activity import (
    ActivityReport,
    read_activity,
    read_pid_file,
    remove_pid_file_if_owned,
    report_is_fresh,
    write_activity,
    write_pid_file,
)
from utils.runtime_paths import get_runtime_paths


@pytest.fixture
def activity_file(tmp_path):
    return get_runtime_paths({"KORVEL_USER_DATA_DIR": str(tmp_path)}).bot_activity_file


@pytest.fixture
def pid_file(tmp_path):
    return get_runtime_paths({"KORVEL_USER_DATA_DIR": str(tmp_path)}).service_pid_file


def test_activity_report_carries_the_keys_the_shell_reads(tmp_path, activity_file):
    report = ActivityReport(pid=4242, state="connection_error", message="通道不可用", code="channel_unavailable", started_at=10.0)
    write_activity(activity_file, report, now=1234.5)
    assert activity_file == tmp_path / "supervisor" / "bot_activity.json"
    document = json.loads(activity_file.read_text(encoding="utf-8"))
    assert list(document)[:4] == ["pid", "active_sessions", "busy_until", "ts"]
    assert document == {
        "pid": 4242,
        "active_sessions": 0,
        "busy_until": None,
        "ts": 1234.5,
        "state": "connection_error",
        "message": "通道不可用",
        "code": "channel_unavailable",
        "started_at": 10.0,
    }
    assert "通道不可用" in activity_file.read_text(encoding="utf-8"), "UTF-8, not escaped"
    assert not [p for p in activity_file.parent.iterdir() if p.name.endswith(".tmp")], "no temporary file left"


def test_every_truncation_of_a_report_reads_cleanly(activity_file):
    write_activity(activity_file, ActivityReport(pid=1, state="starting", message="正在启动"), now=5.0)
    full = activity_file.read_bytes()
    for length in range(len(full)):
        activity_file.write_bytes(full[:length])
        assert read_activity(activity_file) is None, length
    activity_file.write_bytes(full)
    assert read_activity(activity_file)["state"] == "starting"


@pytest.mark.parametrize("content", ["[]", "null", "\"x\"", "\xff\xfe", ""])
def test_a_report_that_is_not_an_object_is_absent(activity_file, content):
    activity_file.parent.mkdir(parents=True)
    activity_file.write_bytes(content.encode("latin-1"))
    assert read_activity(activity_file) is None


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("4242", 4242),
        (" 4242\r\n", 4242),
        ("+17\n", 17),
        ("", None),
        ("-1", None),
        ("0", None),
        ("12a", None),
        ("4294967296", None),
        ("4294967295", 4294967295),
        ("١٢", None),
    ],
)
def test_pid_file_values(pid_file, text, expected):
    pid_file.parent.mkdir(parents=True)
    pid_file.write_text(text, encoding="utf-8")
    assert read_pid_file(pid_file) == expected


def test_pid_file_is_removed_only_by_its_owner(tmp_path, pid_file):
    assert read_pid_file(pid_file) is None
    write_pid_file(pid_file, 100)
    assert pid_file == tmp_path / "logs" / "service.pid"
    assert remove_pid_file_if_owned(pid_file, 101) is False
    assert read_pid_file(pid_file) == 100
    assert remove_pid_file_if_owned(pid_file, 100) is True
    assert not pid_file.exists()


@pytest.mark.parametrize(
    ("ts", "fresh"),
    [(1000.0, True), (940.0, True), (939.0, False), (1010.0, True), (1011.0, False), ("1000", False), (True, False), (None, False)],
)
def test_report_freshness(ts, fresh):
    assert report_is_fresh({"ts": ts}, now=1000.0) is fresh
