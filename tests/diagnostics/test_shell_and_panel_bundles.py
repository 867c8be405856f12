"""The shell's bundle (``korvel_operator --diagnostics FILE``) and the
panel's (``GET /api/diagnostics/bundle``) from the same user-data root: the
shell carries the panel's secret names and markers (compiled in from the same
rules file), and both give the same entries with the same statuses and, for
the files they copy, the same redacted bytes."""

from __future__ import annotations

import io
import json
import os
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "panel"))

from security.redaction import load_rules, value_forms  # noqa: E402
from services import diagnostics  # noqa: E402
from utils.runtime_paths import get_runtime_paths  # noqa: E402

CASES = json.loads((REPO / "tests" / "diagnostics" / "redaction_cases.json").read_text("utf-8"))
SECRETS = CASES["secret_settings"]
TOKEN = CASES["marketplace_tokens"][0]


def shell_exe() -> Path:
    program = os.environ.get("KORVEL_SHELL_EXE")
    if not program:
        pytest.skip("KORVEL_SHELL_EXE is not set (run through ctest)")
    return Path(program)


def write(path: Path, content: str | bytes) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(content.encode("utf-8") if isinstance(content, str) else content)


@pytest.fixture
def root(tmp_path) -> Path:
    root = tmp_path / "user data 数据"
    write(root / ".env", "".join(f"{name}={value}\n" for name, value in SECRETS.items()) + "MODEL_NAME=qwen-plus\n")
    write(root / "secrets" / "marketplace_tokens.json", json.dumps({"tokens": {"a": TOKEN}}))
    write(root / "logs" / "supervisor.log", "".join(case["text"] for case in CASES["cases"]))
    write(root / "logs" / "bot_1.log", "y" * 600_000 + "\ntail " + TOKEN + "\n")
    write(root / "logs" / "core.bin", b"\0binary")
    write(root / "supervisor" / "supervisor_heartbeat.json", '{"pid":1,"status":"failed","version":"0.1.36"}')
    write(root / "supervisor" / "operation_lock.json", '{"token": "lock-token-123456", "owner": "panel"}')
    write(root / "supervisor" / "action_results" / "r1.json", '{"request_id":"r1","status":"success"}')
    write(root / "staging" / "update_helper_result.json", "z" * (load_rules().bundle["max_state_file_bytes"] + 1))
    return root


def environment(root: Path) -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if k not in SECRETS}
    env["KORVEL_USER_DATA_DIR"] = str(root)
    return env


def shell_bundle(root: Path, target: Path) -> tuple[dict, dict[str, bytes]]:
    done = subprocess.run([str(shell_exe()), "--diagnostics", str(target)], env=environment(root),
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(f"Diagnostics bundle written: {target} (")
    return read(target.read_bytes())


def read(data: bytes) -> tuple[dict, dict[str, bytes]]:
    archive = zipfile.ZipFile(io.BytesIO(data))
    assert archive.testzip() is None
    files = {name: archive.read(name) for name in archive.namelist()}
    return json.loads(files["manifest.json"]), files


def test_the_shell_uses_the_panels_secret_names_and_markers(root, tmp_path):
    manifest, files = shell_bundle(root, tmp_path / "out" / "bundle.zip")
    rules = load_rules()
    assert manifest["producer"] == "shell"
    assert manifest["redaction"]["secret_settings"] == list(rules.secret_settings)
    assert manifest["redaction"]["marker"] == rules.redacted
    assert manifest["limits"] == dict(rules.bundle)
    settings = json.loads(files["settings.json"])["settings"]
    assert {name for name, value in settings.items() if value in (rules.secret_set, rules.secret_not_set)} == {
        name for name in settings if rules.is_secret_setting(name)
    }


def test_shell_and_panel_give_the_same_entries_and_no_secret(root, tmp_path, monkeypatch):
    monkeypatch.setenv("KORVEL_USER_DATA_DIR", str(root))
    for name in SECRETS:
        monkeypatch.delenv(name, raising=False)
    panel_manifest, panel_files = read(diagnostics.build_bundle(get_runtime_paths(), "0.1.36"))
    # after the panel's: the shell notes the bundle in the supervisor log
    shell_manifest, shell_files = shell_bundle(root, tmp_path / "shell.zip")

    def sourced(manifest):
        return {e["name"]: (e["status"], e.get("bytes")) for e in manifest["entries"] if e["source"]}

    assert sourced(shell_manifest) == sourced(panel_manifest)
    assert sourced(shell_manifest)["staging/update_helper_result.json"][0] == "too_large"
    assert sourced(shell_manifest)["logs/bot_1.log"][0] == "cut"
    assert sourced(shell_manifest)["logs/core.bin"][0] == "binary"
    for name, (status, _) in sourced(shell_manifest).items():
        if status in ("included", "cut"):
            assert shell_files[name] == panel_files[name], name
    assert json.loads(shell_files["settings.json"])["settings"] == json.loads(panel_files["settings.json"])["settings"]
    assert b'"token": "<redacted>"' in shell_files["supervisor/operation_lock.json"]

    values = [v for v in [*SECRETS.values(), TOKEN] if len(v.encode()) >= load_rules().min_value_length]
    for files in (shell_files, panel_files):
        for name, content in files.items():
            for value in values:
                for form in value_forms(value):
                    assert form not in content, (name, form)


def test_usage_errors_and_an_unwritable_target(root, tmp_path):
    done = subprocess.run([str(shell_exe()), "--diagnostics"], env=environment(root), capture_output=True, timeout=30)
    assert done.returncode == 2
    blocker = tmp_path / "a-file"
    blocker.write_text("x")
    done = subprocess.run([str(shell_exe()), "--diagnostics", str(blocker / "bundle.zip")], env=environment(root),
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 1
    assert done.stderr.startswith("Failed to write diagnostics bundle: ")
