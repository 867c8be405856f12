"""The diagnostics bundle: redaction against the table of cases that the
shell's tests run too, the bundle built from a user-data root with secrets,
broken and huge files, and its download over HTTP."""

from __future__ import annotations

import dataclasses
import io
import json
import os
import re
import zipfile
from pathlib import Path

import pytest

from security.redaction import Redactor, load_rules, redacted_settings, secret_values, value_forms
from services import diagnostics
from utils.env_file import parse_env_text
from utils.runtime_paths import get_runtime_paths

CASES_FILE = Path(__file__).resolve().parents[2] / "tests" / "diagnostics" / "redaction_cases.json"
CASES = json.loads(CASES_FILE.read_text(encoding="utf-8"))
SECRETS = CASES["secret_settings"]
TOKENS = CASES["marketplace_tokens"]
RULES = load_rules()


def searched_values() -> list[str]:
    return [v for v in [*SECRETS.values(), *TOKENS] if len(v.encode()) >= RULES.min_value_length]


def survivors(text: bytes) -> list[str]:
    """Every form of every searched secret value still in ``text``."""
    found = []
    for value in searched_values():
        for form in value_forms(value):
            if form in text:
                found.append(form.decode("utf-8", "replace"))
    return found


@pytest.mark.parametrize("case", CASES["cases"], ids=[case["name"] for case in CASES["cases"]])
def test_redaction_table(case):
    redactor = Redactor(secret_values(SECRETS, {}) + TOKENS)
    redacted, _ = redactor.redact_text(case["text"])
    assert redacted == case["expected"]
    assert survivors(redacted.encode()) == []


def test_settings_table():
    redactor = Redactor(secret_values(SECRETS, {}) + TOKENS)
    shown = redacted_settings(parse_env_text(CASES["settings_file"]), redactor)
    assert shown == CASES["settings_expected"]


@pytest.mark.parametrize(
    ("name", "secret"),
    [("API_KEY", True), ("api_key", True), ("ADMIN_MASTER_KEY", True), ("SHOP_API_KEY", True),
     ("MY_DB_PASSWORD", True), ("OTHER_TOKEN", True), ("COOKIES_STR", True),
     ("AI_MAX_TOKENS", False), ("MODEL_NAME", False), ("MODEL_BASE_URL", False), ("LOGIN_LOCK_SECONDS", False)],
)
def test_which_settings_are_secret(name, secret):
    assert RULES.is_secret_setting(name) is secret


def test_secret_values_come_from_the_environment_too():
    values = secret_values({"API_KEY": "sk-file-value"}, {"API_KEY": "sk-env-value", "HOME": "/home/x"})
    assert values == ["sk-file-value", "sk-env-value"]


# -- the bundle -------------------------------------------------------------------


def write(path: Path, content: str | bytes) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(content, str):
        content = content.encode("utf-8")
    path.write_bytes(content)
    return path


def make_user_data(root: Path) -> Path:
    """A user-data root with a secret in every place it could leak from."""
    env = "".join(f"{name}={value}\n" for name, value in SECRETS.items()) + "MODEL_NAME=qwen-plus\n"
    write(root / ".env", env)
    write(root / "secrets" / "marketplace_tokens.json", json.dumps({"tokens": {"abcd": TOKENS[0]}}))
    log_text = "".join(case["text"] for case in CASES["cases"])
    write(root / "logs" / "supervisor.log", "[1.000] panel process started with PID: 42\n" + log_text)
    write(root / "logs" / "panel.log", f"INFO key {SECRETS['API_KEY']} and token {TOKENS[0]}\n")
    write(root / "logs" / "bot_20260101-000000.log", "x" * 700_000 + "\nlast line with " + SECRETS["API_KEY"] + "\n")
    write(root / "logs" / "core.bin", b"\x00\x01binary" + SECRETS["API_KEY"].encode())
    write(root / "supervisor" / "supervisor_heartbeat.json", json.dumps({"pid": 1, "status": "running", "version": "0.1.36"}))
    write(root / "supervisor" / "bot_activity.json", json.dumps({"active_sessions": 0, "ts": 1, "cookie": "unb=1; t=2"}))
    write(root / "staging" / "update_helper_result.json", "x" * (RULES.bundle["max_state_file_bytes"] + 1))
    for index in range(RULES.bundle["max_action_results"] + 2):
        result = write(root / "supervisor" / "action_results" / f"req-{index:02d}.json", json.dumps({"request_id": index}))
        os.utime(result, (1_000_000 + index, 1_000_000 + index))
    if hasattr(os, "symlink"):
        os.symlink(root / "secrets" / "marketplace_tokens.json", root / "logs" / "tokens-link.log")
    return root


def open_bundle(data: bytes) -> tuple[dict, dict[str, bytes]]:
    archive = zipfile.ZipFile(io.BytesIO(data))
    files = {name: archive.read(name) for name in archive.namelist()}
    return json.loads(files["manifest.json"]), files


