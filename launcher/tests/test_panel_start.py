"""Panel start, readiness wait and the daemon wait, against a stand-in panel
on a free port."""

from __future__ import annotations

import json
import signal
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs

import pytest

from conftest import FAKE_IDENTITY_SECRET, http_status, identity_proof, run_launcher, start_launcher, wait_for


def served_ready(panel) -> bool:
    return any(event["event"] == "health" and event["status"] == 200 for event in panel.events())


def test_startup_calls_in_order_then_daemon_wait_stops_services_and_removes_marker(fake_panel, processes):
    process = start_launcher(fake_panel.env, "--daemon")
    processes.append(process)
    assert wait_for(lambda: http_status(fake_panel.port) == 200, timeout=15)
    time.sleep(0.5)
    assert process.poll() is None, "the daemon wait must keep the launcher running"

    fake_panel.marker.touch()
    marked = time.monotonic()
    out, err = process.communicate(timeout=10)
    assert process.returncode == 0, err
    assert time.monotonic() - marked < 1.0
    assert not fake_panel.marker.exists()
    assert (out, err) == (b"", b"")
    names = fake_panel.event_names()
    assert names[:3] == ["prepare_runtime", "load_runtime_env", "load_app"]
    assert names[-1] == "stop_services"


def test_failing_stop_calls_are_ignored(fake_panel, processes):
    process = start_launcher(fake_panel.env | {"FAKE_STOP_FAILS": "1", "KORVEL_DAEMON": "1"})
    processes.append(process)
    assert wait_for(lambda: http_status(fake_panel.port) == 200, timeout=15)
    fake_panel.marker.touch()
    process.communicate(timeout=10)
    assert process.returncode == 0
    assert fake_panel.event_names()[-1:] == ["stop_services"]
    assert not fake_panel.marker.exists()


def test_health_answering_503_is_not_ready_and_probing_goes_on(fake_panel, processes):
    process = start_launcher(fake_panel.env | {"FAKE_HEALTH_503_COUNT": "4"}, "--headless")
    processes.append(process)
    assert wait_for(lambda: served_ready(fake_panel), timeout=15)
    statuses = [event["status"] for event in fake_panel.events() if event["event"] == "health"]
    assert statuses == [503, 503, 503, 503, 200]
    fake_panel.marker.touch()
    process.communicate(timeout=10)
    assert process.returncode == 0


def test_marker_created_while_starting_is_acted_on_after_the_start(fake_panel, processes):
    fake_panel.marker.parent.mkdir(parents=True)
    fake_panel.marker.touch()
    process = start_launcher(fake_panel.env | {"FAKE_HEALTH_503_COUNT": "5"}, "--daemon")
    processes.append(process)
    process.communicate(timeout=20)
    assert process.returncode == 0
    events = fake_panel.events()
    ready_at = next(e["t"] for e in events if e["event"] == "health" and e["status"] == 200)
    stopped_at = next(e["t"] for e in events if e["event"] == "stop_services")
    assert ready_at <= stopped_at
    assert not fake_panel.marker.exists()


@pytest.mark.parametrize(
    ("signal_number", "stops_services"),
    [
        (signal.SIGTERM, True),  # the shell's parent-death signal: handled like the marker
        (signal.SIGINT, False),  # Ctrl+C: ends quietly
    ],
)
def test_signals_end_the_daemon_wait_with_exit_code_0(fake_panel, processes, signal_number, stops_services):
    process = start_launcher(fake_panel.env, "--daemon")
    processes.append(process)
    assert wait_for(lambda: http_status(fake_panel.port) == 200, timeout=15)
    process.send_signal(signal_number)
    out, err = process.communicate(timeout=10)
    assert (process.returncode, out, err) == (0, b"", b"")
    assert (fake_panel.event_names()[-1:] == ["stop_services"]) is stops_services


def health_server(port: int, secret: str | None) -> ThreadingHTTPServer:
    """A server answering 200 on the health path; with `secret` it proves
    its identity like a panel of that user-data root."""

    class Handler(BaseHTTPRequestHandler):
        def do_GET(self):  # noqa: N802 (http.server's naming)
            path, _, query = self.path.partition("?")
            nonce = parse_qs(query).get("nonce", [""])[0]
            body = b"{}"
            if secret is not None and nonce:
                body = json.dumps({"status": "ok", "proof": identity_proof(secret, nonce)}).encode()
            self.send_response(200 if path == "/api/runtime/startup-health" else 404)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


