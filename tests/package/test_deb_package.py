"""The Debian package end to end.

tools/make-deb-package (./dev package --deb) builds tarnbo_<version>_<arch>.deb
from the build. Its control data and file list are checked against what the
build and the runtime's imports need, lintian must report no error, and then
(as root, which CI is) the package is installed with `dpkg -i` and `apt-get
-f install`, started from its menu entry by an ordinary user until the window
shows the workbench, quit from the tray, and purged: nothing of it may be
left outside that user's data, which stays.
"""

from __future__ import annotations

import ast
import contextlib
import fcntl
import json
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("KORVEL_BUILD_DIR", REPO / "build" / "native"))
ARTIFACTS = BUILD / "test-artifacts"
BUILDER = REPO / "tools" / "make-deb-package"
APP = "usr/lib/tarnbo"
PRODUCT_NAMES = re.compile(r"tarnbo|korvel", re.IGNORECASE)
# One install at a time on this machine, whichever worktree runs the test.
LOCK = Path("/run/lock/tarnbo-deb-package-test.lock")
DPKG_ENV = {**os.environ, "DEBIAN_FRONTEND": "noninteractive"}

# Python packages the runtime needs though it does not import them by name,
# with the source text that shows the use.
USED_THROUGH_FRAMEWORK = {
    "python3-jinja2": ("panel/web_templates.py", "Jinja2Templates"),
    "python3-multipart": ("panel/routers/auth.py", "Form("),
}
# Imported only by the launcher's own window mode (run by hand, never by the shell).
WINDOW_MODE_FILES = {"desktop_window.py"}
BUILD_ONLY = re.compile(r"-dev$|^(cmake|ninja-build|g\+\+.*|gcc.*|clang.*|pkg-config|googletest|lintian|dpkg-dev)$")


def source_version() -> str:
    header = (REPO / "shell" / "core" / "include" / "korvel" / "version.h").read_text("utf-8")
    return re.search(r'kAppVersion\s*=\s*"([^"]+)"', header).group(1)


def run(command, **kwargs) -> subprocess.CompletedProcess:
    kwargs.setdefault("timeout", 300)
    return subprocess.run(command, capture_output=True, text=True, **kwargs)


@pytest.fixture(scope="module")
def deb(tmp_path_factory) -> Path:
    if not shutil.which("dpkg-deb"):
        pytest.skip("dpkg-deb is not installed: not a Debian system")
    out = tmp_path_factory.mktemp("deb")
    started = time.monotonic()
    done = run([sys.executable, str(BUILDER), "--build", str(BUILD), "--output", str(out / "tarnbo.deb"), "--json"])
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    print(f"\nbuilt {result['path']} ({result['size']} bytes) in {time.monotonic() - started:.1f} s")
    return Path(result["path"])


@pytest.fixture(scope="module")
def unpacked(deb, tmp_path_factory) -> Path:
    root = tmp_path_factory.mktemp("unpacked")
    done = run(["dpkg-deb", "-R", str(deb), str(root)])
    assert done.returncode == 0, done.stderr
    return root


def control_fields(deb: Path) -> dict[str, str]:
    text = run(["dpkg-deb", "-f", str(deb)]).stdout
    fields, name = {}, None
    for line in text.splitlines():
        if line.startswith(" ") and name:
            fields[name] += "\n" + line
        else:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return fields


def package_names(relation: str) -> list[str]:
    """The package names of a relation field (first alternative of each)."""
    return [item.split("|")[0].split("(")[0].strip() for item in relation.split(",") if item.strip()]


def contents(deb: Path) -> dict[str, tuple[str, str, str]]:
    """path -> (mode string, owner, link target) from dpkg-deb -c."""
    found = {}
    for line in run(["dpkg-deb", "-c", str(deb)]).stdout.splitlines():
        mode, owner, _size, _date, _time, rest = line.split(None, 5)
        path, _, target = rest.partition(" -> ")
        found[path.rstrip("/").removeprefix(".") or "/"] = (mode, owner, target)
    return found


# ---------------------------------------------------------------------------
# What the package holds


