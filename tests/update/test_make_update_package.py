"""tools/make-update-package on a small build folder: what goes into the
package, and the size and SHA-256 it prints."""

from __future__ import annotations

import hashlib
import json
import os
import shutil
import subprocess
import sys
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


def _panel_verifies(feed: dict, public_key: str) -> dict:
    """The panel's own check of a feed (services.app_update.verify_feed)."""
    code = (
        "import json, sys; sys.path.insert(0, sys.argv[1]);"
        "from panel_settings import get_settings; from services.app_update import verify_feed;"
        "print(json.dumps(verify_feed(json.loads(sys.argv[2]), get_settings({'APP_UPDATE_PUBLIC_KEY': sys.argv[3]}))))"
    )
    done = subprocess.run([sys.executable, "-c", code,
                           str(TOOL.parents[1] / "panel"), json.dumps(feed), public_key],
                          capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise AssertionError(done.stderr.strip().splitlines()[-1])
    return json.loads(done.stdout)


def test_signs_a_feed_the_panel_accepts_for_the_built_package(build, tmp_path):
    import base64

    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

    key = Ed25519PrivateKey.generate()
    key_file = tmp_path / "release.key"
    key_file.write_text(base64.b64encode(key.private_bytes(
        serialization.Encoding.Raw, serialization.PrivateFormat.Raw, serialization.NoEncryption())).decode())
    pem_file = tmp_path / "release.pem"
    pem_file.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    public = base64.b64encode(key.public_key().public_bytes(serialization.Encoding.Raw,
                                                            serialization.PublicFormat.Raw)).decode()
    done = run_tool("--build", str(build), "--version", "0.1.37", "--output", str(tmp_path / "p.tar.gz"),
                    "--sign-key", str(key_file), "--feed", str(tmp_path / "feed.json"), "--json")
    assert done.returncode == 0, done.stderr
    printed = json.loads(done.stdout)
    manifest = _panel_verifies(json.loads((tmp_path / "feed.json").read_text()), public)
    [(platform, entry)] = manifest["entries"].items()
    assert platform.startswith("linux-")
    assert entry == {"version": "0.1.37", "package_url": "p.tar.gz", "package_size": printed["size"],
                     "package_sha256": printed["sha256"]}

    # An existing package, a PEM key and an absolute address.
    done = run_tool("--package", str(tmp_path / "p.tar.gz"), "--version", "0.1.37", "--sign-key", str(pem_file),
                    "--feed", str(tmp_path / "feed2.json"), "--package-url", "https://downloads.example/p.tar.gz")
    assert done.returncode == 0, done.stderr
    feed = json.loads((tmp_path / "feed2.json").read_text())
    entry = _panel_verifies(feed, public)["entries"][platform]
    assert entry["package_url"] == "https://downloads.example/p.tar.gz"
    other = base64.b64encode(Ed25519PrivateKey.generate().public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)).decode()
    with pytest.raises(AssertionError, match="UpdateRefused"):
        _panel_verifies(feed, other)
    assert run_tool("--feed", str(tmp_path / "f.json")).returncode == 2, "a feed needs a key"
