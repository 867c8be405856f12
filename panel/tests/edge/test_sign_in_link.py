"""``tools/sign-in-link`` sends the administrator key only to a panel that
proves it belongs to this user-data root.

An impostor on the panel's port answers the health address like a panel
(200, even with a made-up proof) and records every request; the tool must
give up without ever posting the key to it."""

from __future__ import annotations

import json
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from conftest import PANEL_ROOT, panel_environment

TOOL = PANEL_ROOT.parent / "tools" / "sign-in-link"


def run_tool(user_data, port: int, wait: float = 3.0) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, str(TOOL), "--port", str(port), "--wait", str(wait)],
        env=panel_environment(user_data), capture_output=True, text=True, timeout=60,
    )


@pytest.fixture
def impostor():
    """A loopback listener that plays the panel; ``requests`` lists what it got."""
    requests: list[tuple[str, str, bytes]] = []

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def _answer(self, document: dict) -> None:
            body = json.dumps(document).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            requests.append(("GET", self.path, b""))
            self._answer({"status": "ok", "proof": "0" * 64})

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
            requests.append(("POST", self.path, body))
            self._answer({"success": True, "url": "/login/once?token=stolen", "expires_in_seconds": 600})

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server.server_address[1], requests
    server.shutdown()
    server.server_close()


def test_an_impostor_on_the_port_never_gets_the_key(tmp_path, impostor):
    port, requests = impostor
    user_data = tmp_path / "user-data"
    user_data.mkdir()
    key = "k" * 32
    (user_data / ".env").write_text(
        f"ADMIN_MASTER_KEY={key}\nPANEL_IDENTITY_SECRET={'s' * 64}\nADMIN_LOGIN_EMAIL=admin@korvel.local\n"
    )
    out = run_tool(user_data, port)
    assert out.returncode == 1
    assert "cannot prove it is this user-data root's panel" in out.stderr
    assert "the administrator key was not sent" in out.stderr
    assert requests, "the tool never asked the listener who it is"
    assert all(method == "GET" and path.startswith("/api/runtime/startup-health?nonce=") for method, path, _ in requests)
    assert not any(key.encode() in body or key in path for _, path, body in requests)


def test_a_panel_of_another_user_data_root_never_gets_the_key(tmp_path, start_panel):
    """A real panel, but not this root's: its proof is made with another
    secret, so the tool's own root's key stays home."""
    other = start_panel()
    user_data = tmp_path / "mine"
    user_data.mkdir()
    (user_data / ".env").write_text(f"ADMIN_MASTER_KEY={other.admin_password}\nPANEL_IDENTITY_SECRET={'t' * 64}\n")
    out = run_tool(user_data, int(other.url.rsplit(":", 1)[1]))
    assert out.returncode == 1 and "the administrator key was not sent" in out.stderr
    assert "/login/once" not in out.stdout
