"""tools/make-update-package on a small build folder: what goes into the
package, and the size and SHA-256 it prints."""

from __future__ import annotations

import hashlib
import json
import os
import shutil
import subprocess
import tarfile
from pathlib import Path

import pytest

TOOL = Path(__file__).resolve().parents[2] / "tools" / "make-update-package"


@pytest.fixture
def build(tmp_path):
    shell = tmp_path / "build" / "shell"
    (shell / "KorvelOperator" / "tools").mkdir(parents=True)
    shutil.copy("/bin/true", shell / "korvel_operator")
    (shell / "KorvelOperator" / "operator_desktop.py").write_text("# launcher\n")
    (shell / "KorvelOperator" / "tools" / "linux_update_helper.sh").write_text("#!/bin/sh\n")
    (shell / "KorvelOperator" / ".venv" / "bin").mkdir(parents=True)
    os.symlink("/usr/bin/python3", shell / "KorvelOperator" / ".venv" / "bin" / "python")
    (shell / "panel" / "__pycache__").mkdir(parents=True)
    (shell / "panel" / "panel_app.py").write_text("app = None\n")
    (shell / "panel" / "__pycache__" / "panel_app.cpython-311.pyc").write_bytes(b"\0")
    (shell / "web" / "static").mkdir(parents=True)
    (shell / "web" / "static" / "app.js").write_text("// page\n")
    (shell / "demo_market").mkdir()
    (shell / "demo_market" / "__main__.py").write_text("# demo marketplace\n")
    # Build files of the shell's CMake folder are not part of an installation.
    (shell / "CMakeFiles").mkdir()
    (shell / "build.ninja").write_text("")
    return tmp_path / "build"


def run_tool(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run([str(TOOL), *args], capture_output=True, text=True, timeout=60)


def test_packages_the_installation_folder_and_prints_size_and_digest(build, tmp_path):
    out = tmp_path / "out" / "tarnbo-0.1.37.tar.gz"
    done = run_tool("--build", str(build), "--version", "0.1.37", "--output", str(out), "--json")
    assert done.returncode == 0, done.stderr
    printed = json.loads(done.stdout)
    assert printed == {"path": str(out), "version": "0.1.37", "size": out.stat().st_size,
                       "sha256": hashlib.sha256(out.read_bytes()).hexdigest()}

    with tarfile.open(out) as tar:
        members = {m.name: m for m in tar.getmembers()}
        assert sorted(members) == [
            "KorvelOperator", "KorvelOperator/.venv", "KorvelOperator/.venv/bin", "KorvelOperator/.venv/bin/python",
            "KorvelOperator/operator_desktop.py", "KorvelOperator/tools",
            "KorvelOperator/tools/linux_update_helper.sh", "build_info.json", "demo_market",
            "demo_market/__main__.py", "korvel_operator",
            "panel", "panel/panel_app.py", "web", "web/static", "web/static/app.js",
        ]
        assert members["KorvelOperator/.venv/bin/python"].issym()
        assert members["KorvelOperator/.venv/bin/python"].linkname == "/usr/bin/python3"
        assert members["korvel_operator"].mode & 0o111
        assert {(m.uid, m.gid) for m in members.values()} == {(0, 0)}
        info = json.load(tar.extractfile("build_info.json"))
        assert info["version"] == "0.1.37" and info["built_at"].endswith("Z") and "commit" in info


def test_prints_lines_and_takes_the_shells_version_by_default(build):
    done = run_tool("--build", str(build))
    assert done.returncode == 0, done.stderr
    lines = dict(line.split(": ", 1) for line in done.stdout.splitlines())
    assert list(lines) == ["path", "version", "size", "sha256"]
    header = (Path(__file__).resolve().parents[2] / "shell/core/include/korvel/version.h").read_text()
    assert f'"{lines["version"]}"' in header
    package = Path(lines["path"])
    assert package.parent == build / "packages" and package.name.startswith(f"tarnbo-{lines['version']}-linux-")
    assert int(lines["size"]) == package.stat().st_size
    assert lines["sha256"] == hashlib.sha256(package.read_bytes()).hexdigest()


def test_a_build_without_the_runtime_is_refused(build, tmp_path):
    shutil.rmtree(build / "shell" / "KorvelOperator")
    out = tmp_path / "p.tar.gz"
    done = run_tool("--build", str(build), "--output", str(out))
    assert done.returncode != 0
    assert "lacks KorvelOperator" in done.stderr
    assert not out.exists()