def test_control_data_names_the_package_and_exactly_its_run_time_dependencies(deb, unpacked):
    fields = control_fields(deb)
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    assert deb.name == "tarnbo.deb"
    assert fields["Package"] == "tarnbo"
    assert fields["Version"] == source_version()
    assert fields["Architecture"] == arch
    assert re.fullmatch(r".+ <[^@\s]+@[^@\s]+>", fields["Maintainer"])
    assert fields["Section"] and fields["Priority"] == "optional"
    assert int(fields["Installed-Size"]) > 1000
    assert fields["Description"].startswith("Auto-reply workbench for second-hand marketplace sellers\n ")

    depends = package_names(fields["Depends"])
    assert len(depends) == len(set(depends))
    assert not [name for name in depends if BUILD_ONLY.search(name)], "build-only packages in Depends"
    python = {name for name in depends if name.startswith("python3")}
    assert python == {"python3"} | runtime_import_packages(unpacked) | set(USED_THROUGH_FRAMEWORK)
    for package, (file, text) in USED_THROUGH_FRAMEWORK.items():
        assert text in (REPO / file).read_text("utf-8"), f"{package}: {file} no longer uses {text}"
    assert "python3 (>= 3.11)" in fields["Depends"]
    # The rest: the packages of the shared libraries the shell links, no more.
    assert set(depends) - python == linked_library_packages(unpacked / APP / "korvel_operator")
    assert {"libgtk-3-0", "libwebkit2gtk-4.1-0", "libc6"} <= set(depends)
    assert set(package_names(fields["Suggests"])) == window_mode_packages(unpacked)
    assert "fonts-noto-cjk" in fields["Recommends"]


def python_files(root: Path):
    for path in sorted(root.rglob("*.py")):
        yield path


def third_party_modules(app: Path, files) -> set[str]:
    local = {p.stem for p in app.rglob("*.py")} | {p.name for p in app.rglob("*") if p.is_dir()}
    found = set()
    for path in files:
        for node in ast.walk(ast.parse(path.read_text("utf-8"))):
            if isinstance(node, ast.Import):
                names = [alias.name for alias in node.names]
            elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
                names = [node.module]
            else:
                continue
            for name in names:
                top = name.split(".")[0]
                if top not in sys.stdlib_module_names and top not in local:
                    found.add(name if top == "gi" else top)
    return found


def debian_packages_of(modules: set[str]) -> set[str]:
    """The Debian package that holds each module of /usr/bin/python3."""
    packages = set()
    for module in sorted(modules):
        if module.startswith("gi.repository."):
            namespace = module.removeprefix("gi.repository.")  # "WebKit2-4.1": namespace and version
            typelibs = list(Path("/usr/lib").glob(f"*/girepository-1.0/{namespace}.typelib"))
            assert typelibs, f"no typelib for {module}"
            origin = str(typelibs[0])
        else:
            origin = run(["/usr/bin/python3", "-c", f"import importlib.util as u; print(u.find_spec({module!r}).origin)"]
                         ).stdout.strip()
        owner = run(["dpkg", "-S", origin])
        assert owner.returncode == 0, f"{module} ({origin}) belongs to no Debian package"
        packages.add(owner.stdout.split(":")[0])
    return packages


def runtime_import_packages(unpacked: Path) -> set[str]:
    app = unpacked / APP
    files = [p for p in python_files(app) if p.name not in WINDOW_MODE_FILES]
    return debian_packages_of(third_party_modules(app, files))


def window_mode_packages(unpacked: Path) -> set[str]:
    app = unpacked / APP
    files = [p for p in python_files(app) if p.name in WINDOW_MODE_FILES]
    modules = third_party_modules(app, files)
    text = "".join(p.read_text("utf-8") for p in files)
    modules |= {f"gi.repository.{name}-{version}"
                for name, version in re.findall(r'require_version\("(\w+)", "([\d.]+)"\)', text)}
    return debian_packages_of(modules)


