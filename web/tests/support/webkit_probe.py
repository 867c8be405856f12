"""Drives the workbench in WebKitGTK, the desktop shell's web engine on Linux.

Usage: webkit_probe.py PANEL_URL EMAIL PASSWORD  (with DISPLAY set)

Signs in through the login page, waits for the workbench frame, starts and
stops the reception with its buttons, and prints one JSON line with what it
saw: {"steps": [...], "errors": [...]}. Exit code 0 when the run finished,
1 when a step timed out.
"""

from __future__ import annotations

import json
import sys
import time

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

ERROR_RECORDER = """
window.__probeErrors = [];
addEventListener('error', (e) => window.__probeErrors.push(String(e.message)));
addEventListener('unhandledrejection', (e) => window.__probeErrors.push(String(e.reason)));
"""

STEP_TIMEOUT = 30.0


class Probe:
    def __init__(self, url: str, email: str, password: str) -> None:
        self.url = url.rstrip("/")
        self.email = email
        self.password = password
        self.steps: list[dict] = []
        self.errors: list[str] = []
        self.failed = ""
        self.checking = False
        manager = WebKit2.UserContentManager()
        manager.add_script(WebKit2.UserScript(
            ERROR_RECORDER, WebKit2.UserContentInjectedFrames.TOP_FRAME,
            WebKit2.UserScriptInjectionTime.START, None, None))
        self.view = WebKit2.WebView.new_with_user_content_manager(manager)
        self.window = Gtk.OffscreenWindow()
        self.window.set_default_size(1280, 800)
        self.window.add(self.view)
        self.window.show_all()
        self.plan = [
            ("login page", "document.getElementById('login-form')?.dataset.ready === '1'", self.submit_login),
            ("workbench ready", "document.body.classList.contains('is-ready')", None),
            ("status shown", "document.getElementById('status-label').textContent.trim() === '客服未开启'",
             "document.getElementById('btn-start').click()"),
            ("bot running", "document.getElementById('status-label').textContent.trim() === '消息连接失败'",
             "document.getElementById('btn-stop').click()"),
            ("bot stopped", "document.getElementById('status-label').textContent.trim() === '客服未开启'"
             " && document.getElementById('btn-stop').hidden", "window.korvelWorkbench.switchTab('kb')"),
            ("tab switched", "document.getElementById('topbar-title').textContent.trim() === '常见问答库'", None),
        ]

    def submit_login(self) -> str:
        return (
            f"document.getElementById('login-email').value = {json.dumps(self.email)};"
            f"document.getElementById('login-password').value = {json.dumps(self.password)};"
            "document.getElementById('login-submit').click();"
        )

    def run(self) -> int:
        self.view.load_uri(self.url + "/")
        self.step_started = time.monotonic()
        GLib.timeout_add(200, self.tick)
        Gtk.main()
        print(json.dumps({"steps": self.steps, "errors": self.errors, "failed": self.failed}, ensure_ascii=False))
        return 1 if self.failed else 0

    def evaluate(self, script: str, then) -> None:
        def finished(view, result):
            try:
                value = view.run_javascript_finish(result).get_js_value()
                then(value.to_string() if not value.is_undefined() else "")
            except GLib.Error as error:
                then(f"error: {error.message}")
        self.view.run_javascript(script, None, finished)

    def tick(self) -> bool:
        if not self.plan:
            self.evaluate("JSON.stringify(window.__probeErrors || [])", self.finish)
            return False
        name, condition, action = self.plan[0]
        if time.monotonic() - self.step_started > STEP_TIMEOUT:
            self.failed = name
            self.evaluate("JSON.stringify(window.__probeErrors || [])", self.finish)
            return False

        if self.checking:
            return True
        self.checking = True

        def checked(value: str) -> None:
            self.checking = False
            if value != "true" or not self.plan or self.plan[0][0] != name:
                return
            self.steps.append({"step": name, "url": self.view.get_uri()})
            self.plan.pop(0)
            self.step_started = time.monotonic()
            script = action() if callable(action) else action
            if script:
                self.evaluate(script, lambda _: None)

        self.evaluate(f"String(Boolean({condition}))", checked)
        return True

    def finish(self, errors_json: str) -> None:
        try:
            self.errors = json.loads(errors_json)
        except ValueError:
            self.errors = [errors_json]
        Gtk.main_quit()


if __name__ == "__main__":
    sys.exit(Probe(*sys.argv[1:4]).run())