@pytest.mark.parametrize("secret", [None, "the secret of another user-data root"])
def test_a_foreign_server_answering_200_makes_the_port_busy(fake_panel, secret):
    server = health_server(fake_panel.port, secret)
    try:
        started = time.monotonic()
        result = run_launcher(fake_panel.env, "--daemon")
        elapsed = time.monotonic() - started
    finally:
        server.shutdown()
        server.server_close()
    assert result.returncode == 1
    assert result.stderr.decode() == (
        f"端口 {fake_panel.port} 已被占用，但 http://127.0.0.1:{fake_panel.port}/api/runtime/startup-health"
        " 不可用。请先关闭旧面板进程。\n"
    )
    assert elapsed < 5
    assert "panel_app_imported" not in fake_panel.event_names()


def test_a_ready_panel_is_reused_and_nothing_is_started(fake_panel, processes):
    server = health_server(fake_panel.port, FAKE_IDENTITY_SECRET)
    try:
        process = start_launcher(fake_panel.env, "--daemon")
        processes.append(process)
        assert wait_for(lambda: "load_runtime_env" in fake_panel.event_names(), timeout=10)
        time.sleep(0.5)
        fake_panel.marker.touch()
        process.communicate(timeout=10)
        assert process.returncode == 0
        assert "load_app" not in fake_panel.event_names()
        assert fake_panel.event_names()[-1:] == ["stop_services"]
    finally:
        server.shutdown()
        server.server_close()


def test_port_taken_by_another_program_fails_at_once(fake_panel):
    with socket.socket() as squatter:
        squatter.bind(("127.0.0.1", fake_panel.port))
        squatter.listen(8)  # accepts connections, never answers
        started = time.monotonic()
        result = run_launcher(fake_panel.env, "--daemon")
        elapsed = time.monotonic() - started
    assert result.returncode == 1
    assert result.stderr.decode() == (
        f"端口 {fake_panel.port} 已被占用，但 http://127.0.0.1:{fake_panel.port}/api/runtime/startup-health"
        " 不可用。请先关闭旧面板进程。\n"
    )
    assert elapsed < 5, "must not wait for the readiness limit"
    assert "load_app" not in fake_panel.event_names()


def test_panel_never_ready_times_out_after_15_seconds(fake_panel):
    started = time.monotonic()
    result = run_launcher(fake_panel.env | {"FAKE_HEALTH_503_COUNT": "-1"}, "--daemon", timeout=40)
    elapsed = time.monotonic() - started
    assert result.returncode == 1
    assert result.stderr.decode() == (
        f"Panel 后台启动超时：http://127.0.0.1:{fake_panel.port}/api/runtime/startup-health\n"
    )
    assert 15 <= elapsed < 19
    statuses = [event["status"] for event in fake_panel.events() if event["event"] == "health"]
    assert len(statuses) > 40 and set(statuses) == {503}


@pytest.mark.parametrize(
    ("environ", "removed", "message"),
    [
        (
            {"FAKE_PREPARE_ERROR": "schema version 2 failed: disk full"},
            None,
            "RuntimeError: schema version 2 failed: disk full",
        ),
        ({}, "control_panel.py", "No module named 'control_panel'"),
    ],
)
def test_startup_call_failure_ends_with_its_error(fake_panel, environ, removed, message):
    if removed:
        fake_panel.remove(removed)
    result = run_launcher(fake_panel.env | environ, "--daemon")
    assert result.returncode == 1
    assert message in result.stderr.decode()
    assert "load_app" not in fake_panel.event_names()


def test_a_burst_of_termination_signals_still_ends_the_daemon_wait(fake_panel, processes):
    # A shell that dies passes its parent-death signal on once for every one
    # of its threads that ends, so the launcher sees SIGTERM several times in
    # a row, possibly while it is handling the first one.
    process = start_launcher(fake_panel.env, "--daemon")
    processes.append(process)
    assert wait_for(lambda: http_status(fake_panel.port) == 200, timeout=15)
    for _ in range(400):
        if process.poll() is not None:
            break
        process.send_signal(signal.SIGTERM)
        time.sleep(0.0002)
    process.communicate(timeout=10)
    # A signal that comes after the interpreter has begun to end takes the
    # default action: the exit status does not matter, the stop does.
    assert process.returncode in (0, -signal.SIGTERM)
    assert fake_panel.event_names()[-1:] == ["stop_services"]
