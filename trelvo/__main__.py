"""`python -m trelvo collect ...`: the trelvo command (see trelvo.cli)."""

import sys

from trelvo.cli import main

sys.exit(main())
