"""The built product with KORVEL_MARKETPLACE=demo, as `./dev run` starts it:
the shell from the build folder finds the runtime assembled beside it, whose
panel starts the demo marketplace copied there, and quitting the shell stops
the marketplace too."""

from __future__ import annotations

import signal
import urllib.request
from pathlib import Path

from desktop_session import wait_until
from test_supervision import alive, cmdline, data_root, wait_running

BUYER_PAGE = "http://127.0.0.1:8766/"


def answers(url: str) -> bool:
    try:
        with urllib.request.urlopen(url, timeout=1.0) as answer:
            return answer.status == 200
    except OSError:
        return False


def demo_market_pids(runtime: Path) -> list[int]:
    """Live demo marketplaces started from this runtime folder (other runs on
    the machine have other folders)."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        pid = int(entry.name)
        arguments = cmdline(pid)
        if "-m" not in arguments or "demo_market" not in arguments or not alive(pid):
            continue
        try:
            if (entry / "cwd").resolve() == runtime.resolve():
                found.append(pid)
        except OSError:
            continue
    return found


def test_the_built_runtime_runs_the_demo_marketplace_and_stops_it_on_quit(desktop):
    runtime = Path(desktop.shell_exe).parent
    assert (runtime / "demo_market" / "__main__.py").is_file()
    assert not (runtime / "demo_market" / "tests").exists()

    shell = desktop.start_shell(KORVEL_USER_DATA_DIR=None, KORVEL_RESOURCE_DIR=None, KORVEL_MARKETPLACE="demo")
    wait_running(desktop, shell)
    wait_until(lambda: answers(BUYER_PAGE + "healthz"), 30, interval=0.2, what="the demo marketplace to answer")
    with urllib.request.urlopen(BUYER_PAGE, timeout=2) as page:
        assert "演示市场" in page.read().decode("utf-8")
    assert len(demo_market_pids(runtime)) == 1
    assert (data_root(desktop) / "marketplace" / "demo_account.json").is_file()

    shell.proc.send_signal(signal.SIGTERM)
    assert shell.wait(25) == 0, shell.stderr()
    wait_until(lambda: not demo_market_pids(runtime), 10, what="the demo marketplace to end with the runtime")
