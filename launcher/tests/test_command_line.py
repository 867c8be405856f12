"""Command line, start-up of the packaged form and the self-checks."""

from __future__ import annotations

import importlib.util
import json
import os
import subprocess
import sys

import pytest

from conftest import LAUNCHER, PANEL_ROOT, base_environment, run_launcher

spec = importlib.util.spec_from_file_location("operator_desktop", LAUNCHER)
launcher = importlib.util.module_from_spec(spec)
spec.loader.exec_module(launcher)


@pytest.mark.parametrize(
    ("arguments", "environ", "mode"),
    [
        ([], {}, "window"),
        (["--daemon"], {}, "daemon"),
        (["--headless"], {}, "daemon"),
        ([], {"KORVEL_DAEMON": "1"}, "daemon"),
        ([], {"KORVEL_DAEMON": "true"}, "window"),
        ([], {"KORVEL_DAEMON": " 1"}, "window"),
        (["--daemon", "--bot-self-check"], {}, "bot-self-check"),
        (["--bot", "--probe-items"], {}, "probe-items"),
        (["--probe-items", "--probe-history"], {}, "probe-history"),
        (["--bot-self-check", "--mobile-bootstrap-check", "--bot-bootstrap-check"], {}, "bot-bootstrap-check"),
        (["--bot-self-check", "--mobile-bootstrap-check"], {}, "mobile-bootstrap-check"),
        (["--bot", "--bot-self-check"], {}, "bot-self-check"),
        (["--bot", "--daemon"], {"KORVEL_DAEMON": "1"}, "bot"),
        (["--demo-market", "--port", "0"], {}, "demo-market"),
        (["--bots", "--bot-check", "-bot", "--BOT"], {}, "window"),
        (["--daemon=1", "daemon"], {}, "window"),
        (["unknown", "--headless", "extra"], {}, "daemon"),
    ],
)
def test_flag_table(arguments, environ, mode):
    assert launcher.select_mode(arguments, environ) == mode


@pytest.mark.parametrize(
    ("build_info", "preset", "expected"),
    [
        ('{"version": "v0.1.36 "}', {}, ("0.1.36", "0.1.36", "desktop")),
        ('{"version": "vv1.2.3"}', {}, ("1.2.3", "1.2.3", "desktop")),
        ('{"version": "  V2.0"}', {}, ("V2.0", "V2.0", "desktop")),
        ('{"version": 7}', {}, ("7", "7", "desktop")),
        ('{"name": "KorvelOperator"}', {}, (None, None, "desktop")),
        ('{"version": null}', {}, (None, None, "desktop")),
        ('{"version": false}', {}, (None, None, "desktop")),
        ('{"version": 0}', {}, (None, None, "desktop")),
        ('{"version": "v"}', {}, (None, None, "desktop")),
        ('{"version": "0.1.36"}', {"KORVEL_APP_VERSION": "9.9.9"}, ("9.9.9", "0.1.36", "desktop")),
        ('{"version": "0.1.36"}', {"APP_VERSION": "", "KORVEL_APP_MODE": "source"}, ("0.1.36", "", "source")),
        ("[1, 2]", {}, (None, None, None)),
        ("not json", {}, (None, None, None)),
        ('\ufeff{"version": "1.0"}', {}, (None, None, None)),
        (None, {}, (None, None, None)),
    ],
)
def test_packaged_startup(tmp_path, monkeypatch, build_info, preset, expected):
    for name in ("KORVEL_APP_VERSION", "APP_VERSION", "KORVEL_APP_MODE"):
        monkeypatch.delenv(name, raising=False)
    for name, value in preset.items():
        monkeypatch.setenv(name, value)
    if build_info is not None:
        (tmp_path / "build_info.json").write_text(build_info, encoding="utf-8")
    launcher.apply_packaged_startup(tmp_path)
    assert tuple(os.environ.get(n) for n in ("KORVEL_APP_VERSION", "APP_VERSION", "KORVEL_APP_MODE")) == expected


def test_packaged_form_runs_startup_before_the_mode_and_script_form_skips_it(fake_panel, tmp_path):
    bundle = tmp_path / "bundle"
    bundle.mkdir()
    (bundle / "build_info.json").write_text('{"version": "v0.1.36 "}', encoding="utf-8")
    packaged = run_launcher(fake_panel.env | {"KORVEL_LAUNCHER_PACKAGED_DATA_DIR": str(bundle)}, "--probe-history")
    assert packaged.returncode == 0, packaged.stderr
    assert 'version ["0.1.36", "0.1.36", "desktop"]' in packaged.stdout.decode()

    script = run_launcher(fake_panel.env, "--probe-history")
    assert 'version [null, null, null]' in script.stdout.decode()