def linked_library_packages(program: Path) -> set[str]:
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", run(["readelf", "-d", str(program)]).stdout)
    cache = run(["ldconfig", "-p"]).stdout
    packages = set()
    for library in needed:
        found = re.search(rf"^\s+{re.escape(library)} \(libc6,x86-64[^)]*\) => (\S+)$", cache, re.MULTILINE) \
            or re.search(rf"^\s+{re.escape(library)} \([^)]*\) => (\S+)$", cache, re.MULTILINE)
        assert found, f"{library} is not in the linker cache"
        owner = run(["dpkg", "-S", os.path.realpath(found.group(1))])
        if owner.returncode != 0:
            owner = run(["dpkg", "-S", found.group(1)])
        assert owner.returncode == 0, f"{library} belongs to no Debian package"
        packages.add(owner.stdout.split(":")[0])
    return packages


def build_runtime_files() -> set[str]:
    """The files of the runtime the build assembles beside the shell, as they
    are installed (without the build's venv and Python caches)."""
    shell = BUILD / "shell"
    found = set()
    for folder in ("KorvelOperator", "panel", "web", "demo_market"):
        for path in (shell / folder).rglob("*"):
            relative = path.relative_to(shell)
            if {".venv", "__pycache__", ".pytest_cache"} & set(relative.parts) or path.suffix == ".pyc":
                continue
            if path.is_file():
                found.add(f"/{APP}/{relative.as_posix()}")
    return found


def test_file_list_is_the_installed_product_and_nothing_else(deb, unpacked):
    listing = contents(deb)
    files = {path for path, (mode, _, _) in listing.items() if not mode.startswith("d")}

    expected = build_runtime_files() | {
        f"/{APP}/korvel_operator",
        f"/{APP}/KorvelOperator/install_source.json",
        "/usr/bin/korvel_operator",
        "/usr/share/applications/com.korvel.operator.desktop",
        "/usr/share/metainfo/com.korvel.operator.metainfo.xml",
        "/usr/share/man/man1/korvel_operator.1.gz",
        "/usr/share/doc/tarnbo/copyright",
        "/usr/share/doc/tarnbo/changelog.gz",
        "/usr/share/icons/hicolor/32x32/apps/com.korvel.operator.png",
        "/usr/share/icons/hicolor/128x128/apps/com.korvel.operator.png",
        "/usr/share/icons/hicolor/256x256/apps/com.korvel.operator.png",
        "/usr/share/icons/hicolor/scalable/apps/com.korvel.operator.svg",
    }
    assert files == expected, {"missing": sorted(expected - files)[:20], "unexpected": sorted(files - expected)[:20]}
    for needed in ("KorvelOperator/operator_desktop.py", "KorvelOperator/tools/linux_update_helper.sh",
                   "panel/control_panel.py", "panel/main.py", "web/static/js/http_client.js",
                   "demo_market/__main__.py"):
        assert f"/{APP}/{needed}" in files, needed

    assert {owner for _, owner, _ in listing.values()} == {"root/root"}
    assert listing["/usr/bin/korvel_operator"] == ("lrwxrwxrwx", "root/root", "../lib/tarnbo/korvel_operator")
    executable = {path for path, (mode, _, _) in listing.items() if mode == "-rwxr-xr-x"}
    assert executable == {f"/{APP}/korvel_operator", f"/{APP}/KorvelOperator/operator_desktop.py",
                          f"/{APP}/KorvelOperator/tools/linux_update_helper.sh"}
    assert {mode for mode, _, _ in listing.values()} <= {"drwxr-xr-x", "-rw-r--r--", "-rwxr-xr-x", "lrwxrwxrwx"}

    # The package manager owns this installation: the update hand-off leaves it alone.
    source = json.loads((unpacked / APP / "KorvelOperator" / "install_source.json").read_text("utf-8"))
    assert source == {"manager": "dpkg", "package": "tarnbo"}
    sections = run(["readelf", "-S", str(unpacked / APP / "korvel_operator")]).stdout
    assert ".debug_info" not in sections and ".symtab" not in sections, "the shell is not stripped"
    assert {"postinst", "prerm", "control", "md5sums"} <= {p.name for p in (unpacked / "DEBIAN").iterdir()}

    entry = unpacked / "usr/share/applications/com.korvel.operator.desktop"
    check = run(["desktop-file-validate", str(entry)])
    assert check.returncode == 0 and check.stdout == "", check.stdout
    if shutil.which("appstreamcli"):
        check = run(["appstreamcli", "validate", "--no-net", "--pedantic",
                     str(unpacked / "usr/share/metainfo/com.korvel.operator.metainfo.xml")])
        assert check.returncode == 0, check.stdout + check.stderr
        assert f'version="{source_version()}"' in (unpacked / "usr/share/metainfo/com.korvel.operator.metainfo.xml"
                                                   ).read_text("utf-8")


