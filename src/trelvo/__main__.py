"""`python -m trelvo collect ...`: the trelvo command (see trelvo.collect.command)."""

import sys

from trelvo.collect.command import main

if __name__ == "__main__":
    sys.exit(main())
