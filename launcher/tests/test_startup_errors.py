"""Failures of the runtime's start with the real panel package: a read-only
or full data folder, a settings file that is a folder or not UTF-8, a broken
database, a shutdown marker that is a folder. Each ends in one readable line
on standard error (which the shell puts into its log and its startup page),
never a traceback."""

from __future__ import annotations

import subprocess
import sys

import pytest

from conftest import LAUNCHER, base_environment, start_launcher, wait_for
from private_mount import in_private_tmpfs, private_mounts_work

pytestmark = pytest.mark.skipif(not private_mounts_work(), reason="needs mount namespaces")

FILL = 'dd if=/dev/zero of="$ROOT/filler" bs=4k 2>/dev/null; true'


@pytest.mark.parametrize(
    ("prepare", "size", "expected"),
    [
        ("mount -o remount,ro \"$ROOT\"", "1m", "数据目录是只读的"),
        (FILL, "256k", "磁盘空间已满"),
        ("mkdir \"$ROOT/.env\"", "1m", "设置文件无法读取，应为文件，却是一个文件夹"),
        ("printf 'SHOP=\\320\\241\\265\\352\\n' > \"$ROOT/.env\"", "1m", "设置文件不是 UTF-8 文本，请用 UTF-8 编码重新保存"),
        ("mkdir -p \"$ROOT/data\" && echo 'not a database at all, not at all' > \"$ROOT/data/panel.db\"", "1m", "数据库"),
        ("mkdir -p \"$ROOT/data/panel.db\"", "1m", "数据库"),
    ],
    ids=["read-only", "full", "env-folder", "env-not-utf8", "db-garbage", "db-folder"],
)
def test_a_failed_start_is_one_readable_line(tmp_path, prepare, size, expected):
    root = tmp_path / "user-data"
    root.mkdir()
    command = in_private_tmpfs(str(root), prepare, [sys.executable, str(LAUNCHER), "--daemon"], size=size)
    result = subprocess.run(command, env=base_environment(root), capture_output=True, timeout=60)
    err = result.stderr.decode("utf-8", "replace")
    assert result.returncode == 1, err
    lines = err.strip().splitlines()
    assert len(lines) == 1, err
    assert lines[0].startswith("Panel 后台启动失败："), err
    assert expected in lines[0], err
    assert "Traceback" not in err


def test_a_marker_folder_is_cleared_and_the_start_goes_on(fake_panel, processes):
    marker = fake_panel.marker
    (marker / "inner").mkdir(parents=True)
    process = start_launcher(fake_panel.env, "--daemon")
    processes.append(process)
    assert wait_for(lambda: not marker.exists(), timeout=15)
    assert wait_for(lambda: "load_app" in fake_panel.event_names(), timeout=15)
    assert process.poll() is None, "a folder in the marker's place is no shutdown request"
    marker.touch()
    out, err = process.communicate(timeout=15)
    assert process.returncode == 0, err