def test_bundle_holds_the_state_and_no_secret(isolated_environ):
    root = make_user_data(isolated_environ)
    data = diagnostics.build_bundle(get_runtime_paths(), "0.1.36")
    manifest, files = open_bundle(data)
    statuses = {entry["name"]: entry["status"] for entry in manifest["entries"]}

    assert statuses["settings.json"] == "included"
    assert statuses["supervisor/supervisor_heartbeat.json"] == "included"
    assert statuses["supervisor/bot_activity.json"] == "included"
    assert statuses["supervisor/operation_lock.json"] == "missing"
    assert statuses["staging/update_helper_result.json"] == "too_large"
    assert statuses["logs/supervisor.log"] == "included"
    assert statuses["logs/bot_20260101-000000.log"] == "cut"
    assert statuses["logs/core.bin"] == "binary"
    if hasattr(os, "symlink"):
        assert statuses["logs/tokens-link.log"] == "link"
    results = sorted(name for name in files if name.startswith("supervisor/action_results/"))
    assert results == [f"supervisor/action_results/req-{i:02d}.json" for i in range(2, 12)]
    assert manifest["older_action_results_not_included"] == 2
    assert not any(name.startswith(("secrets/", "data/")) or name == ".env" for name in files)
    assert set(files) == {entry["name"] for entry in manifest["entries"] if "bytes" in entry} | {"manifest.json"}

    for name, content in files.items():
        assert survivors(content) == [], name
    settings = json.loads(files["settings.json"])["settings"]
    assert settings["API_KEY"] == "<secret set>"
    assert settings["PANEL_IDENTITY_SECRET"] == "<secret not set>"
    assert settings["MODEL_NAME"] == "qwen-plus"
    assert b"cookie\": \"<redacted>\"" in files["supervisor/bot_activity.json"]
    cut_log = files["logs/bot_20260101-000000.log"]
    assert cut_log.endswith(b"last line with <redacted>\n")
    assert len(cut_log) <= RULES.bundle["log_tail_bytes"]
    assert json.loads(files["versions.json"])["panel"]["version"] == "0.1.36"
    platform = json.loads(files["platform.json"])
    assert platform["python"]
    if os.name != "nt" and Path("/usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0").exists():
        assert platform["web_view"]["kind"] == "WebKitGTK"
        assert re.fullmatch(r"\d+\.\d+\.\d+", platform["web_view"]["version"])
    assert manifest["redaction"]["marketplace_token_file"] == "read"
    assert len(data) <= RULES.bundle["max_bundle_bytes"]


def test_bundle_stays_under_its_limit_with_many_big_logs(isolated_environ, monkeypatch):
    root = isolated_environ
    for index in range(6):
        write(root / "logs" / f"big-{index}.log", "".join(os.urandom(50).hex() + "\n" for _ in range(4000)))
    small = dataclasses.replace(RULES, bundle={**RULES.bundle, "max_bundle_bytes": 900_000, "reserve_bytes": 100_000,
                                               "log_tail_bytes": 300_000})
    monkeypatch.setattr(diagnostics, "load_rules", lambda: small)
    data = diagnostics.build_bundle(get_runtime_paths(), "0.1.36")
    manifest, files = open_bundle(data)
    statuses = [entry["status"] for entry in manifest["entries"] if entry["name"].startswith("logs/")]
    assert statuses.count("over_bundle_limit") >= 3
    assert sum(len(content) for name, content in files.items() if name != "manifest.json") <= 800_000
    assert len(data) <= 900_000


def test_bundle_of_an_empty_root(isolated_environ):
    manifest, files = open_bundle(diagnostics.build_bundle(get_runtime_paths(), "0.1.36"))
    assert json.loads(files["settings.json"])["source"] == {"status": "missing"}
    assert {entry["status"] for entry in manifest["entries"] if entry["source"]} == {"missing"}
    assert manifest["redaction"]["marketplace_token_file"] == "missing"


def test_download_needs_a_login_and_gives_a_zip(start_panel):
    panel = start_panel()
    write(panel.user_data / "logs" / "panel-extra.log", f"pasted key {panel.admin_password} here\n")
    with panel.client() as client:
        assert client.get("/api/diagnostics/bundle").status_code == 401
        assert panel.login(client).status_code == 200
        answer = client.get("/api/diagnostics/bundle")
    assert answer.status_code == 200
    assert answer.headers["content-type"] == "application/zip"
    assert answer.headers["content-disposition"].startswith('attachment; filename="tarnbo-diagnostics-')
    manifest, files = open_bundle(answer.content)
    assert manifest["producer"] == "panel"
    assert files["logs/panel-extra.log"] == b"pasted key <redacted> here\n"
    for content in files.values():
        assert panel.admin_password.encode() not in content
        assert panel.settings()["PANEL_SESSION_SECRET"].encode() not in content


@pytest.mark.parametrize("item", CASES["value_forms"], ids=[item["value"] for item in CASES["value_forms"]])
def test_value_forms_table(item):
    assert sorted(form.decode("utf-8") for form in value_forms(item["value"])) == item["forms"]
