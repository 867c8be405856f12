"""Stand-in for the bot entry: says how it was run."""

import sys

print("bot entry ran as " + __name__ + " with " + repr(sys.argv[1:]), flush=True)
