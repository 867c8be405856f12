"""A broken panel still gets a diagnostics bundle: the real shell runs the
real runtime, whose panel cannot start (its database is not a database);
`korvel_operator --diagnostics FILE`, run beside it, writes the bundle with
the panel's failure in the supervisor log and none of the settings' secrets."""

from __future__ import annotations

import io
import json
import re
import subprocess
import zipfile

from desktop_session import DesktopSession, wait_until
from test_panel_gate import quit_from_tray
from test_supervision import data_root, start_product

SECRETS = {
    "ADMIN_MASTER_KEY": "admin-key-for-the-bundle-test",
    "PANEL_SESSION_SECRET": "session-secret-for-the-bundle-test-0123456789",
    "PANEL_IDENTITY_SECRET": "identity-secret-for-the-bundle-test-0123456789",
    "API_KEY": "sk-bundle-test-9876543210",
}
FAILURE = "Panel 后台启动失败"


def test_a_broken_panel_still_gets_a_bundle_from_the_shell(desktop: DesktopSession, tmp_path):
    root = data_root(desktop)
    (root / "data").mkdir(parents=True)
    (root / "data" / "panel.db").write_bytes(b"this is not a database\n" * 64)
    (root / ".env").write_text("".join(f"{k}={v}\n" for k, v in SECRETS.items()), "utf-8")
    (root / "logs").mkdir()
    (root / "logs" / "support.log").write_text(f"the seller pasted {SECRETS['API_KEY']} here\n", "utf-8")

    run = start_product(desktop)
    wait_until(lambda: FAILURE in (root / "logs" / "supervisor.log").read_text("utf-8", "replace")
               if (root / "logs" / "supervisor.log").exists() else False, 60, what="the panel's start to fail")

    target = tmp_path / "诊断包.zip"
    done = subprocess.run([str(desktop.shell_exe), "--diagnostics", str(target)], env=desktop.base_env(),
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert run.running(), "the running shell is left alone"

    archive = zipfile.ZipFile(io.BytesIO(target.read_bytes()))
    files = {name: archive.read(name) for name in archive.namelist()}
    manifest = json.loads(files["manifest.json"])
    assert manifest["producer"] == "shell"
    assert manifest["user_data_root"] == str(root)
    assert FAILURE in files["logs/supervisor.log"].decode("utf-8")
    assert files["logs/support.log"] == b"the seller pasted <redacted> here\n"
    assert json.loads(files["supervisor/supervisor_heartbeat.json"])["role"] == "supervisor"
    platform = json.loads(files["platform.json"])
    assert platform["web_view"]["kind"] == "WebKitGTK"
    assert re.fullmatch(r"\d+\.\d+\.\d+", platform["web_view"]["version"])
    assert platform["python"]["version"], platform
    assert json.loads(files["versions.json"])["shell"]["version"] == "0.1.36"
    settings = json.loads(files["settings.json"])["settings"]
    assert all(settings[name] == "<secret set>" for name in SECRETS)
    assert not any(name.startswith(("data/", "secrets/")) for name in files)
    for name, content in files.items():
        for value in SECRETS.values():
            assert value.encode() not in content, name
    assert "diagnostics bundle written: " in (root / "logs" / "supervisor.log").read_text("utf-8")
    quit_from_tray(desktop, run)
