"""Start-up health, the pages and the folder layout of an assembled runtime."""

from __future__ import annotations

import json
import shutil
import subprocess
import sys

from conftest import PANEL_ROOT, panel_environment


def test_health_is_ready_with_the_version(shared_panel):
    with shared_panel.client() as client:
        response = client.get("/api/runtime/startup-health")
    assert response.status_code == 200
    assert response.json() == {"status": "ok", "version": "0.1.36"}
    assert response.headers["cache-control"] == "no-store"


def test_health_is_not_ready_when_the_pages_are_missing(start_panel, tmp_path):
    empty = tmp_path / "no-web"
    empty.mkdir()
    panel = start_panel(expect_ready=False, KORVEL_WEB_DIR=str(empty))
    with panel.client() as client:
        response = client.get("/api/runtime/startup-health")
    assert response.status_code == 503
    assert response.json()["status"] == "unavailable"


def test_login_page_links_versioned_assets(shared_panel):
    with shared_panel.client() as client:
        page = client.get("/login").text
        version = page.split('src="/static/v/', 1)[1].split("/", 1)[0]
        assert version.startswith("0.1.36-")
        assert f'src="/static/v/{version}/login.js"' in page
        assert f"/static/v/{version}/login.css" in page
        for field in (
            'name="email" type="email" required',
            'name="password" type="password" required',
            'type="hidden" name="next"',
        ):
            assert field in page
        script = client.get(f"/static/v/{version}/login.js")
        assert script.headers["content-type"].startswith(("application/javascript", "text/javascript"))


def test_assembled_runtime_folder_finds_its_pages_next_to_the_panel(start_panel, tmp_path):
    runtime = tmp_path / "runtime"
    for folder in ("launcher", "panel", "web"):
        shutil.copytree(
            PANEL_ROOT.parent / folder,
            runtime / folder,
            ignore=shutil.ignore_patterns("tests", "__pycache__", "CMakeLists.txt"),
        )
    panel = start_panel(panel_root=runtime / "panel")
    with panel.client() as client:
        page = client.get("/login")
    assert page.status_code == 200 and "登录工作台" in page.text


def run_probe(module: str, env: dict[str, str], *arguments: str) -> subprocess.CompletedProcess:
    code = f"import sys; from scripts.{module} import main; sys.exit(main())"
    return subprocess.run(
        [sys.executable, "-c", code, *arguments], cwd=PANEL_ROOT, env=env, capture_output=True, text=True, timeout=30
    )


def test_probe_tools_parse_their_own_arguments(tmp_path):
    env = panel_environment(tmp_path / "user-data", {"COOKIES_STR": "unb=1"})
    report = run_probe("probe_marketplace_items", env, "--limit", "7", "--item", "42")
    record = json.loads(report.stdout)
    assert record["arguments"] == {"limit": 7, "item": "42"}
    assert record["cookies_configured"] is True
    assert "unb=1" not in report.stdout

    refused = run_probe("probe_marketplace_history", env, "--limit", "0")
    assert refused.returncode == 2
    assert "--limit must be between 1 and 200" in refused.stderr


def test_health_proves_the_panels_identity_for_a_fresh_nonce(shared_panel):
    from security.panel_identity import identity_proof

    secret = shared_panel.settings()["PANEL_IDENTITY_SECRET"]
    with shared_panel.client() as client:
        nonces = ["a" * 64, "0123456789abcdef", "Z_-" * 10]
        for nonce in nonces:
            answer = client.get("/api/runtime/startup-health", params={"nonce": nonce}).json()
            assert answer["proof"] == identity_proof(secret, nonce)
        assert answer["status"] == "ok"
        # No nonce, or one that is no nonce: no proof.
        for params in ({}, {"nonce": "short"}, {"nonce": "x" * 129}, {"nonce": "a b" * 8}):
            assert "proof" not in client.get("/api/runtime/startup-health", params=params).json()
