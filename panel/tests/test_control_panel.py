"""The launcher's way into the panel (``control_panel``), against the real modules."""

from __future__ import annotations

import os

import pytest

import control_panel
from reply.model_client import BotConfigurationError


@pytest.mark.parametrize(
    ("public_url", "problem"),
    [
        ("https://mobile-selftest.example.com", ""),
        ("http://mobile-selftest.example.com", "mobile health marker cannot be created"),
        ("", "mobile health marker cannot be created"),
    ],
)
def test_mobile_access_problem_checks_route_and_marker(isolated_environ, public_url, problem):
    assert control_panel.mobile_access_problem(public_url) == problem


def test_mobile_access_problem_names_a_health_route_that_needs_a_login(isolated_environ, monkeypatch):
    monkeypatch.setattr(control_panel, "is_public_path", lambda path: False)
    assert control_panel.mobile_access_problem("https://shop.example.com") == "public mobile health route is missing"


def test_check_reply_bot_raises_what_the_bot_says_about_its_settings(isolated_environ):
    os.environ.pop("API_KEY", None)
    with pytest.raises(BotConfigurationError, match="API_KEY"):
        control_panel.check_reply_bot()
    os.environ.update({"API_KEY": "sk-test", "MODEL_BASE_URL": "https://model.test/v1"})
    control_panel.check_reply_bot()


def test_stop_services_stops_the_tunnel_even_when_the_bot_stop_fails(isolated_environ, monkeypatch):
    calls = []

    class FailingBotService:
        def stop(self, **_):
            calls.append("bot")
            raise RuntimeError("bot stop failed")

    class Tunnel:
        def stop(self):
            calls.append("tunnel")
            raise RuntimeError("tunnel stop failed")

    monkeypatch.setattr(control_panel, "get_bot_service", FailingBotService)
    monkeypatch.setattr(control_panel, "mobile_access_manager", Tunnel())
    control_panel.stop_services()
    assert calls == ["bot", "tunnel"]


def test_runtime_paths_follow_the_user_data_root(isolated_environ):
    paths = control_panel.runtime_paths()
    assert (paths.root, paths.supervisor_dir) == (isolated_environ, isolated_environ / "supervisor")
