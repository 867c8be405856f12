"""Stand-in for a probe tool: prints its arguments and the version settings."""

import json
import os
import sys


def main():
    print("history " + json.dumps(sys.argv[1:]), flush=True)
    print("version " + json.dumps([os.environ.get(n) for n in ("KORVEL_APP_VERSION", "APP_VERSION", "KORVEL_APP_MODE")]), flush=True)
    if os.environ.get("FAKE_PROBE_RAISES"):
        raise RuntimeError("probe exploded")
