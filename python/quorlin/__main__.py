"""python -m quorlin host: see quorlin.cli."""
import sys

from .cli import main

sys.exit(main())
