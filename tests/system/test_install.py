"""The Linux install: the shell beside its runtime, a valid desktop entry and
the icons it names."""

import os
import subprocess
import tempfile
from pathlib import Path

BUILD = Path(os.environ.get("KORVEL_BUILD_DIR", Path(__file__).resolve().parents[2] / "build" / "native"))


def test_install_puts_the_desktop_entry_and_its_icons_in_place():
    with tempfile.TemporaryDirectory() as prefix:
        subprocess.run(["cmake", "--install", str(BUILD), "--prefix", prefix], check=True,
                       stdout=subprocess.DEVNULL)
        root = Path(prefix)
        assert os.access(root / "bin" / "korvel_operator", os.X_OK)
        # The shell sits beside its runtime; the command on the PATH links to it.
        app = root / "lib" / "tarnbo"
        assert os.readlink(root / "bin" / "korvel_operator") == "../lib/tarnbo/korvel_operator"
        assert os.access(app / "korvel_operator", os.X_OK)
        for needed in ("KorvelOperator/operator_desktop.py", "KorvelOperator/tools/linux_update_helper.sh",
                       "panel/control_panel.py", "web/templates", "demo_market/__main__.py"):
            assert (app / needed).exists(), needed
        leftovers = [p for p in app.rglob("*") if p.name in (".venv", "__pycache__", "tests") or p.suffix == ".pyc"]
        assert leftovers == [], "no venv, caches or tests are installed"
        assert not (app / "KorvelOperator" / "install_source.json").exists(), "a hand install keeps the helper path"
        assert (root / "share" / "metainfo" / "com.korvel.operator.metainfo.xml").exists()
        assert (root / "share" / "man" / "man1" / "korvel_operator.1").exists()
        entry = root / "share" / "applications" / "com.korvel.operator.desktop"
        check = subprocess.run(["desktop-file-validate", str(entry)], capture_output=True, text=True)
        assert check.returncode == 0 and check.stdout == "", check.stdout + check.stderr
        text = entry.read_text("utf-8")
        assert "Exec=korvel_operator\n" in text and "Icon=com.korvel.operator\n" in text
        for size, pixels in (("32x32", 32), ("128x128", 128), ("256x256", 256)):
            icon = root / "share" / "icons" / "hicolor" / size / "apps" / "com.korvel.operator.png"
            shown = subprocess.run(["identify", "-format", "%w %h", str(icon)], capture_output=True, text=True)
            assert shown.stdout == f"{pixels} {pixels}"
        assert (root / "share" / "icons" / "hicolor" / "scalable" / "apps" / "com.korvel.operator.svg").exists()


def test_packaged_icon_set_is_complete():
    icons = Path(__file__).resolve().parents[2] / "shell" / "icons"
    ico = subprocess.run(["identify", "-format", "%w ", str(icons / "icon.ico")], capture_output=True, text=True)
    assert {"16", "32", "48", "256"} <= set(ico.stdout.split())
    assert (icons / "icon.icns").read_bytes()[:4] == b"icns"