def test_lintian_reports_no_errors(deb):
    if not shutil.which("lintian"):
        pytest.fail("lintian is not installed (deps/apt.txt lists it)")
    started = time.monotonic()
    done = run(["lintian", "--no-cfg", "--display-level", ">=info", str(deb)], timeout=600)
    report = done.stdout.strip()
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    (ARTIFACTS / "lintian.txt").write_text(report + "\n", "utf-8")
    print(f"\nlintian ({time.monotonic() - started:.1f} s):\n{report or '(nothing to report)'}")
    errors = [line for line in report.splitlines() if line.startswith("E:")]
    assert not errors, "\n".join(errors)
    assert done.returncode in (0, 1) and "tarnbo" in (report or "tarnbo"), done.stderr


# ---------------------------------------------------------------------------
# Installed, started, purged


@contextlib.contextmanager
def install_lock():
    LOCK.parent.mkdir(parents=True, exist_ok=True)
    with open(LOCK, "w") as handle:
        fcntl.flock(handle, fcntl.LOCK_EX)
        yield


def package_status() -> str:
    done = run(["dpkg-query", "-W", "-f", "${Status}", "tarnbo"])
    return done.stdout.strip() if done.returncode == 0 else "not known"


def dpkg(*args: str) -> subprocess.CompletedProcess:
    """dpkg, waiting while another program holds the package database."""
    deadline = time.monotonic() + 600
    while True:
        done = run(["dpkg", *args], env=DPKG_ENV, timeout=600)
        if "lock" not in done.stderr or time.monotonic() > deadline:
            return done
        time.sleep(2)


def product_paths() -> set[str]:
    """Every path outside the users' folders whose name is the product's."""
    found = set()
    for top in ("/usr", "/etc", "/var", "/opt", "/srv"):
        done = run(["find", top, "-xdev", "(", "-path", "/var/log", "-o", "-path", "/var/cache/apt", "-o",
                    "-path", "/var/tmp", ")", "-prune", "-o", "-print"], timeout=300)
        found |= {line for line in done.stdout.splitlines() if PRODUCT_NAMES.search(line.rsplit("/", 1)[-1])}
    return found


