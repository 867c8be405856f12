"""Request bodies are limited while they arrive, and input nested too deep
is refused with a message, against the real panel.

The attacks: a pre-login multipart upload streamed without a length, a
declared length far beyond any form, and JSON nested thousands deep."""

from __future__ import annotations

import json
import select
import socket
import time

import pytest

from http_edge.refusal import Refusal
from security.body_limit import MAX_JSON_DEPTH, PUBLIC_BODY_LIMIT, SIGNED_IN_BODY_LIMIT, JsonDepthScanner

TEMP_FILES_SETTING = "TMPDIR"


@pytest.fixture(scope="module")
def panel_with_watched_temp(tmp_path_factory):
    from conftest import start_panel_server

    temp = tmp_path_factory.mktemp("panel-temp")
    panel = start_panel_server(tmp_path_factory.mktemp("bodies") / "user-data", {TEMP_FILES_SETTING: str(temp)})
    panel.temp_dir = temp
    yield panel
    panel.stop()


def address(panel) -> tuple[str, int]:
    host, port = panel.url.removeprefix("http://").rsplit(":", 1)
    return host, int(port)


def read_answer(connection: socket.socket, timeout: float = 10.0) -> bytes:
    connection.settimeout(timeout)
    data = b""
    while True:
        try:
            chunk = connection.recv(65536)
        except (ConnectionResetError, socket.timeout):
            break
        if not chunk:
            break
        data += chunk
    return data


def test_a_streamed_pre_login_upload_is_refused_while_it_arrives(panel_with_watched_temp):
    panel = panel_with_watched_temp
    host, port = address(panel)
    boundary = "korvelboundary"
    head = (
        f"POST /api/login HTTP/1.1\r\nHost: {host}:{port}\r\nOrigin: {panel.url}\r\n"
        f"Content-Type: multipart/form-data; boundary={boundary}\r\nTransfer-Encoding: chunked\r\n\r\n"
    ).encode()
    part = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"email\"; filename=\"big.bin\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n").encode()
    chunk = b"x" * 16384
    planned = 256 * 1024 * 1024
    sent = 0
    answer = b""
    with socket.create_connection((host, port)) as connection:
        connection.sendall(head + f"{len(part):x}\r\n".encode() + part + b"\r\n")
        started = time.monotonic()
        try:
            while sent < planned and time.monotonic() - started < 60:
                readable, _, _ = select.select([connection], [], [], 0)
                if readable:
                    break
                connection.sendall(f"{len(chunk):x}\r\n".encode() + chunk + b"\r\n")
                sent += len(chunk)
        except (BrokenPipeError, ConnectionResetError):
            pass
        answer = read_answer(connection)
    assert sent < planned, "the panel read the whole upload"
    status_line, _, rest = answer.partition(b"\r\n")
    assert status_line.startswith(b"HTTP/1.1 413 "), answer[:200]
    assert b"connection: close" in rest.lower()
    body = json.loads(rest.split(b"\r\n\r\n", 1)[1])
    assert body == {"success": False, "code": "too_large", "message": "请求内容过大。"}
    # nothing of the upload reached the disk (the panel's other temporary files are no concern here)
    spilled = [path for path in panel.temp_dir.rglob("*") if path.is_file() and chunk in path.read_bytes()]
    assert spilled == []
    with panel.client() as client:
        assert client.get("/api/runtime/startup-health").status_code == 200


@pytest.mark.parametrize(
    ("path", "signed_in", "declared", "status"),
    [
        ("/api/login", False, PUBLIC_BODY_LIMIT + 1, 413),
        ("/api/login/one-time-link", False, 10 ** 9, 413),
        ("/api/logout", False, PUBLIC_BODY_LIMIT + 1, 413),
        ("/api/kb/import", True, SIGNED_IN_BODY_LIMIT + 1, 413),
        ("/api/settings/preferences", True, 10 ** 12, 413),
        ("/api/login", False, "12abc", 400),
    ],
)
def test_a_declared_length_beyond_the_limit_is_refused_before_the_body(panel_with_watched_temp, path, signed_in, declared, status):
    panel = panel_with_watched_temp
    host, port = address(panel)
    extra = ""
    if signed_in:
        with panel.client() as client:
            panel.login(client)
            extra = f"Cookie: korvel_session={client.cookies['korvel_session']}\r\nX-Korvel-Token: {client.headers['X-Korvel-Token']}\r\n"
    head = (
        f"POST {path} HTTP/1.1\r\nHost: {host}:{port}\r\nOrigin: {panel.url}\r\n{extra}"
        f"Content-Type: application/json\r\nContent-Length: {declared}\r\n\r\n"
    ).encode()
    with socket.create_connection((host, port)) as connection:
        connection.sendall(head)  # and not one byte of the body
        answer = read_answer(connection)
    assert answer.startswith(f"HTTP/1.1 {status} ".encode()), answer[:200]


def nested(depth: int) -> bytes:
    return b"[" * depth + b"]" * depth


@pytest.mark.parametrize("path", ["/api/settings/preferences", "/api/kb/save", "/api/business_alerts/save", "/api/items/save", "/api/qr_login/start"])
@pytest.mark.parametrize("depth", [MAX_JSON_DEPTH + 1, 5000, 50000])
def test_json_nested_too_deep_is_a_400_with_a_message(shared_panel, path, depth):
    with shared_panel.client() as client:
        shared_panel.login(client)
        answer = client.post(path, content=b'{"a": ' + nested(depth) + b"}", headers={"Content-Type": "application/json"})
        assert answer.status_code == 400, answer.text[:300]
        assert answer.json() == {"success": False, "code": "too_deep", "message": "请求内容嵌套过深，无法处理。"}
        assert client.get("/api/status").status_code == 200


def test_shallow_json_and_brackets_inside_strings_pass(shared_panel):
    with shared_panel.client() as client:
        shared_panel.login(client)
        text = json.dumps({"auto_start_reception": False, "manual_timeout_hours": 1, "note": "[" * 5000})
        answer = client.post("/api/settings/preferences", content=text, headers={"Content-Type": "application/json"})
        assert answer.status_code == 200, answer.text


@pytest.mark.parametrize(
    ("chunks", "refused"),
    [
        ([nested(MAX_JSON_DEPTH)], False),
        ([nested(MAX_JSON_DEPTH + 1)], True),
        ([b'{"a": "' + b"{" * 200 + b'"}'], False),
        ([b'{"a": "\\"' + b"[" * 200 + b'"}'], False),
        ([b"[" * 40, b"[" * 40], True),
        ([b'"[[[', b'[[[[' * 30 + b'"'], False),
        ([b'"\\', b'"' + b"[" * 100], False),
        ([b"[]" * 1000], False),
    ],
)
def test_json_depth_scanner_table(chunks, refused):
    scanner = JsonDepthScanner()
    try:
        for chunk in chunks:
            scanner.feed(chunk)
    except Refusal:
        assert refused
    else:
        assert not refused