def test_probe_modes_remove_every_flag_and_keep_other_arguments_in_order(fake_panel):
    result = run_launcher(
        fake_panel.env, "--limit", "5", "--probe-history", "b c", "--daemon", "--probe-history", "--bot", "ü"
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode().splitlines()[0] == 'history ["--limit", "5", "b c", "--daemon", "--bot", "\\u00fc"]'


def test_probe_exit_codes(fake_panel):
    items = run_launcher(fake_panel.env, "x", "--probe-items")
    assert items.stdout.decode().splitlines() == ['items ["x"]']
    assert items.returncode == 3

    failing = run_launcher(fake_panel.env | {"FAKE_PROBE_RAISES": "1"}, "--probe-history")
    assert failing.returncode == 1
    assert b"RuntimeError: probe exploded" in failing.stderr
    assert b"Traceback" in failing.stderr


def test_bot_mode_runs_the_entry_as_main_program(fake_panel):
    result = run_launcher(fake_panel.env, "--bot", "--verbose")
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode() == "bot entry ran as __main__ with ['--bot', '--verbose']\n"


def test_bot_mode_without_entry_fails(fake_panel):
    fake_panel.remove("main.py")
    result = run_launcher(fake_panel.env, "--bot")
    assert result.returncode == 1
    assert result.stderr.decode() == "Bot entry module 'main' is missing from the desktop runtime package.\n"
    assert result.stdout == b""


def test_bot_entry_self_check_records(fake_panel):
    present = run_launcher(fake_panel.env, "--bot-self-check", "--daemon")
    assert (present.returncode, present.stdout) == (
        0,
        b'{"success": true, "bot_entry": "main", "message": "Bot entry module is available"}\n',
    )
    assert "load_app" not in fake_panel.event_names()

    fake_panel.remove("main.py")
    absent = run_launcher(fake_panel.env, "--bot-self-check")
    assert (absent.returncode, absent.stdout) == (
        1,
        b'{"success": false, "bot_entry": "main", "message": "Bot entry module \'main\' is missing"}\n',
    )


def test_bot_bootstrap_check_isolates_the_bot_from_proxies_and_real_keys(fake_panel):
    proxies = {
        name: "http://proxy.invalid:3128"
        for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "all_proxy")
    }
    loaded = {"API_KEY": "sk-real-key", "MODEL_BASE_URL": "http://model.internal/v1", "OTHER": "kept"}
    env = fake_panel.env | proxies | {"FAKE_RUNTIME_ENV": json.dumps(loaded)}
    result = run_launcher(env, "--bot-bootstrap-check")
    assert (result.returncode, result.stdout) == (
        0,
        b'{"success": true, "bot_entry": "main", "message": "Bot bootstrap check passed"}\n',
    )
    assert fake_panel.event_names() == ["load_runtime_env", "bot_constructed"]
    seen = fake_panel.events()[1]["environ"]
    assert not {name for name in seen if name.lower().endswith("_proxy")}
    assert seen["API_KEY"] == "launcher-selftest-dummy"
    assert seen["MODEL_BASE_URL"].startswith("https://")
    assert seen["MODEL_BASE_URL"].endswith("/compatible-mode/v1")
    assert seen["OTHER"] == "kept"


def test_bot_bootstrap_failure_records(fake_panel):
    failing = run_launcher(fake_panel.env | {"FAKE_BOT_ERROR": "模型配置无效: MODEL_NAME"}, "--bot-bootstrap-check")
    assert failing.returncode == 1
    assert failing.stdout == (
        '{"success": false, "bot_entry": "main", "message": '
        '"Bot bootstrap check failed: 模型配置无效: MODEL_NAME"}\n'
    ).encode("utf-8")

    fake_panel.remove("main.py")
    missing = run_launcher(fake_panel.env, "--bot-bootstrap-check")
    assert (missing.returncode, missing.stdout) == (
        1,
        b'{"success": false, "bot_entry": "main", "message": "Bot entry module \'main\' is missing"}\n',
    )
    assert fake_panel.event_names() == ["load_runtime_env", "bot_constructed"]


