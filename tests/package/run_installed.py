"""Starts the installed product the way a desktop user does and prints what it
saw as one JSON object on standard output.

    run_installed.py HOME ARTIFACTS

Run by test_deb_package.py as an ordinary user in a private network
namespace. In a desktop session of its own (Xvfb, a session bus, a
StatusNotifier host) it launches the menu entry
/usr/share/applications/com.korvel.operator.desktop with the system's
desktop-entry launcher (`gio launch`, which runs its Exec line through the
PATH), waits until the window shows the signed-in workbench, quits from the
tray and waits for the shell to end. HOME is the user's home; the product
keeps its data in HOME/.local/share/KorvelTendly.

Before the start the user's settings name a signed update feed on loopback
that offers a newer version; once the workbench shows, the panel is asked
over HTTP, signed in as its administrator, for the update check and for the
install, which a package manager's installation answers with how to update
and a refusal.
"""

from __future__ import annotations

import ctypes
import json
import os
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "system"))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

from desktop_session import DesktopSession, wait_until  # noqa: E402
from test_panel_gate import PASSED, TITLE, WORKBENCH, log_lines, logged  # noqa: E402
from update_feed import FeedServer, entry_for, new_signing_key, public_key_text  # noqa: E402

ENTRY = "/usr/share/applications/com.korvel.operator.desktop"
INSTALLED_SHELL = "/usr/lib/tarnbo/korvel_operator"
PANEL = "http://127.0.0.1:8765"
OFFERED_VERSION = "99.0.0"
PR_SET_CHILD_SUBREAPER = 36
# The login page's text for a refused one-time sign-in link: the window will
# not reach the workbench any more, so the wait ends at once.
SIGN_IN_REFUSED = "登录链接已使用或已过期"


def wait_for_workbench(desktop: DesktopSession, window, timeout: float) -> str:
    """The page's text once it shows the workbench; a refused sign-in ends
    the wait at once."""
    last = {"text": ""}

    def settled():
        desktop.screen.deselect(window)  # the login form's focused field would take select-all alone
        try:
            last["text"] = desktop.screen.page_text(window)
        except Exception:
            return False
        return WORKBENCH in last["text"] or SIGN_IN_REFUSED in last["text"]

    try:
        wait_until(settled, timeout, interval=0.5, what=f"page text {WORKBENCH!r}")
    except TimeoutError as error:
        raise TimeoutError(f"{error}; page shows {last['text']!r}") from None
    if WORKBENCH not in last["text"]:
        raise RuntimeError(f"the window did not sign in; page shows {last['text']!r}")
    return last["text"]


def installed_shell_pids() -> list[int]:
    """The installed shells this process started (their parent once `gio
    launch` has ended)."""
    pids = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                parent = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
                if parent == os.getpid() and os.readlink(entry / "exe") == INSTALLED_SHELL:
                    pids.append(int(entry.name))
            except (OSError, IndexError, ValueError):
                continue
    return pids


def runtime_processes() -> list[str]:
    """Command lines of every process that runs something of the installation."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            line = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode("utf-8", "replace")
        except OSError:
            continue
        if "/usr/lib/tarnbo" in line:
            found.append(f"{entry.name}: {line.strip()}")
    return found


def offer_an_update(data_root: Path, folder: Path) -> FeedServer:
    """A signed feed with a newer version, named in the user's settings."""
    key = new_signing_key()
    feed = FeedServer(folder)
    package = folder / f"tarnbo-{OFFERED_VERSION}.tar.gz"
    package.write_bytes(b"a newer version\n")
    platform_name = "linux-" + os.uname().machine.lower().replace("amd64", "x86_64")
    feed.publish({platform_name: entry_for(package, OFFERED_VERSION)}, key)
    data_root.mkdir(mode=0o700, parents=True)
    settings = data_root / ".env"
    settings.write_text(f"APP_UPDATE_FEED_URL={feed.url()}\nAPP_UPDATE_PUBLIC_KEY={public_key_text(key)}\n", "utf-8")
    settings.chmod(0o600)
    return feed


