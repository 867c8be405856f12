"""tools/make-update-package --platform windows on a small build folder: the
.zip that windows_update_helper.ps1 installs, checked against what the helper
and the shell look for in it, and the size and SHA-256 it prints."""

from __future__ import annotations

import hashlib
import json
import re
import shutil
import subprocess
import zipfile
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
TOOL = REPO / "tools" / "make-update-package"
HELPER = REPO / "tools" / "windows_update_helper.ps1"
WINDOWS_PROGRAM = Path("/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/hostname.exe")


@pytest.fixture
def build(tmp_path):
    build = tmp_path / "build"
    shell = build / "shell"
    (shell / "KorvelOperator" / "tools").mkdir(parents=True)
    (shell / "KorvelOperator" / "operator_desktop.py").write_text("# launcher\n")
    (shell / "KorvelOperator" / "tools" / "linux_update_helper.sh").write_text("#!/bin/sh\n")
    (shell / "KorvelOperator" / ".venv" / "bin").mkdir(parents=True)
    (shell / "KorvelOperator" / ".venv" / "bin" / "python").write_text("")
    (shell / "panel" / "__pycache__").mkdir(parents=True)
    (shell / "panel" / "panel_app.py").write_text("app = None\n")
    (shell / "panel" / "__pycache__" / "panel_app.cpython-311.pyc").write_bytes(b"\0")
    (shell / "web" / "static").mkdir(parents=True)
    (shell / "web" / "static" / "app.js").write_text("// page\n")
    (shell / "web" / "startup.html").write_text("<!doctype html>\n")
    (build / "windows" / "shell").mkdir(parents=True)
    # A small Windows program in the place of the cross-built shell (wine's).
    shutil.copy(WINDOWS_PROGRAM, build / "windows" / "shell" / "korvel_operator.exe")
    return build


def run_tool(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run([str(TOOL), *args], capture_output=True, text=True, timeout=60)


def helper_expectations() -> tuple[str, list[str]]:
    """What windows_update_helper.ps1 requires of an unpacked package: the
    shell program named as the running one (the leaf of the request's
    shell_path), and the files it reads by name."""
    script = HELPER.read_text("utf-8")
    assert "Join-Path $NewDir $ShellName" in script, "the helper checks for the shell by its running name"
    read = re.findall(r"Join-Path \$NewDir '([^']+)'", script)
    assert read == ["build_info.json"]
    return "korvel_operator.exe", read


def test_windows_package_has_the_layout_the_helper_and_the_shell_expect(build, tmp_path):
    out = tmp_path / "out" / "tarnbo-0.1.37-windows-x86_64.zip"
    done = run_tool("--build", str(build), "--platform", "windows", "--version", "0.1.37", "--output", str(out),
                    "--json")
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {"path": str(out), "version": "0.1.37", "size": out.stat().st_size,
                                       "sha256": hashlib.sha256(out.read_bytes()).hexdigest()}

    with zipfile.ZipFile(out) as archive:
        names = archive.namelist()
        assert names == [
            "KorvelOperator/operator_desktop.py",
            "KorvelOperator/tools/windows_update_helper.ps1",
            "build_info.json",
            "korvel_operator.exe",
            "panel/panel_app.py",
            "web/startup.html",
            "web/static/app.js",
        ]
        # Nothing that could land outside the folder the helper unpacks into.
        assert all(not n.startswith(("/", "\\")) and ".." not in n.split("/") and "\\" not in n for n in names)
        unpacked = tmp_path / "unpacked"
        archive.extractall(unpacked)

    shell_name, read_by_name = helper_expectations()
    assert (unpacked / shell_name).is_file()
    assert (unpacked / shell_name).read_bytes().startswith(b"MZ")
    for name in read_by_name:
        assert (unpacked / name).is_file()
    info = json.loads((unpacked / "build_info.json").read_text("utf-8"))
    assert info["version"] == "0.1.37" and info["built_at"].endswith("Z") and "commit" in info
    # The shell finds its runtime in source form beside it, and the helper
    # for the next update where its helper search looks first.
    assert (unpacked / "KorvelOperator" / "operator_desktop.py").is_file()
    assert (unpacked / "KorvelOperator" / "tools" / "windows_update_helper.ps1").read_bytes() == HELPER.read_bytes()
    assert not (unpacked / "KorvelOperator" / ".venv").exists()
    assert not (unpacked / "KorvelOperator" / "tools" / "linux_update_helper.sh").exists()
    assert not list(unpacked.rglob("__pycache__")) and not list(unpacked.rglob("*.pyc"))


def test_windows_package_prints_lines_and_is_named_for_the_version(build):
    done = run_tool("--build", str(build), "--platform", "windows")
    assert done.returncode == 0, done.stderr
    lines = dict(line.split(": ", 1) for line in done.stdout.splitlines())
    assert list(lines) == ["path", "version", "size", "sha256"]
    package = Path(lines["path"])
    assert package == build / "packages" / f"tarnbo-{lines['version']}-windows-x86_64.zip"
    assert int(lines["size"]) == package.stat().st_size
    assert lines["sha256"] == hashlib.sha256(package.read_bytes()).hexdigest()


def test_a_build_without_the_windows_shell_is_refused(build, tmp_path):
    shutil.rmtree(build / "windows")
    out = tmp_path / "p.zip"
    done = run_tool("--build", str(build), "--platform", "windows", "--output", str(out))
    assert done.returncode != 0
    assert "lacks windows/shell/korvel_operator.exe" in done.stderr
    assert not out.exists()
