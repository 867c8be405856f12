"""No local program can lock the seller out of their own workbench.

The attacks run against the real panel from this machine's loopback
addresses; afterwards the shell's sign-in (a one-time link asked for with
the administrator key, then opened) and the login verification (a login
with the key) still work, while guesses of the seller's password stay
limited."""

from __future__ import annotations

import httpx
import pytest

from authentication.access import account_key, client_key, is_loopback_address
from panel_settings import get_settings

SELLER_PASSWORD = "seller-password-7"


def from_address(panel, address: str) -> httpx.Client:
    """A client whose connections leave from ``address`` (any 127.x works on loopback)."""
    return httpx.Client(
        base_url=panel.url,
        trust_env=False,
        timeout=10,
        headers={"Origin": panel.url},
        transport=httpx.HTTPTransport(local_address=address),
    )


def shell_signs_in(panel) -> None:
    """What the desktop shell does after the panel proved its identity."""
    with panel.client() as shell:
        made = shell.post(
            "/api/login/one-time-link",
            content=f"email={panel.admin_email}&password={panel.admin_password}&next=%2F",
            headers={"Content-Type": "application/x-www-form-urlencoded;charset=UTF-8"},
        )
        assert made.status_code == 200, made.text
    with panel.client() as window:
        opened = window.get(made.json()["url"])
        assert opened.headers["location"] == "/"
        assert window.get("/api/status").status_code == 200
    with panel.client() as verifier:
        assert panel.login(verifier).status_code == 200
        assert verifier.get("/api/status").status_code == 200


@pytest.fixture
def panel(start_panel):
    panel = start_panel()
    with panel.client() as setup:
        panel.login(setup)
        answer = setup.post("/api/account/password", json={"current_password": panel.admin_password, "new_password": SELLER_PASSWORD})
        assert answer.json()["success"] is True
    return panel


def test_plain_gets_of_guessed_links_lock_nobody_out(panel):
    with panel.client(headers={}) as program:
        for number in range(12):
            refused = program.get(f"/login/once?token=guess-{number}")
            assert refused.headers["location"] == "/login?reason=link"
    shell_signs_in(panel)
    # nothing was counted: the seller's own password still works at once
    with panel.client() as browser:
        signed = browser.post("/api/login", data={"email": panel.admin_email, "password": SELLER_PASSWORD})
        assert signed.status_code == 200


def test_wrong_passwords_from_many_loopback_addresses_leave_the_shell_its_sign_in(panel):
    statuses = []
    for number in range(2, 26):
        with from_address(panel, f"127.0.0.{number}") as program:
            statuses.append(program.post("/api/login", data={"email": panel.admin_email, "password": f"guess-{number}"}).status_code)
    # every loopback address is one client: five guesses, then the lock
    assert statuses[:4] == [401] * 4 and set(statuses[4:]) == {429}, statuses
    with from_address(panel, "127.0.0.99") as program:
        assert program.post("/api/login", data={"email": panel.admin_email, "password": SELLER_PASSWORD}).status_code == 429
    shell_signs_in(panel)
    # the key did not reopen guessing
    with panel.client() as program:
        assert program.post("/api/login", data={"email": panel.admin_email, "password": "again"}).status_code == 429


def test_a_short_hand_made_administrator_key_is_limited_like_a_password(tmp_path):
    from conftest import start_panel_server

    root = tmp_path / "user-data"
    root.mkdir()
    (root / ".env").write_text("ADMIN_MASTER_KEY=short-key-1\n")
    panel = start_panel_server(root)
    try:
        assert panel.admin_password == "short-key-1"
        with panel.client() as program:
            for _ in range(5):
                program.post("/api/login", data={"email": panel.admin_email, "password": "guess"})
            assert panel.login(program).status_code == 429
    finally:
        panel.stop()


@pytest.mark.parametrize(
    ("address", "tunnel", "key", "channel"),
    [
        ("127.0.0.1", False, "loopback", "local"),
        ("127.3.4.5", False, "loopback", "local"),
        ("::1", False, "loopback", "local"),
        ("::ffff:127.0.0.2", False, "loopback", "local"),
        ("127.0.0.1", True, "tunnel:203.0.113.9", "tunnel"),
        ("192.0.2.10", False, "192.0.2.10", "remote"),
    ],
)
def test_client_and_account_keys_table(isolated_environ, address, tunnel, key, channel):
    scope = {"client": (address, 40000), "server": ("127.0.0.1", 8765)}
    headers = {"cf-connecting-ip": "203.0.113.9"} if tunnel else {}
    client = client_key(scope, headers, from_tunnel=lambda _: tunnel)
    assert client == key
    assert is_loopback_address(address) is (address != "192.0.2.10")
    settings = get_settings()
    assert account_key(settings, settings.admin_login_email.upper(), client) == f"account:{settings.admin_login_email.casefold()}:{channel}"
