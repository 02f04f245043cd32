"""`python -m vesk`: the same command as the `vesk` console script."""

import sys

from vesk.cli import main

if __name__ == "__main__":
    sys.exit(main())
