"""`python -m vesk`: the same command as the `vesk` console script."""

import sys

from vesk.cli import run

if __name__ == "__main__":
    sys.exit(run())
