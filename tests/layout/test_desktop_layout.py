"""The desktop shell and the panel agree on every file and folder they share,
and on the interpreter that runs a runtime in source form.

Both read the names from one file, ``panel/utils/desktop_layout.json`` (the
shell compiles it in). The shell's DesktopLayout is printed by
``korvel_print_layout`` (the same resolution the shell does at start-up, from
this process's environment); the panel's ``RuntimePaths`` is found by name
under ``panel/``. Every name of either side must be on the other with the
same path, except the application root's, which only the shell resolves.
"""

from __future__ import annotations

import dataclasses
import importlib
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PANEL = ROOT / "panel"

# Names only the shell uses: the application root is where the shell finds
# the launcher; the launcher and the panel know their own folder.
SHELL_ONLY = {"app_root", "operator_source_entry"}


def runtime_paths_module():
    """The panel module that defines RuntimePaths, wherever it lives in panel/."""
    for path in sorted(PANEL.rglob("runtime_paths.py")):
        if "tests" in path.relative_to(PANEL).parts:
            continue
        if "class RuntimePaths" in path.read_text(encoding="utf-8"):
            name = ".".join(path.relative_to(PANEL).with_suffix("").parts)
            if str(PANEL) not in sys.path:
                sys.path.insert(0, str(PANEL))
            return importlib.import_module(name)
    raise AssertionError("no runtime_paths.py with class RuntimePaths under panel/")


def panel_names(paths) -> dict[str, str]:
    names = {field.name: getattr(paths, field.name) for field in dataclasses.fields(paths)}
    for name, member in vars(type(paths)).items():
        if isinstance(member, property):
            names[name] = getattr(paths, name)
    return {name: str(value) for name, value in names.items()}


def print_layout(env: dict[str, str], *arguments: str) -> str:
    program = os.environ.get("KORVEL_PRINT_LAYOUT")
    if not program:
        pytest.skip("KORVEL_PRINT_LAYOUT is not set (run through ctest)")
    done = subprocess.run([program, *arguments], env=env, capture_output=True, text=True, check=True, timeout=30)
    return done.stdout


def shell_layout(env: dict[str, str]) -> dict[str, str]:
    return json.loads(print_layout(env))


@pytest.fixture(scope="module")
def runtime_paths():
    return runtime_paths_module()


@pytest.mark.parametrize(
    "case",
    [
        {"KORVEL_USER_DATA_DIR": "{tmp}/explicit"},
        {"KORVEL_USER_DATA_DIR": "  {tmp}/spaced root  "},
        {"KORVEL_USER_DATA_DIR": "   ", "XDG_DATA_HOME": "{tmp}/xdg"},
        {"APPDATA": "{tmp}/appdata"},
        {"XDG_DATA_HOME": "{tmp}/xdg"},
        {"XDG_DATA_HOME": "relative/xdg"},
        {},
    ],
    ids=["explicit", "trimmed", "blank-explicit", "appdata", "xdg", "relative-xdg", "home"],
)
def test_shell_and_panel_resolve_the_same_files(runtime_paths, tmp_path, case):
    app_root = tmp_path / "app"
    app_root.mkdir()
    (app_root / "operator_desktop.py").write_text("# runtime entry\n")
    env = {"HOME": str(tmp_path / "home"), "PATH": os.environ.get("PATH", ""), "KORVEL_RESOURCE_DIR": str(app_root)}
    env.update({name: value.replace("{tmp}", str(tmp_path)) for name, value in case.items()})

    shell = shell_layout(env)
    panel = panel_names(runtime_paths.get_runtime_paths(env))

    assert shell["app_root"] == str(app_root)
    assert shell["operator_source_entry"] == str(app_root / "operator_desktop.py")
    missing = sorted(set(panel) - set(shell))
    assert not missing, f"the shell's layout lacks the panel's names {missing}"
    for name, path in panel.items():
        assert shell[name] == path, name
    unexplained = sorted(set(shell) - set(panel) - SHELL_ONLY)
    assert not unexplained, f"names of the shell's layout that neither side explains: {unexplained}"


def test_the_shell_only_names_are_the_stored_ones(tmp_path):
    env = {"HOME": str(tmp_path), "KORVEL_USER_DATA_DIR": str(tmp_path / "data"), "PATH": os.environ.get("PATH", "")}
    shell = shell_layout(env)
    data = tmp_path / "data"
    assert shell["heartbeat_file"] == str(data / "supervisor" / "supervisor_heartbeat.json")
    assert shell["switch_request_file"] == str(data / "supervisor" / "switch_request.json")
    assert shell["operation_lock_file"] == str(data / "supervisor" / "operation_lock.json")
    assert shell["rollback_plan_file"] == str(data / "supervisor" / "rollback_plan.json")
    assert shell["supervisor_log_file"] == str(data / "logs" / "supervisor.log")
    assert shell["update_request_file"] == str(data / "staging" / "windows_update_request.json")
    assert shell["update_ack_file"] == str(data / "staging" / "windows_update_ack.json")
    assert shell["update_helper_result_file"] == str(data / "staging" / "update_helper_result.json")
    assert shell["staging_status_file"] == str(data / "staging" / "staging_status.json")


def test_the_panel_has_every_shared_name_of_the_file(runtime_paths, tmp_path):
    """RuntimePaths is built from the file: a name added there is a field, and
    a field is a name there."""
    layout = json.loads((PANEL / "utils" / "desktop_layout.json").read_text(encoding="utf-8"))
    paths = runtime_paths.get_runtime_paths({"KORVEL_USER_DATA_DIR": str(tmp_path)})
    assert set(panel_names(paths)) == {"root", *layout["user_data"]}
    for name, relative in layout["user_data"].items():
        assert getattr(paths, name) == tmp_path.joinpath(*relative.split("/")), name


@pytest.mark.parametrize(
    ("korvel_python", "venvs", "expected"),
    [
        ("  /opt/py/bin/python3 ", ["app", "parent"], "/opt/py/bin/python3"),
        ("", ["app", "parent"], "{app}/.venv/bin/python"),
        (None, ["parent"], "{app}/../.venv/bin/python"),
        (None, [], "{system}"),
    ],
    ids=["variable", "own-venv", "venv-above", "system"],
)
def test_shell_and_launcher_choose_the_same_interpreter(tmp_path, korvel_python, venvs, expected):
    if os.name == "nt":
        pytest.skip("the POSIX candidates")
    sys.path.insert(0, str(PANEL))
    from utils.desktop_layout import runtime_interpreter_candidates

    app_root = tmp_path / "runtime" / "KorvelOperator"
    app_root.mkdir(parents=True)
    (app_root / "operator_desktop.py").write_text("# runtime entry\n")
    for where in venvs:
        folder = app_root if where == "app" else app_root.parent
        interpreter = folder / ".venv" / "bin" / "python"
        interpreter.parent.mkdir(parents=True)
        interpreter.write_text("")
    env = {"HOME": str(tmp_path), "PATH": os.environ.get("PATH", ""), "KORVEL_RESOURCE_DIR": str(app_root)}
    if korvel_python is not None:
        env["KORVEL_PYTHON"] = korvel_python
    system = "/usr/bin/python3" if os.path.isfile("/usr/bin/python3") else "python3"

    shell = print_layout(env, "--interpreter").strip()
    launcher = runtime_interpreter_candidates(app_root, env)[0]

    assert shell == launcher == expected.format(app=app_root, system=system)
