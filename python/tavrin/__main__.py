"""`python -m tavrin`: the command line (see tavrin.cli)."""
import sys

from tavrin.cli import main

sys.exit(main())
