"""`python -m trelvo collect ...`: the trelvo command (see trelvo.cli)."""

import sys

from trelvo.cli import main

if __name__ == "__main__":
    sys.exit(main())
