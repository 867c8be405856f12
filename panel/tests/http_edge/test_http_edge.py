"""The HTTP edge every route shares, against the real panel over loopback:
bodies are read with a size limit (also without a declared length), a body
that cannot be parsed gets one refusal on every route, and each area's
refusal becomes the same JSON answer with its status and code."""

from __future__ import annotations

import pytest


@pytest.fixture(scope="module")
def client(shared_panel):
    with shared_panel.client() as http:
        shared_panel.login(http)
        yield http


SECURITY_HEADERS = {"x-frame-options": "DENY", "x-content-type-options": "nosniff", "cache-control": "no-store"}


def assert_refusal(response, status: int, code: str, message: str | None = None) -> None:
    assert response.status_code == status, response.text
    document = response.json()
    assert document["success"] is False and document["code"] == code, document
    assert document["message"]
    if message is not None:
        assert document["message"] == message
    for name, value in SECURITY_HEADERS.items():
        assert response.headers.get(name) == value, name


JSON_ROUTES = [
    "/api/settings/preferences",
    "/api/business_alerts/save",
    "/api/items/save",
    "/api/kb/save",
    "/api/runtime/keepalive",
    "/api/qr_login/cancel",
    "/api/account/password",
]


@pytest.mark.parametrize("path", JSON_ROUTES)
@pytest.mark.parametrize("body", [b"{not json", b"[1, 2]", b"\xff\xfe", b'"text"'], ids=["broken", "list", "bytes", "text"])
def test_a_body_that_is_no_json_object_gets_one_refusal(client, path, body):
    response = client.post(path, content=body, headers={"Content-Type": "application/json"})
    assert_refusal(response, 400, "bad_request", "请求格式不正确。")


def chunks(size: int, piece: int = 64 * 1024):
    sent = 0
    while sent < size:
        yield b" " * min(piece, size - sent)
        sent += piece


@pytest.mark.parametrize("path, limit", [
    ("/api/settings/preferences", 1024 * 1024),
    ("/api/items/save", 256 * 1024),
    ("/api/business_alerts/save", 512 * 1024),
    ("/api/reply-rules", 1024 * 1024),
])
@pytest.mark.parametrize("declared", [True, False], ids=["with-length", "chunked"])
def test_a_body_over_the_limit_is_refused(client, path, limit, declared):
    size = limit + 1
    content = b" " * size if declared else chunks(size)
    response = client.post(path, content=content, headers={"Content-Type": "application/json"})
    assert_refusal(response, 413, "too_large", "请求内容过大。")
    # a body just under the limit is read (and then judged by the area)
    under = client.post(path, content=b"{}" + b" " * (limit - 2), headers={"Content-Type": "application/json"})
    assert under.status_code != 413


@pytest.mark.parametrize("call, status, code", [
    (lambda c: c.post("/api/reply-rules", data={"pattern": ""}), 400, "rule_invalid"),
    (lambda c: c.post("/api/reply-rules/99999/delete"), 404, "not_found"),
    (lambda c: c.post("/api/reply-rules/test", data={"text": " "}), 400, "rule_invalid"),
    (lambda c: c.get("/api/prompts/get", params={"name": "../x.txt"}), 400, "template_invalid"),
    (lambda c: c.post("/api/items/save", json={"item_id": ""}), 400, "item_invalid"),
    (lambda c: c.post("/api/items/save", json={"item_id": "not-synced"}), 404, "item_invalid"),
    (lambda c: c.post("/api/business_alerts/save", json={"rules": [{"name": "bad name!"}]}), 400, "alert_config_invalid"),
    (lambda c: c.get("/api/conversations/unknown-1/history"), 404, "not_found"),
    (lambda c: c.get("/api/commands/x/status"), 404, "not_found"),
    (lambda c: c.get("/api/conversations", params={"limit": "many"}), 400, "bad_request"),
    (lambda c: c.get("/api/logs", params={"source": "bot"}, headers={"X-Korvel-View": "customer"}), 403, "developer_only"),
])
def test_area_refusals_answer_in_one_shape(client, call, status, code):
    assert_refusal(call(client), status, code)


def test_knowledge_base_refusals_keep_their_detail(client):
    response = client.post("/api/kb/save", json={"account_scope": "not-this-one", "pairs": []})
    assert response.status_code in (400, 409)
    document = response.json()
    assert document["success"] is False and document["detail"], document


def test_the_preferences_route_is_the_one_with_the_order_message(client):
    document = client.get("/api/settings/preferences").json()
    assert {"auto_start_reception", "manual_timeout_hours", "post_order_reply_enabled"} <= set(document["preferences"])
    refused = client.post("/api/settings/preferences", json={"auto_start_reception": "yes", "manual_timeout_hours": 3})
    assert refused.status_code == 400 and set(refused.json()["errors"]) == {"auto_start_reception", "manual_timeout_hours"}
