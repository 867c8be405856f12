"""The page-to-host bridge of the GTK backend in a real web view
(korvel_bridge_probe): promises, rejections, the access rule for remote
pages, and frames that try to reach the host."""

import json
import os
import subprocess
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

from desktop_session import wait_until

PROBE = Path(os.environ.get("KORVEL_BUILD_DIR", Path(__file__).resolve().parents[2] / "build" / "native")) \
    / "shell" / "tests" / "korvel_bridge_probe"

REMOTE_SCRIPT = """
const settle = (p) => p.then((value) => ({ok: true, value}), (error) => ({ok: false, error}));
const post = (name, body) => fetch('/result/' + name, {method: 'POST', body: JSON.stringify(body)});
"""

PAGES = {
    # Loaded over http from 127.0.0.1: the bridge serves it. Its frame, from another origin, must not get through.
    "/allowed": """<!doctype html><meta charset="utf-8"><body><script>%s
      (async () => {
        await post('allowed', {uri: location.href, echo: await settle(window.__VARNO__.invoke('echo', {c: 3}))});
        const frame = document.createElement('iframe');
        frame.src = 'http://localhost:%%PORT%%/frame';
        document.body.appendChild(frame);
        window.addEventListener('message', () => { location.href = 'http://localhost:%%PORT%%/denied'; });
      })();
    </script></body>""" % REMOTE_SCRIPT,
    "/frame": """<!doctype html><meta charset="utf-8"><script>%s
      (async () => {
        const handlers = window.webkit && window.webkit.messageHandlers;
        const channel = handlers && handlers.varno;
        const forged = channel
          ? await settle(channel.postMessage(JSON.stringify({token: 'guess', cmd: 'echo', args: {}})))
          : {ok: false, error: 'no channel'};
        await post('frame', {bridge: typeof window.__VARNO__, forged});
        parent.postMessage('done', '*');
      })();
    </script>""" % REMOTE_SCRIPT,
    # Loaded from another host name: refused.
    "/denied": """<!doctype html><meta charset="utf-8"><script>%s
      (async () => {
        const has = typeof window.__VARNO__ === 'object';
        await post('denied', {bridge: has, echo: has ? await settle(window.__VARNO__.invoke('echo', {})) : null});
      })();
    </script>""" % REMOTE_SCRIPT,
}


class PageServer:
    def __init__(self):
        self.results = {}
        server = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                body = PAGES.get(self.path)
                if body is None:
                    self.send_error(404)
                    return
                data = body.replace("%PORT%", str(server.port)).encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                server.results[self.path.rsplit("/", 1)[-1]] = json.loads(self.rfile.read(length))
                self.send_response(204)
                self.end_headers()

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def stop(self):
        self.httpd.shutdown()


@pytest.fixture
def pages():
    server = PageServer()
    yield server
    server.stop()


def test_bridge_serves_compiled_in_and_loopback_pages_only(desktop, pages):
    if not PROBE.exists():
        pytest.fail(f"korvel_bridge_probe is not built ({PROBE})")
    env = desktop.base_env()
    env["KORVEL_PROBE_NEXT"] = f"http://127.0.0.1:{pages.port}/allowed"
    probe = subprocess.Popen([str(PROBE)], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        stash = probe.stdout.readline().strip()
        assert stash.startswith("stash korvel://localhost/bridge_probe.html "), stash
        local = json.loads(stash.split(" ", 2)[2])
        assert local["echo"] == {"ok": True, "value": {"a": 1}}
        assert local["nested"] == {"ok": True, "value": {"b": 2}}
        assert local["no_args"] == {"ok": True, "value": {}}
        assert local["unknown"] == {"ok": False, "error": "command nope not found"}
        assert local["bad_name"] == {"ok": False, "error": "command name must be a non-empty string"}
        assert local["frozen"] is True
        # the window names itself to the panel (which words its login page by it)
        assert local["agent"].endswith(" KorvelDesktop/9.8.7"), local["agent"]
        assert local["forged"]["ok"] is False

        wait_until(lambda: "denied" in pages.results, 30, what="the remote pages' outcomes")
        allowed = pages.results["allowed"]
        assert allowed["echo"] == {"ok": True, "value": {"c": 3}}
        frame = pages.results["frame"]
        assert frame["bridge"] == "undefined"
        assert frame["forged"]["ok"] is False
        denied = pages.results["denied"]
        assert denied["echo"] == {"ok": False, "error": "command echo is not available to this page"}
    finally:
        probe.kill()
        probe.wait(10)
