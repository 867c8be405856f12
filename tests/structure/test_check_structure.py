"""tools/check-structure against small trees built for each rule: it passes
a clean tree and names every problem of a broken one."""

from __future__ import annotations

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
CHECKER = REPO_ROOT / "tools" / "check-structure"


def build_tree(root: Path, files: dict[str, str]) -> Path:
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text), encoding="utf-8")
    return root


def check(root: Path) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, str(CHECKER), "--root", str(root)], capture_output=True, text=True, timeout=60
    )


AREA_ROUTER = """
    from fastapi import APIRouter

    router = APIRouter()


    @router.get("/api/things")
    def things():
        return {}


    @router.post("/api/things")
    async def save_things():
        return {}
"""

CASES = {
    "clean": ({"panel/routers/things.py": AREA_ROUTER}, []),
    "same method and path in two routers": (
        {
            "panel/routers/things.py": AREA_ROUTER,
            "panel/routers/other.py": """
                from fastapi import APIRouter

                router = APIRouter()


                @router.get("/api/things")
                def other_things():
                    return {}
            """,
        },
        ["route GET /api/things registered more than once: routers.other.other_things (line 8), routers.things.things (line 8)"],
    ),
    "a prefix and api_route methods count": (
        {
            "panel/routers/things.py": AREA_ROUTER,
            "panel/routers/prefixed.py": """
                from fastapi import APIRouter

                router = APIRouter(prefix="/api")


                @router.api_route("/things", methods=["PUT", "POST"])
                def put_things():
                    return {}
            """,
        },
        ["route POST /api/things registered more than once: routers.prefixed.put_things (line 8), routers.things.save_things (line 13)"],
    ),
    "a websocket and a GET on one path are two routes": (
        {
            "panel/routers/things.py": AREA_ROUTER,
            "panel/routers/live.py": """
                from fastapi import APIRouter

                router = APIRouter()


                @router.websocket("/api/things")
                async def live(websocket):
                    pass
            """,
        },
        [],
    ),
    "an import circle": (
        {"panel/a.py": "import b\n", "panel/b.py": "from a import x\n"},
        ["import circle in panel/: a -> b -> a (modules in the circle: a, b)"],
    ),
    "a folder above the limit": (
        {f"panel/many/m{index:02}.py": "" for index in range(26)},
        ["folder panel/many/ holds 26 source files (at most 25)"],
    ),
}


@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_problems_found(tmp_path, case):
    files, problems = CASES[case]
    result = check(build_tree(tmp_path, files))
    if problems:
        assert (result.returncode, result.stdout.splitlines()) == (1, problems), result.stderr
    else:
        assert result.returncode == 0, result.stdout + result.stderr
        assert result.stdout.startswith("structure ok:")


def test_the_repository_passes():
    result = check(REPO_ROOT)
    assert result.returncode == 0, result.stdout + result.stderr
