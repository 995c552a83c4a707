"""``python -m tmatrix``: the same as the ``tmatrix`` command."""

import sys

from .cli import main

if __name__ == "__main__":
    sys.exit(main())