def ask_for_the_update(data_root: Path) -> dict:
    """The panel's update check and install, as its administrator."""
    import httpx

    settings = dict(line.split("=", 1) for line in (data_root / ".env").read_text("utf-8").splitlines()
                    if "=" in line and not line.startswith("#"))
    with httpx.Client(base_url=PANEL, headers={"Origin": PANEL}, trust_env=False, timeout=30) as client:
        signed_in = client.post("/api/login", data={"email": settings["ADMIN_LOGIN_EMAIL"],
                                                    "password": settings["ADMIN_MASTER_KEY"]})
        if signed_in.status_code != 200:
            return {"login": signed_in.status_code}
        check = client.get("/api/app-update/check")
        token = client.get("/api/session/request-token").json()["request_token"]
        install = client.post("/api/app-update/install", headers={"X-Korvel-Token": token})
        return {"check": check.json(), "install_status": install.status_code, "install": install.json()}


def main(home: Path, artifacts: Path) -> dict:
    # The shell outlives `gio launch`; as the subreaper this process becomes
    # its parent and sees its exit status.
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    outcome: dict = {}
    desktop = DesktopSession(Path(INSTALLED_SHELL), artifacts, tray="sni")
    try:
        env = desktop.base_env()
        env.update({
            "PATH": "/usr/local/bin:/usr/bin:/bin",
            "HOME": str(home),
            "XDG_DATA_HOME": str(home / ".local" / "share"),
            "XDG_CACHE_HOME": str(home / ".cache"),
            "XDG_CONFIG_HOME": str(home / ".config"),
            "XDG_DATA_DIRS": "/usr/local/share:/usr/share",
        })
        data_root = home / ".local" / "share" / "KorvelTendly"
        feed = offer_an_update(data_root, artifacts / "feed")
        started = time.monotonic()
        with open(artifacts / "installed_shell.stderr", "wb") as err:
            launched = subprocess.run(["gio", "launch", ENTRY], env=env, stdin=subprocess.DEVNULL,
                                      stdout=err, stderr=err, timeout=60)
        outcome["launch_exit"] = launched.returncode
        pid = wait_until(lambda: next(iter(installed_shell_pids()), None), 30, what="the installed shell")
        outcome["shell_pid"] = pid
        window = desktop.screen.wait_for_window(TITLE, pid, timeout=60)
        wait_until(lambda: logged(data_root, PASSED), 60, what="the health gate to pass")
        outcome["update"] = ask_for_the_update(data_root)
        feed.close()
        text = wait_for_workbench(desktop, window, timeout=60)
        outcome["workbench_after_s"] = round(time.monotonic() - started, 1)
        outcome["workbench_shown"] = WORKBENCH in text
        desktop.screen.deselect(window)
        desktop.screen.screenshot("deb_installed_workbench")
        outcome["processes_running"] = runtime_processes()

        item = desktop.host.wait_for_items(1)[0]
        desktop.host.click_menu_item(item, "退出程序")
        deadline = time.monotonic() + 40
        status = None
        while time.monotonic() < deadline:
            done, raw = os.waitpid(pid, os.WNOHANG)
            if done == pid:
                status = os.waitstatus_to_exitcode(raw)
                break
            time.sleep(0.1)
        outcome["shell_exit"] = status
        # The runtime ends with the shell; a moment for its last process to go.
        wait_until(lambda: not runtime_processes(), 20, what="the runtime to end")
        outcome["processes_left"] = runtime_processes()
        outcome["log"] = [line for _, line in log_lines(data_root)]
    except Exception as error:  # reported to the test, which shows it with the log
        outcome["error"] = f"{type(error).__name__}: {error}"
        outcome["processes_left"] = runtime_processes()
        outcome["log"] = [line for _, line in log_lines(home / ".local" / "share" / "KorvelTendly")]
    finally:
        for pid in installed_shell_pids():
            os.kill(pid, 9)
        desktop.close()
    return outcome


if __name__ == "__main__":
    print(json.dumps(main(Path(sys.argv[1]), Path(sys.argv[2])), ensure_ascii=False))
