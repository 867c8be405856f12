"""The status snapshot the page's tests read (web/tests/support/status_snapshots.json)
against what the real panel sends now, and both against the one list of the
snapshot's fields (services/workbench_status.py SNAPSHOT_FIELDS)."""

from __future__ import annotations

import json
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

from conversation_stack import PANEL_ROOT, ConversationStack  # noqa: E402
from status_snapshots import FIXTURE, STATES, record, shape  # noqa: E402

sys.path.insert(0, str(PANEL_ROOT))

from services.workbench_status import SNAPSHOT_FIELDS  # noqa: E402


@pytest.fixture(scope="module")
def live(tmp_path_factory):
    with ConversationStack(tmp_path_factory.mktemp("snapshot")) as stack:
        yield record(stack)


@pytest.fixture(scope="module")
def recorded():
    return json.loads(FIXTURE.read_text(encoding="utf-8"))


@pytest.mark.parametrize("state", STATES)
def test_the_recorded_snapshot_has_the_shape_the_panel_sends(live, recorded, state):
    assert shape(recorded[state]) == shape(live[state]), (
        f"the panel's {state} snapshot changed: run python tests/support/status_snapshots.py")


@pytest.mark.parametrize("state", STATES)
def test_the_snapshot_sends_exactly_the_listed_fields(live, recorded, state):
    assert set(live[state]) == set(SNAPSHOT_FIELDS)
    assert set(recorded[state]) == set(SNAPSHOT_FIELDS)


def test_the_recorded_states_are_the_ones_they_are_named_after(recorded):
    stopped, receiving, paused = (recorded[state] for state in STATES)
    assert (stopped["process_running"], stopped["service_ready"]) == (False, False)
    assert (receiving["process_running"], receiving["service_ready"]) == (True, True)
    assert receiving["risk_state"]["paused"] is False
    assert paused["service_health"]["state"] == "risk_paused" and paused["risk_state"]["paused"] is True
