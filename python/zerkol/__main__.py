"""``python -m zerkol``: see :mod:`zerkol.cli`."""

import sys

from .cli import main

sys.exit(main())
