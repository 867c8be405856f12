"""The real korvel_operator.exe under wine on a display of its own, with an
XEmbed tray (trayer): the WebView2 runtime is the stand-in loader
(WebView2Loader.dll beside the program, built from the same COM interfaces as
the real one) and the packaged runtime a stand-in KorvelOperator.exe that ends
when the shell asks it to. Screenshots are kept in build/native/test-artifacts/."""

from __future__ import annotations

import io
import json
import os
import shutil
import subprocess
import tempfile
import time
import zipfile
from pathlib import Path

import pytest

from conftest import ARTIFACTS, BUILD
from desktop_session import Screen, Xvfb, stop_process, wait_until

REPO = Path(__file__).resolve().parents[2]
WINDOWS = BUILD / "windows"
EXE = WINDOWS / "shell" / "korvel_operator.exe"
LOADER = WINDOWS / "test-bin" / "fake-webview2" / "WebView2Loader.dll"
RUNTIME_STANDIN = WINDOWS / "test-bin" / "operator-standin" / "KorvelOperator.exe"
PREFIX = WINDOWS / "wineprefix"
WINDOW_TITLE = "Tarnbo · 自动客服工作台"


def windows_path(path: Path) -> str:
    return "Z:" + str(path).replace("/", "\\")


class WineDesktop:
    def __init__(self):
        for needed in (EXE, LOADER, RUNTIME_STANDIN):
            if not needed.exists():
                pytest.fail(f"{needed} is not built")
        self.tmp = Path(tempfile.mkdtemp(prefix="korvel-wine-"))
        # The prefix exists before the display does (tools/wine-run makes it).
        subprocess.run([REPO / "tools" / "wine-run", PREFIX, "cmd", "/c", "exit"], check=True, timeout=300,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.x = Xvfb()
        self.env = {**os.environ, "DISPLAY": self.x.display, "WINEPREFIX": str(PREFIX), "WINEARCH": "win64",
                    "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="}
        self.tray = subprocess.Popen(
            ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
             "--SetDockType", "true", "--transparent", "false", "--tint", "0xdddddd"],
            env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.screen = Screen(self.x.display, ARTIFACTS)
        self.data = self.tmp / "data"
        self.runs: list[subprocess.Popen] = []

    def install(self, name: str, with_runtime: bool = True) -> Path:
        folder = self.tmp / name
        (folder / "KorvelOperator").mkdir(parents=True)
        shutil.copy2(EXE, folder)
        shutil.copy2(RUNTIME_STANDIN, folder / "KorvelOperator")
        if with_runtime:
            shutil.copy2(LOADER, folder)
        return folder

    def start(self, folder: Path, name: str) -> subprocess.Popen:
        env = {**self.env, "KORVEL_USER_DATA_DIR": windows_path(self.data),
               "KORVEL_FAKE_WEBVIEW2_LOG": windows_path(self.tmp / f"{name}.webview.log")}
        run = subprocess.Popen(["wine", str(folder / "korvel_operator.exe")], env=env, cwd=folder,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.runs.append(run)
        return run

    def web_view_log(self, name: str) -> str:
        path = self.tmp / f"{name}.webview.log"
        return path.read_text("utf-8", "replace") if path.exists() else ""

    def supervisor_log(self) -> str:
        path = self.data / "logs" / "supervisor.log"
        return path.read_text("utf-8", "replace") if path.exists() else ""

    def tray_icons(self):
        icons = []
        for panel in self.screen.root.query_tree().children:
            try:
                if panel.get_wm_class() != ("panel", "trayer"):
                    continue
                for socket in panel.query_tree().children:
                    icons.extend(socket.query_tree().children)
            except Exception:
                continue
        return icons

    def close(self):
        for run in self.runs:
            if run.poll() is None:
                run.kill()
        subprocess.run(["wineserver", "-k"], env=self.env, check=False, timeout=60)
        self.screen.close()
        stop_process(self.tray)
        self.x.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)


@pytest.fixture
def wine_desktop(request):
    desktop = WineDesktop()
    request.addfinalizer(desktop.close)
    return desktop


def test_one_runtime_owner_tray_icons_and_quit_from_the_tray(wine_desktop):
    desktop = wine_desktop
    folder = desktop.install("app")
    first = desktop.start(folder, "first")

    # The window opens on the compiled-in startup page, with the bridge, and
    # the start-up drives it; the owner starts the runtime.
    window = wait_until(lambda: next(iter(desktop.screen.windows_titled(WINDOW_TITLE)), None), 60,
                        what="the shell's window")
    wait_until(lambda: "document https://korvel.invalid/startup.html 200" in desktop.web_view_log("first"), 30,
               what="the startup page served from the assets")
    wait_until(lambda: "正在启动本地 Panel 后台服务..." in desktop.web_view_log("first"), 30,
               what="the owner's status on the page")
    wait_until(lambda: "panel process started with PID: " in desktop.supervisor_log(), 30,
               what="the runtime started by the owner")
    assert (desktop.data / "supervisor" / "supervisor_heartbeat.json").exists()
    wait_until(lambda: len(desktop.tray_icons()) == 1, 30, what="the tray icon")

    # A second start defers to the first and has a window and an icon of its own.
    second = desktop.start(folder, "second")
    wait_until(lambda: "another desktop supervisor is active; reusing its panel runtime" in desktop.supervisor_log(),
               60, what="the second instance deferring")
    wait_until(lambda: "检测到Tarnbo已在运行，正在打开现有工作台..." in desktop.web_view_log("second"), 30,
               what="the second instance's status on its page")
    wait_until(lambda: len(desktop.tray_icons()) == 2, 30, what="the second tray icon")
    assert desktop.supervisor_log().count("panel process started with PID: ") == 1
    time.sleep(1)  # painted
    desktop.screen.screenshot("windows_shell_tray")

    # The close button hides the window; a left click on the icon brings it back.
    icon = desktop.tray_icons()[0]
    desktop.screen.request_close(window)
    wait_until(lambda: not desktop.screen.is_viewable(window), 15, what="the window hidden")
    assert first.poll() is None
    desktop.screen.xdotool("mousemove", "--window", icon.id, "8", "8")
    desktop.screen.xdotool("click", "1")
    wait_until(lambda: desktop.screen.is_viewable(window), 15, what="the window shown by a left click")

    # Each instance quits from its tray menu: the second leaves the runtime
    # running, the first stops it cooperatively.
    for run, name in ((second, "second"), (first, "first")):
        icons = desktop.tray_icons()
        target = icons[-1] if run is second else icons[0]
        desktop.screen.xdotool("mousemove", "--window", target.id, "8", "8")
        desktop.screen.xdotool("click", "3")
        time.sleep(1)
        if run is second:
            desktop.screen.screenshot("windows_shell_tray_menu")
        desktop.screen.xdotool("key", "Down", "Down", "Return")
        assert run.wait(45) == 0, name
        if run is second:
            assert "shutdown_requested" not in str(list((desktop.data / "supervisor").iterdir()))
    wait_until(lambda: not (desktop.data / "supervisor" / "shutdown_requested").exists(), 10,
               what="the runtime taking the shutdown marker")


def test_missing_webview2_runtime_logs_shows_a_message_and_exits_3(wine_desktop):
    desktop = wine_desktop
    folder = desktop.install("bare", with_runtime=False)
    run = desktop.start(folder, "bare")
    box = wait_until(lambda: next(iter(desktop.screen.windows_titled("Tarnbo")), None), 60, what="the message box")
    wait_until(lambda: desktop.screen.is_viewable(box), 15, what="the message box on screen")
    time.sleep(1)  # painted
    desktop.screen.screenshot("windows_shell_missing_webview2")
    log = desktop.supervisor_log()
    assert log.count("webview2 runtime missing; desktop shell exits: ") == 1, log
    assert "the Microsoft Edge WebView2 Runtime is not installed" in log
    assert run.poll() is None, "the program waits for the user to read the message"
    desktop.screen.xdotool("windowfocus", "--sync", box.id, check=False)
    desktop.screen.xdotool("key", "--window", box.id, "Return")
    assert run.wait(30) == 3
    # Nothing else started: no runtime, no heartbeat.
    assert not (desktop.data / "supervisor" / "supervisor_heartbeat.json").exists()


def test_diagnostics_flag_writes_the_bundle_without_a_window(wine_desktop):
    """`korvel_operator.exe --diagnostics FILE`: the bundle (a non-ASCII name
    on the command line), no window, no runtime, exit 0."""
    desktop = wine_desktop
    folder = desktop.install("diagnostics")
    desktop.data.mkdir(parents=True)
    (desktop.data / ".env").write_text("API_KEY=sk-wine-bundle-0123456789\nMODEL_NAME=qwen-plus\n", "utf-8")
    (desktop.data / "logs").mkdir()
    (desktop.data / "logs" / "supervisor.log").write_text("[1.000] key sk-wine-bundle-0123456789 pasted\n", "utf-8")
    target = desktop.tmp / "诊断包.zip"
    env = {**desktop.env, "KORVEL_USER_DATA_DIR": windows_path(desktop.data)}
    done = subprocess.run(["wine", str(folder / "korvel_operator.exe"), "--diagnostics", windows_path(target)],
                          env=env, cwd=folder, capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    archive = zipfile.ZipFile(io.BytesIO(target.read_bytes()))
    files = {name: archive.read(name) for name in archive.namelist()}
    manifest = json.loads(files["manifest.json"])
    assert manifest["producer"] == "shell"
    platform = json.loads(files["platform.json"])
    assert platform["os"].startswith("Windows "), platform
    assert platform["web_view"]["kind"] == "WebView2"
    assert json.loads(files["settings.json"])["settings"]["API_KEY"] == "<secret set>"
    assert files["logs/supervisor.log"].startswith(b"[1.000] key <redacted> pasted\n")
    assert all(b"sk-wine-bundle-0123456789" not in content for content in files.values())
    assert not (desktop.data / "supervisor" / "supervisor_heartbeat.json").exists(), "no runtime was started"
    assert list(desktop.screen.windows_titled("Tarnbo")) == []
