"""Cookies that other pages of 127.0.0.1 can set never sign the seller out.

Every page on any port of 127.0.0.1 shares the panel's cookie jar. Each row
is a Cookie header such a page can make the browser send, with the seller's
real session in it (``{session}``); against the real panel the session must
still open the workbench's API and still pass the request-token check."""

from __future__ import annotations

import httpx
import pytest

from security.request_guard import request_token_for
from utils.cookie_header import cookie_values

ALONGSIDE_THE_SESSION = [
    pytest.param("tossed; korvel_session={session}", id="bare-word-before"),
    pytest.param("korvel_session={session}; tossed", id="bare-word-after"),
    pytest.param("=; korvel_session={session}", id="empty-name"),
    pytest.param('a="unterminated; korvel_session={session}', id="open-quote"),
    pytest.param("x=[a,b]{{c}}; y=a b; korvel_session={session}", id="odd-characters"),
    pytest.param("$Version=1; korvel_session={session}; $Path=/", id="rfc2109-attributes"),
    pytest.param(";;  ; korvel_session={session};", id="empty-pieces"),
    pytest.param("korvel_session=planted-by-another-port; korvel_session={session}", id="shadowing-same-name"),
    pytest.param("korvel_session=; korvel_session={session}", id="empty-same-name"),
    pytest.param("\u00e9=\u00fc; korvel_session={session}", id="latin-1-bytes"),
    pytest.param("korvel_session={session}\t; other=1", id="tab-after-value"),
]

WITHOUT_A_SESSION = [
    pytest.param("korvel_session", id="name-without-equals"),
    pytest.param("xkorvel_session={session}", id="longer-name"),
    pytest.param("korvel_session=", id="empty-value"),
    pytest.param("tossed", id="bare-word-only"),
]


@pytest.fixture(scope="module")
def signed_in(shared_panel):
    with shared_panel.client() as client:
        assert shared_panel.login(client).status_code == 200
        session = client.cookies["korvel_session"]
    return session, request_token_for(session, shared_panel.settings()["PANEL_SESSION_SECRET"])


def raw_client(panel, cookie_header: str) -> httpx.Client:
    # the header goes out byte for byte, as the browser would send it
    return httpx.Client(
        base_url=panel.url,
        trust_env=False,
        timeout=10,
        headers={"Origin": panel.url, "Cookie": cookie_header.encode("latin-1")},
    )


@pytest.mark.parametrize("shape", ALONGSIDE_THE_SESSION)
def test_foreign_cookie_shapes_leave_the_session_working(shared_panel, signed_in, shape):
    session, request_token = signed_in
    with raw_client(shared_panel, shape.format(session=session)) as client:
        summary = client.get("/api/settings/summary")
        assert summary.status_code == 200, summary.text
        assert client.get("/", follow_redirects=False).status_code == 200
        # the page learns the token of the session that really signed it in
        assert client.get("/api/session/request-token").json()["request_token"] == request_token
        saved = client.post(
            "/api/settings/preferences",
            json={"auto_start_reception": False, "manual_timeout_hours": 1},
            headers={"X-Korvel-Token": request_token},
        )
        assert saved.status_code == 200, saved.text


@pytest.mark.parametrize("shape", WITHOUT_A_SESSION)
def test_shapes_without_a_session_cookie_are_not_signed_in(shared_panel, signed_in, shape):
    session, _ = signed_in
    with raw_client(shared_panel, shape.format(session=session)) as client:
        answer = client.get("/api/settings/summary")
        assert answer.status_code == 401 and answer.json()["code"] == "auth_required"


@pytest.mark.parametrize(
    ("header", "values"),
    [
        ("a=1; korvel_session=t; b=2", ["t"]),
        ("tossed; korvel_session=t", ["t"]),
        ("korvel_session=x; korvel_session=t", ["x", "t"]),
        ("korvel_session=a=b", ["a=b"]),
        ('korvel_session="q"', ['"q"']),
        (" korvel_session = t ", ["t"]),
        ("korvel_session", []),
        ("", []),
        ("Korvel_Session=t", []),
    ],
)
def test_cookie_reading_table(header, values):
    assert cookie_values(header, "korvel_session") == values
