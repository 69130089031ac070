"""What every part of the benchmark shares: where things are, the one
error it reports, its progress lines."""

import sys
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
WINE_RUN = REPO / "scripts" / "wine-run"
SEED = 20240501
MIB = 1 << 20
TIME = "/usr/bin/time"


class BenchError(Exception):
    pass


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


def windows_path(path):
    return "Z:" + str(path).replace("/", "\\")