def test_installs_starts_from_the_menu_and_purges_leaving_only_user_data(deb):
    if os.geteuid() != 0:
        pytest.skip("installing a package needs root (CI runs as root on a throw-away machine)")
    if not shutil.which("dpkg") or not shutil.which("apt-get"):
        pytest.skip("dpkg and apt-get are needed: not a Debian system")
    user = pwd.getpwnam("nobody")
    home = Path(tempfile.mkdtemp(prefix="korvel-deb-home-"))
    seen = Path(tempfile.mkdtemp(prefix="korvel-deb-run-"))
    for folder in (home, seen):
        os.chown(folder, user.pw_uid, user.pw_gid)
    timings = {}
    problem = "the product was not started"
    with install_lock():
        if package_status() != "not known":
            dpkg("--purge", "tarnbo")  # left by an interrupted run of this test
        before = product_paths()
        try:
            started = time.monotonic()
            installed = dpkg("-i", str(deb))
            fixed = run(["apt-get", "-f", "install", "-y", "-q", "-o", "DPkg::Lock::Timeout=600"], env=DPKG_ENV,
                        timeout=900)
            timings["install_s"] = round(time.monotonic() - started, 1)
            assert fixed.returncode == 0, installed.stdout + installed.stderr + fixed.stdout + fixed.stderr
            assert package_status() == "install ok installed", installed.stderr
            assert shutil.which("korvel_operator", path="/usr/local/bin:/usr/bin:/bin") == "/usr/bin/korvel_operator"
            assert os.path.realpath("/usr/bin/korvel_operator") == f"/{APP}/korvel_operator"
            assert list(Path(f"/{APP}/panel").rglob("*.cpython-*.pyc")), "postinst compiles the runtime's modules"

            started = time.monotonic()
            as_user = ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups", "--"]
            done = run([str(REPO / "tools" / "isolated-net"), *as_user, sys.executable,
                        str(Path(__file__).parent / "run_installed.py"), str(home), str(seen)],
                       env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"}, timeout=300)
            timings["run_s"] = round(time.monotonic() - started, 1)
            for picture in seen.glob("*.png"):
                ARTIFACTS.mkdir(parents=True, exist_ok=True)
                shutil.copy(picture, ARTIFACTS / picture.name)
            problem = run_problem(done, seen)
        finally:
            started = time.monotonic()
            purged = dpkg("--purge", "tarnbo")
            timings["purge_s"] = round(time.monotonic() - started, 1)
        assert purged.returncode == 0, purged.stderr
        assert package_status() in ("not known", "unknown ok not-installed")
        left = sorted(product_paths() - before)
    print(f"timings: {timings}")
    assert left == [], f"left after purge: {left}"
    assert not Path(f"/{APP}").exists()

    # The user's data stays, and is the user's.
    data = home / ".local" / "share" / "KorvelTendly"
    for name in (".env", "data/panel.db", "logs/supervisor.log"):
        assert (data / name).is_file(), name
    assert (data / ".env").stat().st_uid == user.pw_uid
    assert (data.stat().st_mode & 0o777) == 0o700
    shutil.rmtree(home, ignore_errors=True)
    shutil.rmtree(seen, ignore_errors=True)

    assert problem is None, problem


def update_check_names_dpkg(update: dict) -> bool:
    check = update.get("check", {})
    return (check.get("success") is True and check.get("available") is True
            and check.get("handoff_supported") is False
            and check.get("install_source") == {"manager": "dpkg", "package": "tarnbo"}
            and ".deb" in check.get("message", "") and "99.0.0" in check.get("message", ""))


def run_problem(done: subprocess.CompletedProcess, seen: Path) -> str | None:
    """What went wrong in run_installed.py's run of the installed product, or None."""
    if done.returncode != 0:
        return f"run_installed.py failed:\n{done.stderr[-3000:]}"
    outcome = json.loads(done.stdout.strip().splitlines()[-1])
    shell_err = (seen / "installed_shell.stderr").read_text("utf-8", "replace")
    update = outcome.get("update", {})
    checks = {
        "launched from the menu entry": outcome.get("launch_exit") == 0,
        # The panel tells of the newer version and how to install it, and
        # refuses to hand the package manager's installation over.
        "update check names dpkg": update_check_names_dpkg(update),
        "update install refused": update.get("install_status") == 409
        and update.get("install", {}).get("code") == "package_manager_install",
    }
    if "error" not in outcome:
        expected_runtime = "/usr/bin/python3 /usr/lib/tarnbo/KorvelOperator/operator_desktop.py --daemon"
        checks.update({
            "workbench shown": outcome["workbench_shown"],
            "runtime on the system's python3": any(expected_runtime in line for line in outcome["processes_running"]),
            "health gate passed": "panel health check passed" in outcome["log"],
            "quit with exit code 0": outcome["shell_exit"] == 0,
            "nothing left running": outcome["processes_left"] == [],
        })
    failed = [name for name, ok in checks.items() if not ok]
    if failed:
        return f"{failed}: {outcome}\nshell output:\n{shell_err[-3000:]}"
    if "error" in outcome:
        return f"{outcome['error']}\n{outcome}\nshell output:\n{shell_err[-3000:]}"
    print(f"\nworkbench shown {outcome['workbench_after_s']} s after the launch; update check: "
          f"{update['check']['message']}")
    return None
