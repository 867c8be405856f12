"""Stand-in for a probe tool that ends with its own exit code."""

import json
import sys


def main():
    print("items " + json.dumps(sys.argv[1:]), flush=True)
    return 3
