import os
import sys
from pathlib import Path

import pytest

from desktop_session import DesktopSession

REPO = Path(__file__).resolve().parents[2]
# the helpers every test suite shares (ports, fake servers)
sys.path.insert(0, str(REPO / "tests" / "support"))
BUILD = Path(os.environ.get("KORVEL_BUILD_DIR", REPO / "build" / "native"))
SHELL_EXE = Path(os.environ.get("KORVEL_SHELL_EXE", BUILD / "shell" / "korvel_operator"))
ARTIFACTS = BUILD / "test-artifacts"


def _session(request, tray: str):
    if not SHELL_EXE.exists():
        pytest.fail(f"korvel_operator is not built ({SHELL_EXE})")
    session = DesktopSession(SHELL_EXE, ARTIFACTS, tray=tray)
    request.addfinalizer(session.close)
    return session


@pytest.fixture
def desktop(request):
    """A display, a session bus and a StatusNotifier host."""
    return _session(request, "sni")


@pytest.fixture
def xembed_desktop(request):
    """A display and a session bus with an XEmbed system tray (trayer) only."""
    return _session(request, "xembed")