@pytest.mark.parametrize(
    ("environ", "removed", "expected"),
    [
        ({}, None, b'{"success": true, "check": "mobile"}\n'),
        (
            {"FAKE_MOBILE_PROBLEM": "public mobile health route is missing"},
            None,
            b'{"success": false, "check": "mobile", "message": "public mobile health route is missing"}\n',
        ),
        (
            {"FAKE_MOBILE_ERROR": "No module named 'panel_app'"},
            None,
            b'{"success": false, "check": "mobile", "message": "No module named \'panel_app\'"}\n',
        ),
        (
            {},
            "control_panel.py",
            b'{"success": false, "check": "mobile", "message": "No module named \'control_panel\'"}\n',
        ),
    ],
)
def test_mobile_bootstrap_check_records(fake_panel, environ, removed, expected):
    if removed:
        fake_panel.remove(removed)
    result = run_launcher(fake_panel.env | environ, "--mobile-bootstrap-check")
    assert result.stdout == expected
    assert result.returncode == (0 if b'"success": true' in expected else 1)


def test_mobile_check_passes_a_public_https_placeholder(fake_panel):
    run_launcher(fake_panel.env, "--mobile-bootstrap-check")
    (public_url,) = [event["public_url"] for event in fake_panel.events() if event["event"] == "mobile_access_problem"]
    assert public_url.startswith("https://")


@pytest.mark.parametrize(
    ("flag", "record"),
    [
        ("--bot-self-check", b'{"success": true, "bot_entry": "main", "message": "Bot entry module is available"}\n'),
        ("--bot-bootstrap-check", b'{"success": true, "bot_entry": "main", "message": "Bot bootstrap check passed"}\n'),
        ("--mobile-bootstrap-check", b'{"success": true, "check": "mobile"}\n'),
    ],
)
def test_self_checks_pass_against_the_real_panel(tmp_path, flag, record):
    env = base_environment(tmp_path / "user-data") | {"HTTPS_PROXY": "socks5://proxy.invalid:1080"}
    result = run_launcher(env, flag)
    assert (result.returncode, result.stdout) == (0, record), result.stderr
    assert PANEL_ROOT.is_dir()


def test_an_interpreter_without_the_panels_packages_hands_over_to_one_with_them(tmp_path):
    env = base_environment(tmp_path / "user-data") | {"KORVEL_PYTHON": sys.executable}
    # -S hides the site packages (fastapi, uvicorn, ...) from the first interpreter.
    result = subprocess.run(
        [sys.executable, "-S", str(LAUNCHER), "--mobile-bootstrap-check"], env=env, capture_output=True, timeout=60
    )
    assert (result.returncode, result.stdout) == (0, b'{"success": true, "check": "mobile"}\n'), result.stderr


FOLLOWER = """
import importlib.util, os, sys
from pathlib import Path
spec = importlib.util.spec_from_file_location("operator_desktop", sys.argv[1])
launcher = importlib.util.module_from_spec(spec)
spec.loader.exec_module(launcher)
log = Path(sys.argv[2])
print("before the rotation", flush=True)
assert launcher.follow_rotated_output(log) is False  # still the same file
os.replace(log, str(log) + ".1")                    # the shell rotates it
print("written to the rotated part", flush=True)
assert launcher.follow_rotated_output(log) is True
print("after the rotation", flush=True)
sys.stderr.write("an error line\\n")
sys.stderr.flush()
"""


def test_the_daemons_output_follows_the_supervisor_log_when_the_shell_rotates_it(tmp_path):
    if os.name != "posix":
        pytest.skip("the shell cannot rename an open log on Windows")
    script = tmp_path / "follower.py"
    script.write_text(FOLLOWER)
    log = tmp_path / "supervisor.log"
    with open(log, "ab") as output:
        subprocess.run([sys.executable, str(script), str(LAUNCHER), str(log)], stdout=output, stderr=output,
                       check=True, timeout=60, env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"})
    assert (tmp_path / "supervisor.log.1").read_text() == "before the rotation\nwritten to the rotated part\n"
    assert log.read_text() == "after the rotation\nan error line\n"


def test_an_output_that_is_not_the_log_is_left_alone(tmp_path):
    other = tmp_path / "other.log"
    with open(other, "ab") as output:
        subprocess.run([sys.executable, "-c", (
            "import importlib.util, sys; from pathlib import Path\n"
            "spec = importlib.util.spec_from_file_location('operator_desktop', sys.argv[1])\n"
            "m = importlib.util.module_from_spec(spec); spec.loader.exec_module(m)\n"
            "print(m.follow_rotated_output(Path(sys.argv[2])), flush=True)"),
            str(LAUNCHER), str(tmp_path / "supervisor.log")], stdout=output, check=True, timeout=60)
    assert other.read_text() == "False\n"
